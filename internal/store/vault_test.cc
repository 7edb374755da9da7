#include "internal/store/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <sstream>
#include <thread>

#include "internal/store/mime.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::store {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Regular files under the vault, tmp excluded, as '/'-separated relative paths.
std::vector<std::string> storedFiles(const Vault& v) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(v.Root)) {
    std::string rel = fs::relative(e.path(), v.Root).generic_string();
    if (e.is_regular_file() && !base::HasPrefix(rel, "tmp/")) out.push_back(rel);
  }
  std::ranges::sort(out);
  return out;
}

size_t tmpEntries(const Vault& v) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(v.Root / "tmp")) ++n;
  return n;
}

std::unique_ptr<Vault> mustOpenVault(const fs::path& root) {
  auto v = OpenVault(root);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? std::move(*v) : nullptr;
}

Result<Stored> putString(const Vault& v, std::string_view data, std::string_view mime,
                         std::string_view declared = {}, Stored* computed = nullptr) {
  std::istringstream in{std::string(data)};
  return v.Put(in, declared, mime, computed);
}

TEST(ExtForMime, OwnTable) {
  struct Case {
    const char* mime;
    const char* ext;
  } cases[] = {
      {"image/jpeg", ".jpg"},
      {"IMAGE/JPEG", ".jpg"},
      {" image/jpeg ; name=x.png", ".jpg"},
      {"audio/ogg; codecs=opus", ".ogg"},
      {"audio/mpeg", ".mp3"},  // not ".mp1"
      {"video/mp4", ".mp4"},
      {"image/webp", ".webp"},
      {"application/pdf", ".pdf"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
      {"application/zip", ".zip"},
      {"text/x-vcard", ".vcf"},
      {"", ""},
      {" ; charset=utf-8", ""},
      {"application/x-made-up", ""},
      {"image", ""},
      {"image/jpeg2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(ExtForMime(c.mime), c.ext);
    EXPECT_EQ(extFor(c.mime), c.ext);
  }
}

TEST(RelPath, FoldersAndExtensions) {
  std::string h = base::Sha256("x");
  std::string hex = base::Hex(h);
  std::string dir = hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/";
  struct Case {
    const char* mime;
    std::string want;
  } cases[] = {
      {"image/jpeg; foo=bar", dir + hex + ".jpg"},
      {"audio/aac", dir + hex + ".aac"},
      {"application/x-made-up", dir + hex},   // unknown type: no extension
      {"", dir + hex},
      {"application/zip", dir + hex + ".bin"},  // known to the table, not to the vault
      {"audio/flac", dir + hex + ".bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(RelPath(h, c.mime), c.want);
    EXPECT_TRUE(CheckRelPath(c.want, h)) << "RelPath's answer must pass the shape check";
  }
}

TEST(VaultAbs, OnlyTheVaultShape) {
  TempDir dir;
  auto v = mustOpenVault(dir.path() / "vault");
  ASSERT_TRUE(v);
  std::string h = base::Sha256("photo");
  std::string hex = base::Hex(h);
  std::string good = hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex + ".jpg";
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string other = base::Sha256("other");
  struct Case {
    const char* label;
    std::string rel;
    std::string sha;
    bool ok;
  } cases[] = {
      {"vault path", good, "", true},
      {"vault path of its hash", good, h, true},
      {"backslashes", hex.substr(0, 2) + "\\" + hex.substr(2, 2) + "\\" + hex + ".jpg", h, true},
      {"no extension", hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex, "", true},
      {".bin", hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex + ".bin", "", true},
      {"another hash", good, other, false},
      {"hash of 31 bytes", good, h.substr(0, 31), false},
      {"empty", "", "", false},
      {"parent folders", "../../../etc/passwd", "", false},
      {"absolute", "/etc/passwd", "", false},
      {"dot-dot after the name", good + "/../../../../x", "", false},
      {"dot-dot in place of folders", "../" + hex.substr(2, 2) + "/" + hex + ".jpg", "", false},
      {"folders not the hash's", "00/00/" + hex + ".jpg", "", false},
      {"upper-case hex", upper, "", false},
      {"short name", hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex.substr(0, 63) + ".jpg", "", false},
      {"foreign extension", hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex + ".exe", "", false},
      {"extension with NUL", good + std::string(1, '\0'), "", false},
      {"tmp file", "tmp/in-123456", "", false},
      {"extra folder", "ab/" + good, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto p = v->Abs(c.rel, c.sha);
    EXPECT_EQ(p.has_value(), c.ok);
    if (p) {
      EXPECT_EQ(p->parent_path().parent_path().parent_path(), v->Root);
    } else {
      EXPECT_TRUE(p.error().Is(kBadVaultPath)) << p.error().Message();
    }
  }
}

TEST(VaultPut, SameBytesStoredOnce) {
  TempDir dir;
  auto v = mustOpenVault(dir.path() / "vault");
  ASSERT_TRUE(v);
  auto a = putString(*v, "hello photo", "image/jpeg");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->sha256, base::Sha256("hello photo"));
  EXPECT_EQ(a->size_bytes, 11);
  EXPECT_EQ(a->rel_path, RelPath(a->sha256, "image/jpeg"));

  auto b = putString(*v, "hello photo", "image/jpeg");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->sha256, a->sha256);
  EXPECT_EQ(b->rel_path, a->rel_path);

  // The same content under another type is not stored a second time under
  // another extension: the first name serves.
  auto c = putString(*v, "hello photo", "image/png");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->rel_path, a->rel_path);

  EXPECT_EQ(storedFiles(*v), std::vector<std::string>{a->rel_path});
  EXPECT_EQ(tmpEntries(*v), 0u);
  auto content = base::ReadFile(*v->Abs(a->rel_path, a->sha256));
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "hello photo");

  struct stat st {};
  ASSERT_EQ(::stat(v->Abs(a->rel_path)->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(v->Abs(a->rel_path)->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(VaultPut, EmptyAndLargeContent) {
  TempDir dir;
  auto v = mustOpenVault(dir.path() / "vault");
  ASSERT_TRUE(v);
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  for (const std::string& data : {std::string(), big}) {
    SCOPED_TRACE(data.size());
    auto r = putString(*v, data, "video/mp4");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->sha256, base::Sha256(data));
    EXPECT_EQ(r->size_bytes, static_cast<int64_t>(data.size()));
    EXPECT_EQ(*base::ReadFile(*v->Abs(r->rel_path, r->sha256)), data);
  }
  EXPECT_EQ(tmpEntries(*v), 0u);
}

TEST(VaultPut, DeclaredHash) {
  TempDir dir;
  auto v = mustOpenVault(dir.path() / "vault");
  ASSERT_TRUE(v);
  const std::string data = "declared bytes";
  const std::string sum = base::Sha256(data);
  struct Case {
    const char* label;
    std::string declared;
    bool stored;
  } cases[] = {
      {"none", "", true},
      {"the same", sum, true},
      {"31 bytes", sum.substr(0, 31), false},
      {"33 bytes", sum + "x", false},
      {"another file's", base::Sha256("other bytes"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir d;
    auto vc = mustOpenVault(d.path() / "vault");
    ASSERT_TRUE(vc);
    Stored computed;
    auto r = putString(*vc, data, "image/jpeg", c.declared, &computed);
    EXPECT_EQ(computed.sha256, sum);
    EXPECT_EQ(computed.size_bytes, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(computed.rel_path.empty());
    EXPECT_EQ(tmpEntries(*vc), 0u);
    if (c.stored) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(storedFiles(*vc).size(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kHashMismatch));
      EXPECT_EQ(r.error().Message(), "vault: hash does not match the declared SHA-256");
      EXPECT_TRUE(storedFiles(*vc).empty());
    }
  }
}

// Every failure of Put, injected at each file-system step and from the reader,
// leaves nothing in tmp, and nothing stored unless the file was already renamed.
TEST(VaultPut, InjectedFailuresLeaveNoTemporaryFile) {
  struct Case {
    const char* label;
    std::optional<VaultStep> failAt;
    bool readerFails;
    bool storedAnyway;  // the failure comes after the rename
  } cases[] = {
      {"create", VaultStep::kCreate, false, false},
      {"write", VaultStep::kWrite, false, false},
      {"sync", VaultStep::kSync, false, false},
      {"mkdir", VaultStep::kMkdir, false, false},
      {"rename", VaultStep::kRename, false, false},
      {"folder sync", VaultStep::kSyncDir, false, true},
      {"reader", std::nullopt, true, false},
  };
  std::string data(600 * 1024, 'q');  // several chunks
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto v = mustOpenVault(dir.path() / "vault");
    ASSERT_TRUE(v);
    int writes = 0;
    v->fault = [&](VaultStep s, const fs::path&) -> Status {
      if (s == VaultStep::kWrite && ++writes < 2) return {};  // fail in the middle of the copy
      if (c.failAt && s == *c.failAt) return base::Fail("injected");
      return {};
    };
    size_t offset = 0;
    int reads = 0;
    ReadFn src = [&](char* buf, size_t n) -> Result<size_t> {
      if (c.readerFails && ++reads == 2) return base::Fail("connection reset");
      size_t k = std::min(n, data.size() - offset);
      std::copy_n(data.data() + offset, k, buf);
      offset += k;
      return k;
    };
    auto r = v->Put(src, "", "image/jpeg");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.readerFails ? "connection reset" : "injected"), std::string::npos)
        << r.error().Message();
    EXPECT_EQ(tmpEntries(*v), 0u);
    EXPECT_EQ(storedFiles(*v).size(), c.storedAnyway ? 1u : 0u);

    // The vault stays usable: the same content stores fine afterwards.
    v->fault = nullptr;
    offset = 0;
    reads = 0;
    auto again = putString(*v, data, "image/jpeg");
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(storedFiles(*v), std::vector<std::string>{again->rel_path});
    EXPECT_EQ(tmpEntries(*v), 0u);
  }
}

// The file's data and then the folder entry naming it reach the disk before Put
// returns, so a row written after Put never names a file a crash could lose.
TEST(VaultPut, FileAndFolderSyncedBeforeReturn) {
  TempDir dir;
  auto v = mustOpenVault(dir.path() / "vault");
  ASSERT_TRUE(v);
  std::vector<std::pair<VaultStep, fs::path>> steps;
  v->fault = [&](VaultStep s, const fs::path& p) -> Status {
    steps.emplace_back(s, p);
    return {};
  };
  auto indexOf = [&](VaultStep s, const fs::path& p) -> int {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].first == s && (p.empty() || steps[i].second == p)) return static_cast<int>(i);
    }
    return -1;
  };

  auto r = putString(*v, "first", "image/jpeg");
  ASSERT_TRUE(r);
  fs::path file = *v->Abs(r->rel_path);
  fs::path leaf = file.parent_path();
  int sync = indexOf(VaultStep::kSync, {}), rename = indexOf(VaultStep::kRename, file);
  ASSERT_GE(sync, 0);
  EXPECT_GT(rename, sync);
  EXPECT_GT(indexOf(VaultStep::kSyncDir, leaf), rename);
  // The two new hex folders are entries of their parents, which are synced too.
  EXPECT_GT(indexOf(VaultStep::kSyncDir, leaf.parent_path()), rename);
  EXPECT_GT(indexOf(VaultStep::kSyncDir, v->Root), rename);

  // A second Put of the content renames nothing but still syncs the folder.
  steps.clear();
  auto again = putString(*v, "first", "image/png");
  ASSERT_TRUE(again);
  EXPECT_EQ(indexOf(VaultStep::kRename, {}), -1);
  EXPECT_GT(indexOf(VaultStep::kSyncDir, leaf), indexOf(VaultStep::kSync, {}));
}

TEST(VaultPut, ConcurrentPutsOfOneContent) {
  TempDir dir;
  auto v = mustOpenVault(dir.path() / "vault");
  ASSERT_TRUE(v);
  std::string data(1024 * 1024, 'z');
  const char* mimes[] = {"image/jpeg", "image/png", "", "application/zip"};
  constexpr int kThreads = 8;
  std::vector<Result<Stored>> results(kThreads, base::Fail("not run"));
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = putString(*v, data, mimes[i % 4]);
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]) << results[i].error().Message();
    EXPECT_EQ(results[i]->sha256, base::Sha256(data));
    EXPECT_EQ(results[i]->rel_path, results[0]->rel_path);
  }
  EXPECT_EQ(storedFiles(*v), std::vector<std::string>{results[0]->rel_path});
  EXPECT_EQ(tmpEntries(*v), 0u);
}

}  // namespace
}  // namespace pel::store

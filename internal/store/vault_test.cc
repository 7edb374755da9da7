#include "internal/store/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "internal/store/mime.h"
#include "internal/store/testutil/media_archive.h"

namespace pel::store {
namespace {

namespace fs = std::filesystem;
using testutil::MediaMessage;
using testutil::MustWrite;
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

Result<Stored> putString(const Vault& v, std::string_view data, std::string_view mime, std::string_view declared = {},
                         Stored* computed = nullptr) {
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
      {"application/x-made-up", dir + hex},  // unknown type: no extension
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
      {"create", VaultStep::kCreate, false, false}, {"write", VaultStep::kWrite, false, false},
      {"sync", VaultStep::kSync, false, false},     {"mkdir", VaultStep::kMkdir, false, false},
      {"rename", VaultStep::kRename, false, false}, {"folder sync", VaultStep::kSyncDir, false, true},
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

// Reads of single values, and files stored and registered.
class VaultArchive : public testutil::MediaArchiveTest {
 protected:
  Vault& vault() { return db_->TheVault(); }
  // Stores data in the vault and registers it; returns what Put gave.
  Stored store(std::string_view data, std::string_view mime = "image/jpeg") {
    auto r = putString(vault(), data, mime);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    MustWrite(*db_, [&](Tx& tx) { return RegisterObject(tx, r->sha256, r->size_bytes, mime, r->rel_path); });
    return *r;
  }
  // The first column of the first row as text ("NULL" for NULL, "none" without a row).
  std::string value(std::string_view sql, std::string_view blobArg = {}) {
    auto c = db_->Read(bg_);
    EXPECT_TRUE(c);
    auto r = blobArg.empty() ? (*c)->QueryRow(sql) : (*c)->QueryRow(sql, sqlite::Blob{blobArg});
    if (!r) return "none";
    if (r->IsNull(0)) return "NULL";
    return r->Text(0);
  }
  std::string objectRow(std::string_view sha) {
    return value(
        "SELECT size_bytes||'|'||COALESCE(mime_type,'NULL')||'|'||rel_path||'|'||first_stored_at||'|'||"
        "COALESCE(last_verified_at,'NULL') FROM media_object WHERE sha256=?",
        sha);
  }
};

TEST_F(VaultArchive, RegisterObjectKeepsTheFirstRecord) {
  // Only files present in the vault are registered; their bytes don't matter here.
  auto place = [&](const std::string& rel) {
    auto p = vault().Abs(rel);
    ASSERT_TRUE(p);
    std::filesystem::create_directories(p->parent_path());
    std::ofstream(*p) << "x";
  };
  std::string sha = base::Sha256("a photo");
  std::string rel = RelPath(sha, "image/jpeg");
  place(rel);
  place(RelPath(sha, ""));
  place(RelPath(base::Sha256("a note"), ""));
  MustWrite(*db_, [&](Tx& tx) { return RegisterObject(tx, sha, 7, "image/jpeg", rel); });
  EXPECT_EQ(objectRow(sha), "7|image/jpeg|" + rel + "|1000|1000");

  // Known hash, another path (with backslashes), size and type: only the
  // verification time moves.
  now_ = 2'000;
  std::string other = RelPath(sha, "");
  std::string backslashed = other;
  std::ranges::replace(backslashed, '/', '\\');
  MustWrite(*db_, [&](Tx& tx) { return RegisterObject(tx, sha, 99, "", backslashed); });
  EXPECT_EQ(objectRow(sha), "7|image/jpeg|" + rel + "|1000|2000");

  // A new hash with an empty type and a backslashed path: NULL type, '/' path.
  std::string sha2 = base::Sha256("a note");
  std::string rel2 = RelPath(sha2, "");
  std::string rel2b = rel2;
  std::ranges::replace(rel2b, '/', '\\');
  MustWrite(*db_, [&](Tx& tx) { return RegisterObject(tx, sha2, 6, "", rel2b); });
  EXPECT_EQ(objectRow(sha2), "6|NULL|" + rel2 + "|2000|2000");
}

TEST_F(VaultArchive, RegisterObjectRefusesForeignPaths) {
  std::string sha = base::Sha256("x");
  struct Case {
    const char* label;
    std::string sha;
    std::string rel;
  } cases[] = {
      {"outside the vault", sha, "../../../home/user/secret.txt"},
      {"another hash's path", sha, RelPath(base::Sha256("y"), "image/jpeg")},
      {"hash of 31 bytes", sha.substr(0, 31), RelPath(sha, "image/jpeg")},
      {"no hash", "", RelPath(sha, "image/jpeg")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = db_->Write(base::Context(), [&](Tx& tx) { return RegisterObject(tx, c.sha, 1, "", c.rel); });
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kBadVaultPath)) << s.error().Message();
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM media_object"), "0");
}

TEST_F(VaultArchive, AttachStored) {
  const std::string a = store("file a").sha256, b = store("file b").sha256;
  const std::string x = base::Sha256("declared elsewhere");
  struct Case {
    const char* label;
    std::string oldSha, oldWa, attach, declared;
    std::string wantWa, wantMatch;
    bool conflict;
  } cases[] = {
      {"first file, nothing declared", "", "", a, "", "NULL", "NULL", false},
      {"first file, declared equal", "", "", a, a, base::Hex(a), "1", false},
      {"row's declared hash kept over the given one", "", x, a, a, base::Hex(x), "0", false},
      {"row's declared hash matches", "", a, a, "", base::Hex(a), "1", false},
      {"same file again", a, "", a, "", "NULL", "NULL", false},
      {"another file replaces and is recorded", a, b, b, "", base::Hex(b), "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int64_t id = MediaMessage(*db_, "chat@g.us", c.oldWa, c.oldSha);
    ASSERT_NE(id, 0);
    MustWrite(*db_, [&](Tx& tx) {
      return tx.Conn().Exec(
          "UPDATE message_media SET fetch_status='unreadable', last_error='bad zip' "
          "WHERE message_id=?",
          id);
    });
    MustWrite(*db_, [&](Tx& tx) { return AttachStored(tx, id, c.attach, c.declared); });
    std::string where = " FROM message_media WHERE message_id=" + std::to_string(id);
    EXPECT_EQ(value("SELECT lower(hex(sha256))" + where), base::Hex(c.attach));
    EXPECT_EQ(value("SELECT fetch_status||'|'||COALESCE(last_error,'NULL')" + where), "stored|NULL");
    std::string wa = value("SELECT lower(hex(wa_file_sha256))" + where);
    EXPECT_EQ(wa == "" ? "NULL" : wa, c.wantWa);
    EXPECT_EQ(value("SELECT hash_match" + where), c.wantMatch);
    std::string conflicts = value(
        "SELECT COUNT(*)||'|'||COALESCE(MAX(field||' '||existing_value||' '||incoming_value||' '||"
        "COALESCE(incoming_raw,'NULL')||' '||detected_at),'') FROM ingest_conflict WHERE message_id=" +
        std::to_string(id));
    EXPECT_EQ(conflicts,
              c.conflict ? "1|media_sha256 " + base::Hex(c.oldSha) + " " + base::Hex(c.attach) + " NULL 1000" : "0|");
  }
}

TEST_F(VaultArchive, AttachStoredWithoutMediaRowFails) {
  const std::string a = store("file a").sha256;
  auto s = db_->Write(base::Context(), [&](Tx& tx) { return AttachStored(tx, 424242, a, ""); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kNoRows)) << s.error().Message();
}

TEST_F(VaultArchive, VerifyIntactVault) {
  std::vector<std::string> shas;
  for (const char* data : {"one", "two", "three"}) shas.push_back(store(data).sha256);
  now_ = 5'000;
  auto r = VerifyVault(*db_, base::Context());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->checked, 3);
  EXPECT_TRUE(r->bad.empty());
  for (const auto& sha : shas)
    EXPECT_EQ(value("SELECT last_verified_at FROM media_object WHERE sha256=?", sha), "5000");
}

TEST_F(VaultArchive, VerifyReportsMissingChangedAndForeignFiles) {
  Stored good = store("intact"), gone = store("deleted later"), changed = store("changed later");
  ASSERT_TRUE(fs::remove(*vault().Abs(gone.rel_path)));
  ASSERT_TRUE(base::WriteFileAtomic(*vault().Abs(changed.rel_path), "changed later!"));

  // A row whose path leads out of the vault, to a file that even holds the right
  // bytes, is reported and never opened.
  const std::string outsideData = "outside";
  const std::string outsideSha = base::Sha256(outsideData);
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "outside.txt", outsideData));
  MustWrite(*db_, [&](Tx& tx) {
    return tx.Conn().Exec(
        "INSERT INTO media_object(sha256,size_bytes,rel_path,first_stored_at,last_verified_at) "
        "VALUES(?,7,'../outside.txt',1,1)",
        sqlite::Blob{outsideSha});
  });

  now_ = 9'000;
  auto r = VerifyVault(*db_, base::Context());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->checked, 4);
  std::vector<std::string> bad = r->bad,
                           want = {base::Hex(gone.sha256), base::Hex(changed.sha256), base::Hex(outsideSha)};
  std::ranges::sort(bad);
  std::ranges::sort(want);
  EXPECT_EQ(bad, want);
  EXPECT_EQ(r->missing, std::vector<std::string>{base::Hex(gone.sha256)}) << "only the deleted one is missing";
  EXPECT_EQ(value("SELECT last_verified_at FROM media_object WHERE sha256=?", good.sha256), "9000");
  for (const auto& sha : {gone.sha256, changed.sha256}) {
    EXPECT_EQ(value("SELECT last_verified_at FROM media_object WHERE sha256=?", sha), "1000");
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "outside.txt"));
}

TEST_F(VaultArchive, VerifyEmptyVaultStillWritesAndStopsWhenCancelled) {
  int64_t gen = db_->Generation();
  auto r = VerifyVault(*db_, base::Context());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->checked, 0);
  EXPECT_TRUE(r->bad.empty());
  EXPECT_EQ(db_->Generation(), gen + 1);  // the stamping write ran with nothing to stamp

  store("x");
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  auto c = VerifyVault(*db_, ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::kCancelled)) << c.error().Message();
}

Result<Stored> claimString(VaultClaim& c, std::string_view data, std::string_view mime = "image/jpeg") {
  size_t at = 0;
  return c.Put(
      [&](char* buf, size_t n) -> Result<size_t> {
        n = std::min(n, data.size() - at);
        std::memcpy(buf, data.data() + at, n);
        at += n;
        return n;
      },
      "", mime);
}

// The claims in the vault's temporary folder.
std::vector<fs::path> claims(const Vault& v) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(v.Root / "tmp"))
    if (e.path().extension() == ".claim") out.push_back(e.path());
  return out;
}

// An import's files that its write never recorded go when it gives up its
// claim: only those it brought into the vault, only while no row names them,
// and one another import also holds goes with that one instead.
TEST_F(VaultArchive, AReleasedClaimTakesOnlyItsOwnUnnamedFiles) {
  const Stored before = store("stored before");
  auto a = VaultClaim::Make(*db_);
  auto b = VaultClaim::Make(*db_);
  ASSERT_TRUE(a && b);
  auto recorded = claimString(**a, "recorded by a write");
  auto unrecorded = claimString(**a, "never recorded");
  auto found = claimString(**a, "stored before");
  auto shared = claimString(**a, "also in the other import");
  auto sharedToo = claimString(**b, "also in the other import");
  ASSERT_TRUE(recorded && unrecorded && found && shared && sharedToo);
  EXPECT_TRUE(recorded->created);
  EXPECT_FALSE(found->created) << "it was in the vault already";
  EXPECT_FALSE(sharedToo->created);
  EXPECT_EQ(claims(vault()).size(), 2u);
  MustWrite(*db_, [&](Tx& tx) {
    return RegisterObject(tx, recorded->sha256, recorded->size_bytes, "image/jpeg", recorded->rel_path);
  });

  (*a)->Release();
  std::vector<std::string> want = {before.rel_path, recorded->rel_path, shared->rel_path};
  std::ranges::sort(want);
  EXPECT_EQ(storedFiles(vault()), want) << "the file no row names and no one else holds went";
  EXPECT_EQ(claims(vault()).size(), 1u);

  (*b)->Release();
  want = {before.rel_path, recorded->rel_path};
  std::ranges::sort(want);
  EXPECT_EQ(storedFiles(vault()), want) << "the shared file went with the other import";
  EXPECT_TRUE(claims(vault()).empty());

  // Kept: the write that records the files committed.
  auto c = VaultClaim::Make(*db_);
  ASSERT_TRUE(c);
  auto kept = claimString(**c, "kept");
  ASSERT_TRUE(kept);
  (*c)->Keep();
  c->reset();
  EXPECT_TRUE(fs::exists(*vault().Abs(kept->rel_path)));
  EXPECT_TRUE(claims(vault()).empty());
}

// A claim whose process ended before its write (nothing holds it locked) is
// found when the archive is next opened; a claim still held is left alone.
TEST_F(VaultArchive, AnAbandonedClaimIsReleasedAtTheNextOpen) {
  auto held = VaultClaim::Make(*db_);
  ASSERT_TRUE(held);
  auto live = claimString(**held, "an import still running");
  ASSERT_TRUE(live);
  // What a killed import leaves: its file, and its claim with no one holding it.
  auto left = putString(vault(), "an import that was killed", "image/jpeg");
  ASSERT_TRUE(left);
  ASSERT_TRUE(base::WriteFileAtomic(vault().Root / "tmp/import-killed.claim", "+" + left->rel_path + "\n+ab/cu"));
  const fs::path aged = vault().Root / "tmp/import-killed.claim";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(aged, old);

  EXPECT_EQ(SweepTemp(dir_.path()), 0) << "claims go by their release, never by age";
  auto again = Open(dir_.path());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(fs::exists(*vault().Abs(left->rel_path)));
  EXPECT_FALSE(fs::exists(aged));
  EXPECT_TRUE(fs::exists(*vault().Abs(live->rel_path))) << "its import still runs";
  EXPECT_EQ(claims(vault()).size(), 1u);
  (*again)->Close();
}

// Verification tells files no row names apart from damaged ones.
TEST_F(VaultArchive, VerifyListsFilesNoRowNames) {
  store("recorded");
  auto loose = putString(vault(), "never recorded", "image/jpeg");
  ASSERT_TRUE(loose);
  auto r = VerifyVault(*db_, base::Context());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->checked, 1);
  EXPECT_TRUE(r->bad.empty()) << "not damage";
  EXPECT_EQ(r->unnamed, std::vector<std::string>{loose->rel_path});
  EXPECT_EQ(r->unnamedBytes, 14);
}

}  // namespace
}  // namespace pel::store

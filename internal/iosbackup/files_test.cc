#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/iosbackup/internal.h"
#include "internal/iosbackup/testutil/test_backup.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::iosbackup {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using store::testutil::TempDir;

std::string readAll(Stream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    EXPECT_TRUE(n) << n.error().Message();
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A backup built with the given files, opened; plain or encrypted.
struct Opened {
  TempDir tmp;
  std::unique_ptr<Backup> b;
  fs::path dir() const { return tmp.path() / "backup"; }
  Opened(bool encrypted, std::vector<TestFile> files, const std::function<void(const fs::path&)>& after = {}) {
    BackupSpec spec;
    if (encrypted) spec.password = "pw";
    spec.files = std::move(files);
    EXPECT_TRUE(MakeBackup(dir(), spec));
    if (after) after(dir());
    auto r = Open(base::Context(), dir().string(), spec.password, tmp.path().string());
    EXPECT_TRUE(r) << r.error().Message();
    if (r) b = std::move(*r);
  }
};

std::vector<std::string> paths(const std::vector<File>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.RelativePath);
  return out;
}

TEST(BackedUpFiles, ListingAndFinding) {
  const std::string other = "HomeDomain";
  Opened o(false, {
                      {.path = "Message/b.jpg", .content = "b"},
                      {.path = "Message/a.jpg", .content = "a"},
                      {.path = "Message/sub", .flags = 2},
                      {.path = "Message/link", .flags = 4},
                      {.path = "message/lower.jpg", .content = "x"},
                      {.path = "Messages.db", .content = "x"},
                      {.path = "Médias/é.jpg", .content = "x"},
                      {.path = "Médias/e.jpg", .content = "x"},
                      {.domain = other, .path = "Message/c.jpg", .content = "c"},
                  });
  auto list = o.b->Files(kWhatsAppDomain, "Message/");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(paths(*list), (std::vector<std::string>{"Message/a.jpg", "Message/b.jpg"}));
  auto accents = o.b->Files(kWhatsAppDomain, "Médias/é");
  ASSERT_TRUE(accents);
  EXPECT_EQ(paths(*accents), (std::vector<std::string>{"Médias/é.jpg"}));
  auto all = o.b->Files("", "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 7u) << "regular files of every domain";

  auto folder = o.b->Find(kWhatsAppDomain, "Message/sub");
  ASSERT_TRUE(folder && *folder);
  EXPECT_EQ((*folder)->Flags, 2);
  for (const char* p : {"Message/sub", "Message/link"}) {
    SCOPED_TRACE(p);
    auto f = o.b->Find(kWhatsAppDomain, p);
    auto s = o.b->OpenFile(**f);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kNotRegularFile));
    EXPECT_EQ(s.error().Message(), std::string("iosbackup: not a regular file: ") + kWhatsAppDomain + "/" + p);
  }
  auto none = o.b->Find(kWhatsAppDomain, "Message/none.jpg");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(BackedUpFiles, FindFallsBackToTheColumns) {
  // The row stored under b's ID holds another path; a's real row sits under a
  // made-up ID.
  Opened o(false, {
                      {.path = "a.txt", .content = "A", .fileID = "0000000000000000000000000000000000000001"},
                      {.path = "b.txt", .content = "B", .fileID = FileID(kWhatsAppDomain, "a.txt")},
                  });
  auto f = o.b->Find(kWhatsAppDomain, "a.txt");
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->RelativePath, "a.txt");
  EXPECT_EQ((*f)->FileID, "0000000000000000000000000000000000000001");
}

TEST(BackedUpFiles, ContentPlainAndEncrypted) {
  const std::string big(200000, 'z');
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    Opened o(encrypted,
             {
                 {.path = "nested.bin", .content = big},
                 {.path = "flat.txt", .content = "flat layout", .flat = true},
                 {.path = "empty-missing", .content = "", .noContent = true},
                 {.path = "sized-missing", .content = "12345", .noContent = true},
                 {.path = "no-class.txt",
                  .content = "class from the key",
                  .metadata = FileMetadata(18, std::nullopt, 0, EncryptionKeyField(3, std::string(32, 'q')))},
             });
    auto read = [&](const std::string& p) -> Result<std::string> {
      auto f = o.b->Find(kWhatsAppDomain, p);
      if (!f) return std::unexpected(f.error());
      auto s = o.b->OpenFile(**f);
      if (!s) return std::unexpected(s.error());
      std::string out = readAll(**s);
      (void)(*s)->Close();
      return out;
    };
    EXPECT_EQ(read("nested.bin").value_or("?"), big);
    EXPECT_EQ(read("flat.txt").value_or("?"), "flat layout");
    EXPECT_EQ(read("empty-missing").value_or("?"), "");
    auto missing = read("sized-missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(base::kNotFound));
    EXPECT_NE(missing.error().Message().find(o.dir().string() + "/"), std::string::npos);
    if (encrypted) {
      // Its content was written under the file's own key; only the class matters here.
      auto f = o.b->Find(kWhatsAppDomain, "no-class.txt");
      EXPECT_EQ((*f)->ProtectionClass, 3);
      EXPECT_EQ((*f)->keyClass, 3);
    }
  }
}

TEST(BackedUpFiles, AnEncryptedFileShorterThanItsRecordedSizeIsUnreadable) {
  Opened o(true, {
                     {.path = "whole.jpg", .content = std::string(1000, 'w')},
                     {.path = "cut.jpg", .content = std::string(1000, 'c'), .size = 4096},
                 });
  struct Case {
    const char* label;
    std::string path;
    bool whole;
  };
  const Case cases[] = {{"as recorded", "whole.jpg", true}, {"short of its recorded size", "cut.jpg", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto f = o.b->Find(kWhatsAppDomain, c.path);
    ASSERT_TRUE(f);
    auto s = o.b->OpenFile(**f);
    ASSERT_TRUE(s) << s.error().Message();
    std::optional<base::Error> failed;
    char buf[512];
    for (;;) {
      auto n = (*s)->Read(buf, sizeof buf);
      if (!n) failed = n.error();
      if (!n || *n == 0) break;
    }
    (void)(*s)->Close();
    const fs::path dest = o.tmp.path() / "out" / c.path;
    auto x = o.b->ExtractTo(dest, **f);
    if (c.whole) {
      EXPECT_FALSE(failed.has_value()) << failed->Message();
      EXPECT_TRUE(x) << x.error().Message();
      continue;
    }
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(failed->Is(kCorruptBackup)) << failed->Message();
    ASSERT_FALSE(x);
    EXPECT_TRUE(x.error().Is(kCorruptBackup));
    EXPECT_FALSE(fs::exists(dest)) << "no cut copy is left as if whole";
  }
}

TEST(BackedUpFiles, DamagedMetadata) {
  const std::string shortKey = std::string(27, 'k');
  auto archive = [](PArray objects, PValue root) {
    return BinaryPlist(PDict{{"$top", PDict{{"root", std::move(root)}}}, {"$objects", std::move(objects)}});
  };
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    Opened o(encrypted, {
                            {.path = "short-key",
                             .content = "x",
                             .metadata = BinaryPlist(PDict{{"Size", 1}, {"EncryptionKey", PData{shortKey}}})},
                            {.path = "past-table", .content = "x", .metadata = archive({"$null"}, PUid{5})},
                            {.path = "null-root", .content = "x", .metadata = archive({"$null"}, PUid{0})},
                            {.path = "not-a-plist", .content = "x", .metadata = "junk"},
                        });
    struct Case {
      const char* path;
      std::string metaErr;
    };
    const Case cases[] = {
        {"short-key", "iosbackup: corrupt backup data: EncryptionKey too short (27 bytes)"},
        {"past-table", "iosbackup: corrupt backup data: file metadata has no MBFile root object"},
        {"null-root", "iosbackup: corrupt backup data: file metadata has no MBFile root object"},
        {"not-a-plist",
         "iosbackup: corrupt backup data: decoding file metadata: decoding plist: not a binary or XML property list"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto f = o.b->Find(kWhatsAppDomain, c.path);
      ASSERT_TRUE(f && *f) << "a row with damaged metadata is still found";
      ASSERT_TRUE((*f)->metaErr);
      EXPECT_EQ((*f)->metaErr->Message(), c.metaErr);
      auto s = o.b->OpenFile(**f);
      if (encrypted) {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Message(), std::string("iosbackup: ") + kWhatsAppDomain + "/" + c.path + ": " + c.metaErr);
      } else {
        ASSERT_TRUE(s) << "a plain backup never needs the metadata";
        EXPECT_EQ(readAll(**s), "x");
      }
    }
  }
}

TEST(BackedUpFiles, ReferenceChains) {
  // root → 1 → … : Size reached through n references.
  auto chain = [](int n) {
    // Each value is made in place from its own alternative: g++ 12 at -O2
    // misreads a variant moved out of a conditional's temporary as
    // uninitialised.
    PArray objects{"$null"};
    PDict record;
    if (n == 0) {
      record.emplace_back("Size", int64_t{77});
    } else {
      record.emplace_back("Size", PUid{2});
    }
    objects.emplace_back(std::move(record));
    for (int i = 0; i < n; ++i) {
      if (i == n - 1) {
        objects.emplace_back(int64_t{77});
      } else {
        objects.emplace_back(PUid{static_cast<uint64_t>(3 + i)});
      }
    }
    return BinaryPlist(PDict{{"$top", PDict{{"root", PUid{1}}}}, {"$objects", objects}});
  };
  struct Case {
    int refs;
    int64_t size;
  };
  for (const Case& c : {Case{1, 77}, Case{7, 77}, Case{8, 0}}) {
    SCOPED_TRACE(c.refs);
    auto m = parseMBFile(chain(c.refs));
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->size.value_or(0), c.size);
  }
  auto plainDict = parseMBFile(BinaryPlist(PDict{{"Size", 5}, {"LastModified", 1700000000}}));
  ASSERT_TRUE(plainDict);
  EXPECT_EQ(plainDict->size, 5);
  EXPECT_EQ(plainDict->modTime, Time(std::chrono::seconds(1700000000)));
  auto intRoot =
      parseMBFile(BinaryPlist(PDict{{"$top", PDict{{"root", 1}}}, {"$objects", PArray{"$null", PDict{{"Size", 9}}}}}));
  ASSERT_TRUE(intRoot);
  EXPECT_EQ(intRoot->size, 9);
}

TEST(BackedUpFiles, HostileContentPlaces) {
  const std::string linkID = FileID(kWhatsAppDomain, "linked");
  const std::string dirID = FileID(kWhatsAppDomain, "a-folder");
  const std::string hopID = FileID(kWhatsAppDomain, "hop");
  TempDir outside;
  ASSERT_TRUE(base::WriteFileAtomic(outside.path() / "secret", "outside the backup"));
  fs::create_directories(outside.path() / hopID.substr(0, 2));
  ASSERT_TRUE(base::WriteFileAtomic(outside.path() / hopID.substr(0, 2) / hopID, "through a linked folder"));
  Opened o(false,
           {
               {.path = "linked", .content = "x", .noContent = true},
               {.path = "a-folder", .content = "x", .noContent = true},
               {.path = "hop", .content = "x", .noContent = true},
               {.path = "dots", .content = "x", .fileID = "../../etc/passwd"},
               {.path = "one", .content = "x", .fileID = "a"},
               {.path = "notHex", .content = "x", .fileID = "abcg"},
           },
           [&](const fs::path& d) {
             fs::create_directories(d / linkID.substr(0, 2));
             fs::create_symlink(outside.path() / "secret", d / linkID.substr(0, 2) / linkID);
             fs::create_directories(d / dirID.substr(0, 2) / dirID);
             fs::create_directory_symlink(outside.path() / hopID.substr(0, 2), d / hopID.substr(0, 2));
           });
  struct Case {
    const char* path;
    const base::Sentinel* is;
    std::string text;  // the start of the error
  };
  const Case cases[] = {
      {"linked", &kNotRegularFile, "iosbackup: not a regular file: "},
      {"a-folder", &kNotRegularFile, "iosbackup: not a regular file: "},
      {"hop", &kNotRegularFile, "iosbackup: not a regular file: "},
      {"dots", &kCorruptBackup, "iosbackup: corrupt backup data: invalid fileID \"../../etc/passwd\""},
      {"one", &kCorruptBackup, "iosbackup: corrupt backup data: invalid fileID \"a\""},
      {"notHex", &kCorruptBackup, "iosbackup: corrupt backup data: invalid fileID \"abcg\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = o.b->Find(kWhatsAppDomain, c.path);
    ASSERT_TRUE(f && *f);
    auto s = o.b->OpenFile(**f);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(*c.is)) << s.error().Message();
    EXPECT_TRUE(s.error().Message().starts_with(c.text)) << s.error().Message();
  }
  EXPECT_TRUE(isHex("aB09"));
  EXPECT_FALSE(isHex(""));
}

TEST(BackedUpFiles, ExtractTo) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    Opened o(encrypted, {{.path = "Docs/file.txt", .content = "extracted", .modTime = 1600000000}});
    auto f = o.b->Find(kWhatsAppDomain, "Docs/file.txt");
    ASSERT_TRUE(f && *f);
    const fs::path dest = o.tmp.path() / "out" / "deeper" / "file.txt";
    ASSERT_TRUE(o.b->ExtractTo(dest, **f));
    EXPECT_EQ(base::ReadFile(dest).value_or(""), "extracted");
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);

    openFault = [](OpenStep step, const fs::path&) -> Status {
      if (step == OpenStep::kExtracting) return base::Fail("injected");
      return {};
    };
    const fs::path dest2 = o.tmp.path() / "out2" / "file.txt";
    EXPECT_FALSE(o.b->ExtractTo(dest2, **f));
    openFault = nullptr;
    EXPECT_TRUE(fs::is_empty(dest2.parent_path())) << "no temporary file stays";
  }
  // A copy that fails while reading leaves nothing either.
  Opened bad(true, {{.path = "cut.bin", .content = std::string(100, 'c')}}, [](const fs::path& d) {
    const std::string id = FileID(kWhatsAppDomain, "cut.bin");
    fs::resize_file(d / id.substr(0, 2) / id, 40);
  });
  auto f = bad.b->Find(kWhatsAppDomain, "cut.bin");
  const fs::path dest = bad.tmp.path() / "out" / "cut.bin";
  auto s = bad.b->ExtractTo(dest, **f);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            std::string("iosbackup: extracting ") + kWhatsAppDomain +
                "/cut.bin: iosbackup: corrupt backup data: ciphertext length is not a multiple of 16");
  EXPECT_TRUE(fs::is_empty(dest.parent_path()));
}

TEST(BackedUpFiles, FileIDIsSha1OfDomainAndPath) {
  EXPECT_EQ(FileID("HomeDomain", "Library/SMS/sms.db"), "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
}

}  // namespace
}  // namespace pel::iosbackup

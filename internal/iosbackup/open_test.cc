#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal/iosbackup/internal.h"
#include "internal/iosbackup/testutil/test_backup.h"
#include "internal/sqlite/sqlite.h"
#include "internal/store/testutil/temp_archive.h"

// Every close() of this test program passes through here, so that a test can
// see a descriptor closed twice: a second close of a number that another
// thread may have been given by then is a fault even when it "only" fails.
namespace {
std::atomic<int> badCloses{0};
}  // namespace

extern "C" int close(int fd) {
  using closeFn = int (*)(int);
  static const closeFn real = reinterpret_cast<closeFn>(::dlsym(RTLD_NEXT, "close"));
  const int r = real(fd);
  if (r != 0 && errno == EBADF) badCloses.fetch_add(1);
  return r;
}

namespace pel::iosbackup {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using store::testutil::TempDir;

// Never part of any text the reader gives out.
constexpr const char* kSentinelPassword = "Sentinel-Pa55-7f3a9c";

void write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(p, data));
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

struct OpenFixture : ::testing::Test {
  TempDir tmp;
  fs::path backup = tmp.path() / "backup";
  fs::path temp = tmp.path() / "tmp";
  base::Context ctx;
  void SetUp() override { fs::create_directories(temp); }
  void TearDown() override { openFault = nullptr; }

  BackupSpec spec(bool encrypted) {
    BackupSpec s;
    if (encrypted) s.password = kSentinelPassword;
    s.files.push_back({.path = "Documents/hello.txt", .content = "hello"});
    return s;
  }
  Result<std::unique_ptr<Backup>> open(std::string_view password) {
    auto b = Open(ctx, backup.string(), password, temp.string());
    if (!b) {
      EXPECT_EQ(b.error().Message().find(kSentinelPassword), std::string::npos) << b.error().Message();
    }
    return b;
  }
  // Changes one key of Manifest.plist.
  void setManifest(const std::string& key, PValue v) {
    auto d = readPlistFile(backup / "Manifest.plist");
    ASSERT_TRUE(d);
    PDict out;
    for (const auto& [k, val] : *d) {
      if (k == key) continue;
      if (k == "BackupKeyBag" || k == "ManifestKey") out.push_back({k, PData{*bytesValue(&val)}});
      if (k == "IsEncrypted") out.push_back({k, boolValue(&val)});
    }
    out.push_back({key, std::move(v)});
    write(backup / "Manifest.plist", BinaryPlist(PValue(std::move(out))));
  }
};

TEST_F(OpenFixture, PlainAndEncryptedOpen) {
  struct Case {
    const char* label;
    bool encrypted;
    bool encryptManifest;
    std::string password;
    size_t copies;  // decrypted copies while open
  };
  const Case cases[] = {
      {"plain", false, false, "", 0},
      {"plain, a password given is ignored", false, false, "whatever", 0},
      {"encrypted", true, true, kSentinelPassword, 1},
      {"encrypted with Manifest.db stored plain", true, false, kSentinelPassword, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(backup);
    auto s = spec(c.encrypted);
    s.encryptManifest = c.encryptManifest;
    ASSERT_TRUE(MakeBackup(backup, s));
    auto b = open(c.password);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ((*b)->Info().DeviceName, "Test iPhone");
    EXPECT_EQ((*b)->Encrypted(), c.encrypted);
    EXPECT_EQ(entries(temp).size(), c.copies);
    for (const auto& e : fs::directory_iterator(temp)) {
      EXPECT_TRUE(e.path().filename().string().starts_with("iosbackup-manifest-"));
      EXPECT_EQ(e.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    auto f = (*b)->Find(kWhatsAppDomain, "Documents/hello.txt");
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->Size, 5);
    auto first = (*b)->Close();
    auto second = (*b)->Close();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_TRUE(entries(temp).empty());
  }
}

TEST_F(OpenFixture, WrongOrMissingPassword) {
  ASSERT_TRUE(MakeBackup(backup, spec(true)));
  auto wrong = open("not the password");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(kWrongPassword));
  EXPECT_EQ(wrong.error().Message(), "iosbackup: wrong backup password");
  EXPECT_TRUE(entries(temp).empty());

  // Without a password the keybag is never looked at, even a damaged one.
  setManifest("BackupKeyBag", PData{"garbage"});
  auto none = open("");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kPasswordRequired));
  EXPECT_EQ(none.error().Message(), "iosbackup: backup is encrypted; password required");
}

TEST_F(OpenFixture, ErrorsInOrder) {
  struct Case {
    const char* label;
    std::function<void(OpenFixture&)> arrange;
    std::string password;
    const base::Sentinel* is;
    std::function<std::string(OpenFixture&)> text;
  };
  auto encrypted = [](OpenFixture& f) { ASSERT_TRUE(MakeBackup(f.backup, f.spec(true))); };
  const Case cases[] = {
      {"only the old layout", [](OpenFixture& f) { write(f.backup / "Manifest.mbdb", "x"); }, "", &kUnsupportedFormat,
       [](OpenFixture& f) {
         return "iosbackup: unsupported backup format: " + f.backup.string() +
                " uses the pre-iOS 10 Manifest.mbdb layout";
       }},
      {"an empty folder", [](OpenFixture& f) { fs::create_directories(f.backup); }, "", &kNotBackupDir,
       [](OpenFixture& f) { return "iosbackup: not an iOS backup directory: " + f.backup.string(); }},
      {"Manifest.plist without Manifest.db",
       [](OpenFixture& f) {
         ASSERT_TRUE(MakeBackup(f.backup, f.spec(false)));
         fs::remove(f.backup / "Manifest.db");
       },
       "", &kNotBackupDir,
       [](OpenFixture& f) {
         return "iosbackup: not an iOS backup directory: " + f.backup.string() + " has no Manifest.db";
       }},
      {"a Manifest.db of 10 bytes in a plain backup",
       [](OpenFixture& f) {
         ASSERT_TRUE(MakeBackup(f.backup, f.spec(false)));
         write(f.backup / "Manifest.db", "0123456789");
       },
       "", &kUnsupportedFormat,
       [](OpenFixture& f) {
         return "iosbackup: unsupported backup format: " + (f.backup / "Manifest.db").string() +
                " is not a SQLite database (encrypted backup with a missing or unreadable Manifest.plist?)";
       }},
      {"no keybag",
       [&](OpenFixture& f) {
         encrypted(f);
         f.setManifest("BackupKeyBag", PData{""});
       },
       kSentinelPassword, &kCorruptBackup,
       [](OpenFixture&) {
         return std::string("iosbackup: corrupt backup data: encrypted backup has no BackupKeyBag");
       }},
      {"a ManifestKey of 27 bytes",
       [&](OpenFixture& f) {
         encrypted(f);
         f.setManifest("ManifestKey", PData{std::string(27, 'k')});
       },
       kSentinelPassword, &kCorruptBackup,
       [](OpenFixture&) {
         return std::string(
             "iosbackup: corrupt backup data: Manifest.db is encrypted but Manifest.plist has no usable ManifestKey");
       }},
      {"a ManifestKey for a class without a key",
       [&](OpenFixture& f) {
         encrypted(f);
         f.setManifest("ManifestKey", PData{std::string("\x0c\0\0\0", 4) + std::string(24, 'k')});
       },
       kSentinelPassword, nullptr,
       [](OpenFixture&) {
         return std::string("iosbackup: unwrapping ManifestKey: iosbackup: no unlocked key for protection class 12");
       }},
      {"a decrypted catalogue without a Files table",
       [&](OpenFixture& f) {
         encrypted(f);
         auto db = sqlite::Conn::Open("file://" + (f.tmp.path() / "other.db").string());
         ASSERT_TRUE(db && (*db)->ExecScript("CREATE TABLE Other(x);"));
         db->reset();
         auto plain = base::ReadFile(f.tmp.path() / "other.db");
         write(f.backup / "Manifest.db", AesCbcEncrypt(base::Sha256("manifest key"), *plain));
       },
       kSentinelPassword, &kUnsupportedFormat,
       [](OpenFixture& f) {
         return std::string("iosbackup: unsupported backup format: ") + f.temp.string() + "/iosbackup-manifest-";
       }},
      {"a decrypted catalogue that is no SQLite database",
       [&](OpenFixture& f) {
         encrypted(f);
         write(f.backup / "Manifest.db", AesCbcEncrypt(base::Sha256("manifest key"), std::string(4096, 'z')));
       },
       kSentinelPassword, &kCorruptBackup,
       [](OpenFixture&) {
         return std::string("iosbackup: corrupt backup data: decrypted Manifest.db is not a SQLite database");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(backup);
    c.arrange(*this);
    auto b = open(c.password);
    ASSERT_FALSE(b);
    if (c.is) {
      EXPECT_TRUE(b.error().Is(*c.is));
    }
    EXPECT_TRUE(b.error().Message().starts_with(c.text(*this))) << b.error().Message();
    EXPECT_TRUE(entries(temp).empty()) << "no decrypted copy stays";
  }
}

TEST_F(OpenFixture, ManifestKeyOf28BytesUnwraps) {
  BackupSpec s = spec(true);
  ASSERT_TRUE(MakeBackup(backup, s));
  // A 16-byte key wraps into 24 bytes: with its class, 28 bytes.
  const std::string key = std::string(16, 'm');
  auto field = EncryptionKeyField(4, key);
  ASSERT_EQ(field.size(), 28u);
  setManifest("ManifestKey", PData{field});
  // Re-encrypt the catalogue under that key.
  ASSERT_TRUE(MakeBackup(tmp.path() / "plain", spec(false)));
  auto plain = base::ReadFile(tmp.path() / "plain" / "Manifest.db");
  write(backup / "Manifest.db", AesCbcEncrypt(key, *plain));
  auto b = open(kSentinelPassword);
  ASSERT_TRUE(b) << b.error().Message();
}

TEST_F(OpenFixture, AKeyThatMakesNoReaderClosesTheCatalogueOnce) {
  ASSERT_TRUE(MakeBackup(backup, spec(true)));
  // Unwraps to 40 bytes: no AES key, so no decrypting reader can be made.
  setManifest("ManifestKey", PData{EncryptionKeyField(4, std::string(40, 'm'))});
  const int before = badCloses.load();
  auto b = open(kSentinelPassword);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Message().find("key"), std::string::npos) << b.error().Message();
  EXPECT_EQ(badCloses.load() - before, 0) << "a descriptor was closed twice";
  EXPECT_TRUE(entries(temp).empty());
}

TEST_F(OpenFixture, ForcedFailureAtEachStepLeavesNoCopy) {
  ASSERT_TRUE(MakeBackup(backup, spec(true)));
  for (OpenStep step : {OpenStep::kCopyCreated, OpenStep::kCopyWritten, OpenStep::kCopyClosed, OpenStep::kCatalogue}) {
    SCOPED_TRACE(static_cast<int>(step));
    openFault = [step](OpenStep at, const fs::path&) -> Status {
      if (at == step) return base::Fail("injected");
      return {};
    };
    auto b = open(kSentinelPassword);
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().Message().find("injected"), std::string::npos) << b.error().Message();
    EXPECT_TRUE(entries(temp).empty());
  }
  openFault = nullptr;
  auto [cancelled, cancel] = base::Context().WithCancel();
  cancel();
  auto b = Open(cancelled, backup.string(), kSentinelPassword, temp.string());
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(base::kCancelled));
}

TEST(SqliteFileURI, Encoding) {
  EXPECT_EQ(sqliteFileURI("/a b/c%d/é.db").value(), "file:///a%20b/c%25d/%C3%A9.db");
  EXPECT_EQ(sqliteFileURI("/x/A-Z_a.z~:1").value(), "file:///x/A-Z_a.z~:1");
  auto rel = sqliteFileURI("rel.db");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(rel->starts_with("file:///")) << *rel;
}

}  // namespace
}  // namespace pel::iosbackup

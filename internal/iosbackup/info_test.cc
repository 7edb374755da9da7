#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/iosbackup/internal.h"
#include "internal/iosbackup/testutil/test_backup.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::iosbackup {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using store::testutil::TempDir;

void write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(p, data));
}

Time unix(int64_t s) { return Time(std::chrono::seconds(s)); }

TEST(PlistValues, Helpers) {
  auto val = [](PValue p) {
    auto d = decodePlist(BinaryPlist(PDict{{"v", std::move(p)}}));
    EXPECT_TRUE(d);
    return d ? *lookup(*d, "v") : Value{};
  };
  struct BoolCase {
    const char* label;
    PValue v;
    bool want;
  };
  const BoolCase bools[] = {
      {"true", true, true},      {"integer 1", 1, true},      {"integer 0", 0, false}, {"text true", "true", true},
      {"text  T ", " T ", true}, {"text YES", "YES", false},  {"text 1", "1", true},   {"real 0.5", 0.5, false},
      {"real 2.5", 2.5, true},   {"data", PData{"1"}, false},
  };
  for (const auto& c : bools) {
    SCOPED_TRACE(c.label);
    Value v = val(c.v);
    EXPECT_EQ(boolValue(&v), c.want);
  }
  EXPECT_FALSE(boolValue(nullptr));

  struct IntCase {
    const char* label;
    PValue v;
    std::optional<int64_t> want;
  };
  const IntCase ints[] = {
      {"negative", -5, -5},
      {"real truncated", -2.9, -2},
      {"text", " 42 ", 42},
      {"text not a number", "4x", std::nullopt},
      {"date", PDate{5}, std::nullopt},
      {"bool", false, 0},
      {"huge real saturates", 1e30, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.label);
    Value v = val(c.v);
    EXPECT_EQ(asInt64(&v), c.want);
  }
  Value nan;
  nan.v = std::nan("");
  EXPECT_FALSE(asInt64(&nan));

  struct TimeCase {
    const char* label;
    PValue v;
    std::optional<Time> want;
  };
  const TimeCase times[] = {
      {"real seconds since 1970", 1.5, unix(1) + std::chrono::milliseconds(500)},
      {"integer seconds since 1970", 1700000000, unix(1700000000)},
      {"date", PDate{1700000000}, unix(1700000000)},
      {"archived date, real", PDict{{"NS.time", 1.25}}, unix(978307201) + std::chrono::milliseconds(250)},
      {"archived date, integer", PDict{{"NS.time", 10}}, unix(978307210)},
      {"archived date without NS.time", PDict{{"x", 1}}, std::nullopt},
      {"text", "5", unix(5)},
      {"data", PData{"5"}, std::nullopt},
      {"far beyond what a time holds", 1e300, std::nullopt},
  };
  for (const auto& c : times) {
    SCOPED_TRACE(c.label);
    Value v = val(c.v);
    EXPECT_EQ(asUnixTime(&v), c.want);
  }
  EXPECT_FALSE(floatSecondsToTime(0, std::numeric_limits<double>::infinity()));
  Value d = val(PData{"bytes"});
  EXPECT_EQ(stringValue(&d), "bytes");
  EXPECT_EQ(bytesValue(&d), "bytes");
  Value i = val(7);
  EXPECT_EQ(stringValue(&i), "");
  EXPECT_FALSE(bytesValue(&i));
}

TEST(PlistValues, DecodingFailures) {
  EXPECT_EQ(decodePlist("not a plist").error().Message(), "decoding plist: not a binary or XML property list");
  EXPECT_EQ(decodePlist(BinaryPlist(PArray{1})).error().Message(), "decoding plist: top level is not a dictionary");
  EXPECT_TRUE(decodePlist(XmlPlist(PDict{{"a", 1}})));
  PValue deep = PDict{{"x", 1}};
  for (int i = 0; i < 100; ++i) deep = PDict{{"x", deep}};
  EXPECT_FALSE(decodePlist(BinaryPlist(deep))) << "nesting is bounded";
  TempDir dir;
  auto missing = readPlistFile(dir.path() / "nope.plist");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotFound));
}

TEST(ReadInfo, SourcesAndFallbacks) {
  TempDir tmp;
  const fs::path d = tmp.path() / "ABC123";
  PDict lockdown{{"UniqueDeviceID", "lock-udid"},
                 {"DeviceName", "Lock Name"},
                 {"ProductType", "iPhone9,1"},
                 {"ProductVersion", "15.0"}};
  write(d / "Manifest.plist",
        BinaryPlist(PDict{{"Lockdown", lockdown}, {"Date", PDate{1000000000}}, {"IsEncrypted", 1}}));
  write(d / "Info.plist", XmlPlist(PDict{{"Device Name", ""},
                                         {"Display Name", "Shown Name"},
                                         {"Product Type", ""},
                                         {"Target Identifier", "target-id"},
                                         {"Last Backup Date", PDate{0}}}));
  auto info = ReadInfo(d.string() + "/");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->UDID, "target-id");
  EXPECT_EQ(info->DeviceName, "Shown Name");
  EXPECT_EQ(info->ProductType, "iPhone9,1") << "an empty Info.plist value replaces nothing";
  EXPECT_EQ(info->ProductVersion, "15.0");
  EXPECT_EQ(info->LastBackup, unix(1000000000)) << "a zero Last Backup Date does not replace Date";
  EXPECT_TRUE(info->Encrypted);
  EXPECT_EQ(info->Dir, d.string() + "/");

  struct Case {
    const char* label;
    PValue encrypted;
    bool want;
  };
  const Case cases[] = {{"integer 1", 1, true}, {"text true", "true", true}, {"text YES", "YES", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path e = tmp.path() / "enc";
    write(e / "Manifest.plist", BinaryPlist(PDict{{"IsEncrypted", c.encrypted}}));
    auto i = ReadInfo(e.string() + "/");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->Encrypted, c.want);
    EXPECT_EQ(i->UDID, "enc") << "the folder's own name, trailing separator or not";
  }
  // Status.plist fills an undated backup; a folder with Manifest.db alone reads unencrypted.
  const fs::path s = tmp.path() / "status";
  write(s / "Manifest.db", "x");
  write(s / "Status.plist", BinaryPlist(PDict{{"Date", PDate{1500000000}}}));
  auto st = ReadInfo(s.string());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->LastBackup, unix(1500000000));
  EXPECT_FALSE(st->Encrypted);
}

TEST(ReadInfo, Errors) {
  TempDir tmp;
  const fs::path old = tmp.path() / "old", empty = tmp.path() / "empty", bad = tmp.path() / "bad";
  write(old / "Manifest.mbdb", "mbdb");
  fs::create_directories(empty);
  write(bad / "Manifest.plist", "damaged");
  struct Case {
    fs::path dir;
    const base::Sentinel* is;
    std::string text;
  };
  const Case cases[] = {
      {old, &kUnsupportedFormat,
       "iosbackup: unsupported backup format: " + old.string() + " uses the pre-iOS 10 Manifest.mbdb layout"},
      {empty, &kNotBackupDir, "iosbackup: not an iOS backup directory: " + empty.string()},
      {bad, nullptr,
       "iosbackup: reading " + (bad / "Manifest.plist").string() +
           ": decoding plist: not a binary or XML property list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto i = ReadInfo(c.dir.string());
    ASSERT_FALSE(i);
    if (c.is) {
      EXPECT_TRUE(i.error().Is(*c.is));
    }
    EXPECT_EQ(i.error().Message(), c.text);
  }
}

TEST(ListBackups, OrderAndDamagedOnes) {
  TempDir tmp;
  const fs::path root = tmp.path();
  auto make = [&](const std::string& name, int64_t date) {
    BackupSpec spec;
    spec.date = date;
    spec.infoPlist = false;
    spec.deviceName = name;
    ASSERT_TRUE(MakeBackup(root / name, spec));
  };
  make("b-same", 1700000000);
  make("a-same", 1700000000);
  make("newest", 1800000000);
  make("undated", 0);
  write(root / "damaged" / "Manifest.plist", "junk");
  write(root / "old-layout" / "Manifest.mbdb", "mbdb");
  write(root / "a-file", "not a folder");
  fs::create_directories(root / "other");
  auto list = ListBackups(root.string());
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  for (const auto& i : *list) names.push_back(fs::path(i.Dir).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"newest", "a-same", "b-same", "damaged", "undated"}));
  const Info& damaged = (*list)[3];
  EXPECT_EQ(damaged.UDID, "damaged");
  EXPECT_EQ(damaged.DeviceName, "");
  EXPECT_EQ((*list)[0].DeviceName, "newest");
  EXPECT_FALSE(ListBackups((root / "missing").string()));
}

TEST(DefaultBackupRoots, Candidates) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home", prof = tmp.path() / "prof", app = tmp.path() / "app";
  fs::create_directories(home / "Apple" / "MobileSync" / "Backup");
  fs::create_directories(home / "AppData" / "Roaming" / "Apple Computer" / "MobileSync" / "Backup");
  fs::create_directories(home / ".local" / "share" / "MobileSync" / "Backup");
  fs::create_directories(prof / "Apple" / "MobileSync" / "Backup");
  fs::create_directories(app / "Apple Computer" / "MobileSync" / "Backup");
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    std::string home;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing known", {}, "", {}},
      {"home only: profile and AppData under it",
       {},
       home.string(),
       {(home / "Apple/MobileSync/Backup").string(),
        (home / "AppData/Roaming/Apple Computer/MobileSync/Backup").string(),
        (home / ".local/share/MobileSync/Backup").string()}},
      {"USERPROFILE and APPDATA",
       {{"USERPROFILE", prof.string() + "/./"}, {"APPDATA", app.string()}},
       "",
       {(prof / "Apple/MobileSync/Backup").string(), (app / "Apple Computer/MobileSync/Backup").string()}},
      {"the same place twice counts once",
       {{"USERPROFILE", home.string()}, {"APPDATA", (home / "AppData/Roaming").string()}},
       home.string(),
       {(home / "Apple/MobileSync/Backup").string(),
        (home / "AppData/Roaming/Apple Computer/MobileSync/Backup").string(),
        (home / ".local/share/MobileSync/Backup").string()}},
      {"missing folders are left out", {{"USERPROFILE", (tmp.path() / "nobody").string()}}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto env = [&](const char* k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(defaultBackupRoots(env, c.home), c.want);
  }
}

}  // namespace
}  // namespace pel::iosbackup

#include "cmd/pellistan/commands.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <utime.h>

#include <sstream>

#include "cmd/pellistan/test_helpers.h"

namespace pel::cmd {
namespace {

using testing::ArchiveContents;
using ::testing::HasSubstr;
using testing::MakeArchive;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;
using Args = std::vector<std::string>;

TEST(Reorder, OptionsMoveAheadOfThePathsWithTheirValues) {
  struct Case {
    const char* label;
    Args in;
    Args want;
  };
  const Case cases[] = {
      {"flag after the folder", {"D:\\Backups\\X", "--skip-media"}, {"--skip-media", "D:\\Backups\\X"}},
      {"option between paths", {"a.zip", "--chat", "Shop", "b.zip"}, {"--chat", "Shop", "a.zip", "b.zip"}},
      {"single hyphen flag takes no value", {"-skip-media", "X"}, {"-skip-media", "X"}},
      {"value after =", {"a.zip", "--chat=Shop", "b.zip"}, {"--chat=Shop", "a.zip", "b.zip"}},
      {"empty value", {"a.zip", "--chat", "", "b.zip"}, {"--chat", "", "a.zip", "b.zip"}},
      {"empty path", {"", "--tz=UTC"}, {"--tz=UTC", ""}},
      {"option before option", {"a.zip", "--chat", "--tz", "UTC"}, {"--chat", "--tz", "UTC", "a.zip"}},
      {"option last", {"a.zip", "--chat"}, {"--chat", "a.zip"}},
      {"order among options kept",
       {"x", "--tz", "A", "y", "--chat", "B", "z"},
       {"--tz", "A", "--chat", "B", "x", "y", "z"}},
      {"value is not looked at again", {"--chat", "--", "a"}, {"--chat", "--", "a"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(reorder(c.in), c.want);
  }
}

TEST(ImportExportArgs, OptionsAnywhereWithOneOrTwoHyphens) {
  struct Case {
    const char* label;
    Args in;
    ImportExportArgs want;
  };
  const Case cases[] = {
      {"options after the paths",
       {"a.zip", "--chat", "Shop", "b.zip", "--dates", "dmy"},
       {"Shop", "", "dmy", {"a.zip", "b.zip"}}},
      {"single hyphens and =", {"-tz=Asia/Dhaka", "-chat", "Shop", "x.txt"}, {"Shop", "Asia/Dhaka", "", {"x.txt"}}},
      {"empty value after =", {"a.zip", "--chat=", "b.zip"}, {"", "", "", {"a.zip", "b.zip"}}},
      {"value holding =", {"--chat=a=b", "a.zip"}, {"a=b", "", "", {"a.zip"}}},
      {"the last of a repeated option", {"--chat", "A", "--chat", "B", "a.zip"}, {"B", "", "", {"a.zip"}}},
      {"a path after --", {"--", "-odd.zip"}, {"", "", "", {"-odd.zip"}}},
      {"values that look like options", {"--tz=-x", "--chat", "--", "a.zip"}, {"--", "-x", "", {"a.zip"}}},
      {"mdy", {"--dates=mdy", "a.txt"}, {"", "", "mdy", {"a.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = parseImportExportArgs(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->chat, c.want.chat);
    EXPECT_EQ(got->tz, c.want.tz);
    EXPECT_EQ(got->dates, c.want.dates);
    EXPECT_EQ(got->paths, c.want.paths);
  }
}

TEST(ImportExportArgs, Refusals) {
  struct Case {
    const char* label;
    Args in;
    const base::Sentinel* sentinel;  // or null for a plain error
    std::string text;                // the whole text, or its start for a listing
  };
  const Case cases[] = {
      {"dates in capitals", {"--dates", "DMY", "a.txt"}, nullptr, "--dates is dmy (day first) or mdy (month first)"},
      {"dates wrong and no path", {"--dates=ymd"}, nullptr, "--dates is dmy (day first) or mdy (month first)"},
      {"no path", {}, nullptr, "give the export file or folder"},
      {"options but no path", {"--chat", "Shop", "--dates", "dmy"}, nullptr, "give the export file or folder"},
      {"unknown option",
       {"a.zip", "--bogus"},
       &kBadOption,
       "import-export: unknown option: --bogus\n\nUsage: import-export"},
      {"flag syntax", {"---chat", "x"}, &kBadOption, "import-export: bad option syntax: ---chat\n"},
      {"missing value", {"--tz"}, &kBadOption, "import-export: --tz"},
      // Reordered, a value-less option at the end takes the path as its value.
      {"missing value after the path", {"a.zip", "--tz"}, nullptr, "give the export file or folder"},
      {"-h", {"a.zip", "-h"}, &kOptionsListed, "Usage: import-export [OPTIONS] [PATH...]"},
      {"-help", {"-help"}, &kOptionsListed, "Usage: import-export"},
      {"--help", {"--help"}, &kOptionsListed, "Usage: import-export"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = parseImportExportArgs(c.in);
    ASSERT_FALSE(got);
    if (c.sentinel == nullptr) {
      EXPECT_FALSE(got.error().Is(kBadOption) || got.error().Is(kOptionsListed));
      EXPECT_EQ(got.error().Message(), c.text);
    } else {
      EXPECT_TRUE(got.error().Is(*c.sentinel));
      EXPECT_THAT(got.error().Message(), StartsWith(c.text));
    }
  }
}

// The command a person types to run this program again: its name where the
// PATH finds this very program, else its whole path, ready for the shell.
TEST(SelfCommand, ByNameOnlyWhereThePathFindsThisProgram) {
  TempDir t;
  auto program = [&](const std::filesystem::path& p) {
    testing::WriteText(p, "#!/bin/sh\n");
    std::filesystem::permissions(p, std::filesystem::perms(0755));
    return p;
  };
  const auto bin = t.path() / "bin", other = t.path() / "other";
  const auto ours = program(bin / "pellistan");
  program(other / "pellistan");
  const auto spaced = program(t.path() / "my build's" / "pellistan");
  const std::string b = bin.string(), o = other.string();
  struct Row {
    const char* label;
    std::filesystem::path exe;
    std::string path;
    std::string want;
  };
  const Row rows[] = {
      {"on the PATH", ours, "/usr/bin:" + b, "pellistan open"},
      {"not on the PATH (a checkout's build)", ours, "/usr/bin:/bin", b + "/pellistan open"},
      {"another pellistan comes first", ours, o + ":" + b, b + "/pellistan open"},
      {"empty and missing entries", ours, "::/nowhere:", b + "/pellistan open"},
      {"a path the shell must be given quoted", spaced, "/usr/bin",
       "'" + t.path().string() + "/my build'\\''s/pellistan' open"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(runnableAs(r.exe, r.path, "open"), r.want);
  }
  EXPECT_EQ(runnableAs(ours, b, ""), "pellistan");
}

TEST(OpenDB, ClaimsTheVersionAndSweepsOldTemporaryFiles) {
  TempDir dir;
  config cfg;
  cfg.DataDir = (dir.path() / "data").string();
  testing::WriteText(dir.path() / "data" / "tmp" / "left-over", "x");
  testing::WriteText(dir.path() / "data" / "tmp" / "fresh", "x");
  auto old = dir.path() / "data" / "tmp" / "left-over";
  struct utimbuf times {};
  times.actime = times.modtime = ::time(nullptr) - 25 * 3600;
  ASSERT_EQ(::utime(old.c_str(), &times), 0);

  ::testing::internal::CaptureStderr();
  auto db = openDB(cfg);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ((*db)->Meta("newest_app_version"), "1.6.0");
  EXPECT_THAT(log, HasSubstr("Removed 1 temporary files left from an earlier run"));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "tmp" / "fresh"));
  (*db)->Close();

  ::testing::internal::CaptureStderr();
  db = openDB(cfg);
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db);
  EXPECT_THAT(log, Not(HasSubstr("Removed"))) << "nothing removed, nothing said";
  (*db)->Close();
}

TEST(OpenDB, Refusals) {
  TempDir dir;
  config cfg;
  cfg.DataDir = (dir.path() / "a-file").string();
  testing::WriteText(cfg.DataDir, "not a folder");
  auto db = openDB(cfg);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Message(), StartsWith("open archive in " + cfg.DataDir + ": "));

  cfg.DataDir = (dir.path() / "newer").string();
  MakeArchive(cfg.DataDir, {.newestVersion = "1.7.0"});
  db = openDB(cfg);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Is(store::kNewerVersion));
  EXPECT_EQ(db.error().Message(),
            "this archive has been used by Pellistan 1.7.0, which is newer than this copy (1.6.0). Start the newer "
            "Pellistan instead (from the app menu or a terminal); nothing is lost");
}

TEST(Verify, ReportsBothHalves) {
  struct Case {
    const char* label;
    ArchiveContents contents;
    std::string out;
    std::string error;  // "" for success; "%h" stands for the damaged file's hash
  };
  const Case cases[] = {
      {"empty archive", {}, "Raw log intact: 0 events.\nMedia intact: 0 files re-hashed.\n", ""},
      {"sound archive",
       {.rawEvents = 20, .files = 3},
       "Raw log intact: 20 events.\nMedia intact: 3 files re-hashed.\n",
       ""},
      {"raw row 17 altered",
       {.rawEvents = 20, .alteredEvent = 17, .files = 1},
       "",
       "raw log altered at event 17 (checked 17)"},
      {"first raw row altered", {.rawEvents = 3, .alteredEvent = 1}, "", "raw log altered at event 1 (checked 1)"},
      {"a changed file",
       {.rawEvents = 2, .files = 3, .damagedFile = 1},
       "Raw log intact: 2 events.\n",
       "1 of 3 stored files don't match their hash: [%h]"},
      {"a deleted file",
       {.rawEvents = 2, .files = 3, .deletedFile = 1},
       "Raw log intact: 2 events.\n",
       "1 of 3 stored files are missing: [%h]"},
      {"newer version",
       {.rawEvents = 2, .newestVersion = "2.0"},
       "",
       "this archive has been used by Pellistan 2.0, which is newer than this copy (1.6.0). Start the newer "
       "Pellistan instead (from the app menu or a terminal); nothing is lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    config cfg;
    cfg.DataDir = (dir.path() / "data").string();
    auto hashes = MakeArchive(cfg.DataDir, c.contents);
    std::ostringstream out;
    auto s = cmdVerify(cfg, out);
    EXPECT_EQ(out.str(), c.out);
    std::string want = c.error;
    if (auto at = want.find("%h"); at != std::string::npos) want.replace(at, 2, hashes.at(1));
    if (want.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), want);
    }
  }
}

TEST(Verify, MakesTheDataFolderOfAFreshHome) {
  TempDir home;
  config cfg;
  cfg.DataDir = (home.path() / "Pellistan").string();
  std::ostringstream out;
  auto s = cmdVerify(cfg, out);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(out.str(), "Raw log intact: 0 events.\nMedia intact: 0 files re-hashed.\n");
  EXPECT_TRUE(std::filesystem::exists(home.path() / "Pellistan" / "archive.db"));
}

TEST(ReportVault, Texts) {
  struct Case {
    store::VaultCheck check;
    std::string out;
    std::string error;
  };
  std::vector<std::string> hashes;
  for (int i = 0; i < 25; ++i) hashes.push_back(fmt::format("h{:02}", i));
  const std::string first20 = "h00 h01 h02 h03 h04 h05 h06 h07 h08 h09 h10 h11 h12 h13 h14 h15 h16 h17 h18 h19";
  const Case cases[] = {
      {{{hashes.begin(), hashes.begin() + 20}, 30, {}, {}, 0},
       "",
       "20 of 30 stored files don't match their hash: [" + first20 + "]"},
      {{{hashes.begin(), hashes.begin() + 21}, 30, {}, {}, 0},
       "",
       "21 of 30 stored files don't match their hash: [" + first20 + " \u2026 and 1 more]"},
      {{hashes, 30, {}, {}, 0},
       "",
       "25 of 30 stored files don't match their hash: [" + first20 + " \u2026 and 5 more]"},
      {{{}, 0, {}, {}, 0}, "Media intact: 0 files re-hashed.\n", ""},
      {{{}, 12, {}, {}, 0}, "Media intact: 12 files re-hashed.\n", ""},
      {{{"ab"}, 1, {}, {}, 0}, "", "1 of 1 stored files don't match their hash: [ab]"},
      {{{"ab", "cd", "ef"}, 9, {}, {}, 0}, "", "3 of 9 stored files don't match their hash: [ab cd ef]"},
      {{{"ab", "cd"}, 9, {"ab", "cd"}, {}, 0}, "", "2 of 9 stored files are missing: [ab cd]"},
      {{{"ab", "cd", "ef"}, 9, {"cd"}, {}, 0},
       "",
       "1 of 9 stored files are missing: [cd]; 2 of 9 stored files don't match their hash: [ab ef]"},
      {{hashes, 30, hashes, {}, 0}, "", "25 of 30 stored files are missing: [" + first20 + " \u2026 and 5 more]"},
      // Files no row names are told apart, whatever the stored ones give.
      {{{}, 2, {}, {"ab/cd/abcd.jpg"}, 1'500'000},
       "1 file in the vault (1.5 MB) belongs to no message, as an import stopped before its end can leave; "
       "nothing uses it: [ab/cd/abcd.jpg]\nMedia intact: 2 files re-hashed.\n",
       ""},
      {{{"ab"}, 2, {"ab"}, {"cd/ef/cdef.jpg", "ef/01/ef01"}, 20'000},
       "2 files in the vault (20 KB) belong to no message, as an import stopped before its end can leave; "
       "nothing uses them: [cd/ef/cdef.jpg ef/01/ef01]\n",
       "1 of 2 stored files are missing: [ab]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + c.error);
    std::ostringstream out;
    auto s = reportVault(c.check, out);
    EXPECT_EQ(out.str(), c.out);
    if (c.error.empty()) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace pel::cmd

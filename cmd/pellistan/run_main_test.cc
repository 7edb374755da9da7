// The one-shot commands as a user meets them: the whole command line through
// runMain, with what lands on standard output and standard error, byte for
// byte, and the exit code.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/pellistan/cli.h"
#include "cmd/pellistan/test_helpers.h"
#include "internal/iosbackup/testutil/test_backup.h"

namespace pel::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveContents;
using testing::MakeArchive;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteText;
using Args = std::vector<std::string>;

struct ran {
  int code = -1;
  std::string out, err;
};

// Runs the command line with a console to print on; a message box would be a
// fault here.
ran runWithConsole(const config& cfg, const Args& args) {
  Console console{[] { return true; },
                  [](std::string_view, std::string_view text) -> base::Status {
                    ADD_FAILURE() << "a box instead of the console: " << text;
                    return {};
                  }};
  std::ostringstream out, err;
  ran r;
  r.code = runMain(cfg, args, out, err, console);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// want: exact, or with a final '*' its beginning.
void expectText(const std::string& got, const std::string& want) {
  if (want.ends_with('*')) {
    EXPECT_THAT(got, StartsWith(want.substr(0, want.size() - 1)));
  } else {
    EXPECT_EQ(got, want);
  }
}

const std::string kLinkedNothing =
    "Linked: 0 reply quotes, 0 albums (0 files), 0 captions; 0 unsure links waiting in Review\n";

// One row: files written into a fresh folder ("%d/" in args and texts stands
// for that folder), the command line, and what the user sees.
struct row {
  const char* label;
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  Args args;
  int code;
  std::string out;
  std::string err;
};

void runRows(std::span<const row> rows) {
  for (const auto& c : rows) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto expand = [&](std::string s) {
      for (size_t at; (at = s.find("%d/")) != std::string::npos;) s.replace(at, 3, dir.path().string() + "/");
      return s;
    };
    for (const auto& [name, text] : c.files) WriteText(dir.path() / name, text);
    Args args;
    for (const auto& a : c.args) args.push_back(expand(a));
    config cfg;
    cfg.DataDir = (dir.path() / "data").string();
    ran r = runWithConsole(cfg, args);
    EXPECT_EQ(r.code, c.code);
    expectText(r.out, expand(c.out));
    expectText(r.err, expand(c.err));
  }
}

std::string reportLine(const std::string& path, const std::string& quotedChat, int messages, int stored, int missing) {
  return path + " \u2192 " + quotedChat + ": " + std::to_string(messages) + " messages (" + std::to_string(messages) +
         " new, 0 already archived), 0 quoted replies, " + std::to_string(stored) + " media files stored, " +
         std::to_string(missing) + " not in the export, 0 deleted before capture\n";
}

TEST(RunMainImportExport, WhatItPrints) {
  const std::string dmy = "13/03/2024, 09:00 - Rahim: hi\n";
  const std::string mdy = "03/13/2024, 09:00 - Rahim: hi\n";
  const std::string ymd = "2024/03/13, 09:00 - Rahim: hi\n";
  const std::string md =
      "# WhatsApp Chat Export: Family\nExported on: March 14, 2024 at 10:00\n\n## Tuesday, March 5, 2024\n\n"
      "[10:15 AM] **Alice:** Hello\n";
  const std::string dhaka = "  times read in Asia/Dhaka; dates ";
  const row rows[] = {
      {"day first; a Bengali name with a control character",
       {{"a.txt", dmy}},
       {"import-export", "%d/a.txt", "--tz", "Asia/Dhaka", "--chat", "দোকান\a১"},
       0,
       reportLine("%d/a.txt", "\"দোকান\\a১\"", 1, 0, 0) + dhaka +
           "day first (a date like 13/03/2024 can only be day-first)\n" + kLinkedNothing,
       ""},
      {"month first",
       {{"m.txt", mdy}},
       {"import-export", "-tz=Asia/Dhaka", "%d/m.txt"},
       0,
       reportLine("%d/m.txt", "\"m\"", 1, 0, 0) + dhaka +
           "month first (a date like 03/13/2024 can only be month-first)\n" + kLinkedNothing,
       ""},
      {"year first",
       {{"y.txt", ymd}},
       {"import-export", "%d/y.txt", "--tz", "Asia/Dhaka"},
       0,
       reportLine("%d/y.txt", "\"y\"", 1, 0, 0) + dhaka + "year first (the year comes first)\n" + kLinkedNothing,
       ""},
      {"written out",
       {{"f.md", md}},
       {"import-export", "--tz", "Asia/Dhaka", "%d/f.md"},
       0,
       reportLine("%d/f.md", "\"Family\"", 1, 0, 0) + dhaka + "written out*",
       ""},
      {"files no message mentions, and a warning",
       {{"two/_chat.txt", "13/03/2024, 09:00 - Rahim: <Something odd>\n"},
        {"two/stray.pdf", "pdf"},
        {"two/notes.txt", "notes"}},
       {"import-export", "%d/two", "--tz", "Asia/Dhaka", "--chat", "Depot"},
       0,
       reportLine("%d/two", "\"Depot\"", 1, 0, 0) +
           "  2 files in the export aren't mentioned by any message and were not added: notes.txt, stray.pdf\n" +
           dhaka + "day first (a date like 13/03/2024 can only be day-first)\n" +
           "  ! 1 message is a marker like \u201c<\u2026>\u201d in a form it doesn't know, kept as text. First: "
           "<Something odd>\n" +
           kLinkedNothing,
       ""},
      {"options after the paths act as before them",
       {{"a.txt", dmy}, {"b.txt", "14/03/2024, 09:00 - Karim: hello\n"}},
       {"import-export", "%d/a.txt", "--chat", "Shop", "%d/b.txt", "--tz", "Asia/Dhaka"},
       0,
       reportLine("%d/a.txt", "\"Shop\"", 1, 0, 0) + dhaka +
           "day first (a date like 13/03/2024 can only be day-first)\n" + reportLine("%d/b.txt", "\"Shop\"", 1, 0, 0) +
           dhaka + "day first (a date like 14/03/2024 can only be day-first)\n" + kLinkedNothing,
       ""},
      {"a path that fails stops the rest and links nothing",
       {{"a.txt", dmy}, {"c.txt", dmy}},
       {"import-export", "--tz", "Asia/Dhaka", "%d/a.txt", "%d/b.zip", "%d/c.txt"},
       1,
       reportLine("%d/a.txt", "\"a\"", 1, 0, 0) + dhaka + "day first (a date like 13/03/2024 can only be day-first)\n",
       "Error: %d/b.zip: *"},
      {"no path", {}, {"import-export", "--chat", "Shop"}, 1, "", "Error: give the export file or folder\n"},
      {"bad --dates",
       {},
       {"import-export", "a.txt", "--dates", "DMY"},
       1,
       "",
       "Error: --dates is dmy (day first) or mdy (month first)\n"},
      {"unknown option",
       {},
       {"import-export", "a.txt", "--zone", "x"},
       2,
       "",
       "import-export: unknown option: --zone\n*"},
      {"its option listing", {}, {"import-export", "-help"}, 0, "*", ""},
  };
  runRows(rows);
}

TEST(RunMainArchiveCommands, WhatTheyPrint) {
  const struct {
    const char* label;
    ArchiveContents contents;
    Args args;
    int code;
    std::string out;
    std::string err;  // "%h": the damaged file's hash
  } cases[] = {
      {"verify, sound",
       {.rawEvents = 3, .files = 2},
       {"verify"},
       0,
       "Raw log intact: 3 events.\nMedia intact: 2 files re-hashed.\n",
       ""},
      {"verify, raw row 17 altered",
       {.rawEvents = 20, .alteredEvent = 17},
       {"verify"},
       1,
       "",
       "Error: raw log altered at event 17 (checked 17)\n"},
      {"verify, a stored file changed",
       {.rawEvents = 1, .files = 2, .damagedFile = 1},
       {"verify"},
       1,
       "Raw log intact: 1 events.\n",
       "Error: 1 of 2 stored files don't match their hash: [%h]\n"},
      {"verify ignores extra arguments",
       {},
       {"verify", "--all", "x"},
       0,
       "Raw log intact: 0 events.\nMedia intact: 0 files re-hashed.\n",
       ""},
      {"link", {.rawEvents = 2}, {"link"}, 0, kLinkedNothing, ""},
      {"replay, two saved events that can't be read",
       {.rawEvents = 2},
       {"replay", "extra"},
       0,
       "Re-processed 0 saved messages; 2 still failing\n",
       ""},
      {"an archive of a newer version",
       {.newestVersion = "2.0"},
       {"link"},
       1,
       "",
       "Error: this archive has been used by Pellistan 2.0, which is newer than this copy (1.6.0). Start the newer "
       "Pellistan instead (from the app menu or a terminal); nothing is lost\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    config cfg;
    cfg.DataDir = (dir.path() / "data").string();
    auto hashes = MakeArchive(cfg.DataDir, c.contents);
    ran r = runWithConsole(cfg, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    std::string err = c.err;
    if (auto at = err.find("%h"); at != std::string::npos) err.replace(at, 2, hashes.at(1));
    EXPECT_EQ(r.err, err);
  }

  SCOPED_TRACE("an archive that can't be opened");
  for (const char* word : {"verify", "link", "replay"}) {
    SCOPED_TRACE(word);
    TempDir dir;
    config cfg;
    cfg.DataDir = (dir.path() / "data").string();
    WriteText(dir.path() / "data" / "archive.db", "not a database");
    ran r = runWithConsole(cfg, {word});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("Error: open archive in " + cfg.DataDir + ": "));
  }
}

// import-backup and backups look for backups under the home folder.
class RunMainBackups : public ::testing::Test, protected testing::BackupHome {
 protected:
  RunMainBackups() : BackupHome("Asia/Dhaka") {}
  const fs::path& root = backupsRoot;
};

TEST_F(RunMainBackups, NoneAnywhere) {
  const struct {
    Args args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"backups"}, 0, "No iPhone backups found on this computer.\n", ""},
      {{"import-backup"}, 1, "", "Error: no iPhone backup found; make one with idevicebackup2, or give the folder\n"},
      {{"import-backup", "--skip-media"},
       1,
       "",
       "Error: no iPhone backup found; make one with idevicebackup2, or give the folder\n"},
      {{"import-backup", "--password"}, 2, "", "import-backup: *"},
      {{"import-backup", "--bogus"}, 2, "", "import-backup: unknown option: --bogus\n*"},
      {{"import-backup", "-h"}, 0, "*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ran r = runWithConsole(cfg, c.args);
    EXPECT_EQ(r.code, c.code);
    expectText(r.out, c.out);
    expectText(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(cfg.DataDir)) << "no archive was opened";
}

TEST_F(RunMainBackups, ListedAndBroughtIn) {
  iosbackup::testutil::BackupSpec spec;
  spec.date = 1709626920;  // 5 Mar 2024 14:22 in Dhaka
  ASSERT_TRUE(iosbackup::testutil::MakeBackup(root / "older", spec));
  spec.date = 1709713320;
  spec.deviceName = "Lina's iPhone";
  ASSERT_TRUE(iosbackup::testutil::MakeBackup(root / "newer", spec));

  ran listed = runWithConsole(cfg, {"backups"});
  EXPECT_EQ(listed.code, 0);
  const std::string newer =
      "Lina's iPhone \u00b7 iPhone14,2 \u00b7 iOS 17.4 \u00b7 6 Mar 2024 14:22 \u00b7 not encrypted\n  " +
      (root / "newer").string() + "\n";
  const std::string older =
      "Test iPhone \u00b7 iPhone14,2 \u00b7 iOS 17.4 \u00b7 5 Mar 2024 14:22 \u00b7 not encrypted\n  " +
      (root / "older").string() + "\n";
  EXPECT_TRUE(listed.out == newer + older || listed.out == older + newer) << listed.out;

  // A backup without WhatsApp: the import says which one it took, opens it,
  // and fails with the importer's own words.
  ran newest = runWithConsole(cfg, {"import-backup", "--skip-media"});
  EXPECT_EQ(newest.code, 1);
  EXPECT_THAT(newest.out, StartsWith("Using the newest backup: Lina's iPhone (6 Mar 2024 14:22)\n"
                                     "Opening the backup\u2026\n"));
  EXPECT_THAT(newest.err, StartsWith("Error: "));

  ran given = runWithConsole(cfg, {"import-backup", (root / "older").string(), "--skip-media"});
  EXPECT_EQ(given.code, 1);
  EXPECT_THAT(given.out, StartsWith("Opening the backup\u2026\n")) << "a folder given is not looked for";
  EXPECT_EQ(given.err, newest.err);
}

}  // namespace
}  // namespace pel::cmd

#include "cmd/pellistan/cmd_import_backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <sstream>

#include "cmd/pellistan/cmd_backups.h"
#include "cmd/pellistan/commands.h"
#include "cmd/pellistan/scoped_env.h"
#include "cmd/pellistan/test_helpers.h"
#include "internal/iosimport/test_chatstorage.h"

namespace pel::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

constexpr const char* kSentinel = "Sentinel-Pa55-cmd";

using testing::ScopedEnv;

TEST(ImportBackupArgs, OptionsAnywhere) {
  ScopedEnv env("PELLISTAN_BACKUP_PASSWORD", std::nullopt);
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    bool skip;
    std::string password;
    bool given;
  };
  const Case cases[] = {
      {{"D:/Backups/X", "--skip-media"}, "D:/Backups/X", true, "", false},
      {{"-skip-media", "dir", "more"}, "dir", true, "", false},
      {{"--password", "p w", "dir"}, "dir", false, "p w", true},
      {{"dir", "-password=x"}, "dir", false, "x", true},
      {{}, "", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto a = parseImportBackupArgs(c.args);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->dir, c.dir);
    EXPECT_EQ(a->skipMedia, c.skip);
    EXPECT_EQ(a->password, c.password);
    EXPECT_EQ(a->passwordGiven, c.given);
  }
  ScopedEnv set("PELLISTAN_BACKUP_PASSWORD", std::string("from env"));
  EXPECT_EQ(parseImportBackupArgs(std::vector<std::string>{"d"})->password, "from env");
  EXPECT_EQ(parseImportBackupArgs(std::vector<std::string>{"d", "--password", "flag"})->password, "flag");
  auto bad = parseImportBackupArgs(std::vector<std::string>{"--bogus"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kBadOption));
  auto help = parseImportBackupArgs(std::vector<std::string>{"-h"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(help.error().Is(kOptionsListed));
  EXPECT_THAT(help.error().Message(), HasSubstr("messages only"));
  EXPECT_THAT(help.error().Message(), HasSubstr("list of running programs, so PELLISTAN_BACKUP_PASSWORD"));
}

// The program's own argv after its name, as the process's command line shows
// it once hidePasswordArgs has run.
TEST(HidePasswordArgs, OverwritesOnlyThePasswordsBytes) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* label;
    Args before;
    Args after;
    bool hid;
  };
  const Case cases[] = {
      {"next argument",
       {"import-backup", "--password", "s3cret", "dir"},
       {"import-backup", "--password", "xxxxxx", "dir"},
       true},
      {"one hyphen after the folder",
       {"import-backup", "dir", "-password", "p w"},
       {"import-backup", "dir", "-password", "xxx"},
       true},
      {"with =", {"import-backup", "dir", "--password=s3cret"}, {"import-backup", "dir", "--password=xxxxxx"}, true},
      {"a value that looks like an option",
       {"import-backup", "--password", "-s3"},
       {"import-backup", "--password", "xxx"},
       true},
      {"twice",
       {"import-backup", "-password=a", "--password", "bc"},
       {"import-backup", "-password=x", "--password", "xx"},
       true},
      {"no value", {"import-backup", "dir", "--password"}, {"import-backup", "dir", "--password"}, false},
      {"another command", {"import-export", "--password", "s3cret"}, {"import-export", "--password", "s3cret"}, false},
      {"after --", {"import-backup", "--", "--password", "dir"}, {"import-backup", "--", "--password", "dir"}, false},
      {"a longer option name", {"import-backup", "--passwords", "dir"}, {"import-backup", "--passwords", "dir"}, false},
      {"nothing", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Args store = c.before;
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    EXPECT_EQ(hidePasswordArgs(argv), c.hid);
    Args seen(argv.begin(), argv.end());
    EXPECT_EQ(seen, c.after);
  }
}

TEST(ImportBackupProgress, AtMostEveryTwoSeconds) {
  auto t = std::chrono::steady_clock::time_point{};
  std::ostringstream out;
  ProgressPrinter p(out, [&] { return t; });
  p("opening", 0, 0, 0, 0, 0);
  t += std::chrono::seconds(1);
  p("messages", 2000, 5000, 3, 2, 1);  // too soon
  t += std::chrono::milliseconds(1500);
  p("messages", 4000, 5000, 4, 2, 1);  // 2.5 s after the start
  t += std::chrono::seconds(1);
  p("messages", 5000, 5000, 4, 2, 1);  // 1 s after the last line
  p("done", 5000, 5000, 5, 2, 1);
  EXPECT_EQ(out.str(),
            "Opening the backup\u2026\n"
            "  4000 of 5000 records \u00b7 4 files stored \u00b7 2 not on the phone \u00b7 1 couldn't be read\n"
            "  5000 of 5000 records \u00b7 5 files stored \u00b7 2 not on the phone \u00b7 1 couldn't be read\n");
}

TEST(ImportBackupReport, Lines) {
  ScopedEnv tz("TZ", "Asia/Dhaka");
  iosimport::Result r;
  r.Device = "Lina's iPhone";
  r.Chats = 3;
  r.Messages = 10;
  r.Inserted = 7;
  r.Merged = 3;
  r.MediaStored = 2;
  r.MediaNotInBackup = 1;
  r.Oldest = iosbackup::Time(std::chrono::seconds(1709626920));
  r.Newest = iosbackup::Time(std::chrono::seconds(1709713320));
  r.MediaUnreadable = 2;
  r.MediaErrors = {"a", "b"};
  r.HeldBack = 4;
  r.HeldBackChats = 2;
  r.MediaSkipped = 5;
  r.LinkedExports = {"export:shop", "export:lina"};
  std::ostringstream out;
  printImportReport(r, out);
  EXPECT_EQ(out.str(),
            "Lina's iPhone: 3 chats, 10 messages (7 new, 3 merged), 2 media files stored, 1 not in the backup; history "
            "from 5 Mar 2024 to 6 Mar 2024\n"
            "2 files are in the backup but couldn't be read; they are tried again the next time this backup is "
            "imported. First reasons:\n  a\n  b\n"
            "4 older messages in 2 chats you don't track stayed in the backup (with their photos and files). Track the "
            "ones you want and bring the backup in again.\n"
            "5 photos and files were not brought in (--skip-media); import again without it to save them.\n"
            "Joined earlier exports to their real chats: export:shop, export:lina\n");
}

// Each line after the first only when its count says there is something to
// tell.
TEST(ImportBackupReport, EachLineOnlyWithItsCondition) {
  ScopedEnv tz("TZ", "UTC");
  const std::string first =
      "X: 0 chats, 0 messages (0 new, 0 merged), 0 media files stored, 0 not in the backup; no messages to date\n";
  const struct {
    const char* label;
    std::function<void(iosimport::Result&)> set;
    std::string more;
  } cases[] = {
      {"nothing more", [](iosimport::Result&) {}, ""},
      {"unreadable files", [](iosimport::Result& r) { r.MediaUnreadable = 1, r.MediaErrors = {"f: denied"}; },
       "1 files are in the backup but couldn't be read; they are tried again the next time this backup is imported. "
       "First reasons:\n  f: denied\n"},
      {"reasons alone say nothing", [](iosimport::Result& r) { r.MediaErrors = {"f: denied"}; }, ""},
      {"held back", [](iosimport::Result& r) { r.HeldBack = 1, r.HeldBackChats = 1; },
       "1 older messages in 1 chats you don't track stayed in the backup (with their photos and files). Track the "
       "ones you want and bring the backup in again.\n"},
      {"skipped media", [](iosimport::Result& r) { r.MediaSkipped = 3; },
       "3 photos and files were not brought in (--skip-media); import again without it to save them.\n"},
      {"joined exports", [](iosimport::Result& r) { r.LinkedExports = {"export:shop"}; },
       "Joined earlier exports to their real chats: export:shop\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    iosimport::Result r;
    r.Device = "X";
    c.set(r);
    std::ostringstream out;
    printImportReport(r, out);
    EXPECT_EQ(out.str(), first + c.more);
  }
}

struct ImportBackupCommand : ::testing::Test, testing::BackupHome {
  ImportBackupCommand() : BackupHome("UTC") {}

  void makeBackup(const fs::path& dir, const std::string& password) {
    iosimport::testutil::ChatDB chat(home.path() / "ChatStorage.sqlite");
    chat.sql(
        "INSERT INTO ZWACHATSESSION VALUES(1,'880111@s.whatsapp.net','Lina');"
        "INSERT INTO ZWAMESSAGE(Z_PK,ZCHATSESSION,ZISFROMME,ZMESSAGETYPE,ZMESSAGEDATE,ZTEXT,ZSTANZAID) VALUES"
        "(1,1,0,0," +
        std::to_string(iosimport::testutil::appleDate(store::NowMS() - 60000)) + ",'hi','S1');");
    iosimport::testutil::MakeWhatsAppBackup(dir, chat, {}, password);
  }
};

TEST_F(ImportBackupCommand, NewestBackupAndReport) {
  makeBackup(backupsRoot / "only", "");
  std::ostringstream out;
  PasswordSource none;
  auto s = cmdImportBackup(cfg, std::vector<std::string>{"--skip-media"}, out, none);
  ASSERT_TRUE(s) << s.error().Message();
  const std::string day = localDate(iosbackup::Time(std::chrono::milliseconds(store::NowMS())), false);
  EXPECT_EQ(out.str(),
            "Using the newest backup: Test iPhone (5 Mar 2024 14:22)\n"
            "Opening the backup\u2026\n"
            "  1 of 1 records \u00b7 0 files stored \u00b7 0 not on the phone \u00b7 0 couldn't be read\n"
            "Test iPhone: 1 chats, 1 messages (1 new, 0 merged), 0 media files stored, 0 not in the backup; "
            "history from " +
                day + " to " + day +
                "\n"
                "Linked: 0 reply quotes, 0 albums (0 files), 0 captions; 0 unsure links waiting in Review\n");
}

TEST_F(ImportBackupCommand, PasswordSources) {
  const fs::path dir = home.path() / "enc";
  makeBackup(dir, kSentinel);
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::optional<std::string> env;
    bool terminal;
    std::string typed;
    std::string error;  // empty: success
    std::string prompt;
  };
  const Case cases[] = {
      {"flag", {dir.string(), "--password", kSentinel}, std::nullopt, false, "", "", std::string(kPasswordSeenNote)},
      {"environment", {dir.string()}, std::string(kSentinel), false, "", "", ""},
      {"prompt on a terminal", {dir.string()}, std::nullopt, true, kSentinel, "", "Password of the backup: "},
      {"standard input", {dir.string()}, std::nullopt, false, kSentinel, "", ""},
      {"nothing typed", {dir.string()}, std::nullopt, false, "", "backup is encrypted; password required", ""},
      {"wrong",
       {dir.string(), "--password=nope"},
       std::nullopt,
       false,
       "",
       "wrong backup password",
       std::string(kPasswordSeenNote)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv env("PELLISTAN_BACKUP_PASSWORD", c.env);
    std::ostringstream out, prompt;
    bool askedNoEcho = false;
    PasswordSource src{.isTerminal = [&] { return c.terminal; },
                       .readLine =
                           [&](bool noEcho) {
                             askedNoEcho = noEcho;
                             return c.typed;
                           },
                       .prompt = &prompt};
    auto s = cmdImportBackup(cfg, c.args, out, src);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
    EXPECT_EQ(prompt.str(), c.prompt);
    EXPECT_EQ(askedNoEcho, c.terminal);
    EXPECT_THAT(out.str(), Not(HasSubstr(kSentinel)));
  }
}

}  // namespace
}  // namespace pel::cmd

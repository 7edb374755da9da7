#include "cmd/pellistan/cmd_backups.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "cmd/pellistan/cli.h"
#include "cmd/pellistan/scoped_env.h"
#include "cmd/pellistan/test_helpers.h"
#include "internal/iosbackup/testutil/test_backup.h"

namespace pel::cmd {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sets an environment variable for one test.
using testing::ScopedEnv;

TEST(Backups, ListsEachRootNewestFirst) {
  ScopedEnv tz("TZ", "Asia/Dhaka");
  TempDir tmp;
  const fs::path one = tmp.path() / "one", two = tmp.path() / "two";
  iosbackup::testutil::BackupSpec spec;
  spec.date = 1709626920;  // 5 Mar 2024 08:22 UTC, 14:22 in Dhaka
  ASSERT_TRUE(iosbackup::testutil::MakeBackup(one / "older", spec));
  spec.date = 1709713320;
  spec.password = "pw";
  spec.deviceName = "Lina's iPhone";
  ASSERT_TRUE(iosbackup::testutil::MakeBackup(one / "newer", spec));
  fs::create_directories(two / "damaged");
  ASSERT_TRUE(base::WriteFileAtomic(two / "damaged" / "Manifest.plist", "junk"));

  std::ostringstream out;
  printBackups({one.string(), (tmp.path() / "unreadable").string(), two.string()}, out);
  EXPECT_EQ(out.str(), "Lina's iPhone · iPhone14,2 · iOS 17.4 · 6 Mar 2024 14:22 · encrypted\n  " +
                           (one / "newer").string() +
                           "\n"
                           "Test iPhone · iPhone14,2 · iOS 17.4 · 5 Mar 2024 14:22 · not encrypted\n  " +
                           (one / "older").string() +
                           "\n"
                           " ·  · iOS  · time unknown · not encrypted\n  " +
                           (two / "damaged").string() + "\n");
}

TEST(Backups, NoneFoundStillSucceeds) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv u("USERPROFILE", "");
  ScopedEnv a("APPDATA", "");
  ScopedEnv x("XDG_DATA_HOME", "");
  config cfg;
  cfg.DataDir = (home.path() / "Pellistan").string();
  std::ostringstream out;
  ASSERT_TRUE(runCommand(cfg, "backups", {}, out));
  EXPECT_EQ(out.str(), "No iPhone backups found on this computer.\n");
  EXPECT_FALSE(fs::exists(cfg.DataDir)) << "no archive was opened";

  // A backup in the home folder's Apple place is found.
  ASSERT_TRUE(iosbackup::testutil::MakeBackup(home.path() / "Apple" / "MobileSync" / "Backup" / "dev", {}));
  out.str("");
  ASSERT_TRUE(runCommand(cfg, "backups", {}, out));
  EXPECT_NE(out.str().find("Test iPhone · iPhone14,2 · iOS 17.4 · "), std::string::npos) << out.str();
}

}  // namespace
}  // namespace pel::cmd

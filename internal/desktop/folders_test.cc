#include "internal/desktop/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

namespace pel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ParseMounts, FieldsAndEscapes) {
  auto got = parseMounts(
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "/dev/sdd1 /media/ann/MY\\040STICK exfat rw 0 0\n"
      "nas:/share /mnt/nas nfs4 rw 0 0\n"
      "broken\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].source, "/dev/sdd1");
  EXPECT_EQ(got[1].dir, "/media/ann/MY STICK");
  EXPECT_EQ(got[1].type, "exfat");
  EXPECT_EQ(got[2].dir, "/mnt/nas");
}

class PlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pel-places-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / "ann");
    view_.home = root_ / "home" / "ann";
    view_.user_roots = {root_ / "media", root_ / "mnt"};
    view_.removable = [](const mountEntry& m) { return m.source == "/dev/sdb1" || m.source == "/dev/sdd1"; };
    std::string r = root_.string();
    view_.mounts = parseMounts(
        "/dev/sda1 / ext4 rw 0 0\n"
        "/dev/sda2 " +
        r +
        "/home ext4 rw 0 0\n"
        "/dev/sr0 " +
        r +
        "/media/ann/CDROM iso9660 ro 0 0\n"
        "/dev/sdb1 " +
        r +
        "/media/ann/KINGSTON vfat rw 0 0\n"
        "/dev/sdd1 " +
        r +
        "/media/ann/MY\\040STICK exfat rw 0 0\n"
        "/dev/sdc1 " +
        r +
        "/mnt/data ext4 rw 0 0\n"
        "gdrive: " +
        r +
        "/mnt/gdrive fuse.rclone rw 0 0\n"
        "nas:/share " +
        r +
        "/mnt/nas nfs4 rw 0 0\n"
        "tmpfs " +
        r +
        "/mnt/ram tmpfs rw 0 0\n"
        "/dev/loop3 " +
        r +
        "/mnt/snap squashfs ro 0 0\n"
        "/dev/sde1 " +
        r +
        "/mnt/twice ext4 rw 0 0\n"
        "nas:/other " +
        r + "/mnt/twice nfs4 rw 0 0\n");
    fs::create_directories(root_ / "mnt" / "gdrive" / "My Drive");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string at(const std::string& rel) { return (root_ / rel).string(); }

  fs::path root_;
  placesView view_;
};

TEST_F(PlacesTest, DrivesInMountOrderCloudFoldersAroundThem) {
  fs::create_directories(root_ / "home/ann/Google Drive/My Drive");
  fs::create_directories(root_ / "home/ann/OneDrive");
  auto got = backupPlacesIn(root_ / "home/ann/Pellistan", view_);
  std::vector<BackupPlace> want = {
      {"gdrive", "Google Drive", at("home/ann/Google Drive/My Drive/Pellistan")},
      {"drive", "USB drive KINGSTON", at("media/ann/KINGSTON/Pellistan backups")},
      {"drive", "USB drive MY STICK", at("media/ann/MY STICK/Pellistan backups")},
      {"drive", "Drive data", at("mnt/data/Pellistan backups")},
      {"gdrive", "Google Drive", at("mnt/gdrive/My Drive/Pellistan")},
      {"onedrive", "OneDrive", at("home/ann/OneDrive/Pellistan")},
  };
  EXPECT_EQ(got, want);
}

TEST_F(PlacesTest, Cases) {
  struct Case {
    const char* label;
    std::vector<std::string> dirs;  // made before the call
    std::string data;
    std::string one_drive;
    std::set<std::string> want_paths;  // relative to the root; the drives above the line are always there
  };
  const std::set<std::string> drives = {"media/ann/KINGSTON/Pellistan backups", "media/ann/MY STICK/Pellistan backups",
                                        "mnt/data/Pellistan backups", "mnt/gdrive/My Drive/Pellistan"};
  auto with = [&](std::set<std::string> extra, std::set<std::string> without = {}) {
    std::set<std::string> out = drives;
    for (const auto& e : without) out.erase(e);
    out.insert(extra.begin(), extra.end());
    return out;
  };
  const Case cases[] = {
      {"the data folder's own drive gives no drive place",
       {},
       "media/ann/KINGSTON/Pellistan",
       "",
       with({}, {"media/ann/KINGSTON/Pellistan backups"})},
      {"but its My Drive does",
       {"media/ann/KINGSTON/My Drive"},
       "media/ann/KINGSTON/Pellistan",
       "",
       with({"media/ann/KINGSTON/My Drive/Pellistan"}, {"media/ann/KINGSTON/Pellistan backups"})},
      {"Google Drive in the home folder without My Drive",
       {"home/ann/Google Drive"},
       "home/ann/Pellistan",
       "",
       with({"home/ann/Google Drive/Pellistan"})},
      {"OneDrive from its variable", {"cloud/od"}, "home/ann/Pellistan", "cloud/od", with({"cloud/od/Pellistan"})},
      {"OneDrive variable naming nothing", {}, "home/ann/Pellistan", "cloud/missing", drives},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& d : c.dirs) fs::create_directories(root_ / d);
    placesView view = view_;
    if (!c.one_drive.empty()) view.one_drive = at(c.one_drive);
    std::set<std::string> got;
    for (const auto& p : backupPlacesIn(root_ / c.data, view))
      got.insert(fs::path(p.path).lexically_relative(root_).string());
    EXPECT_EQ(got, c.want_paths);
    for (const auto& d : c.dirs) fs::remove_all(root_ / d);
  }
}

TEST_F(PlacesTest, NothingToSuggest) {
  view_.mounts = parseMounts("/dev/sda1 / ext4 rw 0 0\n");
  EXPECT_TRUE(backupPlacesIn(root_ / "home/ann/Pellistan", view_).empty());
}

TEST(PickFolder, Outcomes) {
  const base::Error unavailable("the folder box isn't available: no session bus");
  struct Case {
    const char* label;
    base::Result<std::string> native;
    bool want_zenity;
    base::Status zenity_err;
    int exit_code;
    std::string out;
    std::chrono::milliseconds elapsed;
    std::string want;  // a path, or "error: " and the message
  };
  auto fail = [](const base::Error& e) { return base::Result<std::string>(base::Fail(e)); };
  const Case cases[] = {
      {"the portal's box gives a folder", "/media/KINGSTON", false, {}, 0, "", 0ms, "/media/KINGSTON"},
      {"cancelled in the portal's box: no second box",
       fail(base::Error(kNoFolderChosen)),
       false,
       {},
       0,
       "",
       0ms,
       "error: no folder chosen"},
      {"the caller went away", fail(base::Error(base::kCancelled)), false, {}, 0, "", 0ms, "error: context canceled"},
      {"no portal: zenity's folder",
       fail(unavailable),
       true,
       {},
       0,
       "/home/ann/My Backups\n",
       4s,
       "/home/ann/My Backups"},
      {"zenity closed after a while", fail(unavailable), true, {}, 1, "", 5s, "error: no folder chosen"},
      {"zenity closed at once: it never showed",
       fail(unavailable),
       true,
       {},
       1,
       "",
       200ms,
       "error: the folder box didn't open on this computer"},
      {"zenity said nothing but OK after a while",
       fail(unavailable),
       true,
       {},
       0,
       "",
       1500ms,
       "error: no folder chosen"},
      {"zenity isn't installed", fail(unavailable), true, base::Fail("start zenity: No such file or directory"), -1, "",
       0ms, "error: start zenity: No such file or directory"},
      {"zenity failed", fail(unavailable), true, {}, 255, "", 3s, "error: zenity failed with exit status 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool ran = false;
    NativePicker native = [&](const base::Context&, const std::string& title) {
      EXPECT_EQ(title, "Choose the folder Pellistan backs up to");
      return c.native;
    };
    Runner run = [&](const base::Context&, const command& cmd, std::chrono::steady_clock::duration limit) {
      ran = true;
      EXPECT_EQ(cmd.Name, "zenity");
      EXPECT_EQ(cmd.Args[0], "--file-selection");
      EXPECT_EQ(cmd.Args[1], "--directory");
      EXPECT_EQ(limit, std::chrono::minutes(15));
      runResult r;
      r.err = c.zenity_err;
      r.exit_code = c.exit_code;
      r.out = c.out;
      r.elapsed = c.elapsed;
      return r;
    };
    auto got = pickFolderWith(base::Context(), native, run);
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want);
    EXPECT_EQ(ran, c.want_zenity);
    if (!got && c.want == "error: no folder chosen") {
      EXPECT_TRUE(got.error().Is(kNoFolderChosen));
    }
  }
}

TEST(PickFolder, ThePortalWithoutASessionBusFailsSoZenityIsTried) {
  std::string saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  std::string saved_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  auto got = pickFolderNative(base::Context(), "Choose");
  if (!saved_bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  if (!saved_runtime.empty()) ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(kNoFolderChosen));
  EXPECT_EQ(got.error().Message(), "the folder box isn't available: no session bus");
}

}  // namespace
}  // namespace pel::desktop

#include "internal/desktop/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "internal/desktop/desktop.h"
#include "internal/desktop/test_env.h"

namespace pel::desktop {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedVar;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pel-autostart-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "systemp");
    at_ = {root_ / "config" / "autostart", root_ / "My Apps" / "pellistan", root_ / "systemp"};
  }
  void TearDown() override { fs::remove_all(root_); }

  void put(std::string_view name, const std::string& text) {
    fs::create_directories(at_.dir);
    ASSERT_TRUE(base::WriteFileAtomic(at_.dir / name, text));
  }
  bool has(std::string_view name) { return fs::exists(at_.dir / name); }

  fs::path root_;
  autostartPlaces at_;
};

TEST_F(AutostartTest, StatesAndActions) {
  const std::string legacy = "[Desktop Entry]\nType=Application\nExec=\"/old/morrowquill\" --background\n";
  const std::string mine = desktopEntry(at_.exe);
  enum state { none, fresh, old, both, hidden, gnomeOff };
  struct Case {
    const char* label;
    state before;
    bool read;
  };
  const Case cases[] = {
      {"none", none, false},
      {"new entry", fresh, true},
      {"legacy entry", old, true},
      {"both", both, true},
      {"hidden by the desktop", hidden, false},
      {"switched off by GNOME", gnomeOff, false},
  };
  for (const auto& c : cases) {
    for (int action = 0; action < 3; action++) {  // read, on, off
      SCOPED_TRACE(std::string(c.label) + (action == 0 ? " read" : action == 1 ? " on" : " off"));
      fs::remove_all(at_.dir);
      if (c.before == fresh || c.before == both) put(kEntryName, mine);
      if (c.before == hidden) put(kEntryName, mine + "Hidden = true\n");
      if (c.before == gnomeOff) put(kEntryName, mine + "X-GNOME-Autostart-enabled=false\n");
      if (c.before == old || c.before == both) put(kLegacyEntryName, legacy);
      if (action == 0) {
        auto on = autostartIn(at_);
        ASSERT_TRUE(on) << on.error().Message();
        EXPECT_EQ(*on, c.read);
        continue;
      }
      ASSERT_TRUE(setAutostartIn(at_, action == 1));
      EXPECT_FALSE(has(kLegacyEntryName));
      EXPECT_EQ(has(kEntryName), action == 1);
      if (action == 1) {
        EXPECT_EQ(*base::ReadFile(at_.dir / kEntryName), mine);
      }
      EXPECT_EQ(*autostartIn(at_), action == 1);
    }
  }
}

TEST_F(AutostartTest, ARightEntryIsNotRewrittenAMovedProgramIs) {
  ASSERT_TRUE(setAutostartIn(at_, true));
  struct stat before, after;
  ASSERT_EQ(::stat((at_.dir / kEntryName).c_str(), &before), 0);
  ASSERT_TRUE(setAutostartIn(at_, true));
  ASSERT_EQ(::stat((at_.dir / kEntryName).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  at_.exe = root_ / "Moved" / "pellistan";
  ASSERT_TRUE(setAutostartIn(at_, true));
  EXPECT_EQ(*base::ReadFile(at_.dir / kEntryName), desktopEntry(at_.exe));
}

TEST_F(AutostartTest, RefusedFromTheTemporaryFolder) {
  fs::create_directories(root_ / "real-temp");
  fs::create_symlink(root_ / "real-temp", root_ / "linked-temp");
  struct Case {
    const char* label;
    fs::path exe;
    fs::path temp;
  };
  const Case cases[] = {
      {"inside it", root_ / "systemp" / "Pellistan" / "pellistan", root_ / "systemp"},
      {"the folder itself", root_ / "systemp" / "pellistan", root_ / "systemp"},
      {"through a link to it", root_ / "real-temp" / "x" / "pellistan", root_ / "linked-temp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put(kLegacyEntryName, "[Desktop Entry]\n");
    autostartPlaces at = at_;
    at.exe = c.exe;
    at.temp = c.temp;
    auto possible = autostartPossibleIn(at);
    ASSERT_FALSE(possible);
    EXPECT_TRUE(possible.error().Is(kRunningFromTemp));
    auto got = setAutostartIn(at, true);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kRunningFromTemp));
    EXPECT_FALSE(has(kEntryName));
    EXPECT_TRUE(has(kLegacyEntryName)) << "nothing is changed";
  }
  SCOPED_TRACE("a sibling whose name begins like it");
  autostartPlaces at = at_;
  at.exe = root_ / "systemp2" / "pellistan";
  EXPECT_TRUE(autostartPossibleIn(at));
  EXPECT_TRUE(setAutostartIn(at, true));
}

TEST_F(AutostartTest, OnlyTheEntrysOwnSwitchesTurnItOff) {
  const std::string mine = desktopEntry(at_.exe);
  struct Case {
    const char* label;
    std::string text;
    bool on;
  };
  const Case cases[] = {
      {"plain", mine, true},
      {"Hidden=true", mine + "Hidden=true\n", false},
      {"GNOME's switch off", mine + "X-GNOME-Autostart-enabled=false\n", false},
      {"GNOME's switch on", mine + "X-GNOME-Autostart-enabled=true\n", true},
      {"Hidden=false", mine + "Hidden=false\n", true},
      {"in another group", mine + "[Desktop Action x]\nHidden=true\nX-GNOME-Autostart-enabled=false\n", true},
      {"blanks around", mine + "X-GNOME-Autostart-enabled = false \r\n", false},
      {"a key that only begins like it", mine + "X-GNOME-Autostart-enabled-x=false\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put(kEntryName, c.text);
    auto on = autostartIn(at_);
    ASSERT_TRUE(on) << on.error().Message();
    EXPECT_EQ(*on, c.on);
    if (!c.on) {
      ASSERT_TRUE(setAutostartIn(at_, true));
      EXPECT_EQ(*base::ReadFile(at_.dir / kEntryName), mine) << "switching it on writes it afresh";
    }
  }
}

// The process's own places, under environment variables set for one test.
TEST_F(AutostartTest, AnAppImageStartsFromItsOwnFile) {
  const fs::path image = root_ / "My Apps" / "Pellistan x86_64.AppImage";
  fs::create_directories(image.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(image, "image"));
  const fs::path self = fs::read_symlink("/proc/self/exe");
  struct Case {
    const char* label;
    std::optional<std::string> appimage;
    fs::path exe;
  };
  const Case cases[] = {
      {"an AppImage", image.string(), image},
      {"no AppImage", std::nullopt, self},
      {"empty", "", self},
      {"a file that isn't there", (root_ / "gone.AppImage").string(), self},
      {"a folder", root_.string(), self},
  };
  ScopedVar config("XDG_CONFIG_HOME", (root_ / "config").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedVar var("APPIMAGE", c.appimage);
    auto at = currentAutostartPlaces();
    ASSERT_TRUE(at) << at.error().Message();
    EXPECT_EQ(at->dir, root_ / "config" / "autostart");
    EXPECT_EQ(at->exe, c.exe);
  }
  ScopedVar var("APPIMAGE", image.string());
  ScopedVar temp("TMPDIR", (root_ / "systemp").string());  // root_ itself lies in the real one
  ASSERT_TRUE(SetAutostart(true));
  auto words = parseExec([&] {
    std::string text = *base::ReadFile(root_ / "config" / "autostart" / kEntryName);
    auto at = text.find("\nExec=") + 6;
    return text.substr(at, text.find('\n', at) - at);
  }());
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::string>{image.string(), "--background"}));
}

TEST(StartupSettings, TheDesktopsOwnPageByArgv) {
  const std::string gnome = "/usr/bin/gnome-control-center", kde = "/usr/bin/systemsettings",
                    xfce = "/usr/bin/xfce4-session-settings";
  struct Case {
    const char* label;
    std::string desktops;
    std::vector<std::string> installed;
    std::optional<command> started;  // nullopt: kNoStartupSettings
  };
  const Case cases[] = {
      {"GNOME", "GNOME", {gnome, kde}, command{gnome, {"applications"}}},
      {"Ubuntu's GNOME", "ubuntu:GNOME", {gnome}, command{gnome, {"applications"}}},
      {"KDE with GNOME's installed too", "KDE", {gnome, kde}, command{kde, {"kcm_autostart"}}},
      {"KDE without its own", "KDE", {gnome}, command{gnome, {"applications"}}},
      {"Xfce", "XFCE", {gnome, xfce}, command{xfce, {}}},
      {"a desktop only named like one", "GNOME-Flashback-x", {kde}, command{kde, {"kcm_autostart"}}},
      {"no desktop named", "", {xfce}, command{xfce, {}}},
      {"none installed", "GNOME", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto find = [&](std::string_view name) -> std::string {
      for (const auto& p : c.installed) {
        if (fs::path(p).filename() == name) return p;
      }
      return "";
    };
    std::vector<command> started;
    auto st = openStartupSettingsWith(c.desktops, find, [&](const command& cmd) -> base::Status {
      started.push_back(cmd);
      return {};
    });
    if (!c.started) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kNoStartupSettings));
      EXPECT_TRUE(started.empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(started, std::vector<command>{*c.started});
  }
  auto failed = openStartupSettingsWith(
      "GNOME", [&](std::string_view) { return gnome; },
      [](const command&) -> base::Status { return base::Fail("exec failed"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exec failed");
}

// The real start: the page's program is started and not waited for. The
// stand-in can't end before the test reads what it writes into a FIFO.
TEST(StartupSettings, StartedWithoutWaiting) {
  const fs::path dir = fs::temp_directory_path() / ("pel-startup-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path fifo = dir / "args";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path program = dir / "systemsettings";
  ASSERT_TRUE(base::WriteFileAtomic(program, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" + fifo.string() + "'\n"));
  fs::permissions(program, fs::perms(0700));
  {
    ScopedVar path("PATH", dir.string());
    ScopedVar desktops("XDG_CURRENT_DESKTOP", "KDE");
    ASSERT_TRUE(OpenStartupSettings());
  }
  std::ifstream in(fifo);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, program.string() + "|kcm_autostart|");
  fs::remove_all(dir);
}

TEST(ExecQuoting, RoundTripsAwkwardPaths) {
  const std::string paths[] = {
      "/opt/Pellistan/pellistan",   "/home/ann/My Apps/pellistan", "/home/ann/a\"b/pellistan",
      "/home/ann/100%/pellistan",   "/home/ann/$HOME/pellistan",   "/home/ann/a`id`/pellistan",
      "/home/ann/back\\slash/pell", "/home/ann/tab\there",         "/home/ann/it's; rm -rf ~ &/p",
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    std::vector<std::string> argv = {p, "--background"};
    std::string value = execValue(argv);
    auto ours = parseExec(value);
    ASSERT_TRUE(ours) << ours.error().Message();
    EXPECT_EQ(*ours, argv);

    // GLib reads it the same: the key file's string escapes, then %%, then
    // the shell-like quoting the Desktop Entry rules borrow.
    std::string entry = desktopEntry(p);
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    std::string line;
    for (const char* c = exec; *c; c++) {
      line += *c;
      if (*c == '%' && c[1] == '%') c++;
    }
    gchar** words = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(line.c_str(), nullptr, &words, nullptr)) << line;
    std::vector<std::string> glib(words, words + g_strv_length(words));
    EXPECT_EQ(glib, argv);
    g_strfreev(words);
    g_free(exec);
    g_key_file_free(file);
  }
  EXPECT_EQ(execValue({"/a\\b", "--background"}), "\"/a\\\\\\\\b\" --background") << "four backslashes for one";
  EXPECT_EQ(execValue({"/a%b"}), "\"/a%%b\"");
  EXPECT_FALSE(parseExec("\"/a b"));
}

TEST(IsUnder, LexicalAndWholeElements) {
  struct Case {
    const char* path;
    const char* folder;
    bool fold;
    bool want;
  };
  const Case cases[] = {
      {"/tmp/x/pellistan", "/tmp", false, true},
      {"/tmp", "/tmp", false, true},
      {"/tmp/", "/tmp", false, true},
      {"/tmp2/pellistan", "/tmp", false, false},
      {"/tmp/a/../b", "/tmp", false, true},
      {"/tmp/../etc/p", "/tmp", false, false},
      {"/TMP/x", "/tmp", true, true},
      {"/TMP/x", "/tmp", false, false},
      {"", "/tmp", false, false},
      {"/tmp/x", "", false, false},
      {"/x", "/", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " + c.folder);
    EXPECT_EQ(isUnder(c.path, c.folder, c.fold), c.want);
  }
}

TEST(Packaged, FlatpakOrSnap) {
  const char* snap = std::getenv("SNAP_NAME");
  const char* flatpak = std::getenv("FLATPAK_ID");
  if (snap || flatpak || ::access("/.flatpak-info", F_OK) == 0) GTEST_SKIP() << "running inside a package";
  EXPECT_FALSE(Packaged());
  ::setenv("SNAP_NAME", "pellistan", 1);
  EXPECT_TRUE(Packaged());
  ::unsetenv("SNAP_NAME");
  ::setenv("FLATPAK_ID", "org.example.Pellistan", 1);
  EXPECT_TRUE(Packaged());
  ::unsetenv("FLATPAK_ID");
}

}  // namespace
}  // namespace pel::desktop

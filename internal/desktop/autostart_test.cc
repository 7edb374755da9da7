#include "internal/desktop/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/desktop/desktop.h"

namespace pel::desktop {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("pel-autostart-" + std::to_string(::getpid()) + "-" +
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
  enum state { none, fresh, old, both, hidden };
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
  };
  for (const auto& c : cases) {
    for (int action = 0; action < 3; action++) {  // read, on, off
      SCOPED_TRACE(std::string(c.label) + (action == 0 ? " read" : action == 1 ? " on" : " off"));
      fs::remove_all(at_.dir);
      if (c.before == fresh || c.before == both) put(kEntryName, mine);
      if (c.before == hidden) put(kEntryName, mine + "Hidden = true\n");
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
    auto got = setAutostartIn(at, true);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kRunningFromTemp));
    EXPECT_FALSE(has(kEntryName));
    EXPECT_TRUE(has(kLegacyEntryName)) << "nothing is changed";
  }
  SCOPED_TRACE("a sibling whose name begins like it");
  autostartPlaces at = at_;
  at.exe = root_ / "systemp2" / "pellistan";
  EXPECT_TRUE(setAutostartIn(at, true));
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

#include "internal/desktop/desktop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>

#include "internal/desktop/message.h"
#include "internal/desktop/process.h"
#include "internal/desktop/test_env.h"

namespace pel::desktop {
namespace {

// Runs fn with standard error replaced by the descriptor that open makes (or
// closed when it makes -1), restoring it afterwards.
void WithStderr(const std::function<int()>& open, const std::function<void()>& fn) {
  fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  int fd = open();
  if (fd >= 0) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  } else {
    ::close(STDERR_FILENO);
  }
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}

std::filesystem::path TempFile(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
}

TEST(AttachParentConsole, UsableOnlyWhenStandardErrorTakesWrites) {
  auto file = TempFile("pel-desktop-ro");
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct Case {
    const char* label;
    std::function<int()> open;
    bool want;
  };
  const Case cases[] = {
      {"a file open for writing", [&] { return ::open(file.c_str(), O_WRONLY); }, true},
      {"a pipe",
       [] {
         int p[2];
         if (::pipe(p) != 0) return -1;
         ::close(p[0]);
         return p[1];
       },
       true},
      {"closed", [] { return -1; }, false},
      {"open for reading only", [&] { return ::open(file.c_str(), O_RDONLY); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool got = false;
    WithStderr(c.open, [&] { got = AttachParentConsole(); });
    EXPECT_EQ(got, c.want);
  }
  std::filesystem::remove(file);
}

TEST(ShowError, AZenityBoxWithTheTextsAsTheyAre) {
  struct Case {
    const char* label;
    base::Status display;
    base::Status run_err;
    int exit_code;
    bool want_run;
    bool want_ok;
  };
  const Case cases[] = {
      {"closed with its button", {}, {}, 0, true, true},
      {"closed with the window's close button", {}, {}, 1, true, true},
      {"zenity failed", {}, {}, 255, true, false},
      {"zenity isn't installed", {}, base::Fail("start zenity: No such file or directory"), -1, true, false},
      {"no display", base::Fail("no display to show a window on"), {}, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<command> ran;
    Runner run = [&](const base::Context&, const command& cmd, std::chrono::steady_clock::duration) {
      ran.push_back(cmd);
      runResult r;
      r.err = c.run_err;
      r.exit_code = c.exit_code;
      return r;
    };
    auto got = showErrorWith(std::string_view("Pelli\0stan", 10), std::string_view("Error: <b>bad</b>\0 thing", 24),
                             c.display, run);
    EXPECT_EQ(got.has_value(), c.want_ok);
    if (!c.want_run) {
      EXPECT_TRUE(ran.empty());
      continue;
    }
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0],
              (command{"zenity", {"--error", "--no-markup", "--title=Pellistan", "--text=Error: <b>bad</b> thing"}}));
  }
}

TEST(OpenURI, OnlySettingsPagesAreAccepted) {
  auto web = OpenURI("https://example.com/");
  ASSERT_FALSE(web);
  EXPECT_EQ(web.error().Message(), "desktop: only the system's settings pages can be opened this way");
  auto settings = OpenURI("ms-settings:startupapps");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().Message(), "desktop: \"ms-settings:startupapps\" can't be opened on this computer");
}

// Each action that hands its work to a helper program reports the helper's
// failure: one that gives up at once (the file manager's opener finding no
// desktop to open on, say) fails the action; one that exits 0 having handed
// the work on is a success. The helpers here are stand-ins on PATH.
TEST(DesktopActions, AHelperThatGivesUpFailsTheAction) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pel-helpers-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "cache");
  auto helpersExit = [&](int status) {
    for (const char* name : {"xdg-open", "gnome-control-center", "chromium"}) {
      ASSERT_TRUE(base::WriteFileAtomic(dir / name, "#!/bin/sh\nexit " + std::to_string(status) + "\n"));
      fs::permissions(dir / name, fs::perms(0700));
    }
  };
  testutil::ScopedVar path("PATH", dir.string() + ":/usr/bin:/bin");
  testutil::ScopedVar desktops("XDG_CURRENT_DESKTOP", "GNOME");
  testutil::ScopedVar cache("XDG_CACHE_HOME", (dir / "cache").string());
  // A helper is seen as it ends, however long that takes here.
  ScopedHelperSettle settle(std::chrono::minutes(10));
  struct Action {
    const char* label;
    std::function<base::Status()> run;
    std::string failure;  // its error when its helper exits 3
  };
  const Action actions[] = {
      {"show the archive folder", [&] { return OpenFolder(dir); }, "xdg-open exited at once with status 3"},
      {"open the settings of the programs started at login", [] { return OpenStartupSettings(); },
       (dir / "gnome-control-center").string() + " exited at once with status 3"},
      {"open the pages in a browser", [] { return OpenBrowserApp("http://127.0.0.1:8765/"); },
       "open http://127.0.0.1:8765/: no browser started"},
  };
  for (int status : {3, 0}) {
    helpersExit(status);
    for (const auto& a : actions) {
      SCOPED_TRACE(std::string(a.label) + ", helper exits " + std::to_string(status));
      auto got = a.run();
      if (status == 0) {
        EXPECT_TRUE(got) << got.error().Message();
      } else if (got) {
        ADD_FAILURE() << "reported as done";
      } else {
        EXPECT_EQ(got.error().Message(), a.failure);
      }
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pel::desktop

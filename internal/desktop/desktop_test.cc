#include "internal/desktop/desktop.h"
#include "internal/desktop/message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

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
    EXPECT_EQ(ran[0], (command{"zenity",
                               {"--error", "--no-markup", "--title=Pellistan", "--text=Error: <b>bad</b> thing"}}));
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

}  // namespace
}  // namespace pel::desktop

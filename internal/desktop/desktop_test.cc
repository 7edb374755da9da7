#include "internal/desktop/desktop.h"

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

TEST(ShowError, WritesTheTextAsOneLineWithoutNULs) {
  auto file = TempFile("pel-desktop-err");
  base::Status s;
  WithStderr([&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); },
             [&] { s = ShowError("Pellistan", std::string_view("Error: bad\0 thing", 17)); });
  EXPECT_TRUE(s) << s.error().Message();
  auto text = base::ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Error: bad thing\n");
  std::filesystem::remove(file);
}

TEST(ShowError, FailsWhenNothingCanBeShown) {
  base::Status s;
  WithStderr([] { return -1; }, [&] { s = ShowError("Pellistan", "Error: lost"); });
  EXPECT_FALSE(s);
}

}  // namespace
}  // namespace pel::desktop

#include "internal/desktop/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace pel::desktop {
namespace {

using namespace std::chrono_literals;

TEST(FolderCommand, OnlyAbsoluteExistingFolders) {
  auto tmp = std::filesystem::temp_directory_path();
  auto ok = folderCommand(tmp);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, (command{"xdg-open", {tmp.string()}}));
  for (std::filesystem::path bad : {std::filesystem::path("relative"), std::filesystem::path("-x"),
                                    std::filesystem::path("/no/such/folder"), std::filesystem::path("/etc/hostname")}) {
    SCOPED_TRACE(bad.string());
    auto r = folderCommand(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "desktop: not a folder: \"" + bad.string() + "\"");
  }
}

TEST(RunCapture, OutputAndExitStatus) {
  auto r = runCapture(base::Context(), {"sh", {"-c", "printf '/home/ann/a b\\n'; exit 3"}}, 1min);
  ASSERT_TRUE(r.err) << r.err.error().Message();
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "/home/ann/a b\n");
}

TEST(RunCapture, StoppedProgramsAreErrors) {
  struct Case {
    const char* label;
    command cmd;
    bool cancel;
    std::chrono::seconds limit;
    std::string want;
  };
  const Case cases[] = {
      {"missing program", {"pel-no-such-program", {}}, false, 60s,
       "start pel-no-such-program: No such file or directory"},
      {"the caller went away", {"sleep", {"1000"}}, true, 60s, "context canceled"},
      {"past the limit", {"sleep", {"1000"}}, false, 0s, "sleep ran too long and was stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [ctx, cancel] = base::Context().WithCancel();
    if (c.cancel) cancel();
    auto r = runCapture(ctx, c.cmd, c.limit);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.err.error().Message(), c.want);
  }
}

TEST(RunCapture, ChildrenGetNoStrayDescriptorsAndNoBlockedSignals) {
  // An inheritable descriptor well above the ones the child's ls opens itself.
  constexpr int stray = 50;
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(::dup2(fd, stray), stray);
  ::close(fd);
  runResult fds, mask;
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // as a thread that waits for signals has
    fds = runCapture(base::Context(), {"ls", {"/proc/self/fd"}}, 1min);
    mask = runCapture(base::Context(), {"grep", {"SigBlk", "/proc/self/status"}}, 1min);
  }).join();
  ::close(stray);
  ASSERT_TRUE(fds.err);
  ASSERT_TRUE(mask.err);
  EXPECT_EQ(fds.out.find("\n" + std::to_string(stray) + "\n"), std::string::npos) << fds.out;
  EXPECT_EQ(mask.out, "SigBlk:\t0000000000000000\n");
}

TEST(StartDetached, StartsOrSaysWhyNot) {
  EXPECT_TRUE(startDetached({"true", {}}));
  auto missing = startDetached({"pel-no-such-program", {"x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "start pel-no-such-program: No such file or directory");
}

TEST(FindProgram, OnPath) {
  EXPECT_FALSE(findProgram("sh").empty());
  EXPECT_EQ(findProgram("pel-no-such-program"), "");
}

}  // namespace
}  // namespace pel::desktop

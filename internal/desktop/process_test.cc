#include "internal/desktop/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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

// A browser that gives up at once is no window; one that hands over and
// exits 0, or keeps running, is. The settling time only bounds the wait: a
// child that ends is seen as it ends.
TEST(StartWatched, AProgramThatFailsAtOnceIsAnError) {
  auto dir = std::filesystem::temp_directory_path() / ("pel-watched-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A child that runs until this test opens the pipe for writing and closes it.
  const std::string hold = (dir / "hold").string();
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  struct Case {
    const char* label;
    command cmd;
    std::chrono::milliseconds settle;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"exits 1 at once", {"sh", {"-c", "exit 1"}}, 10min, "sh exited at once with status 1"},
      {"killed at once", {"sh", {"-c", "kill -9 $$"}}, 10min, "sh was stopped at once by signal 9"},
      {"hands over and exits 0", {"sh", {"-c", "exit 0"}}, 10min, ""},
      {"keeps running past the settling time", {"cat", {hold}}, 0ms, ""},
      {"not there", {"pel-no-such-browser", {}}, 10min, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = startWatched(c.cmd, c.settle);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      if (c.error != "*") {
        EXPECT_EQ(r.error().Message(), c.error);
      }
    }
  }
  // The one still running ends once its pipe has had a writer.
  int w = ::open(hold.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ::close(w);
  std::filesystem::remove_all(dir);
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
      {"missing program",
       {"pel-no-such-program", {}},
       false,
       60s,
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

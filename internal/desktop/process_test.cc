#include "internal/desktop/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace pel::desktop {
namespace {

using namespace std::chrono_literals;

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
  int stray = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(stray, 3);
  base::Status err;
  std::string fds, blocked;
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // as a thread that waits for signals has
    auto listed = runCapture(base::Context(), {"sh", {"-c", "ls /proc/$$/fd; grep SigBlk /proc/$$/status"}}, 1min);
    err = listed.err;
    fds = listed.out;
  }).join();
  ::close(stray);
  ASSERT_TRUE(err);
  EXPECT_EQ(fds.find("\n" + std::to_string(stray) + "\n"), std::string::npos) << fds;
  EXPECT_NE(fds.find("SigBlk:\t0000000000000000"), std::string::npos) << fds;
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

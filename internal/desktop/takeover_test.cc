#include "internal/desktop/takeover.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "internal/desktop/desktop.h"

namespace pel::desktop {
namespace {

using namespace std::chrono_literals;

TEST(ListenersIn, ListeningRowsOfThePortOnAnyAddress) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:223D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 "
      "0\n"
      "   1: 00000000:223D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1 0 100 0 0 10 "
      "0\n"
      "   2: 0100007F:223D 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 333 1 0 20 4 30 10 "
      "-1\n"
      "   3: 0100007F:223E 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 444 1 0 100 0 0 10 "
      "0\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:223D 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 555 1 0 100 0 0 10 0\n";
  auto got = listenersIn(tcp, 8765);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].inode, 111u);
  EXPECT_EQ(got[0].address, "0100007F");
  EXPECT_EQ(got[0].uid, 1000u);
  EXPECT_EQ(got[1].inode, 222u);
  EXPECT_EQ(got[1].uid, 0u);
  auto v6 = listenersIn(tcp6, 8765);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].inode, 555u);
  EXPECT_TRUE(listenersIn(tcp, 80).empty());
}

TEST(OnlyUserAnswers, EverySocketALoopbackConnectionReachesIsTheUsers) {
  const listenSocket loop{1, 1000, "0100007F"}, any{2, 1000, "00000000"},
      any6{3, 1000, "00000000000000000000000000000000"}, mapped{4, 1000, "0000000000000000FFFF00000100007F"},
      other{5, 1000, "0200007F"};
  auto as = [](listenSocket s, uid_t uid) {
    s.uid = uid;
    return s;
  };
  struct Case {
    const char* label;
    std::vector<listenSocket> sockets;
    bool want;
  } cases[] = {
      {"the user's on 127.0.0.1", {loop}, true},
      {"the user's on every address, IPv4 and IPv6", {any, any6, mapped}, true},
      {"nobody listens", {}, false},
      {"another user's on 127.0.0.1", {as(loop, 1001)}, false},
      {"another user's beside the user's", {loop, as(any6, 1001)}, false},
      {"another user's on a mapped address", {as(mapped, 0)}, false},
      {"only one on another loopback address", {other}, false},
      {"another user's on another loopback address", {loop, as(other, 1001)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(onlyUserAnswers(c.sockets, 1000), c.want);
  }
}

TEST(IsProgramFile, PellistanAndItsFormerName) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/opt/Pellistan/pellistan", true},   {"/home/ann/Pellistan-1.6", true}, {"/tmp/pellistan-setup", true},
      {"/usr/local/bin/morrowquill", true}, {"/x/MorrowQuill.bin", true},      {"/usr/bin/desktop_test", false},
      {"/usr/bin/xpellistan", false},       {"/pellistan/python3", false},     {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isProgramFile(c.path), c.want);
  }
}

// A child listening on a free loopback port: the stand-in for an older copy,
// or this test process's own image for another program. It ends with the test
// process at the latest.
struct child {
  pid_t pid = -1;
  int port = 0;
  ~child() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // How it ended, once it has: the signal that ended it, or -1.
  int endedBy() {
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid) return -1;
    pid = -1;
    return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
  }
  bool running() const { return ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

int listenHere(bool v6) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  }
  if (::listen(fd, 1) != 0) return -1;
  return fd;
}

int portOf(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Starts the listener program (as user uid when it isn't -1), or, with
// program empty, a fork of this test that listens itself.
void start(child& c, const std::vector<std::string>& program, int uid = -1) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t parent = ::getpid();
  c.pid = ::fork();
  if (c.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::close(fds[0]);
    if (program.empty()) {
      int fd = listenHere(false);
      std::string line = std::to_string(portOf(fd)) + "\n";
      (void)!::write(fds[1], line.data(), line.size());
      for (;;) ::pause();
    }
    ::dup2(fds[1], 1);
    if (uid != -1 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    std::vector<char*> argv;
    for (const auto& a : program) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  char ch;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;  // written once it listens
  ::close(fds[0]);
  ASSERT_FALSE(line.empty()) << "the child didn't start";
  c.port = std::stoi(line);
}

TEST(StopListener, StopsAnOlderCopyOnThePort) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "on ::1" : "on 127.0.0.1");
    child c;
    std::vector<std::string> argv = {PEL_TEST_LISTENER};
    if (v6) argv.push_back("--v6");
    start(c, argv);
    auto pid = listenerPID(c.port);
    ASSERT_TRUE(pid) << pid.error().Message();
    EXPECT_EQ(*pid, c.pid);
    auto copies = otherCopies();
    ASSERT_TRUE(copies);
    EXPECT_NE(std::find(copies->begin(), copies->end(), c.pid), copies->end());
    EXPECT_EQ(std::find(copies->begin(), copies->end(), ::getpid()), copies->end());

    auto got = StopListener(c.port);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "pellistan-test-listener");
    EXPECT_EQ(c.endedBy(), SIGTERM);
  }
}

TEST(StopListener, ACopyThatIgnoresTheRequestIsKilledAfterTheGrace) {
  child c;
  start(c, {PEL_TEST_LISTENER, "--ignore-term"});
  auto got = stopPID(c.pid, 0ms);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "pellistan-test-listener");
  EXPECT_EQ(c.endedBy(), SIGKILL);
}

TEST(StopListener, ThisProgramsOwnPort) {
  int fd = listenHere(false);
  ASSERT_GE(fd, 0);
  auto got = StopListener(portOf(fd));
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "it's this program");
}

TEST(StopListener, AnotherProgramIsNeverTouched) {
  child c;
  start(c, {});
  auto got = StopListener(c.port);
  ASSERT_FALSE(got);
  std::string self = imagePath(::getpid()).filename().string();
  EXPECT_EQ(got.error().Message(), self + " isn't a copy of Pellistan, so it was left running");
  EXPECT_TRUE(c.running());
}

TEST(StopListener, AnotherUsersCopyIsNeverTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  child c;
  start(c, {PEL_TEST_LISTENER}, 65534);
  auto got = StopListener(c.port);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "it can't be closed from here (it belongs to another user); it may have been started as administrator");
  EXPECT_TRUE(c.running());
}

}  // namespace
}  // namespace pel::desktop

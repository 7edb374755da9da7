#pragma once
// Test and benchmark helper: the bridge this process started, found by its
// script among this process's children.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pel::wa::testutil {

struct BridgeProcess {
  pid_t pid = -1;
  long rssKB = 0;   // resident memory
  long peakKB = 0;  // the most it has been resident at once
};

inline BridgeProcess FindBridgeProcess() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream cmd(e.path() / "cmdline");
    std::string c((std::istreambuf_iterator<char>(cmd)), {});
    if (c.find("bridge.mjs") == std::string::npos) continue;
    std::ifstream st(e.path() / "status");
    std::string line;
    long ppid = 0, rss = 0, peak = 0;
    while (std::getline(st, line)) {
      if (line.rfind("PPid:", 0) == 0) ppid = std::stol(line.substr(5));
      if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
      if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
    }
    if (ppid == ::getpid()) return {static_cast<pid_t>(std::stol(e.path().filename().string())), rss, peak};
  }
  return {};
}

// Ends that bridge at once, as a crash would, and waits until it is gone;
// false when none was running.
inline bool KillBridgeProcess() {
  const pid_t pid = FindBridgeProcess().pid;
  if (pid <= 0) return false;
  ::kill(pid, SIGKILL);
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace pel::wa::testutil

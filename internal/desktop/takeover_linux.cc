#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>

#include "internal/desktop/desktop.h"
#include "internal/desktop/takeover.h"

namespace pel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The process ids in /proc, in the order the kernel lists them.
std::vector<pid_t> processes() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && v > 0) out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return out;
}

// Whether the process runs as this process's user; false when it can't be told.
bool sameUser(pid_t pid) {
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// Whether pid holds one of the socket inodes.
bool holds(pid_t pid, const std::set<uint64_t>& inodes) {
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  if (!d) return false;
  bool found = false;
  char link[64];
  while (!found) {
    dirent* e = ::readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    std::string_view target(link, static_cast<size_t>(n));
    if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
    uint64_t inode = std::strtoull(std::string(target.substr(8)).c_str(), nullptr, 10);
    found = inodes.contains(inode);
  }
  ::closedir(d);
  return found;
}

bool waitEnd(int pidfd, std::chrono::milliseconds d) {
  pollfd p{pidfd, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

base::Error notFromHere(std::string_view why) {
  return base::Error("it can't be closed from here (" + std::string(why) +
                     "); it may have been started as administrator");
}

}  // namespace

std::vector<listenSocket> listenersIn(std::string_view table, int port) {
  std::vector<listenSocket> out;
  bool header = true;
  while (!table.empty()) {
    auto nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (std::exchange(header, false)) continue;
    auto w = words(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (w.size() < 10 || w[3] != "0A") continue;
    auto colon = w[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    long local_port = std::strtol(std::string(w[1].substr(colon + 1)).c_str(), nullptr, 16);
    if (local_port != port) continue;
    out.push_back({std::strtoull(std::string(w[9]).c_str(), nullptr, 10),
                   static_cast<uid_t>(std::strtoul(std::string(w[7]).c_str(), nullptr, 10)),
                   std::string(w[1].substr(0, colon))});
  }
  return out;
}

bool onlyUserAnswers(const std::vector<listenSocket>& sockets, uid_t uid) {
  // 127.0.0.1 and 0.0.0.0, and :: and ::ffff:127.0.0.1, as the tables write
  // them (each 32-bit word in the machine's order).
  static constexpr std::string_view kReached[] = {"0100007F", "00000000", "00000000000000000000000000000000",
                                                  "0000000000000000FFFF00000100007F"};
  bool any = false;
  for (const auto& s : sockets) {
    if (std::ranges::find(kReached, s.address) == std::end(kReached)) continue;
    if (s.uid != uid) return false;
    any = true;
  }
  return any;
}

namespace {
// The sockets listening on port in the system's IPv4 and IPv6 tables.
base::Result<std::vector<listenSocket>> portListeners(int port) {
  std::vector<listenSocket> sockets;
  int read = 0;
  base::Error failed;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = base::ReadFile(table);
    if (!text) {
      failed = text.error();
      continue;
    }
    read++;
    auto found = listenersIn(*text, port);
    sockets.insert(sockets.end(), found.begin(), found.end());
  }
  if (read == 0) return base::Fail("reading the list of open ports", failed);
  return sockets;
}
}  // namespace

base::Result<bool> PortIsOurs(int port) {
  auto sockets = portListeners(port);
  if (!sockets) return std::unexpected(sockets.error());
  return onlyUserAnswers(*sockets, ::geteuid());
}

base::Result<pid_t> listenerPID(int port) {
  auto found = portListeners(port);
  if (!found) return std::unexpected(found.error());
  const std::vector<listenSocket>& sockets = *found;
  if (sockets.empty()) return 0;
  std::set<uint64_t> inodes;
  for (const auto& s : sockets) inodes.insert(s.inode);
  for (pid_t pid : processes()) {
    if (holds(pid, inodes)) return pid;
  }
  // Another user's processes can't be looked into; the table still names the
  // socket's user.
  for (const auto& s : sockets) {
    if (s.uid != ::geteuid()) return base::Fail(notFromHere("it belongs to another user"));
  }
  return 0;
}

fs::path imagePath(pid_t pid) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  // A copy whose file was replaced by an update still counts as that file.
  std::string s = exe.string();
  if (s.ends_with(" (deleted)")) s.resize(s.size() - 10);
  return s;
}

bool isProgramFile(const fs::path& exe) {
  std::string name = exe.filename().string();
  for (auto& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name.starts_with("pellistan") || name.starts_with("morrowquill");
}

base::Result<std::vector<pid_t>> otherCopies() {
  pid_t self = ::getpid();
  fs::path own = imagePath(self);
  std::vector<pid_t> out;
  for (pid_t pid : processes()) {
    if (pid == self || !sameUser(pid)) continue;
    fs::path exe = imagePath(pid);
    if (exe.empty() || !isProgramFile(exe)) continue;
    if (!own.empty() && exe == own) continue;  // another start of this very file
    out.push_back(pid);
  }
  return out;
}

base::Result<std::string> stopPID(pid_t pid, std::chrono::milliseconds grace) {
  if (pid == ::getpid()) return base::Fail("it's this program");
  // The descriptor pins the process: what is checked below is what gets the
  // signals, even if its id were handed on.
  int fd = ::pidfd_open(pid, 0);
  std::string fallback_name = "process " + std::to_string(pid);
  if (fd < 0) {
    if (errno == ESRCH) return fallback_name;  // it has ended already
    return base::Fail(notFromHere(std::strerror(errno)));
  }
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  if (!sameUser(pid)) return base::Fail(notFromHere("it belongs to another user"));
  fs::path exe = imagePath(pid);
  std::string name = exe.empty() ? fallback_name : exe.filename().string();
  if (exe.empty() || !isProgramFile(exe))
    return base::Fail(name + " isn't a copy of Pellistan, so it was left running");
  if (::pidfd_send_signal(fd, SIGTERM, nullptr, 0) != 0) {
    if (errno == ESRCH) return name;
    return base::Fail("closing " + name, base::Error(std::strerror(errno)));
  }
  if (waitEnd(fd, grace)) return name;
  if (::pidfd_send_signal(fd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return base::Fail("closing " + name, base::Error(std::strerror(errno)));
  }
  if (waitEnd(fd, 5s)) return name;
  return base::Fail(name + " didn't close in time");
}

base::Result<std::string> StopListener(int port) {
  auto pid = listenerPID(port);
  if (pid && *pid != 0) return stopPID(*pid, 15s);
  auto copies = otherCopies();
  if (!copies || copies->empty()) {
    if (!pid) return base::Fail(pid.error());
    return base::Fail(
        "the system didn't say which program holds the port, and no other copy of this program was found");
  }
  std::string names;
  for (pid_t c : *copies) {
    auto name = stopPID(c, 15s);
    if (!name) return name;
    names += (names.empty() ? "" : ", ") + *name;
  }
  return names;
}

}  // namespace pel::desktop

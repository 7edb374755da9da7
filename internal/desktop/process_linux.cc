#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/desktop/process.h"

extern char** environ;

namespace pel::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// This process's environment without the secrets a user may have set for
// the program (the iPhone backup's password): another program has no use for
// them.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("PELLISTAN_BACKUP_PASSWORD=")) continue;
    out.emplace_back(*e);
  }
  return out;
}

// Starts c with stdin from /dev/null and, when out_fd >= 0, stdout into it.
// A program started from here must not keep this process's sockets open (a
// browser holding the server's listening socket would keep the port busy after
// the program quit).
base::Result<pid_t> spawn(const command& c, int out_fd, bool own_session) {
  base::SpawnSpec spec;
  spec.argv.push_back(c.Name);
  spec.argv.insert(spec.argv.end(), c.Args.begin(), c.Args.end());
  spec.searchPath = true;
  spec.env = childEnvironment();
  spec.fds.push_back({STDIN_FILENO, base::SpawnFd::kDevNull});
  if (out_fd >= 0) spec.fds.push_back({STDOUT_FILENO, out_fd});
  if (own_session) spec.group = base::SpawnSpec::Group::kOwnSession;
  return base::Spawn(spec);
}

int waitFor(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return st;
}

}  // namespace

base::Status startWatched(const command& c, std::chrono::milliseconds settle) {
  auto pid = spawn(c, -1, true);
  if (!pid) return base::Fail(pid.error());
  // A process descriptor becomes readable when the child ends, so its end
  // within the settling time is seen at once, without polling.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    int r = 0;
    do {
      r = ::poll(&p, 1, static_cast<int>(settle.count()));
    } while (r < 0 && errno == EINTR);
    ::close(pfd);
    if (r > 0) {
      int st = waitFor(*pid);
      if (st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
      std::string how = st < 0            ? "ended"
                        : WIFEXITED(st)   ? "exited at once with status " + std::to_string(WEXITSTATUS(st))
                        : WIFSIGNALED(st) ? "was stopped at once by signal " + std::to_string(WTERMSIG(st))
                                          : "ended at once";
      return base::Fail(c.Name + " " + how);
    }
  }
  std::thread([p = *pid] { waitFor(p); }).detach();
  return {};
}

namespace {
std::atomic<std::chrono::milliseconds> settleTime{std::chrono::milliseconds(3000)};
}  // namespace

std::chrono::milliseconds helperSettle() { return settleTime.load(); }

ScopedHelperSettle::ScopedHelperSettle(std::chrono::milliseconds settle) : old_(settleTime.exchange(settle)) {}

ScopedHelperSettle::~ScopedHelperSettle() { settleTime.store(old_); }

base::Status startDetached(const command& c) {
  auto pid = spawn(c, -1, true);
  if (!pid) return base::Fail(pid.error());
  std::thread([p = *pid] { waitFor(p); }).detach();
  return {};
}

base::Result<command> folderCommand(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!folder.is_absolute() || !std::filesystem::is_directory(folder, ec))
    return base::Fail("desktop: not a folder: " + quoteText(folder.string()));
  return command{"xdg-open", {folder.string()}};
}

runResult runCapture(const base::Context& ctx, const command& c, Clock::duration limit) {
  runResult r;
  auto start = Clock::now();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.err = base::Fail(base::OSError("pipe", c.Name, errno));
    return r;
  }
  auto pid = spawn(c, fds[1], false);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    r.err = base::Fail(pid.error());
    return r;
  }

  // The child is killed from the stop callback only while it hasn't been
  // reaped, so the signal can't reach a process that reused its id.
  std::mutex mu;
  bool reaped = false, killed = false;
  auto kill = [&] {
    std::lock_guard lock(mu);
    if (!reaped && !killed) {
      ::kill(*pid, SIGKILL);
      killed = true;
    }
  };
  auto deadline = start + limit;
  bool ctx_deadline = false;
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
    ctx_deadline = true;
  }
  bool timed_out = false;
  {
    std::stop_callback on_stop(ctx.Token(), kill);
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        kill();
        break;
      }
      pollfd p{fds[0], POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) continue;
      ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      r.out.append(buf, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    int st = waitFor(*pid);
    {
      std::lock_guard lock(mu);
      reaped = true;
    }
    r.elapsed = Clock::now() - start;
    if (killed) {
      if (auto e = ctx.Err(); !e) {
        r.err = e;
      } else if (timed_out && ctx_deadline) {
        r.err = base::Fail(base::kDeadline);
      } else {
        r.err = base::Fail(c.Name + " ran too long and was stopped");
      }
    } else if (st != -1 && WIFEXITED(st)) {
      r.exit_code = WEXITSTATUS(st);
    } else if (st != -1 && WIFSIGNALED(st)) {
      r.err = base::Fail(c.Name + " was ended by signal " + std::to_string(WTERMSIG(st)));
    } else {
      r.err = base::Fail(base::OSError("wait for", c.Name, errno));
    }
  }
  return r;
}

std::string findProgram(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return ::access(p.c_str(), X_OK) == 0 ? p : "";
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + std::string(name);
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

bool hasDisplay() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v && *v) return true;
  }
  return false;
}

bool sessionBusThere() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return (address && *address) || (runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0);
}

std::filesystem::path homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return {};
}

namespace {
base::Result<std::filesystem::path> xdgDir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
  auto home = homeDir();
  if (home.empty()) return base::Fail(std::string("neither ") + var + " nor HOME is set");
  return home / fallback;
}
}  // namespace

base::Result<std::filesystem::path> userCacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }
base::Result<std::filesystem::path> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", ch);
          out += hex;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

}  // namespace pel::desktop

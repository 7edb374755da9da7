#include "internal/base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <algorithm>

#include "internal/base/fs.h"

namespace pel::base {

namespace {

// posix_spawn's file actions and attributes, destroyed on every way out.
struct actions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  int rc = 0;
  actions() {
    rc = posix_spawn_file_actions_init(&fa);
    if (rc == 0 && (rc = posix_spawnattr_init(&attr)) != 0) posix_spawn_file_actions_destroy(&fa);
  }
  ~actions() {
    if (rc == 0) {
      posix_spawn_file_actions_destroy(&fa);
      posix_spawnattr_destroy(&attr);
    }
  }
};

int prepare(actions& a, const SpawnSpec& spec) {
  int next = 3;
  for (const SpawnFd& f : spec.fds) {
    int rc = f.from == SpawnFd::kDevNull ? posix_spawn_file_actions_addopen(&a.fa, f.child, "/dev/null", O_RDWR, 0)
                                         : posix_spawn_file_actions_adddup2(&a.fa, f.from, f.child);
    if (rc != 0) return rc;
    next = std::max(next, f.child + 1);
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&a.fa, next); rc != 0) return rc;

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.group == SpawnSpec::Group::kOwnGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (int rc = posix_spawnattr_setpgroup(&a.attr, 0); rc != 0) return rc;
  } else if (spec.group == SpawnSpec::Group::kOwnSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  if (int rc = posix_spawnattr_setsigmask(&a.attr, &none); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&a.attr, &all); rc != 0) return rc;
  return posix_spawnattr_setflags(&a.attr, flags);
}

}  // namespace

Result<pid_t> Spawn(const SpawnSpec& spec) {
  if (spec.argv.empty()) return Fail("start: no program named");
  const std::string& prog = spec.argv.front();
  std::vector<std::string> words = spec.argv, envs = spec.env;
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  actions a;
  int rc = a.rc;
  if (rc == 0) rc = prepare(a, spec);
  pid_t pid = -1;
  if (rc == 0) {
    rc = spec.searchPath ? ::posix_spawnp(&pid, prog.c_str(), &a.fa, &a.attr, argv.data(), envp.data())
                         : ::posix_spawn(&pid, prog.c_str(), &a.fa, &a.attr, argv.data(), envp.data());
  }
  if (rc != 0) return std::unexpected(OSError("start", prog, rc));
  return pid;
}

}  // namespace pel::base

#pragma once
// Starting another program: one place that sets up its descriptors, signals
// and environment, and maps a failure to an error with the program's name.

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace pel::base {

// A descriptor the child gets: from is one of ours, or kDevNull.
struct SpawnFd {
  static constexpr int kDevNull = -1;
  int child = 0;
  int from = kDevNull;
};

struct SpawnSpec {
  // argv[0] is the program: a path, or a name looked up on PATH when
  // searchPath is set.
  std::vector<std::string> argv;
  bool searchPath = false;
  // The child's whole environment, "NAME=value" each.
  std::vector<std::string> env;
  // The child's descriptors. 0, 1 and 2 not named here are this process's
  // own; every higher one not named is closed in the child. A from must not
  // be the child number of another entry.
  std::vector<SpawnFd> fds;
  enum class Group { kSame, kOwnGroup, kOwnSession };
  // kOwnGroup keeps a terminal's Ctrl+C from reaching the child; kOwnSession
  // also detaches it from the terminal.
  Group group = Group::kSame;
};

// Starts the program with no signal blocked and every signal at its default
// action (a thread of ours that waits for signals blocks them all), and
// answers its process id; the caller waits for it. Fails "start <program>:
// cause". Any thread.
[[nodiscard]] Result<pid_t> Spawn(const SpawnSpec& spec);

}  // namespace pel::base

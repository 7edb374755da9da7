#pragma once
// Taking a port over from an older copy: who listens on it, which processes
// are copies of this program, and stopping one.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"

namespace pel::desktop {

// A listening socket of the table.
struct listenSocket {
  uint64_t inode = 0;
  uid_t uid = 0;
  std::string address;  // the local address as the table writes it (hex)
};
// The sockets listening on port (any local address) in a /proc/net/tcp or
// tcp6 table.
std::vector<listenSocket> listenersIn(std::string_view table, int port);

// Whether a connection to 127.0.0.1 reaches only sockets of user uid among
// these listeners of one port (those on 127.0.0.1 or on every address, IPv4 or
// IPv6 mapped); false when none would take it.
bool onlyUserAnswers(const std::vector<listenSocket>& sockets, uid_t uid);

// The process that holds a socket listening on port, 0 when none is found.
[[nodiscard]] base::Result<pid_t> listenerPID(int port);
// The other processes of this user whose program file is a Pellistan program
// file and not this process's own program file.
[[nodiscard]] base::Result<std::vector<pid_t>> otherCopies();
// The program file of a process ("(deleted)" dropped), "" when unreadable.
std::filesystem::path imagePath(pid_t pid);
// Whether a program file is one of Pellistan's (or its former name's).
bool isProgramFile(const std::filesystem::path& exe);
// Stops one copy: SIGTERM, SIGKILL after grace, and waits for its end. Returns
// its name.
[[nodiscard]] base::Result<std::string> stopPID(pid_t pid, std::chrono::milliseconds grace);

}  // namespace pel::desktop

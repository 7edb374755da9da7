#pragma once
// Serving: the program's normal life behind its pages.

#include <filesystem>
#include <span>
#include <string>

#include "cmd/pellistan/config.h"
#include "internal/base/base.h"

namespace pel::cmd {

// Serves until stopped and returns the exit code: 0, also when another copy
// already serves this data folder; 1 after reporting a start failure to the
// user (reason and the log's path) on the standard error the process started
// with.
int runServe(const config& cfg, std::span<const std::string> args);

// Serves with the flags --background, --no-browser and --no-listener (one or two
// dashes): finds the port, starts the HTTP server, opens the archive, installs
// the web server and runs until an interrupt, terminate or quit request, then
// stops in order. Returns at once with success when another copy serves.
[[nodiscard]] base::Status serve(const config& cfg, std::span<const std::string> args);

// Sends the program's log, standard output and standard error to pellistan.log
// in the data folder's logs folder (else the system's temporary folder), first
// moving a log over 10 MiB aside as pellistan.old.log. Returns its path.
[[nodiscard]] base::Result<std::string> startLog(const std::filesystem::path& dataDir);

}  // namespace pel::cmd

#pragma once
// Serving: the program's normal life behind its pages.

#include <span>
#include <string>

#include "cmd/pellistan/config.h"

namespace pel::cmd {

// Serves until stopped and returns the exit code (0, or 1 after reporting a
// start failure to the user).
int runServe(const config& cfg, std::span<const std::string> args);

}  // namespace pel::cmd

#pragma once
// The program's logger (spdlog). Until SetLogFile is called, lines go to standard
// error, which is what the one-shot commands use.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace pel::base {

std::shared_ptr<spdlog::logger> Logger();
// Sends the program's log to the file (appending), prefixed with date and time.
Status SetLogFile(const std::string& path);

}  // namespace pel::base

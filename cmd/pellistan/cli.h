#pragma once
// The command line: which command runs, the texts of help and version, and how a
// failure reaches the user and becomes the exit code.

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellistan/config.h"
#include "internal/base/base.h"

namespace pel::cmd {

// The text of help (and of an unknown command), without a final line end.
extern const std::string_view kUsage;

struct ParsedCommand {
  std::string word;               // serve, version, help, or the word given
  std::vector<std::string> args;  // what the command receives
};

// Picks the command from the arguments after the program name: none or "run"
// serve, as does a first argument beginning with "-" (which stays an argument);
// -v/-version/--version and -h/-help/--help and /? ask for version and help.
ParsedCommand parseCommand(std::span<const std::string> args);

// Runs every command but serve, writing its report to out. An unknown word
// fails with "unknown command <word quoted>" followed by a blank line and kUsage.
[[nodiscard]] base::Status runCommand(const config& cfg, std::string_view word, std::span<const std::string> args,
                                      std::ostream& out);

// How a failure reaches the user: attach says whether standard error can be
// used; without it, showError puts the text in a box titled title.
struct Console {
  std::function<bool()> attach;
  std::function<base::Status(std::string_view title, std::string_view text)> showError;
};

// The whole program after its settings are read: serves, or attaches to the
// console and runs one command. Returns the exit code: 0, 1 for a failure
// (reported as "Error: <text>"), 2 for a bad option.
int runMain(const config& cfg, std::span<const std::string> args, std::ostream& out, std::ostream& err,
            const Console& ui);

}  // namespace pel::cmd

#pragma once
// Starting other programs: always with their argv (no shell), descriptors
// beyond the standard three closed, signals back to their defaults. Also the
// few facts of the user's session the layer looks at.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"

namespace pel::desktop {

// A program to start: a name looked up on PATH, or a full path, and its
// arguments.
struct command {
  std::string Name;
  std::vector<std::string> Args;
  bool operator==(const command&) const = default;
};

// Starts a program and doesn't wait for it: success once it runs (a program
// that can't be found or executed fails here). A background thread reaps it.
using Starter = std::function<base::Status(const command&)>;
[[nodiscard]] base::Status startDetached(const command& c);
// As startDetached, but a program that ends within settle counts only when it
// exited with status 0 (a browser that hands the page to one already running);
// one that fails or dies at once is an error ("chromium exited at once with
// status 1"). One still running after settle is a success.
[[nodiscard]] base::Status startWatched(const command& c, std::chrono::milliseconds settle);
// How long a helper that puts something on the user's screen (a browser,
// the file manager's opener, a settings page) is watched after its start with
// startWatched: 3 s.
std::chrono::milliseconds helperSettle();
// Test seam: helperSettle() answers settle until the guard goes out of scope.
class ScopedHelperSettle {
 public:
  explicit ScopedHelperSettle(std::chrono::milliseconds settle);
  ~ScopedHelperSettle();
  ScopedHelperSettle(const ScopedHelperSettle&) = delete;
  ScopedHelperSettle& operator=(const ScopedHelperSettle&) = delete;

 private:
  std::chrono::milliseconds old_;
};

// The file manager's command for showing a folder: xdg-open with the folder as
// its only argument. Only an absolute path of an existing folder is accepted
// ("desktop: not a folder: \"…\"").
[[nodiscard]] base::Result<command> folderCommand(const std::filesystem::path& folder);

// A program run to its end with its standard output collected.
struct runResult {
  base::Status err;    // didn't start, or was killed (ctx ended, or at the limit)
  int exit_code = -1;  // when it exited by itself
  std::string out;
  std::chrono::steady_clock::duration elapsed{};
};
using Runner = std::function<runResult(const base::Context&, const command&, std::chrono::steady_clock::duration)>;
// Runs c, killing it when ctx ends or limit has passed.
runResult runCapture(const base::Context& ctx, const command& c, std::chrono::steady_clock::duration limit);

// The full path of an executable program named name on PATH, or "".
std::string findProgram(std::string_view name);
// Whether a graphical session is there to show windows on.
bool hasDisplay();
// Whether a session bus is there already (GLib would otherwise try to launch
// one).
bool sessionBusThere();
// $HOME, else the password database's home folder; "" when neither.
std::filesystem::path homeDir();
// $XDG_CACHE_HOME, else ~/.cache.
[[nodiscard]] base::Result<std::filesystem::path> userCacheDir();
// $XDG_CONFIG_HOME, else ~/.config.
[[nodiscard]] base::Result<std::filesystem::path> userConfigDir();

// s in double quotes with \", \\ and control characters escaped.
std::string quoteText(std::string_view s);

}  // namespace pel::desktop

#pragma once
// Serving: the program's normal life behind its pages.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cmd/pellistan/config.h"
#include "internal/base/base.h"
#include "internal/desktop/desktop.h"
#include "internal/listener/listener.h"

namespace pel::cmd {

// Serves until stopped and returns the exit code: 0, also when another copy
// already serves this data folder; 1 after reporting a start failure to the
// user (reason and the log's path) on the standard error the process started
// with.
int runServe(const config& cfg, std::span<const std::string> args);

// Serves with the flags --background, --no-browser and --no-listener (one or two
// dashes): finds the port, starts the HTTP server, opens the archive, starts
// live capture (unless --no-listener) and the web server, runs the background
// tasks, the tray icon and (unless --background or --no-browser) the window
// until an interrupt, terminate or quit request, then stops in order. Returns
// at once with success when another copy serves. The desktop is reached
// through desktopSeam().
[[nodiscard]] base::Status serve(const config& cfg, std::span<const std::string> args);

// Sends the program's log, standard output and standard error to pellistan.log
// in the data folder's logs folder (else the system's temporary folder), first
// moving a log over 10 MiB aside as pellistan.old.log. Returns its path.
[[nodiscard]] base::Result<std::string> startLog(const std::filesystem::path& dataDir);

// Where the start line ("Pellistan … is running at <address>", the data
// folder, how to stop) and the errors a user must see are written besides the
// log: the terminal the program was started from, which startLog finds
// itself; -1 for none. Tests give a pipe.
void setTerminal(int fd);

// The tray's status line for the link's state: "Not connected to WhatsApp
// (pages only)" without live capture (nullopt), "Saving new messages" while
// connected, "Needs linking: open to scan the code" while it waits for pairing,
// "Can't connect to WhatsApp (pages only)" when this copy has no way to reach
// it, else "Offline: will reconnect by itself".
std::string_view trayLine(std::optional<listener::State> state);

// Keeps the tray's status line: at once and then after each tick, the line of
// state() (nullopt: no live capture) goes to queue when it differs from the
// last one sent. nextTick waits for the next tick and says false when the run
// has ended, which ends this too.
void pushStatus(const std::function<std::optional<listener::State>()>& state, const std::function<bool()>& nextTick,
                desktop::StatusQueue& queue);

// The first-run choice of starting at login, once per start: on a first run
// (no autostart-decided.txt in the data folder) it is switched on and the
// decision file written (mode 0644), dated now; on later runs, when it is on,
// it is switched on again so that a moved program keeps starting, and when it
// is off (also switched off by the desktop's own tool) it is left alone. A
// package does nothing. Failures are only logged.
void setDefaultAutostart(const std::filesystem::path& dataDir, std::chrono::system_clock::time_point now);

}  // namespace pel::cmd

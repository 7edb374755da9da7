#pragma once
// What serving needs of the desktop layer beyond what it offers today. Each
// function starts as a Linux stand-in and is rewired to the desktop layer's own
// operation once it has one; tests replace them.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/web/server.h"

namespace pel::cmd {

struct DesktopSeam {
  // Opens the program's window at the address (else a browser window).
  std::function<base::Status(std::string_view address)> OpenApp;
  // Opens a browser window at the address.
  std::function<base::Status(std::string_view address)> OpenBrowserApp;
  // Closes whatever listens on the local port; the names of what was closed.
  std::function<base::Result<std::vector<std::string>>(int port)> StopListener;
  // Runs the notification-area icon until ctx ends.
  std::function<void(const base::Context& ctx, std::function<void()> show, std::function<void()> quit)> RunTray;
};

// The process's seam, filled with the stand-ins.
DesktopSeam& desktopSeam();

// The desktop controls of the web server over the desktop layer.
std::shared_ptr<web::Desktop> desktopControl();

// The relinking of serving and of import jobs: the archive's export-link
// recheck and the linker over all chats. Stand-in: nothing to run yet.
std::function<void(const base::Context&)> relinker(const std::shared_ptr<store::DB>& db);

// Replay of events saved raw-only: (re-processed, still failing). Stand-in:
// live capture isn't built yet, so there is nothing to replay.
struct ReplayCount {
  int done = 0;
  int failing = 0;
};
[[nodiscard]] base::Result<ReplayCount> replayPending(const base::Context& ctx, const std::shared_ptr<store::DB>& db);

}  // namespace pel::cmd

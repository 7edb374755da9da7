#pragma once
// What serving needs of the desktop layer, behind one replaceable seam so that
// the serving tests record what serving asks for and never open a browser,
// show a tray icon or touch the user's start-up entries; and the relinking and
// replay that serving runs in the background.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/base.h"
#include "internal/desktop/desktop.h"
#include "internal/web/server.h"

namespace pel::cmd {

// The desktop operations serving calls; desktopSeam() holds the desktop
// layer's own. Tests replace the whole record and put it back afterwards.
struct DesktopSeam {
  // Opens the program's window at the address (else a browser window).
  std::function<base::Status(std::string_view address)> OpenApp;
  // Opens a browser window at the address.
  std::function<base::Status(std::string_view address)> OpenBrowserApp;
  // Closes whatever listens on the local port; the names of the programs
  // closed, joined with ", ".
  std::function<base::Result<std::string>(int port)> StopListener;
  // Runs the notification-area icon until ctx ends; its status line shows the
  // texts of status. Called on a thread of its own.
  std::function<base::Status(const base::Context& ctx, std::function<void()> show, std::function<void()> quit,
                             std::shared_ptr<desktop::StatusQueue> status)>
      RunTray;
  // Start at login: whether it is on, switching it, and whether the system
  // manages this copy's start itself (a package).
  std::function<base::Result<bool>()> Autostart;
  std::function<base::Status(bool on)> SetAutostart;
  // Whether this copy can start at login (desktop::kRunningFromTemp when not).
  std::function<base::Status()> AutostartPossible;
  std::function<bool()> Packaged;
  // Opens the desktop's settings page for the programs started at login
  // (desktop::kNoStartupSettings when there is none).
  std::function<base::Status()> OpenStartupSettings;
  // Shows a folder in the file manager.
  std::function<base::Status(std::string_view folder)> OpenFolder;
  // The folder box (desktop::kNoFolderChosen when closed without a folder)
  // and the suggested backup folders.
  std::function<base::Result<std::string>(const base::Context& ctx)> PickFolder;
  std::function<std::vector<desktop::BackupPlace>(const std::filesystem::path& dataDir)> BackupPlaces;
};

// The process's seam, filled with the desktop layer's operations.
DesktopSeam& desktopSeam();

// The desktop controls of the web server over desktopSeam(), read at each call.
std::shared_ptr<web::Desktop> desktopControl();

// The relinking of serving and of import jobs: the archive's export-link
// recheck ("Export links: …" logged on failure), then the linker over all
// chats ("Linker: …"); what either did is logged when it did anything.
// Failures are not logged once ctx has ended.
std::function<void(const base::Context&)> relinker(const std::shared_ptr<store::DB>& db);

// Replay of events saved raw-only (listener::Replay): (re-processed, still
// failing), or the error of reading the archive.
struct ReplayCount {
  int done = 0;
  int failing = 0;
};
[[nodiscard]] base::Result<ReplayCount> replayPending(const base::Context& ctx, const std::shared_ptr<store::DB>& db);

}  // namespace pel::cmd

#pragma once
// The web server's face: the fields the shell fills, the whole HTTP handler
// and the few calls the shell makes. What the server keeps between requests
// lives in its services (impl.h), the handlers in their groups' files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/web/http/http.h"

namespace pel::listener {
class Listener;
}
namespace pel::store {
class DB;
}
namespace pel::care {
struct Mount;
}

namespace pel::web {

class OpenTickets;
class Live;
class Complaints;

// The program's version as the pages and downloads show it: "dev" until the
// shell sets it, before it builds the handler.
std::string Version();
void SetVersion(std::string_view v);

// OpenStartupSettings: this system has no settings page for the programs
// started at log-in.
inline constexpr base::Sentinel kNoStartupSettings{"no settings page for the programs started at log-in"};
// AutostartPossible and SetAutostart(true): this copy runs from a temporary
// folder, which may be gone at the next log-in.
inline constexpr base::Sentinel kRunningFromTemp{"this copy runs from a temporary folder"};
// PickFolder: the user closed the folder box without a folder.
inline constexpr base::Sentinel kNoFolderChosen{"no folder chosen"};

// A suggested backup folder: kind "gdrive", "drive" or "onedrive", the
// words shown, and the path (which need not exist yet).
struct BackupPlace {
  std::string kind, label, path;
};

// What the web server needs of the desktop; the shell answers it through the
// desktop layer. Any thread.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Whether the program starts at login.
  virtual base::Result<bool> Autostart() = 0;
  // Opens the system's settings page for programs started at log-on;
  // kNoStartupSettings when there is none.
  virtual base::Status OpenStartupSettings() = 0;
  // Switches starting at login on or off.
  virtual base::Status SetAutostart(bool on) = 0;
  // True when the system itself manages this copy's start (a packaged install).
  virtual bool StartedByWindows() = 0;
  // Whether SetAutostart can be used.
  virtual bool Supported() = 0;
  // Whether this copy can start at login where Supported: kRunningFromTemp
  // when it can't. Possible by default.
  virtual base::Status AutostartPossible();
  // Shows a folder in the system's file manager and returns without waiting
  // for it. A desktop that can't fails.
  virtual base::Status OpenFolder(std::string_view folder);
  // Shows the folder box and answers the chosen folder; kNoFolderChosen when
  // the user closed it. A desktop without one fails.
  virtual base::Result<std::string> PickFolder(const base::Context& ctx);
  // Suggested backup folders for the data folder; none by default.
  virtual std::vector<BackupPlace> BackupPlaces(const std::filesystem::path& dataDir);
};

// Shows a folder in the file manager through desktop (care_settings.cc): the
// error of starting it; none once it runs. No desktop fails.
[[nodiscard]] base::Status openFolder(Desktop* desktop, std::string_view folder);

class Server {
 public:
  Server();
  // Waits for running jobs (tests end them this way; serving never destroys its
  // server).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set by the shell before Handler is built and never changed afterwards, so
  // handlers read them without a lock.
  std::shared_ptr<store::DB> DB;
  std::shared_ptr<listener::Listener> Listener;  // none without live capture
  std::shared_ptr<web::Desktop> Desktop;
  std::string AccessKey;  // this run's key, 48 lower-case hex digits
  // The key of the run before in this data folder, when known: the window that
  // run opened is let in again (guard.h, windowToken).
  std::string PreviousKey;
  // Where the pages are served, "127.0.0.1:" and the port; links written into
  // downloaded files point here. Empty: "127.0.0.1".
  std::string Addr;
  // The tickets that /open takes in place of the key (the shell issues them
  // when it opens the window). None: /open lets nobody in.
  std::shared_ptr<OpenTickets> Tickets;
  // The command that prints a one-time address, as a person at a terminal on
  // this computer can run it; the locked page names it.
  std::string OpenCommand = "pellistan open";
  // The relinking that follows every successful import job: the archive's
  // export-link recheck, then the linker over all chats. Errors are the
  // callee's to log. Unset: nothing runs.
  std::function<void(const base::Context&)> Relink;
  // Stand-ins for live capture and the case-index build (tests). LiveLink
  // unset: the Listener above. Cases unset: the server's own cases::Builder.
  std::shared_ptr<web::Live> LiveLink;
  std::shared_ptr<web::Complaints> Cases;
  // The mount table the backup folder's checks read (tests give their own).
  // Unset: the system's.
  std::function<std::vector<care::Mount>()> MountTable;
  // How many matches the searches' kept orders hold at most together, 16
  // bytes each; the newest search keeps its order whatever its size.
  int64_t SearchOrderBudget = 4'000'000;

  // The whole HTTP handler: the route table inside the access gate inside the
  // loopback guard. An empty AccessKey installs a gate that refuses everything.
  // Build once, after the fields above are set.
  HandlerFunc Handler();
  // The route table alone, for tests of the routes.
  std::vector<std::string> Routes();

  // The access gate around next (guard.cc).
  HandlerFunc locked(HandlerFunc next);
  // Whether text is this run's key: false for an empty text or an empty key;
  // compared in constant time.
  bool keyMatches(std::string_view text) const;

  // Begins reading what the media grid, the units list and the posts view
  // keep of the messages (media_keys.h, unit_keys.h, posts/kept.h) in the
  // background, so that the first requests find it; with wait, returns once
  // it is read. Serving calls it once the archive is open.
  void PrepareKeys(bool wait = false);
  // Reads the case index now (case_index.cc), so that the first case pages
  // after a start find it read: cases are never stored, and reading them out
  // of a large archive takes seconds. The shell runs it once when serving
  // begins, among the work it waits for when it stops: the read ends when ctx
  // does. A read that fails is left to the first page that asks, which reads
  // again.
  void PrepareCases(const base::Context& ctx);
  // The background barcode scan of photos (photo_scans.cc): a pass every 15 s, the
  // first 15 s after the start, until ctx ends. The shell runs it once on a
  // thread of its own.
  void ScanPhotos(const base::Context& ctx);
  // The daily backup: a look every 10 minutes, the first 10 minutes after the
  // start, until ctx ends. The shell runs it on a thread of its own.
  void AutoBackup(const base::Context& ctx);

  // The services behind the face (impl.h); made with the server.
  struct Impl;
  Impl& impl() { return *m_; }

 private:
  std::unique_ptr<Impl> m_;
};

}  // namespace pel::web

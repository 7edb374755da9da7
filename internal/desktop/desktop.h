#pragma once
// The desktop around the program: how it reaches the user outside its pages.
// The program's own window and its tray icon (WebKitGTK and a StatusNotifier
// icon on one GUI thread), browsers as fallbacks, start at login (an XDG
// autostart entry), the folder box, suggested backup places, folder
// protection, taking a port over from an older copy, and error boxes.
// This layer calls no other module but base.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/base.h"

namespace pel::desktop {

// SetAutostart(true) refuses a program that runs from the temporary folder.
inline constexpr base::Sentinel kRunningFromTemp{
    "Pellistan is running from a temporary folder (probably straight from the zip file). Move "
    "the pellistan program file to a folder of its own, start it from there, and try again"};
// OpenStartupSettings: no settings page for the programs started at login is
// installed here.
inline constexpr base::Sentinel kNoStartupSettings{
    "this computer has no settings page for the programs started at login"};
// PickFolder: the user closed the folder box without choosing.
inline constexpr base::Sentinel kNoFolderChosen{"no folder chosen"};
// ProtectFolder: this computer can't encrypt a folder for its user.
inline constexpr base::Sentinel kNoEncryption{"encryption isn't available on this computer"};

// ---- Console and message box ----

// Shows text as an error to the user in a box titled title (zenity, when a
// display is there) and waits until it is closed. NUL characters are dropped
// from both texts. Fails, showing nothing, when no box can be shown: the
// caller then writes the text to standard error. Any thread.
[[nodiscard]] base::Status ShowError(std::string_view title, std::string_view text);

// Whether standard error can be written to now: a terminal, a pipe or a file.
// A program started without one (closed descriptor) answers false, and failures
// then go through ShowError instead. Call from the main thread before output.
bool AttachParentConsole();

// Opens a settings page of the system. Only "ms-settings:" addresses are
// accepted ("desktop: only the system's settings pages can be opened this way"
// otherwise, and nothing is started); this computer has none of those pages,
// so an accepted address fails as well.
[[nodiscard]] base::Status OpenURI(std::string_view uri);

// Shows a folder in the file manager (folderCommand, watched as startWatched
// does for up to 3 s, then reaped in the background): fails when the opener
// can't start or gives up at once ("xdg-open exited at once with status 3").
[[nodiscard]] base::Status OpenFolder(const std::filesystem::path& folder);

// ---- Opening the pages ----

// Shows the page at url: in the program's own window when one can be shown,
// else in a Chromium-family browser in app mode with a private profile, else
// through xdg-open. Only http://127.0.0.1:<port>/… and http://localhost:<port>/…
// are accepted ("desktop: not a web address: \"…\""). A browser never sees
// an address with a query (a one-time ticket) on its command line, which any
// user of the computer can read: it is started on a page only this user can
// read that sends it on (see browserTarget). Returns as soon as one way has
// started; "open <url without its query>: <causes>" when none did. Any
// thread.
[[nodiscard]] base::Status OpenApp(std::string_view url);
// The same without the own window: for a start that is about to exit.
// "open <url>: no browser started" when no browser could be started.
[[nodiscard]] base::Status OpenBrowserApp(std::string_view url);

// ---- Tray icon ----

// The tray's status line: a queue of texts with room for one. Send never
// blocks; a text not yet taken is replaced by the newer one. After Close the
// tray keeps the last text it showed. Any thread.
class StatusQueue {
 public:
  void Send(std::string text);
  void Close();

  // The tray's side: the waiting text, if any, and whether the queue was
  // closed; wake is called (outside the lock) whenever either changes.
  std::optional<std::string> Take();
  bool Closed() const;
  void OnChange(std::function<void()> wake);

 private:
  mutable std::mutex mu_;  // guards the three below
  std::optional<std::string> text_;
  bool closed_ = false;
  std::function<void()> wake_;
};

// Shows the tray icon until ctx ends or the icon goes away by itself (then
// quit is called once). Its menu: "Open Pellistan" (open), a greyed status line
// that starts as "Starting…" and shows each text of status, a separator and
// "Quit" (quit). open and quit run on threads of their own. When ctx ends the
// icon is closed and RunTray returns at the latest 2 s later. Without a
// session bus or a tray host only the status queue is drained. Always
// returns success. Run it on a thread of its own.
[[nodiscard]] base::Status RunTray(const base::Context& ctx, std::function<void()> open, std::function<void()> quit,
                                   std::shared_ptr<StatusQueue> status);

// ---- Start at login ----

// Whether the program starts at login: its XDG autostart entry (or the former
// name's) exists and the desktop hasn't switched it off (Hidden=true, or
// X-GNOME-Autostart-enabled=false).
[[nodiscard]] base::Result<bool> Autostart();
// Writes (on) or removes (off) the autostart entry; the former name's entry is
// removed either way. On: the entry starts the program file with
// --background (for an AppImage, the file $APPIMAGE names); kRunningFromTemp
// when that file lies under the temporary folder; an entry that is already
// right is left byte for byte untouched, one switched off is rewritten.
[[nodiscard]] base::Status SetAutostart(bool on);
// Whether SetAutostart(true) can work for this copy: kRunningFromTemp when its
// program file lies under the temporary folder, an error when that file can't
// be found.
[[nodiscard]] base::Status AutostartPossible();
// Whether the program runs as a package (Flatpak or Snap), which manages its
// own start at login.
bool Packaged();
// Opens the desktop's own settings page for the programs started at login
// (the running desktop's first, else any installed one), started by its argv
// and watched for up to 3 s: one that gives up at once is an error.
// kNoStartupSettings when none is installed. Any thread.
[[nodiscard]] base::Status OpenStartupSettings();

// ---- Folder box and backup places ----

// Shows the folder box titled "Choose the folder Pellistan backs up to" (the
// desktop portal's, else zenity's) and returns the chosen folder;
// kNoFolderChosen when the user closed it; ctx's error at once when ctx ends
// first (the box stays until closed). Any thread.
[[nodiscard]] base::Result<std::string> PickFolder(const base::Context& ctx);

// A suggested backup folder, sent to the pages as {"kind", "label", "path"}.
struct BackupPlace {
  std::string kind;  // "gdrive", "drive" or "onedrive"
  std::string label;
  std::string path;  // need not exist yet
  bool operator==(const BackupPlace&) const = default;
};
// Suggested backup folders for the data folder: Google Drive in the home
// folder first, then mounted drives other than the data folder's (in order of
// their mount points, a "My Drive" folder on one as Google Drive), OneDrive
// last. Empty when there is none; never fails.
std::vector<BackupPlace> BackupPlaces(const std::filesystem::path& data_dir);

// ---- Folder protection ----

// Makes dir readable only by its user (0700, and 0600 for the regular files
// directly in it; sub-folders are not entered), then encrypts it and those
// files. Returns whether the folder itself is encrypted and the first failure:
// {false, error} when the folder can't be encrypted (kNoEncryption here, or a
// permission that couldn't be set), {true, error} when a file failed,
// {true, success} when all is done.
std::pair<bool, base::Status> ProtectFolder(const std::filesystem::path& dir);

// Test seam: replaces the encrypter of ProtectFolder (called for the folder,
// then for each file) until the guard goes out of scope.
class ScopedEncrypter {
 public:
  explicit ScopedEncrypter(std::function<base::Status(const std::filesystem::path&)> encrypt);
  ~ScopedEncrypter();
  ScopedEncrypter(const ScopedEncrypter&) = delete;
  ScopedEncrypter& operator=(const ScopedEncrypter&) = delete;
};

// ---- Port take-over ----

// Stops the older copy of this program that listens on the TCP port (or, when
// no process is found for it, every other copy of this program of the same
// user) and returns the names of the stopped programs joined with ", ". Only a
// process of the same user whose executable is a Pellistan program file is
// ever stopped: SIGTERM, then SIGKILL after 15 s. Errors: "it's this program",
// "it can't be closed from here (…); it may have been started as
// administrator", "… isn't a copy of Pellistan, so it was left running",
// "… didn't close in time", and "the system didn't say which program holds the
// port, and no other copy of this program was found". Blocks up to ~20 s.
[[nodiscard]] base::Result<std::string> StopListener(int port);

// Whether what answers a connection to 127.0.0.1 on the TCP port is a program
// of this user: there is a socket listening there, and every one a connection
// to 127.0.0.1 could reach (on that address or on every address, IPv4 or
// IPv6) belongs to this process's user, by the system's own record of each
// socket's owner. Another local user who listens first on a port this program
// would use is told apart so, before anything secret is sent there. Errors:
// the system's tables of listening sockets can't be read.
[[nodiscard]] base::Result<bool> PortIsOurs(int port);

}  // namespace pel::desktop

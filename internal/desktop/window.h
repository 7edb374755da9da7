#pragma once
// Opening the pages: the address check, the browser candidates and the
// program's own window, with the seams the tests drive.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/desktop/process.h"

namespace pel::desktop {

// Accepts only the program's own pages: http://127.0.0.1:<port>/… or
// http://localhost:<port>/…, with no blank, control character or double quote
// anywhere. Else "desktop: not a web address: \"…\"".
[[nodiscard]] base::Status checkURL(std::string_view url);

// Looks a program up by name; "" when it isn't there.
using Finder = std::function<std::string(std::string_view)>;
// The first Chromium-family browser that find knows, or "".
std::string findBrowser(const Finder& find);
// The browsers' private profile folder, <cache>/Pellistan/Browser (0700),
// created when missing.
[[nodiscard]] base::Result<std::filesystem::path> browserProfilePath();
// The private folder of the pages that hand an address over to a browser,
// <cache>/Pellistan/Open (0700), created when missing.
[[nodiscard]] base::Result<std::filesystem::path> handoverPath();
// What a browser started by this program is given for url (an address
// checkURL accepted). An address with a
// query (a one-time ticket) would stand in the browser's command line, which
// every user of this computer can read: such an address goes into a page of
// its own in dir (0600) that sends the browser on, and the page's file:
// address is given instead. Pages of earlier starts, older than two minutes,
// are removed. When the page can't be written, the address without its query
// (the locked page, which tells how to get in) and the reason in skipped.
std::string browserTarget(std::string_view url, const base::Result<std::filesystem::path>& dir,
                          std::vector<base::Error>* skipped);
// What OpenBrowserApp tries, in order: the browser in app mode with its
// private profile (when find knows one and profile holds a folder; else the
// reason goes into skipped), then xdg-open.
std::vector<command> browserCandidates(std::string_view url, const Finder& find,
                                       const base::Result<std::filesystem::path>& profile,
                                       std::vector<base::Error>* skipped);

// OpenApp over its seams: own (may be null) is tried first, then the
// candidates through start. With keep_errors the failures are joined into the
// error ("open <url>: …"), else "open <url>: no browser started".
[[nodiscard]] base::Status openWith(std::string_view url, const std::function<base::Status(const std::string&)>& own,
                                    const std::vector<command>& candidates, const std::vector<base::Error>& skipped,
                                    const Starter& start, bool keep_errors);

// One open own window. Show navigates it and brings it to the front without
// waiting; it may be called from any thread.
class window {
 public:
  virtual ~window() = default;
  virtual void Show(const std::string& url) = 0;
  // The native handle (an X11 window id), 0 when there is none.
  virtual uintptr_t Handle() const = 0;
};

// What makes own windows: the real one is WebKitGTK on the GUI thread.
class windowHost {
 public:
  virtual ~windowHost() = default;
  // Whether a window can be shown here at all (a display, the engine); asked
  // again at every request.
  [[nodiscard]] virtual base::Status Ready() = 0;
  // The window's profile folder, created when missing.
  [[nodiscard]] virtual base::Result<std::filesystem::path> DataPath() = 0;
  // Creates and shows a window at url, returning once it is up; closed runs
  // once, on any thread, after the user has closed it. An error means the
  // engine didn't start.
  [[nodiscard]] virtual base::Result<std::shared_ptr<window>> Create(const std::filesystem::path& data,
                                                                     const std::string& url,
                                                                     std::function<void()> closed) = 0;
};

// The own window's states: none, open, failed (final). From none a request
// creates the window; from open it navigates and raises it; from failed it is
// refused ("WebView2 didn't start before"). Requests that meet a window being
// created wait for it, so there is at most one window.
class ownWindows {
 public:
  explicit ownWindows(std::shared_ptr<windowHost> host) : host_(std::move(host)) {}
  ownWindows(const ownWindows&) = delete;
  ownWindows& operator=(const ownWindows&) = delete;

  [[nodiscard]] base::Status Show(const std::string& url);
  // The open window's native handle, 0 when none is open.
  uintptr_t Handle();

 private:
  std::shared_ptr<windowHost> host_;
  std::mutex create_mu_;  // held over a whole creation; taken before mu_
  std::mutex mu_;         // guards web_view_ and failed_; never held while creating
  std::shared_ptr<window> web_view_;
  bool failed_ = false;
};

// The WebKitGTK host, and the process's one set of own windows over it.
std::shared_ptr<windowHost> webkitHost();
ownWindows& theWindows();
// The native handle of the open own window, 0 when none.
uintptr_t windowHandle();

// For tests of the real window: waits until w's page has finished loading
// (an error when it failed to load) and draws what it shows.
struct snapshot {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;  // row by row
};
[[nodiscard]] base::Result<snapshot> snapshotWhenLoaded(window& w);

}  // namespace pel::desktop

#include "internal/desktop/window.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include "internal/desktop/desktop.h"

namespace pel::desktop {
namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Chromium-family browsers that know --app and --user-data-dir, the ones
// closest to the program's own window first.
constexpr std::string_view kBrowsers[] = {
    "microsoft-edge-stable", "microsoft-edge", "google-chrome-stable", "google-chrome", "chromium",
    "chromium-browser",      "brave-browser",
};

}  // namespace

base::Status checkURL(std::string_view url) {
  auto refuse = [&] { return base::Fail("desktop: not a web address: " + quoteText(url)); };
  for (unsigned char ch : url) {
    if (ch <= 0x20 || ch == 0x7f || ch == '"') return refuse();
  }
  std::string_view rest;
  for (std::string_view origin : {"http://127.0.0.1:", "http://localhost:"}) {
    if (startsWith(url, origin)) rest = url.substr(origin.size());
  }
  size_t digits = 0;
  while (digits < rest.size() && digits < 6 && rest[digits] >= '0' && rest[digits] <= '9') digits++;
  if (digits == 0 || digits > 5 || rest[0] == '0' || digits >= rest.size() || rest[digits] != '/') return refuse();
  if (std::stoi(std::string(rest.substr(0, digits))) > 65535) return refuse();
  return {};
}

std::string findBrowser(const Finder& find) {
  for (auto name : kBrowsers) {
    if (auto path = find(name); !path.empty()) return path;
  }
  return "";
}

base::Result<std::filesystem::path> browserProfilePath() {
  auto cache = userCacheDir();
  if (!cache) return base::Fail(cache.error());
  auto dir = *cache / "Pellistan" / "Browser";
  if (auto made = base::MakeDirs(dir); !made) return base::Fail(made.error());
  return dir;
}

base::Result<std::filesystem::path> handoverPath() {
  auto cache = userCacheDir();
  if (!cache) return base::Fail(cache.error());
  auto dir = *cache / "Pellistan" / "Open";
  if (auto made = base::MakeDirs(dir); !made) return base::Fail(made.error());
  // A folder left from before may be open to others.
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::OSError("change the mode of", dir, errno));
  return dir;
}

namespace {

// The address as a value of a double-quoted attribute. checkURL already
// refused quotes, blanks and control characters, so only "&" needs writing
// as a character reference.
std::string attributeValue(std::string_view url) {
  std::string out;
  for (char c : url) out += c == '&' ? std::string("&amp;") : std::string(1, c);
  return out;
}

// A file: address of an absolute path, each byte that isn't plainly safe
// percent-encoded.
std::string fileAddress(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void removeOldPages(const std::filesystem::path& dir) {
  std::error_code ec;
  auto cutoff = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with("open-")) continue;
    std::error_code fec;
    auto t = std::filesystem::last_write_time(e.path(), fec);
    if (!fec && t < cutoff) std::filesystem::remove(e.path(), fec);
  }
}

}  // namespace

std::string browserTarget(std::string_view url, const base::Result<std::filesystem::path>& dir,
                          std::vector<base::Error>* skipped) {
  size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  auto plain = [&](const base::Error& why) {
    if (skipped) skipped->push_back(why.Wrap("hand the address to a browser"));
    return std::string(url.substr(0, query));
  };
  if (!dir) return plain(dir.error());
  removeOldPages(*dir);
  std::string to = attributeValue(url);
  std::string page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      to +
      "\"><title>Pellistan</title></head>"
      "<body style=\"font:16px system-ui,sans-serif;margin:3em;color:#555\"><a href=\"" +
      to + "\">Open Pellistan</a></body></html>\n";
  auto path = *dir / ("open-" + base::Hex(base::RandomBytes(8)) + ".html");
  if (auto w = base::WriteFileAtomic(path, page); !w) return plain(w.error());
  return fileAddress(path);
}

std::vector<command> browserCandidates(std::string_view url, const Finder& find,
                                       const base::Result<std::filesystem::path>& profile,
                                       std::vector<base::Error>* skipped) {
  std::vector<command> out;
  // The private profile keeps the page's session cookie out of the user's own
  // browser profile, and makes the browser start a window of its own even when
  // it already runs.
  if (auto browser = findBrowser(find); !browser.empty()) {
    if (profile) {
      out.push_back({browser,
                     {"--app=" + std::string(url), "--user-data-dir=" + profile->string(), "--no-first-run",
                      "--no-default-browser-check"}});
    } else if (skipped) {
      skipped->push_back(profile.error().Wrap(browser));
    }
  }
  out.push_back({"xdg-open", {std::string(url)}});
  return out;
}

base::Status openWith(std::string_view url, const std::function<base::Status(const std::string&)>& own,
                      const std::vector<command>& candidates, const std::vector<base::Error>& skipped,
                      const Starter& start, bool keep_errors) {
  if (auto ok = checkURL(url); !ok) return ok;
  std::string u(url);
  if (own && own(u)) return {};
  // The errors are logged: they name the address without its query, which
  // may hold a ticket.
  std::string named(url.substr(0, url.find('?')));
  std::string causes;
  for (const auto& e : skipped) causes += (causes.empty() ? "" : "\n") + e.Message();
  for (const auto& c : candidates) {
    auto started = start(c);
    if (started) return {};
    causes += (causes.empty() ? "" : "\n") + started.error().Message();
  }
  if (!keep_errors) return base::Fail("open " + named + ": no browser started");
  return base::Fail("open " + named, base::Error(causes));
}

base::Status ownWindows::Show(const std::string& url) {
  std::lock_guard creating(create_mu_);
  std::shared_ptr<window> open;
  {
    std::lock_guard lock(mu_);
    if (failed_) return base::Fail("WebView2 didn't start before");
    open = web_view_;
  }
  if (open) {
    open->Show(url);
    return {};
  }
  if (auto ready = host_->Ready(); !ready) return ready;
  auto data = host_->DataPath();
  if (!data) return base::Fail(data.error());

  // The window may be closed before Create has even returned: the flag tells
  // this request not to keep a window that is already gone.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto made = std::make_shared<std::shared_ptr<window>>();
  auto closed = [this, gone, made] {
    gone->store(true);
    std::lock_guard lock(mu_);
    if (web_view_ && web_view_ == *made) web_view_.reset();
  };
  auto w = host_->Create(*data, url, closed);
  std::lock_guard lock(mu_);
  if (!w) {
    failed_ = true;
    return base::Fail("WebView2 didn't start", w.error());
  }
  *made = *w;
  if (!gone->load()) web_view_ = *w;
  return {};
}

uintptr_t ownWindows::Handle() {
  std::lock_guard lock(mu_);
  return web_view_ ? web_view_->Handle() : 0;
}

ownWindows& theWindows() {
  static auto* windows = new ownWindows(webkitHost());  // lives as long as the process and its GUI thread
  return *windows;
}

uintptr_t windowHandle() { return theWindows().Handle(); }

namespace {
base::Status openOwnWindow(const std::string& url) {
  auto shown = theWindows().Show(url);
  if (!shown) base::Logger()->warn("Own window: {}; opening the system's browser instead", shown.error().Message());
  return shown;
}
// A browser that gives up at once (no display to open, say) is no window:
// the next way is tried.
base::Status startBrowser(const command& c) { return startWatched(c, helperSettle()); }
}  // namespace

base::Status OpenApp(std::string_view url) {
  if (auto ok = checkURL(url); !ok) return ok;
  // The own window takes the address inside this process; a browser gets it
  // handed over, made only when the window can't be shown.
  if (openOwnWindow(std::string(url))) return {};
  std::vector<base::Error> skipped;
  std::string target = browserTarget(url, handoverPath(), &skipped);
  auto candidates = browserCandidates(target, findProgram, browserProfilePath(), &skipped);
  return openWith(url, nullptr, candidates, skipped, startBrowser, true);
}

base::Status OpenBrowserApp(std::string_view url) {
  if (auto ok = checkURL(url); !ok) return ok;
  std::string target = browserTarget(url, handoverPath(), nullptr);
  auto candidates = browserCandidates(target, findProgram, browserProfilePath(), nullptr);
  return openWith(url, nullptr, candidates, {}, startBrowser, false);
}

}  // namespace pel::desktop

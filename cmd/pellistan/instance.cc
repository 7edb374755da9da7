#include "cmd/pellistan/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "cmd/pellistan/config.h"
#include "cmd/pellistan/desktop_seam.h"

namespace pel::cmd {
namespace {

constexpr std::string_view kWellKnown = "/.well-known/pellistan";
constexpr std::string_view kShow = "/.well-known/pellistan/show";
constexpr std::string_view kQuit = "/.well-known/pellistan/quit";
constexpr std::string_view kTicket = "/.well-known/pellistan/ticket";
constexpr auto kClientTimeout = std::chrono::seconds(3);

constexpr std::string_view kStartingPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"1\">"
    "<title>Pellistan</title></head><body style=\"font:16px system-ui,sans-serif;margin:3em;color:#555\">"
    "Pellistan is starting\u2026</body></html>\n";

void runDetached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

std::string addressOf(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

bool ownPort(int port) {
  auto ours = desktop::PortIsOurs(port);
  if (!ours) {
    base::Logger()->warn("Port {}: can't tell whose program listens there: {}", port, ours.error().Message());
    return false;
  }
  return *ours;
}

appHandler::appHandler(std::function<void()> show, std::string key, std::string owner)
    : show_(std::move(show)), key_(std::move(key)), owner_(std::move(owner)) {}

void appHandler::ServeHTTP(web::Response& w, const web::Request& r) const {
  if (r.path == kWellKnown || r.path == kShow || r.path == kQuit || r.path == kTicket) {
    // Our own client always names 127.0.0.1; a rebinding page names another
    // host and learns nothing.
    if (!web::LoopbackHost(r)) {
      web::PlainText(w, 403, "Pellistan only answers on this computer");
      w.closeConnection = true;
      return;
    }
    if (r.path == kWellKnown) {
      base::OrderedJson j{{"app", "pellistan"}, {"version", std::string(kVersion)}};
      if (!owner_.empty()) j["owner"] = owner_;
      w.SetHeader("Content-Type", "application/json");
      w.SetHeader("Cache-Control", "no-store");
      w.body = base::DumpJSON(j) + "\n";
      return;
    }
    bool keyOK = r.method == "POST" && web::constantTimeEqual(r.Header("X-Pellistan-Key"), key_);
    if (keyOK && r.path == kShow && show_) {
      w.status = 202;
      runDetached(show_);
      return;
    }
    if (keyOK && r.path == kTicket && tickets_) {
      w.SetHeader("Cache-Control", "no-store");
      web::PlainText(w, 200, tickets_->Issue());
      return;
    }
    auto quit = quit_.load();
    if (keyOK && r.path == kQuit && quit) {
      base::Logger()->info("A newer copy asked this one to quit");
      w.status = 202;
      runDetached(*quit);
      return;
    }
    web::PlainText(w, 403, "no");
    return;
  }
  if (auto h = h_.load()) {
    (*h)(w, r);
    return;
  }
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("Retry-After", "1");
  if (r.path.starts_with("/api/")) {
    web::PlainText(w, 503, "Pellistan is starting");
    return;
  }
  w.status = 503;
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.body.assign(kStartingPage);
}

web::HandlerFunc appHandler::AsHandler() const {
  return [this](web::Response& w, const web::Request& r) { ServeHTTP(w, r); };
}

std::string ownerOf(const std::filesystem::path& dataDir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dataDir, ec);
  if (ec) p = dataDir;
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return base::Hex(base::Sha256(base::AsciiLower(clean)).substr(0, 6));
}

bool olderThan(std::string_view a, std::string_view b) { return store::OlderVersion(a, b); }

std::string newInstanceKey(const std::filesystem::path& dataDir) {
  std::string key = base::Hex(base::RandomBytes(24));
  base::Status s = base::MakeDirs(dataDir);
  if (s) s = base::WriteFileAtomic(dataDir / "instance.key", key);
  if (!s) base::Logger()->warn("Instance key: {}", s.error().Message());
  return key;
}

std::string readInstanceKey(const std::filesystem::path& dataDir) {
  auto got = base::ReadFile(dataDir / "instance.key");
  return got ? std::string(base::TrimSpace(*got)) : std::string();
}

std::optional<instanceInfo> runningVersion(int port) {
  auto res = web::LoopbackRequest("GET", port, kWellKnown, {}, kClientTimeout);
  if (!res || res->status != 200) return std::nullopt;
  auto j = base::ParseJSON(std::string_view(res->body).substr(0, 4096));
  if (!j || !j->is_object()) return std::nullopt;
  auto str = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (str("app") != "pellistan") return std::nullopt;
  return instanceInfo{"pellistan", str("version"), str("owner")};
}

folderLock::~folderLock() { ::close(fd_); }

void folderLock::SetPort(int port) {
  std::string text = std::to_string(port) + "\n";
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    base::Logger()->warn("Instance lock: can't record the port: {}", std::strerror(errno));
}

namespace {
std::filesystem::path lockPath(const std::filesystem::path& dataDir) { return dataDir / "instance.lock"; }

int openLockFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

bool tryLock(int fd, int* err) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    *err = errno;
    return false;
  }
  return true;
}
}  // namespace

base::Result<std::unique_ptr<folderLock>> lockFolder(const std::filesystem::path& dataDir) {
  if (auto made = base::MakeDirs(dataDir); !made) return std::unexpected(made.error());
  auto path = lockPath(dataDir);
  int fd = openLockFile(path);
  if (fd < 0) return base::Fail(base::OSError("open", path, errno));
  int err = 0;
  if (tryLock(fd, &err)) return std::unique_ptr<folderLock>(new folderLock(fd));
  ::close(fd);
  if (err == EWOULDBLOCK) return std::unique_ptr<folderLock>();
  return base::Fail(base::OSError("lock", path, err));
}

std::optional<int> servingPort(const std::filesystem::path& dataDir) {
  auto path = lockPath(dataDir);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  int err = 0;
  // Taking the lock means nobody holds it; it is let go at once.
  bool free = tryLock(fd, &err);
  char buf[16] = {};
  ssize_t n = free ? 0 : ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  if (free) return std::nullopt;
  int port = 0;
  for (ssize_t k = 0; k < n && buf[k] >= '0' && buf[k] <= '9'; ++k) port = port * 10 + (buf[k] - '0');
  return port > 0 && port <= 65535 ? port : 0;
}

bool handOver(const std::filesystem::path& dataDir, bool openWindow, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto port = servingPort(dataDir);
    if (!port) return false;
    if (*port > 0) {
      auto other = runningVersion(*port);
      base::Logger()->info("Pellistan {} is already running at {}", other ? other->Version : "", addressOf(*port));
      if (openWindow) showRunning(*port, readInstanceKey(dataDir));
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  base::Logger()->info("Another copy of Pellistan is still starting for this archive; leaving it to serve");
  return true;
}

base::Result<std::string> askTicket(int port, const std::string& key) {
  if (key.empty()) return base::Fail("no access key in this archive's folder");
  if (!ownPort(port)) return base::Fail(addressOf(port) + " is taken by something else, not this Pellistan");
  auto res = web::LoopbackRequest("POST", port, kTicket, {{"X-Pellistan-Key", key}}, kClientTimeout);
  if (!res) return base::Fail("no answer from " + addressOf(port), res.error());
  std::string ticket(base::TrimSpace(res->body));
  if (res->status != 200 || ticket.empty()) return base::Fail(addressOf(port) + " refused to open its pages");
  return ticket;
}

std::string openAddress(int port, const std::string& ticket) {
  std::string base = "http://" + addressOf(port) + "/";
  return ticket.empty() ? base : base + "open?k=" + ticket;
}

void showRunning(int port, const std::string& key) {
  // Neither the key nor the owner's browser goes to a program of another user.
  if (!ownPort(port)) {
    base::Logger()->warn("Port {} is taken by something else, not this Pellistan; no window was opened there", port);
    return;
  }
  if (!key.empty()) {
    auto res = web::LoopbackRequest("POST", port, kShow, {{"X-Pellistan-Key", key}}, kClientTimeout);
    if (res && res->status == 202) return;
  }
  if (auto s = desktopSeam().OpenBrowserApp(openAddress(port, "")); !s)
    base::Logger()->warn("Couldn't open the window: {}", s.error().Message());
}

std::unique_ptr<web::HttpServer> listenWithin(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto http = std::make_unique<web::HttpServer>();
    if (http->Listen("127.0.0.1", port)) return http;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

base::Result<std::unique_ptr<web::HttpServer>> takeOver(const std::filesystem::path& dataDir, int port) {
  if (!ownPort(port)) return base::Fail("the port is taken by something else, not a copy of this program");
  std::string key = readInstanceKey(dataDir);
  if (!key.empty()) {
    auto res = web::LoopbackRequest("POST", port, kQuit, {{"X-Pellistan-Key", key}}, kClientTimeout);
    if (res && res->status == 202) {
      if (auto http = listenWithin(port, std::chrono::seconds(40))) return http;
    }
  }
  auto closed = desktopSeam().StopListener(port);
  if (!closed) return std::unexpected(closed.error());
  base::Logger()->info("Closed {}", *closed);
  if (auto http = listenWithin(port, std::chrono::seconds(10))) return http;
  return base::Fail("its port didn't come free");
}

base::Result<PortSearch> findPort(const std::filesystem::path& dataDir, int base, bool chosen, bool openWindow) {
  std::string owner = ownerOf(dataDir);
  int last = chosen ? base : base + 9;
  for (int port = base; port <= last; ++port) {
    auto http = std::make_unique<web::HttpServer>();
    base::Status listened = http->Listen("127.0.0.1", port);
    if (listened) return PortSearch{std::move(http), port};
    std::string addr = addressOf(port);
    auto other = runningVersion(port);
    if (!other) {
      base::Logger()->info("Listen on {}: {}", addr, listened.error().Message());
      continue;
    }
    if (!other->Owner.empty() && other->Owner != owner) {
      base::Logger()->info("Port {}: another user's Pellistan; trying the next", port);
      continue;
    }
    // What answers as this folder's copy must be a program of this user: this
    // start holds the folder's lock, and the key goes nowhere else.
    if (!ownPort(port)) {
      base::Logger()->warn("Port {} is taken by something else that answers as Pellistan; trying the next", port);
      continue;
    }
    if (!olderThan(other->Version, kVersion)) {
      base::Logger()->info("Pellistan {} is already running at {}", other->Version, addr);
      if (openWindow) showRunning(port, readInstanceKey(dataDir));
      return PortSearch{nullptr, port};
    }
    std::string them = "Pellistan " + other->Version;
    base::Logger()->info("An older copy ({}) is running at {}; closing it so Pellistan {} takes over", them, addr,
                         kVersion);
    auto taken = takeOver(dataDir, port);
    if (!taken) {
      base::Logger()->warn("Taking over from {}: {}", them, taken.error().Message());
      return base::Fail(fmt::format(
          "an older copy of this program ({}) is still running and couldn't be closed ({}). Right-click its icon in "
          "the tray, choose Quit, then start Pellistan again. Everything it saved carries over",
          them, taken.error().Message()));
    }
    base::Logger()->info("Took over from {}", them);
    return PortSearch{std::move(*taken), port};
  }
  if (chosen)
    return base::Fail(fmt::format(
        "port {} on this computer is taken by another program. Close that program, or choose another port in Settings",
        base));
  return base::Fail(fmt::format("ports {} to {} on this computer are all taken by other programs", base, base + 9));
}

}  // namespace pel::cmd

#pragma once
// One copy per data folder: the outer HTTP handler with the single-instance
// routes, the client side a starting copy uses, the owner tag of a data folder,
// the per-run access key, and the port search that hands over to or takes over
// from another copy.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/base.h"
#include "internal/web/web.h"

namespace pel::cmd {

// The answer of GET /.well-known/pellistan.
struct instanceInfo {
  std::string App;      // always "pellistan"
  std::string Version;  // the program's version
  std::string Owner;    // owner tag of the data folder served; may be empty
};

// The outermost handler of a run: answers the single-instance routes, then
// 503 until the web server's handler is installed, then hands every other
// request to it. The show and quit functions run on threads of their own.
// Any thread; the handler and the stop function are swapped atomically.
class appHandler {
 public:
  appHandler(std::function<void()> show, std::string key, std::string owner);
  // The tickets handed out on POST /.well-known/pellistan/ticket to a caller
  // that knows the key; none (the route refuses) until set. Set before
  // serving starts.
  void SetTickets(std::shared_ptr<web::OpenTickets> tickets) { tickets_ = std::move(tickets); }

  void ServeHTTP(web::Response& w, const web::Request& r) const;
  web::HandlerFunc AsHandler() const;

  void SetHandler(web::HandlerFunc h) { h_.store(std::make_shared<const web::HandlerFunc>(std::move(h))); }
  void SetQuit(std::function<void()> quit) {
    quit_.store(std::make_shared<const std::function<void()>>(std::move(quit)));
  }

 private:
  std::function<void()> show_;
  std::atomic<std::shared_ptr<const web::HandlerFunc>> h_;
  std::atomic<std::shared_ptr<const std::function<void()>>> quit_;
  std::string key_;
  std::string owner_;
  std::shared_ptr<web::OpenTickets> tickets_;
};

// The owner tag of a data folder: 12 lower-case hex digits of the SHA-256 of its
// path made absolute, cleaned and lower-cased.
std::string ownerOf(const std::filesystem::path& dataDir);

// True when version a is older than b (dotted whole numbers; a part that isn't
// one counts as 0, so 1.6.1-beta equals 1.6.0).
bool olderThan(std::string_view a, std::string_view b);

// A new access key (48 hex digits from the secure random source) written to
// instance.key in the data folder (0600). A failed write is logged and the key
// used all the same. Throws when the random source fails.
std::string newInstanceKey(const std::filesystem::path& dataDir);
// instance.key's content trimmed; "" when it can't be read.
std::string readInstanceKey(const std::filesystem::path& dataDir);

// What answers on 127.0.0.1:port: the version and owner tag of a copy of this
// program, or nullopt when nothing (of ours) answers within 3 seconds.
std::optional<instanceInfo> runningVersion(int port);

// Whether what listens on 127.0.0.1:port is a program of this user (the
// system's record of each listening socket's owner). The access key, and the
// owner's browser, go only to such a port; a failure to tell is logged and
// counts as not.
bool ownPort(int port);

// The address of the pages; the window opens at /open with a one-time ticket,
// never with the key.
std::string openAddress(int port, const std::string& ticket);

// Asks the copy at port to show its window; without an answer, opens the
// pages in a browser window (they show the locked page until opened from the
// icon).
void showRunning(int port, const std::string& key);

// Tries to listen until the limit, every 250 ms.
std::unique_ptr<web::HttpServer> listenWithin(int port, std::chrono::milliseconds limit);

// Makes the older copy at port quit (by its key in instance.key, else by
// closing what holds the port) and listens in its place.
[[nodiscard]] base::Result<std::unique_ptr<web::HttpServer>> takeOver(const std::filesystem::path& dataDir, int port);

// The data folder's lock (instance.lock, 0600): the copy that holds it is the
// one that serves the folder, and writes its port into the file once it has
// one. The lock ends with the process, however it ends.
class folderLock {
 public:
  ~folderLock();
  folderLock(const folderLock&) = delete;
  folderLock& operator=(const folderLock&) = delete;
  // Records the port served, for the copies that start later.
  void SetPort(int port);

 private:
  friend base::Result<std::unique_ptr<folderLock>> lockFolder(const std::filesystem::path& dataDir);
  explicit folderLock(int fd) : fd_(fd) {}
  int fd_;
};
// Takes the data folder's lock (making the folder when missing): null when
// another copy holds it. Errors: the file can't be made or locked.
[[nodiscard]] base::Result<std::unique_ptr<folderLock>> lockFolder(const std::filesystem::path& dataDir);
// The port of the copy that holds the data folder's lock: nullopt when no
// copy holds it, 0 while the holder is still looking for its port.
std::optional<int> servingPort(const std::filesystem::path& dataDir);
// A start that found the folder's lock held: waits (up to limit) for the
// holder's port, then asks it to show its window (when openWindow) and logs
// where it runs. False when the holder ended meanwhile, so that the start can
// take the folder itself.
bool handOver(const std::filesystem::path& dataDir, bool openWindow, std::chrono::milliseconds limit);

// Asks the copy at port for a one-time ticket for the pages with the key from
// instance.key. Errors: no answer, or a refusal (a key that isn't this copy's).
[[nodiscard]] base::Result<std::string> askTicket(int port, const std::string& key);

// The port search of a start.
struct PortSearch {
  std::unique_ptr<web::HttpServer> http;  // listening; null when handed over
  int port = 0;
};
// Tries base, and unless chosen the nine ports after it: a free port is taken;
// a copy of another data folder is passed by; a copy of this or a newer version
// is asked to show its window (when openWindow) and the search ends with no
// server; an older copy is taken over. Errors: every port taken, or a
// take-over that failed.
[[nodiscard]] base::Result<PortSearch> findPort(const std::filesystem::path& dataDir, int base, bool chosen,
                                                bool openWindow);

}  // namespace pel::cmd

#pragma once
// Test helpers of the web module: a filled Server over a fresh archive, and
// requests as the program's own window sends them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/testutil/temp_archive.h"
#include "internal/web/http/wire_test.h"
#include "internal/web/web.h"

namespace pel::web {
// Waits for the server's running jobs to end (impl.cc).
void waitForJobs(Server& srv);
}  // namespace pel::web

namespace pel::web::testutil {

inline const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef";

// A server over a fresh archive with the key set, and its whole handler.
struct Fixture {
  store::testutil::TempDir dir;
  Server srv;
  HandlerFunc handler;

  explicit Fixture(std::string key = kKey) {
    srv.DB = store::testutil::MustOpen(dir.path());
    srv.AccessKey = std::move(key);
    srv.Tickets = std::make_shared<OpenTickets>();
    handler = srv.Handler();
  }
  ~Fixture() {
    waitForJobs(srv);
    if (srv.DB) srv.DB->Close();
  }

  // Runs the request through the whole handler.
  Response Do(Request r) {
    Response w;
    handler(w, r);
    return w;
  }
};

// A request from the program's window: loopback Host, the key header, and for a
// change the same-origin Origin and a JSON body type.
inline Request Own(std::string_view method, std::string_view target, std::string body = "") {
  Request r = NewRequest(method, target, std::move(body));
  r.headers.emplace("Host", "127.0.0.1:8765");
  r.headers.emplace("X-Pellistan-Key", kKey);
  if (method != "GET" && method != "HEAD") {
    r.headers.emplace("Origin", "http://127.0.0.1:8765");
    r.headers.emplace("Content-Type", "application/json");
  }
  return r;
}

// Points the home folder (where the program looks for iPhone backups) at dir
// for the helper's life, with the other roots of backups unset.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& dir) {
    for (const char* k : {"HOME", "XDG_DATA_HOME", "USERPROFILE", "APPDATA"}) {
      const char* v = std::getenv(k);
      saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(k);
    }
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~ScopedHome() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace pel::web::testutil

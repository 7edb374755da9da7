// The guard, the gate and the body limits over a real socket on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/assets/assets.h"
#include "internal/web/guard.h"
#include "internal/web/http/client.h"
#include "internal/web/http/http_server.h"
#include "internal/web/http/router.h"
#include "internal/web/http/wire_test.h"
#include "internal/web/testutil.h"

namespace pel::web {
namespace {

using testutil::CountOf;
using testutil::kKey;
using testutil::RawConn;

// The real guard and gate around a small router: /api/status answers, POST
// /echo reads a JSON body and answers its size, and every routed request is
// counted.
struct Wire : ::testing::Test {
  testutil::Fixture f;
  Router router;
  HttpServer http;
  std::atomic<int> routed{0};
  int port = 0;

  void SetUp() override {
    router.Handle("GET /api/status", [this](Response& w, const Request&) {
      ++routed;
      writeJSON(w, base::OrderedJson{{"ok", true}});
    });
    router.Handle("POST /echo", [this](Response& w, const Request& r) {
      ++routed;
      auto j = readJSON(r);
      if (!j) {
        apiError(w, 400, "bad request");
        return;
      }
      writeJSON(w, base::OrderedJson{{"size", (*j)["a"].get<std::string>().size()}});
    });
    router.Handle("GET /", [this](Response& w, const Request&) {
      ++routed;
      w.SetHeader("Content-Type", "text/html; charset=utf-8");
      w.body = "<p>page</p>";
    });
    http.SetTimeouts(std::chrono::milliseconds(300), std::chrono::seconds(1));
    ASSERT_TRUE(http.Listen("127.0.0.1", 0));
    port = http.Port();
    http.Start(localOnly(f.srv.locked(router.AsHandler())));
  }
  void TearDown() override { http.Shutdown(std::chrono::seconds(3)); }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string raw(std::string_view request) {
    RawConn c(port);
    EXPECT_TRUE(c.ok());
    c.Send(request);
    return c.ReadAll();
  }
  // A GET through our own client, with the key unless headers are given.
  base::Result<ClientAnswer> get(const std::string& target, ClientHeaders headers = {{"X-Pellistan-Key", kKey}}) {
    return LoopbackSend(port, {"GET", target, std::move(headers), ""}, std::chrono::seconds(20));
  }
};

TEST_F(Wire, RebindingHostsAreRefused) {
  const char* hosts[] = {"evil.example", "127.0.0.1.nip.io", "LOCALHOST", "127.1", "2130706433"};
  for (const char* h : hosts) {
    SCOPED_TRACE(h);
    std::string got =
        raw(std::string("GET /api/status HTTP/1.1\r\nHost: ") + h + "\r\nX-Pellistan-Key: " + kKey + "\r\n\r\n");
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\nPellistan only answers on this computer\n"));
  }
  std::string two =
      raw("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\nX-Pellistan-Key: " + kKey + "\r\n\r\n");
  EXPECT_THAT(two, ::testing::StartsWith("HTTP/1.1 403"));
  std::string none = raw("GET /api/status HTTP/1.0\r\nX-Pellistan-Key: " + kKey + "\r\n\r\n");
  EXPECT_THAT(none, ::testing::StartsWith("HTTP/1.1 403"));
  EXPECT_EQ(routed, 0);
}

TEST_F(Wire, ARefusedBodyIsNeverReadAsARequest) {
  std::string inner = "GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\nX-Pellistan-Key: " + kKey + "\r\n\r\n";
  struct Case {
    const char* label;
    std::string head;
  };
  const Case cases[] = {
      {"cross-site", "POST /echo HTTP/1.1\r\nHost: " + host() +
                         "\r\nOrigin: http://evil.example\r\n"
                         "Content-Type: application/json\r\n"},
      {"text body", "POST /echo HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
                        "\r\nContent-Type: text/plain\r\nX-Pellistan-Key: " + kKey + "\r\n"},
      {"no key", "POST /echo HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
                     "\r\nContent-Type: application/json\r\n"},
      {"foreign host", "POST /echo HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawConn conn(port);
    conn.Send(c.head + "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner);
    bool closed = false;
    std::string got = conn.ReadAll(&closed);
    EXPECT_EQ(CountOf(got, "HTTP/1.1 "), 1u) << got;
    EXPECT_THAT(got, ::testing::HasSubstr("Connection: close\r\n"));
    EXPECT_TRUE(closed) << "the connection is closed after a refusal";
  }
  EXPECT_EQ(routed, 0);
}

TEST_F(Wire, KeysOverTheWire) {
  std::string wrong = kKey;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  const std::pair<const char*, std::string> keys[] = {
      {"wrong", wrong}, {"empty", ""}, {"shorter", kKey.substr(1)}, {"longer", kKey + "a"}};
  for (const auto& [label, key] : keys) {
    SCOPED_TRACE(label);
    auto res = get("/api/status", {{"X-Pellistan-Key", key}});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, "{\"error\":\"Open Pellistan from its icon to use it.\",\"open\":\"pellistan open\"}\n");
  }
  auto ok = get("/api/status");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  for (const char* h : {"X-Frame-Options", "Referrer-Policy", "X-Content-Type-Options"})
    EXPECT_FALSE(ok->Header(h).empty()) << h;
  auto page = get("/chats/1");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Header("X-Frame-Options"), "DENY");

  auto open = get("/open?k=" + kKey + "&to=/chats", {});
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_EQ(open->status, 401);
  EXPECT_EQ(open->Header("Set-Cookie"), "");
  auto ticket = get("/open?k=" + f.srv.Tickets->Issue() + "&to=/%09/evil.com", {});
  ASSERT_TRUE(ticket) << ticket.error().Message();
  EXPECT_EQ(ticket->status, 303);
  EXPECT_EQ(ticket->Header("Location"), "/");
  EXPECT_EQ(ticket->Header("Set-Cookie"), "pellistan_key=" + kKey + "; Path=/; HttpOnly; SameSite=Strict");
}

std::string gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string chunked(std::string_view in) {
  std::string out;
  for (size_t at = 0; at < in.size(); at += 100'000) {
    std::string_view part = in.substr(at, 100'000);
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", part.size());
    out += len;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(Wire, JSONBodiesUpToOneMebibyteInEveryCoding) {
  auto body = [](size_t total) {
    std::string head = "{\"a\":\"", tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  const size_t limit = size_t{1} << 20;
  for (const char* coding : {"length", "chunked", "gzip", "gzip+chunked"}) {
    for (size_t size : {limit, limit + 1}) {
      SCOPED_TRACE(std::string(coding) + " " + std::to_string(size));
      std::string b = body(size);
      std::string mode = coding;
      std::string head = "POST /echo HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
                         "\r\nContent-Type: application/json\r\nX-Pellistan-Key: " + kKey + "\r\n";
      if (mode.starts_with("gzip")) {
        b = gzip(b);
        head += "Content-Encoding: gzip\r\n";
      }
      if (mode.ends_with("chunked")) {
        head += "Transfer-Encoding: chunked\r\n\r\n" + chunked(b);
      } else {
        head += "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
      }
      RawConn c(port);
      c.Send(head);
      std::string got = c.ReadUntil("}\n");
      // A second request on the same connection shows it stayed in step.
      c.Send("GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\nX-Pellistan-Key: " + kKey +
             "\r\nConnection: close\r\n\r\n");
      got += c.ReadAll();
      if (size == limit) {
        EXPECT_THAT(got, ::testing::HasSubstr("{\"size\":" + std::to_string(limit - 8) + "}"));
      } else {
        EXPECT_THAT(got, ::testing::HasSubstr("HTTP/1.1 400 Bad Request"));
      }
      EXPECT_THAT(got, ::testing::HasSubstr("{\"ok\":true}"));
    }
  }
}

TEST_F(Wire, SlowHeadersAreDroppedWhileOthersAreAnswered) {
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawConn>(port));
    slow.back()->Send("GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\n");
  }
  auto res = get("/api/status");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  for (auto& s : slow) {
    bool closed = false;
    s->ReadAll(&closed);
    EXPECT_TRUE(closed) << "a header that doesn't arrive in time ends the connection";
  }
}

}  // namespace
}  // namespace pel::web

namespace pel::web {
namespace {

using testutil::kKey;
using testutil::RawConn;

// Keeps n connections that send a request head slowly, a line at a time, and
// opens each again as soon as the server closes it.
class SlowHeads {
 public:
  SlowHeads(int port, int n) : port_(port), n_(n) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowHeads() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Waits until every connection has been opened once.
  bool WaitUp() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return up_; });
  }
  int Renewed() const { return renewed_; }

 private:
  void open(std::unique_ptr<RawConn>& c) {
    c = std::make_unique<RawConn>(port_);
    c->Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n");
  }
  void run() {
    std::vector<std::unique_ptr<RawConn>> conns(static_cast<size_t>(n_));
    for (auto& c : conns) open(c);
    {
      std::lock_guard lock(mu_);
      up_ = true;
    }
    cv_.notify_all();
    for (int line = 0;; ++line) {
      for (auto& c : conns) {
        if (!c->Send("X-Slow-" + std::to_string(line) + ": x\r\n") || c->WaitReadable(std::chrono::milliseconds(0))) {
          open(c);
          ++renewed_;
        }
      }
      // The flood's pace, not a wait for anything.
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return stop_; })) return;
    }
  }

  int port_, n_;
  std::mutex mu_;  // guards stop_ and up_
  std::condition_variable cv_;
  bool stop_ = false, up_ = false;
  std::atomic<int> renewed_{0};
  std::thread thread_;
};

// The real guard and gate with the server's own timeouts.
struct Lockout : ::testing::Test {
  testutil::Fixture f;
  Router router;
  HttpServer http;
  int port = 0;

  void SetUp() override {
    router.Handle("GET /api/status", [](Response& w, const Request&) {
      writeJSON(w, base::OrderedJson{{"ok", true}});
    });
    ASSERT_TRUE(http.Listen("127.0.0.1", 0));
    port = http.Port();
    http.Start(localOnly(f.srv.locked(router.AsHandler())));
  }
  void TearDown() override { http.Shutdown(std::chrono::seconds(3)); }

  void WaitHeld(size_t n) {
    while (http.OpenConnections() < n) std::this_thread::yield();
  }
  // The owner's request, by the key's header or the window's cookie: its
  // answer and how long it took.
  std::pair<std::string, std::chrono::milliseconds> Owner(const std::string& proof) {
    auto t0 = std::chrono::steady_clock::now();
    RawConn c(port);
    c.Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + proof +
           "\r\nConnection: close\r\n\r\n");
    std::string got = c.ReadAll();
    return {got, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
  }
  void OwnerIsServed() {
    for (const std::string& proof : {"X-Pellistan-Key: " + kKey, "Cookie: pellistan_key=" + kKey}) {
      for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(proof);
        auto [got, took] = Owner(proof);
        EXPECT_THAT(got, ::testing::HasSubstr("\r\n\r\n{\"ok\":true}\n"));
        EXPECT_LT(took, std::chrono::seconds(1));
      }
    }
  }
};

TEST_F(Lockout, SlowHeadsNeverKeepTheOwnerOut) {
  for (int n : {30, 130, 1000}) {
    SCOPED_TRACE(std::to_string(n) + " slow heads");
    SlowHeads flood(port, n);
    ASSERT_TRUE(flood.WaitUp());
    WaitHeld(static_cast<size_t>(n));
    OwnerIsServed();
  }
  EXPECT_EQ(http.RefusedConnections(), 0u);
}

TEST_F(Lockout, TwoThousandIdleConnectionsNeverKeepTheOwnerOut) {
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(idle.back()->ok());
  }
  WaitHeld(2000);
  OwnerIsServed();
  EXPECT_EQ(http.RefusedConnections(), 0u);
}

TEST_F(Lockout, LateHeadsAreClosedAndRenewedFloodsStillLeaveRoom) {
  http.Shutdown(std::chrono::seconds(0));
  HttpServer fast;
  fast.SetTimeouts(std::chrono::milliseconds(200), std::chrono::milliseconds(200));
  ASSERT_TRUE(fast.Listen("127.0.0.1", 0));
  port = fast.Port();
  fast.Start(localOnly(f.srv.locked(router.AsHandler())));
  {
    SlowHeads flood(port, 200);
    ASSERT_TRUE(flood.WaitUp());
    // Each head is cut at its deadline and the flood opens it again.
    while (flood.Renewed() < 200) std::this_thread::yield();
    OwnerIsServed();
  }
  fast.Shutdown(std::chrono::seconds(1));
}

TEST_F(Lockout, AFloodPastTheCapNeverKeepsTheOwnerOut) {
  http.Shutdown(std::chrono::seconds(0));
  HttpServer capped;
  capped.SetLimits(8, 300);
  ASSERT_TRUE(capped.Listen("127.0.0.1", 0));
  port = capped.Port();
  capped.Start(localOnly(f.srv.locked(router.AsHandler())));
  {
    // Twice the cap of slow heads, each opened again when it is closed.
    SlowHeads flood(port, 600);
    ASSERT_TRUE(flood.WaitUp());
    OwnerIsServed();
  }
  EXPECT_EQ(capped.RefusedConnections(), 0u);
  capped.Shutdown(std::chrono::seconds(1));
}

}  // namespace
}  // namespace pel::web

namespace pel::web {
namespace {

// The whole program's handler over the wire: the script goes out as the copy
// made at build time, never compressed per request.
TEST(Pages, TheScriptGoesOutAsBuilt) {
  const assets::File* a = nullptr;
  for (const auto& f : assets::Files())
    if (f.path.starts_with("assets/") && f.path.ends_with(".js")) a = &f;
  if (a == nullptr || a->br.empty()) GTEST_SKIP() << "no built interface";
  testutil::Fixture f;
  HttpServer http;
  ASSERT_TRUE(http.Listen("127.0.0.1", 0));
  http.Start(f.handler);
  for (const char* accept : {"gzip, deflate, br", "gzip", "identity"}) {
    SCOPED_TRACE(accept);
    testutil::RawConn c(http.Port());
    c.Send("GET /" + std::string(a->path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http.Port()) +
           "\r\nX-Pellistan-Key: " + testutil::kKey + "\r\nAccept-Encoding: " + accept +
           "\r\nConnection: close\r\n\r\n");
    std::string got = c.ReadAll();
    size_t at = got.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    std::string_view want = std::string_view(accept).starts_with("gzip, deflate, br") ? a->br
                            : std::string_view(accept) == "gzip"                      ? a->gzip
                                                                                      : a->data;
    EXPECT_TRUE(std::string_view(got).substr(at + 4) == want);
    EXPECT_THAT(got.substr(0, at), ::testing::HasSubstr("Vary: Accept-Encoding"));
  }
  http.Shutdown(std::chrono::seconds(1));
}

}  // namespace
}  // namespace pel::web

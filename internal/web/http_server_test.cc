// The guard, the gate and the body limits over a real socket on 127.0.0.1.

#include "internal/web/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <vector>

#include "internal/web/testutil.h"
#include "internal/web/wire_test.h"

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
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_default_headers({{"X-Pellistan-Key", kKey}});
    return c;
  }
};

TEST_F(Wire, RebindingHostsAreRefused) {
  const char* hosts[] = {"evil.example", "127.0.0.1.nip.io", "LOCALHOST", "127.1", "2130706433"};
  for (const char* h : hosts) {
    SCOPED_TRACE(h);
    std::string got = raw(std::string("GET /api/status HTTP/1.1\r\nHost: ") + h + "\r\nX-Pellistan-Key: " + kKey +
                          "\r\n\r\n");
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\nPellistan only answers on this computer\n"));
  }
  std::string two = raw("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\nX-Pellistan-Key: " + kKey +
                        "\r\n\r\n");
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
      {"cross-site", "POST /echo HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://evil.example\r\n"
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
    httplib::Client c("127.0.0.1", port);
    auto res = c.Get("/api/status", {{"X-Pellistan-Key", key}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, "{\"error\":\"Open Pellistan from its icon to use it.\"}\n");
  }
  auto c = client();
  auto ok = c.Get("/api/status");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  for (const char* h : {"X-Frame-Options", "Referrer-Policy", "X-Content-Type-Options"})
    EXPECT_TRUE(ok->has_header(h)) << h;
  auto page = c.Get("/chats/1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");

  httplib::Client anon("127.0.0.1", port);
  auto open = anon.Get("/open?k=" + kKey + "&to=/chats");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 401);
  EXPECT_FALSE(open->has_header("Set-Cookie"));
  auto ticket = anon.Get("/open?k=" + f.srv.Tickets->Issue() + "&to=/%09/evil.com");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->status, 303);
  EXPECT_EQ(ticket->get_header_value("Location"), "/");
  EXPECT_EQ(ticket->get_header_value("Set-Cookie"), "pellistan_key=" + kKey + "; Path=/; HttpOnly; SameSite=Strict");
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
  auto c = client();
  auto res = c.Get("/api/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (auto& s : slow) {
    bool closed = false;
    s->ReadAll(&closed);
    EXPECT_TRUE(closed) << "a header that doesn't arrive in time ends the connection";
  }
}

}  // namespace
}  // namespace pel::web

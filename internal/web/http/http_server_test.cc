// The guard, the gate and the body limits over a real socket on 127.0.0.1.

#include "internal/web/http_server.h"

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
  // A GET through our own client, with the key unless headers are given.
  base::Result<ClientAnswer> get(const std::string& target, ClientHeaders headers = {{"X-Pellistan-Key", kKey}}) {
    return LoopbackSend(port, {"GET", target, std::move(headers), ""}, std::chrono::seconds(20));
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
    auto res = get("/api/status", {{"X-Pellistan-Key", key}});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, "{\"error\":\"Open Pellistan from its icon to use it.\"}\n");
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

// A one-shot event a test waits for; the wait gives up after a minute so that
// a broken server fails the test instead of hanging it.
struct Event {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  std::once_flag once;
  void Fire() {
    std::call_once(once, [this] { p.set_value(); });
  }
  bool Wait() const { return f.wait_for(std::chrono::minutes(1)) == std::future_status::ready; }
};

// The HTTP layer alone, under a plain router: no guard, no gate.
struct Layer : ::testing::Test {
  Router router;
  HttpServer http;
  int port = 0;

  // Requests held in "GET /hold" until release; started counts them.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool released = false;

  Event gotFirstPiece, waitStarted, waitEnded, streamGone;

  void SetUp() override {
    router.Handle("GET /ok", [](Response& w, const Request&) { PlainText(w, 200, "ok"); });
    router.Handle("GET /hold", [this](Response& w, const Request&) {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [this] { return released; });
      PlainText(w, 200, "held");
    });
    router.Handle("GET /wait", [this](Response& w, const Request& r) {
      waitStarted.Fire();
      while (r.ctx.SleepFor(std::chrono::hours(1))) {
      }
      waitEnded.Fire();
      PlainText(w, 200, "ended");
    });
    router.Handle("GET /throw", [](Response&, const Request&) { throw std::runtime_error("secret detail"); });
    router.Handle("GET /stream", [this](Response& w, const Request& r) {
      w.SetHeader("Content-Type", "text/plain");
      size_t pieces = r.Query("n").empty() ? SIZE_MAX : std::stoul(r.Query("n"));
      w.stream = [this, pieces](BodyWriter& out) {
        std::string piece(16 * 1024, 'p');
        piece.back() = '\n';
        for (size_t i = 0; i < pieces; ++i) {
          if (!out.Write(piece)) {
            streamGone.Fire();
            return;
          }
        }
      };
    });
    router.Handle("POST /upload", [this](Response& w, const Request& r) {
      uint64_t total = 0;
      size_t largest = 0;
      auto s = r.ReadBody(uint64_t{1} << 30, [&](std::string_view piece) {
        total += piece.size();
        largest = std::max(largest, piece.size());
        gotFirstPiece.Fire();
        return true;
      });
      if (!s) {
        PlainText(w, 400, s.error().Message());
        return;
      }
      PlainText(w, 200, std::to_string(total) + " " + std::to_string(largest));
    });
    router.Handle("POST /json", [](Response& w, const Request& r) {
      auto b = r.Body(1 << 20);
      PlainText(w, b ? 200 : 400, b ? "read" : "too large");
    });
    router.Handle("POST /ignore", [](Response& w, const Request&) { PlainText(w, 200, "ignored"); });
    router.Handle("POST /form", [](Response& w, const Request& r) {
      std::vector<std::string> files;
      auto fields = r.ReadForm(1 << 20, [&](const FormPartHead& part) -> BodySink {
        files.push_back(part.name + "=" + part.filename + ":");
        return [&files](std::string_view piece) {
          files.back().append(piece);
          return true;
        };
      });
      if (!fields) {
        const char* kind = fields.error().Is(kBodyTooLarge)    ? "too large"
                           : fields.error().Is(kFieldTooLarge) ? "field too large"
                           : fields.error().Is(base::kInvalid) ? "invalid"
                                                               : "other";
        PlainText(w, 400, kind);
        return;
      }
      std::string out;
      for (const auto& f : *fields) out += "field " + f.name + "=" + f.value + ";";
      for (const auto& f : files) out += "file " + f + ";";
      PlainText(w, 200, out);
    });
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    http.Shutdown(std::chrono::seconds(3));
  }

  void Serve() {
    ASSERT_TRUE(http.Listen("127.0.0.1", 0));
    port = http.Port();
    http.Start(router.AsHandler());
  }
  bool WaitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::minutes(1), [&] { return started >= n; });
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  std::string Get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }
};

// An answer with a one-line body: its header and that line.
std::string readAnswer(RawConn& c) {
  std::string got;
  for (size_t end; (end = got.find("\r\n\r\n")) == std::string::npos || got.find('\n', end + 4) == std::string::npos;) {
    std::string more = c.ReadUntil("\n");
    if (more.empty()) break;
    got += more;
  }
  return got;
}

TEST_F(Layer, ABodyIsReadAsItArrives) {
  Serve();
  const size_t total = size_t{64} << 20, first = size_t{8} << 20;
  RawConn c(port);
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n"));
  std::string chunk(1 << 20, 'b');
  for (size_t sent = 0; sent < first; sent += chunk.size()) ASSERT_TRUE(c.Send(chunk));
  // The handler has its first bytes while most of the body is still unsent.
  ASSERT_TRUE(gotFirstPiece.Wait());
  for (size_t sent = first; sent < total; sent += chunk.size()) ASSERT_TRUE(c.Send(chunk));
  std::string got = readAnswer(c);
  ASSERT_THAT(got, ::testing::StartsWith("HTTP/1.1 200"));
  size_t at = got.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  std::istringstream answer(got.substr(at + 4));
  uint64_t n = 0;
  size_t largest = 0;
  answer >> n >> largest;
  EXPECT_EQ(n, total);
  EXPECT_LE(largest, size_t{1} << 20) << "pieces stay small";
}

TEST_F(Layer, BodiesNobodyReadsDontDesyncTheConnection) {
  Serve();
  struct Case {
    const char* label;
    std::string request;
    const char* answer;
    bool keptOpen;  // a next request on the connection is answered
  };
  std::string big = "Content-Length: " + std::to_string(size_t{300} << 20) + "\r\n\r\n";
  const Case cases[] = {
      {"GET with a body is refused unread", "GET /ok HTTP/1.1\r\nHost: x\r\n" + big, "HTTP/1.1 400", false},
      {"a small body the handler ignores", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n" +
                                                std::string(10000, 'i'),
       "HTTP/1.1 200", true},
      {"a body over the reader's limit, cut short", "POST /json HTTP/1.1\r\nHost: x\r\n" + big, "HTTP/1.1 400", false},
      {"a body just over the reader's limit",
       "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string((1 << 20) + 1) + "\r\n\r\n" +
           std::string((1 << 20) + 1, 'j'),
       "HTTP/1.1 400", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    RawConn c(port);
    // The "big" bodies send only 3 MiB of their 300 MiB: the answer must come
    // without the rest.
    std::string req = k.request;
    if (req.ends_with("\r\n\r\n")) req += std::string(3 << 20, 'x');
    std::thread sender([&c, req] { c.Send(req); });
    std::string got = readAnswer(c);
    EXPECT_THAT(got, ::testing::StartsWith(k.answer));
    if (k.keptOpen) {
      c.Send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_THAT(c.ReadAll(), ::testing::HasSubstr("\r\n\r\nok\n"));
    } else {
      bool closed = false;
      std::string rest = c.ReadAll(&closed);
      EXPECT_TRUE(closed) << "the connection is closed after the answer";
      EXPECT_EQ(CountOf(got + rest, "HTTP/1.1 "), 1u);
    }
    sender.join();
  }
}

TEST_F(Layer, FormsAreReadAsAStream) {
  Serve();
  auto res = LoopbackSend(port,
                          {"POST", "/form", {{"Content-Type", testutil::kFormType}},
                           testutil::FormBody({{"chat", "Family", "", ""},
                                               {"files", "abc", "Chat.txt", "text/plain"},
                                               {"files", "\r\n--x", "photo.jpg", "image/jpeg"},
                                               {"dates", "dmy", "", ""}})},
                          std::chrono::seconds(20));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "field chat=Family;field dates=dmy;file files=Chat.txt:abc;file files=photo.jpg:\r\n--x;\n");

  struct Case {
    const char* label;
    std::string type;
    std::string body;
    const char* answer;
  };
  auto part = [](const std::string& disposition, const std::string& data) {
    return "--bnd\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + data + "\r\n";
  };
  const Case cases[] = {
      {"a plain field at its limit", "multipart/form-data; boundary=bnd",
       part("name=\"a\"", std::string(kFormFieldLimit, 'a')) + "--bnd--\r\n", "field a="},
      {"a plain field over its limit", "multipart/form-data; boundary=bnd",
       part("name=\"a\"", std::string(kFormFieldLimit + 1, 'a')) + "--bnd--\r\n", "field too large"},
      {"files over the form's limit", "multipart/form-data; boundary=bnd",
       part("name=\"f\"; filename=\"x\"", std::string(600 << 10, 'f')) +
           part("name=\"g\"; filename=\"y\"", std::string(600 << 10, 'g')) + "--bnd--\r\n",
       "too large"},
      {"cut short", "multipart/form-data; boundary=bnd", "--bnd\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nda",
       "invalid"},
      {"not a form", "application/json", "{}", "invalid"},
      {"an empty field among others", "multipart/form-data; boundary=bnd",
       part("name=\"e\"", "") + part("name=\"a\"", "x") + part("name=\"f\"; filename=\"z\"", "") + "--bnd--\r\n",
       "field e=;field a=x;file f=z:;"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    RawConn raw(port);
    raw.Send("POST /form HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + k.type +
             "\r\nContent-Length: " + std::to_string(k.body.size()) + "\r\n\r\n" + k.body);
    std::string got = raw.ReadAll();
    size_t at = got.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos) << got;
    EXPECT_THAT(got.substr(at + 4), ::testing::StartsWith(k.answer));
    EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("EXCEPTION")));
  }
}

TEST_F(Layer, AStreamedAnswerIsSentInChunks) {
  Serve();
  auto res = LoopbackRequest("GET", port, "/stream?n=5", {}, std::chrono::seconds(20));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(res->Header("Content-Type"), "text/plain");
  EXPECT_EQ(res->body.size(), 5u * 16 * 1024);
  auto head = LoopbackRequest("HEAD", port, "/stream?n=5", {}, std::chrono::seconds(20));
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST_F(Layer, AGoneClientEndsTheRequest) {
  Serve();
  {
    RawConn c(port);
    c.Send(Get("/wait"));
    ASSERT_TRUE(waitStarted.Wait());
  }  // the browser closes the connection
  EXPECT_TRUE(waitEnded.Wait()) << "the request's context ends with its connection";
  {
    RawConn c(port);
    c.Send(Get("/stream"));
    EXPECT_THAT(c.ReadUntil("ppp"), ::testing::HasSubstr("ppp"));
  }
  EXPECT_TRUE(streamGone.Wait()) << "the producer hears that the client has gone";
  RawConn after(port);
  after.Send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(after.ReadAll(), ::testing::HasSubstr("\r\n\r\nok\n"));
}

TEST_F(Layer, ShutdownEndsTheRequestsStillRunning) {
  Serve();
  RawConn waiting(port);
  waiting.Send(Get("/wait"));
  ASSERT_TRUE(waitStarted.Wait());
  RawConn streaming(port);
  streaming.Send(Get("/stream"));
  EXPECT_THAT(streaming.ReadUntil("ppp"), ::testing::HasSubstr("ppp"));
  RawConn idle(port);
  http.Shutdown(std::chrono::milliseconds(50));
  EXPECT_TRUE(waitEnded.Wait()) << "the request's context ends with the server";
  EXPECT_TRUE(streamGone.Wait()) << "the producer hears that the answer is over";
  bool closed = false;
  idle.ReadAll(&closed);
  EXPECT_TRUE(closed) << "every connection is closed";
}

TEST_F(Layer, AThrowingHandlerAnswersAPlain500) {
  Serve();
  RawConn c(port);
  c.Send("GET /throw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = c.ReadAll();
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 500"));
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\nInternal Server Error\n"));
  EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("secret")));
  EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("EXCEPTION")));
}

TEST_F(Layer, AtTheCapTheLongestWaitForAHeadMakesRoom) {
  http.SetLimits(4, 3);
  Serve();
  // At work (its whole head came), idle, and half a head, in that order.
  RawConn working(port);
  ASSERT_TRUE(working.Send(Get("/hold")));
  ASSERT_TRUE(WaitStarted(1));
  RawConn idle(port);
  RawConn half(port);
  ASSERT_TRUE(half.Send("GET /ok HTTP/1.1\r\nHost: x\r\n"));
  while (http.OpenConnections() < 3) std::this_thread::yield();

  RawConn newest(port);
  ASSERT_TRUE(newest.Send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_THAT(newest.ReadAll(), ::testing::HasSubstr("\r\n\r\nok\n")) << "the newest is let in";
  bool closed = false;
  EXPECT_EQ(idle.ReadAll(&closed), "");
  EXPECT_TRUE(closed) << "the oldest of those without a whole head made room";
  ASSERT_TRUE(half.Send("Connection: close\r\n\r\n"));
  EXPECT_THAT(half.ReadAll(), ::testing::HasSubstr("\r\n\r\nok\n")) << "a newer one keeps its place";
  Release();
  EXPECT_THAT(working.ReadUntil("held\n"), ::testing::HasSubstr("held\n")) << "one at work is never shed";
  EXPECT_EQ(http.RefusedConnections(), 0u);
}

TEST_F(Layer, AtTheCapWithEveryConnectionAtWorkTheNewestIsRefused) {
  http.SetLimits(4, 3);
  Serve();
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(held.back()->Send(Get("/hold")));
  }
  ASSERT_TRUE(WaitStarted(3));
  RawConn beyond(port);
  bool closed = false;
  EXPECT_EQ(beyond.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(http.RefusedConnections(), 1u);
  Release();
  for (auto& c : held) EXPECT_THAT(c->ReadUntil("held\n"), ::testing::HasSubstr("held\n")) << "those held are served";
}

TEST_F(Layer, AHeaderThatArrivedWholeOutlivesTheDeadlineWhileWaitingForAThread) {
  http.SetLimits(1, 100);
  http.SetTimeouts(std::chrono::milliseconds(200), std::chrono::seconds(1));
  Serve();
  RawConn busy(port);
  busy.Send(Get("/hold"));
  ASSERT_TRUE(WaitStarted(1));  // the only thread is taken
  RawConn sent(port);
  ASSERT_TRUE(sent.Send(Get("/ok")));
  // Opened later, so its deadline passes later; once it is closed, the
  // deadline of the whole header that waits has passed too.
  RawConn silent(port);
  bool closed = false;
  silent.ReadAll(&closed);
  EXPECT_TRUE(closed) << "a header that never comes is still cut";
  Release();
  EXPECT_THAT(busy.ReadUntil("held\n"), ::testing::HasSubstr("held\n"));
  EXPECT_THAT(sent.ReadUntil("ok\n"), ::testing::HasSubstr("\r\n\r\nok\n"))
      << "the client sent its header in time; only the server was busy";
}

TEST_F(Layer, TheWholeHeaderHasOneDeadline) {
  http.SetTimeouts(std::chrono::milliseconds(400), std::chrono::seconds(1));
  Serve();
  RawConn c(port);
  ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n"));
  // Each line comes well within the wait for one read, so only a deadline for
  // the whole header ends this.
  bool closed = false;
  std::string got;
  for (int line = 0; line < 5000 && !closed; ++line) {
    if (!c.Send("X-Slow: " + std::to_string(line) + "\r\n")) {
      closed = true;
      break;
    }
    if (c.WaitReadable(std::chrono::milliseconds(40))) got += c.ReadAll(&closed);
  }
  EXPECT_TRUE(closed);
  EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("200 OK")));
}

// A server that listens on a port the process also holds on another address
// takes only its own socket, and leaves the other one listening when it ends.
TEST(HttpServerListen, LeavesAnotherAddressesSocketOnTheSamePortAlone) {
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  socklen_t l = sizeof a;
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&a), &l), 0);
  const int port = ntohs(a.sin_port);
  {
    HttpServer http;
    ASSERT_TRUE(http.Listen("127.0.0.1", port));
    EXPECT_EQ(http.Port(), port);
  }
  int listening = 0;
  l = sizeof listening;
  EXPECT_EQ(::getsockopt(other, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l), 0) << "the other socket was closed";
  EXPECT_EQ(listening, 1);
  ::close(other);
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
    router.Handle("GET /api/status", [](Response& w, const Request&) { writeJSON(w, base::OrderedJson{{"ok", true}}); });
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

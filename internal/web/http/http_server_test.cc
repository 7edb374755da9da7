// The HTTP layer alone over a real socket on 127.0.0.1: bodies, forms, streams, caps and deadlines.

#include "internal/web/http/http_server.h"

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

#include "internal/web/http/client.h"
#include "internal/web/http/router.h"
#include "internal/web/http/wire_test.h"

namespace pel::web {
namespace {

using testutil::CountOf;
using testutil::RawConn;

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
      {"a small body the handler ignores",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'i'), "HTTP/1.1 200",
       true},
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
                          {"POST",
                           "/form",
                           {{"Content-Type", testutil::kFormType}},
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
      {"cut short", "multipart/form-data; boundary=bnd",
       "--bnd\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nda", "invalid"},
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
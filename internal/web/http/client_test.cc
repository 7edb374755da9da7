#include "internal/web/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/web/http/http_server.h"
#include "internal/web/http/router.h"

namespace pel::web {
namespace {

constexpr std::chrono::seconds kPatient(20);

// A listening socket on 127.0.0.1 that accepts only when told to.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// Answers one connection with fixed bytes: reads the request head, writes the
// answer and closes.
std::jthread AnswerOnce(const Listener& l, std::string answer) {
  return std::jthread([fd = l.fd, answer = std::move(answer)] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  });
}

TEST(LoopbackClient, TalksToOurServer) {
  Router router;
  router.Handle("GET /plain", [](Response& w, const Request& r) {
    w.SetHeader("X-Seen", r.Header("X-Sent") + " " + r.Header("Host"));
    PlainText(w, 200, "ok");
  });
  router.Handle("POST /echo", [](Response& w, const Request& r) {
    auto b = r.Body(1 << 20);
    PlainText(w, b ? 201 : 400, b ? r.Header("Content-Type") + " " + *b : "unread");
  });
  router.Handle("GET /empty", [](Response& w, const Request&) { w.status = 204; });
  router.Handle("GET /stream", [](Response& w, const Request&) {
    w.SetHeader("Content-Type", "text/plain");
    w.stream = [](BodyWriter& out) {
      for (char c : std::string("abc")) out.Write(std::string(40'000, c));
    };
  });
  HttpServer http;
  ASSERT_TRUE(http.Listen("127.0.0.1", 0));
  http.Start(router.AsHandler());

  const std::string streamed = std::string(40'000, 'a') + std::string(40'000, 'b') + std::string(40'000, 'c');
  struct Case {
    const char* label;
    ClientRequest request;
    int status;
    const char* header;  // a header of the answer and its value
    std::string value;
    std::string body;
  };
  const Case cases[] = {
      {"headers both ways",
       {"GET", "/plain?x=1", {{"X-Sent", "hi"}}, ""},
       200,
       "X-Seen",
       "hi 127.0.0.1:" + std::to_string(http.Port()),
       "ok\n"},
      {"a body with its length",
       {"POST", "/echo", {{"Content-Type", "application/json"}}, "{\"a\":1}"},
       201,
       "Content-Type",
       "text/plain; charset=utf-8",
       "application/json {\"a\":1}\n"},
      {"an empty post",
       {"POST", "/echo", {{"Content-Type", "application/json"}}, ""},
       201,
       "Content-Length",
       "18",
       "application/json \n"},
      {"chunked", {"GET", "/stream", {}, ""}, 200, "Transfer-Encoding", "chunked", streamed},
      {"head of a chunked answer", {"HEAD", "/stream", {}, ""}, 200, "Content-Type", "text/plain", ""},
      {"no content", {"GET", "/empty", {}, ""}, 204, "Connection", "close", ""},
      {"no route",
       {"GET", "/nothing", {}, ""},
       404,
       "Content-Type",
       "text/plain; charset=utf-8",
       "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = LoopbackSend(http.Port(), c.request, kPatient);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->Header(c.header), c.value);
    EXPECT_EQ(a->body.size(), c.body.size());
    EXPECT_TRUE(a->body == c.body) << a->body.substr(0, 100);
  }
  http.Shutdown(std::chrono::seconds(3));
}

TEST(LoopbackClient, ReadsWhatTheServerSends) {
  struct Case {
    const char* label;
    std::string answer;
    int status;  // 0: the client fails with kBadAnswer
    std::string body;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", 200, "hello"},
      {"no length: up to the close", "HTTP/1.0 200 OK\r\n\r\nall of it", 200, "all of it"},
      {"no reason phrase", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 404, ""},
      {"chunks with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nB\r\n 0123456789\r\n0\r\nT: 1\r\n\r\n",
       200, "hello 0123456789"},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok", 202,
       "ok"},
      {"closed before answering", "", 0, ""},
      {"closed in the head", "HTTP/1.1 200 OK\r\nContent-Len", 0, ""},
      {"closed in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, ""},
      {"closed in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", 0, ""},
      {"closed before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 0, ""},
      {"a chunk longer than said", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 0, ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, ""},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nabc", 0, ""},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", 0, ""},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", 0, ""},
      {"header without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Listener l;
    auto server = AnswerOnce(l, c.answer);
    auto a = LoopbackSend(l.port, {"GET", "/x", {}, ""}, kPatient);
    if (c.status == 0) {
      ASSERT_FALSE(a) << a->status;
      EXPECT_TRUE(a.error().Is(kBadAnswer)) << a.error().Message();
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
  }
}

TEST(LoopbackClient, GivesUpOnAServerThatNeverAnswers) {
  // The kernel completes the connection, and nobody ever reads it.
  Listener silent;
  auto a = LoopbackSend(silent.port, {"GET", "/", {}, ""}, std::chrono::milliseconds(100));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(kNoAnswerInTime)) << a.error().Message();
  EXPECT_THAT(a.error().Message(), ::testing::StartsWith("GET 127.0.0.1:" + std::to_string(silent.port) + "/: "));

  int gone = 0;
  {
    Listener closed;
    gone = closed.port;
  }
  auto refused = LoopbackRequest("GET", gone, "/", {}, kPatient);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Is(kNoAnswerInTime));
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("connect: Connection refused"));
}

}  // namespace
}  // namespace pel::web

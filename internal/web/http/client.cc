#include "internal/web/http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace pel::web {
namespace {

using Clock = std::chrono::steady_clock;

// A head larger than this is no answer of ours.
constexpr size_t kHeadLimit = 64 * 1024;

base::Error SystemError(std::string_view what, int err) {
  return base::Error(std::string(what) + ": " + std::strerror(err));
}

base::Error Bad(std::string_view detail) {
  return base::Error(kBadAnswer, std::string(kBadAnswer.text) + ": " + std::string(detail));
}

// One connection with a deadline for everything done on it.
class Conn {
 public:
  explicit Conn(Clock::time_point deadline) : deadline_(deadline) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Status Connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return std::unexpected(SystemError("socket", errno));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return base::Ok();
    if (errno != EINPROGRESS) return std::unexpected(SystemError("connect", errno));
    if (auto w = wait(POLLOUT); !w) return w;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(SystemError("connect", err));
    return base::Ok();
  }

  // Sends all of data; false when the server closed its end first (it may
  // have answered without reading everything, so its answer is still read).
  base::Result<bool> SendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto w = wait(POLLOUT); !w) return std::unexpected(w.error());
        continue;
      }
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
      return std::unexpected(SystemError("send", errno));
    }
    return true;
  }

  // Appends what arrives to buf; false once the server has closed.
  base::Result<bool> Recv(std::string& buf) {
    char chunk[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto w = wait(POLLIN); !w) return std::unexpected(w.error());
        continue;
      }
      // A reset after the server has said what it had to is its close.
      if (errno == ECONNRESET) return false;
      return std::unexpected(SystemError("recv", errno));
    }
  }

 private:
  base::Status wait(short events) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return base::Fail(kNoAnswerInTime);
      pollfd p{fd_, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (n > 0) return base::Ok();
      if (n < 0 && errno != EINTR) return std::unexpected(SystemError("poll", errno));
    }
  }

  int fd_ = -1;
  Clock::time_point deadline_;
};

// The answer's bytes as they arrive, read from the front.
class Reader {
 public:
  explicit Reader(Conn& c) : c_(c) {}

  // Makes at least n bytes past the read position available; false when the
  // server closed first.
  base::Result<bool> Need(size_t n) {
    while (buf_.size() - pos_ < n) {
      auto more = c_.Recv(buf_);
      if (!more) return std::unexpected(more.error());
      if (!*more) return false;
    }
    return true;
  }

  // Up to and without the next CRLF, which is consumed; limit bounds the line.
  base::Result<std::string> Line(size_t limit) {
    for (;;) {
      size_t end = buf_.find("\r\n", pos_);
      if (end != std::string::npos) {
        std::string line = buf_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return line;
      }
      if (buf_.size() - pos_ > limit) return std::unexpected(Bad("line too long"));
      auto more = c_.Recv(buf_);
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(Bad("closed in a line"));
    }
  }

  std::string Take(size_t n) {
    std::string out = buf_.substr(pos_, n);
    pos_ += n;
    compact();
    return out;
  }

  // Everything until the server closes.
  base::Result<std::string> Rest() {
    for (;;) {
      auto more = c_.Recv(buf_);
      if (!more) return std::unexpected(more.error());
      if (!*more) return Take(buf_.size() - pos_);
    }
  }

 private:
  void compact() {
    if (pos_ > 64 * 1024) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  Conn& c_;
  std::string buf_;
  size_t pos_ = 0;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The status line and header lines up to the blank line.
base::Status ReadHead(Reader& r, ClientAnswer& a) {
  auto status = r.Line(kHeadLimit);
  if (!status) return std::unexpected(status.error());
  // HTTP/1.x SSS reason
  std::string_view s = *status;
  if (s.size() < 12 || !s.starts_with("HTTP/1.") || s[8] != ' ' || (s.size() > 12 && s[12] != ' '))
    return std::unexpected(Bad("status line \"" + std::string(s.substr(0, 40)) + "\""));
  auto [end, ec] = std::from_chars(s.data() + 9, s.data() + 12, a.status);
  if (ec != std::errc() || end != s.data() + 12 || a.status < 100) return std::unexpected(Bad("status code"));
  a.headers.clear();
  size_t headSize = s.size();
  for (;;) {
    auto line = r.Line(kHeadLimit);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) return base::Ok();
    headSize += line->size();
    if (headSize > kHeadLimit) return std::unexpected(Bad("head too large"));
    size_t colon = line->find(':');
    if (colon == std::string::npos || colon == 0) return std::unexpected(Bad("header line"));
    std::string_view l = *line;
    a.headers.emplace_back(std::string(l.substr(0, colon)), std::string(Trim(l.substr(colon + 1))));
  }
}

base::Result<std::string> ReadChunked(Reader& r) {
  std::string body;
  for (;;) {
    auto line = r.Line(1024);
    if (!line) return std::unexpected(line.error());
    std::string_view size = Trim(std::string_view(*line).substr(0, line->find(';')));
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
    if (size.empty() || ec != std::errc() || end != size.data() + size.size())
      return std::unexpected(Bad("chunk size \"" + std::string(size.substr(0, 20)) + "\""));
    if (n == 0) break;
    auto got = r.Need(n + 2);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(Bad("closed in a chunk"));
    body += r.Take(n);
    if (r.Take(2) != "\r\n") return std::unexpected(Bad("chunk without its line end"));
  }
  // Trailers, up to the blank line; none of them is kept.
  for (;;) {
    auto line = r.Line(kHeadLimit);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) return body;
  }
}

base::Status ReadBody(Reader& r, const ClientRequest& req, ClientAnswer& a) {
  if (req.method == "HEAD" || a.status == 204 || a.status == 304) return base::Ok();
  std::string te = base::AsciiLower(a.Header("Transfer-Encoding"));
  if (!te.empty()) {
    if (!Trim(te).ends_with("chunked")) return std::unexpected(Bad("transfer coding \"" + te + "\""));
    auto body = ReadChunked(r);
    if (!body) return std::unexpected(body.error());
    a.body = std::move(*body);
    return base::Ok();
  }
  std::string cl = a.Header("Content-Length");
  if (cl.empty()) {
    auto body = r.Rest();
    if (!body) return std::unexpected(body.error());
    a.body = std::move(*body);
    return base::Ok();
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  if (ec != std::errc() || end != cl.data() + cl.size()) return std::unexpected(Bad("content length \"" + cl + "\""));
  auto got = r.Need(n);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(Bad("closed in the body"));
  a.body = r.Take(n);
  return base::Ok();
}

base::Result<ClientAnswer> Exchange(int port, const ClientRequest& req, Clock::time_point deadline) {
  Conn c(deadline);
  if (auto s = c.Connect(port); !s) return std::unexpected(s.error());
  std::string head = req.method + " " + req.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n";
  for (const auto& [k, v] : req.headers) head += k + ": " + v + "\r\n";
  if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD"))
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  head += "\r\n";
  auto sent = c.SendAll(head);
  if (sent && *sent) sent = c.SendAll(req.body);
  if (!sent) return std::unexpected(sent.error());
  Reader r(c);
  ClientAnswer a;
  // Interim answers (100 Continue and the like) come before the real one.
  do {
    if (auto s = ReadHead(r, a); !s) return std::unexpected(s.error());
  } while (a.status < 200 && a.status != 101);
  if (auto s = ReadBody(r, req, a); !s) return std::unexpected(s.error());
  return a;
}

}  // namespace

base::Result<ClientAnswer> LoopbackSend(int port, const ClientRequest& request, std::chrono::milliseconds timeout) {
  auto a = Exchange(port, request, Clock::now() + timeout);
  if (!a) return base::Fail(request.method + " 127.0.0.1:" + std::to_string(port) + request.target, a.error());
  return a;
}

base::Result<ClientAnswer> LoopbackRequest(std::string_view method, int port, std::string_view path,
                                           const ClientHeaders& headers, std::chrono::milliseconds timeout) {
  ClientRequest req{std::string(method), std::string(path), headers, ""};
  if (method == "POST") req.headers.emplace_back("Content-Type", "application/octet-stream");
  return LoopbackSend(port, req, timeout);
}

}  // namespace pel::web

#include "internal/web/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

namespace pel::web {

struct HttpServer::Impl {
  httplib::Server svr;
  base::Context ctx;
  std::function<void()> cancel;
  HandlerFunc handler;
  std::thread loop;
  int port = 0;
  int listenFd = -1;  // the bound socket, closed here when never served
  bool stopped = false;

  std::mutex mu;  // guards busy
  std::condition_variable idle;
  int busy = 0;  // requests being handled
};

namespace {

using Impl = HttpServer::Impl;

// One thread per connection. Each thread holds the server state, so a
// connection that outlives Shutdown never touches freed memory.
class PerConnection : public httplib::TaskQueue {
 public:
  explicit PerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  void enqueue(std::function<void()> fn) override {
    std::thread([keep = impl_, fn = std::move(fn)] { fn(); }).detach();
  }
  void shutdown() override {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Counts a request in progress for Shutdown's grace.
struct Busy {
  Impl& impl;
  explicit Busy(Impl& i) : impl(i) {
    std::lock_guard lock(impl.mu);
    ++impl.busy;
  }
  ~Busy() {
    std::lock_guard lock(impl.mu);
    if (--impl.busy == 0) impl.idle.notify_all();
  }
};

Request fromLibrary(const httplib::Request& in, const base::Context& ctx) {
  Request r;
  r.method = in.method;
  r.target = in.target;
  size_t q = in.target.find('?');
  r.path = PercentDecode(std::string_view(in.target).substr(0, q));
  if (q != std::string::npos) {
    r.rawQuery = in.target.substr(q + 1);
    r.query = ParseQuery(r.rawQuery);
  }
  for (const auto& [k, v] : in.headers) r.headers.emplace(k, v);
  r.remoteAddr = in.remote_addr;
  r.ctx = ctx;
  return r;
}

bool hasBody(const httplib::Request& in) {
  if (in.has_header("Transfer-Encoding")) return true;
  std::string len = in.get_header_value("Content-Length");
  return !len.empty() && len != "0";
}

// The socket of this request's connection, found by its two addresses.
int socketOf(const httplib::Request& in) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_in local{}, peer{};
    socklen_t l = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) != 0 || local.sin_family != AF_INET) continue;
    l = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l) != 0) continue;
    char addr[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    if (ntohs(local.sin_port) == in.local_port && ntohs(peer.sin_port) == in.remote_port && in.remote_addr == addr) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string wireForm(const Response& w, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(w.status) + " " + std::string(StatusText(w.status)) + "\r\n";
  for (const auto& [k, v] : w.headers) {
    if (base::AsciiLower(k) == "content-length" || base::AsciiLower(k) == "connection") continue;
    out += k + ": " + v + "\r\n";
  }
  out += "Content-Length: " + std::to_string(w.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head) out += w.body;
  return out;
}

// Answers on the socket itself and closes it gracefully: the answer, then our
// end of the stream, then whatever the client still sends is read and dropped
// for a moment, so that the close doesn't reset the connection before the
// client has read the answer. The library's own write then fails, which ends
// the connection without parsing anything more from it.
bool answerAndClose(const httplib::Request& in, const Response& w) {
  int fd = socketOf(in);
  if (fd < 0) return false;
  std::string data = wireForm(w, in.method == "HEAD");
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  size_t drained = 0;
  char buf[16384];
  while (drained < (size_t{1} << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 250))) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_RD);
  return true;
}

// The listening socket bound to the port (the library keeps its own to itself).
int listeningSocket(int port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_in local{};
    socklen_t l = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) != 0 || local.sin_family != AF_INET) continue;
    int listening = 0;
    l = sizeof listening;
    if (ntohs(local.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l) == 0 &&
        listening) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

void toLibrary(const Response& w, httplib::Response& res) {
  res.status = w.status;
  std::string contentType;
  for (const auto& [k, v] : w.headers) {
    if (base::AsciiLower(k) == "content-length") continue;
    if (w.file && base::AsciiLower(k) == "content-type") {
      contentType = v;
      continue;
    }
    res.headers.emplace(k, v);
  }
  if (w.file) {
    FileBody f = *w.file;
    auto stream = std::make_shared<std::ifstream>(f.path, std::ios::binary);
    res.set_content_provider(
        static_cast<size_t>(f.length), contentType,
        [f, stream](size_t offset, size_t length, httplib::DataSink& sink) {
          if (!*stream) return false;
          stream->seekg(static_cast<std::streamoff>(f.offset + offset));
          std::string buf(std::min<size_t>(length, 64 * 1024), '\0');
          stream->read(buf.data(), static_cast<std::streamsize>(buf.size()));
          auto n = static_cast<size_t>(stream->gcount());
          if (n == 0) return false;
          return sink.write(buf.data(), n);
        });
    return;
  }
  res.body = w.body;
}

}  // namespace

HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  impl_->ctx = ctx;
  impl_->cancel = cancel;
  std::weak_ptr<Impl> weak = impl_;
  impl_->svr.new_task_queue = [weak] { return new PerConnection(weak.lock()); };
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would
  // let a second copy listen on a port this one holds.
  impl_->svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impl_->svr.set_read_timeout(std::chrono::seconds(10));
  impl_->svr.set_keep_alive_timeout(5);
  impl_->svr.set_keep_alive_max_count(1000);
  // Answers go out in two writes (header, body); without this the second waits
  // for the client's delayed acknowledgement.
  impl_->svr.set_tcp_nodelay(true);
}

HttpServer::~HttpServer() { Shutdown(std::chrono::milliseconds(0)); }

base::Status HttpServer::Listen(std::string_view host, int port) {
  std::string h(host);
  errno = 0;
  int bound = port == 0 ? impl_->svr.bind_to_any_port(h) : (impl_->svr.bind_to_port(h, port) ? port : -1);
  if (bound < 0) {
    int err = errno;
    return base::Fail("listen tcp " + h + ":" + std::to_string(port) + ": " +
                      (err != 0 ? std::string(std::strerror(err)) : std::string("address already in use")));
  }
  impl_->port = bound;
  // The library listens with a backlog of 5; a burst of connections (a page
  // loading its files, a benchmark) needs more. Listening again on the bound
  // socket only changes its backlog.
  impl_->listenFd = listeningSocket(bound);
  if (impl_->listenFd >= 0) ::listen(impl_->listenFd, SOMAXCONN);
  return base::Ok();
}

void HttpServer::SetTimeouts(std::chrono::milliseconds header, std::chrono::milliseconds idle) {
  impl_->svr.set_read_timeout(header);
  impl_->svr.set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
}

int HttpServer::Port() const { return impl_->port; }

void HttpServer::Start(HandlerFunc handler) {
  // A client that goes away mid-answer must not end the process.
  struct sigaction old{};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  Impl& im = *impl_;
  if (im.port == 0 || im.loop.joinable()) return;
  im.handler = std::move(handler);
  im.svr.set_pre_routing_handler([&im](const httplib::Request& in, httplib::Response& res) {
    // Byte ranges are ours to apply (only to whole answers with status 200).
    const_cast<httplib::Request&>(in).ranges.clear();
    Busy busy(im);
    Request r = fromLibrary(in, im.ctx);
    r.SetHeadersOnly(true);
    Response w;
    im.handler(w, r);
    if (w.deferred) return httplib::Server::HandlerResponse::Unhandled;
    if ((w.closeConnection || hasBody(in)) && answerAndClose(in, w)) return httplib::Server::HandlerResponse::Handled;
    toLibrary(w, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto whole = [&im](const httplib::Request& in, httplib::Response& res, Request::BodySource body) {
    Busy busy(im);
    Request r = fromLibrary(in, im.ctx);
    r.SetBodySource(std::move(body));
    Response w;
    im.handler(w, r);
    toLibrary(w, res);
  };
  auto readBody = [](const httplib::Request& in) {
    return [&in](size_t limit) -> base::Result<std::string> {
      return in.body.size() > limit ? in.body.substr(0, limit + 1) : in.body;
    };
  };
  auto streamBody = [](const httplib::ContentReader& reader) {
    return [&reader](size_t limit) -> base::Result<std::string> {
      // The whole body is read so that the connection stays in step; what lies
      // past the limit is dropped.
      std::string got;
      bool ok = reader([&](const char* data, size_t n) {
        if (got.size() <= limit) got.append(data, std::min(n, limit + 1 - got.size()));
        return true;
      });
      if (!ok) return base::Fail("read request body: connection failed");
      return got;
    };
  };
  im.svr.Get(".*", [whole, readBody](const httplib::Request& in, httplib::Response& res) {
    whole(in, res, readBody(in));
  });
  im.svr.Options(".*", [whole, readBody](const httplib::Request& in, httplib::Response& res) {
    whole(in, res, readBody(in));
  });
  auto withReader = [whole, streamBody](const httplib::Request& in, httplib::Response& res,
                                        const httplib::ContentReader& reader) { whole(in, res, streamBody(reader)); };
  im.svr.Post(".*", withReader);
  im.svr.Put(".*", withReader);
  im.svr.Patch(".*", withReader);
  im.svr.Delete(".*", withReader);
  im.loop = std::thread([&im] { im.svr.listen_after_bind(); });
  // Shutdown's stop only takes once the loop runs.
  while (!im.svr.is_running()) std::this_thread::yield();
}

void HttpServer::Shutdown(std::chrono::milliseconds grace) {
  Impl& im = *impl_;
  if (im.stopped) return;
  im.stopped = true;
  if (!im.loop.joinable()) {
    if (im.listenFd >= 0) ::close(im.listenFd);
    im.cancel();
    return;
  }
  im.svr.stop();
  if (im.loop.joinable()) im.loop.join();
  std::unique_lock lock(im.mu);
  im.idle.wait_for(lock, grace, [&] { return im.busy == 0; });
  lock.unlock();
  im.cancel();
}

}  // namespace pel::web

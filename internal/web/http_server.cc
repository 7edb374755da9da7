#include "internal/web/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace pel::web {

namespace {

using Clock = std::chrono::steady_clock;

// How much of a body the handler left unread is read and dropped to keep the
// connection in step; past it the connection is closed after the answer.
constexpr uint64_t kDrainLimit = uint64_t{1} << 20;

// One open connection.
struct Conn {
  int fd = -1;  // our own duplicate of the connection's socket, closed when it ends
  std::string peer;
  // Everything below is guarded by Impl::mu.
  Clock::time_point deadline = Clock::time_point::max();  // for the request header
  bool inRequest = false;  // from a request's header until its answer is written
  bool awaiting = false;   // answered; kept alive for a next request
  bool gone = false;       // the client went away during the request
  bool closeAfter = false;  // the body wasn't read to its end
  std::function<void()> cancel;  // ends the request's context
  base::Context ctx;
};

// The connection served on this thread.
thread_local std::shared_ptr<Conn> tConn;

}  // namespace

struct HttpServer::Impl {
  httplib::Server svr;
  base::Context ctx;
  std::function<void()> cancel;
  HandlerFunc handler;
  std::thread loop;
  std::thread monitor;
  int port = 0;
  int listenFd = -1;  // the bound socket, closed here when never served
  int wake = -1;      // eventfd that wakes the monitor
  bool stopped = false;
  int workers = 32;
  size_t queued = 256;
  int perAddress = 128;
  std::chrono::milliseconds head{10'000};
  std::chrono::milliseconds idle{5'000};

  std::mutex mu;  // guards everything below, and the fields of each Conn that say so
  std::condition_variable idleCv;
  int busy = 0;  // requests being handled
  std::condition_variable work;
  std::deque<std::pair<std::function<void()>, std::shared_ptr<Conn>>> tasks;
  int running = 0;       // connections being served by a pool thread
  bool closing = false;  // no more connections are taken
  bool monitorStop = false;
  std::set<std::shared_ptr<Conn>> conns;
  std::set<ino_t> known;  // the sockets of conns
  std::map<std::string, int> perPeer;

  ~Impl() {
    if (wake >= 0) ::close(wake);
  }

  void Wake() {
    if (wake < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }
};

namespace {

using Impl = HttpServer::Impl;

ino_t inodeOf(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

std::string peerOf(int fd) {
  sockaddr_in peer{};
  socklen_t l = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l) != 0 || peer.sin_family != AF_INET) return "";
  char addr[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
  return addr;
}

// The connection the library has just accepted on port: the one socket of
// ours on that port that listens not and isn't known yet; -1 when there isn't
// exactly one. Called on the accepting thread right after the accept, so the
// socket is still open. Caller holds im.mu.
int newSocket(const Impl& im) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1, count = 0;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == ::dirfd(d)) continue;
    ino_t ino = inodeOf(fd);
    if (ino == 0 || im.known.contains(ino)) continue;
    sockaddr_in local{};
    socklen_t l = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != im.port)
      continue;
    int listening = 0;
    l = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l) != 0 || listening) continue;
    found = fd;
    ++count;
  }
  ::closedir(d);
  return count == 1 ? found : -1;
}

// Whether a whole request header waits unread on the socket: then the client
// has done its part and only our own reading is late (a thread not yet free,
// a busy machine), so the header deadline doesn't end the connection. Bytes
// already read by the library aren't seen; a blank line in what is left still
// means the header has arrived whole.
bool headerWaiting(int fd) {
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 && std::string_view(buf, static_cast<size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

// Says 503 without waiting and closes.
void refuse(int fd) {
  static constexpr std::string_view k503 =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\n"
      "Connection: close\r\n\r\nPellistan is too busy.\r\n";
  [[maybe_unused]] auto n = ::send(fd, k503.data(), k503.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Ends a connection's time in the books; caller holds im.mu.
void forget(Impl& im, const std::shared_ptr<Conn>& c) {
  if (!im.conns.erase(c)) return;
  im.known.erase(inodeOf(c->fd));
  if (--im.perPeer[c->peer] <= 0) im.perPeer.erase(c->peer);
  ::close(c->fd);
  c->fd = -1;
}

// Connections waiting for a thread while others sit idle between requests:
// the idle ones that have nothing new to read are closed, as many as wait.
// Caller holds im.mu.
void shedIdle(Impl& im) {
  auto excess = im.running + static_cast<int>(im.tasks.size()) - im.workers;
  for (const auto& c : im.conns) {
    if (excess <= 0) return;
    if (!c->awaiting || c->inRequest) continue;
    pollfd p{c->fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) continue;
    ::shutdown(c->fd, SHUT_RDWR);
    c->awaiting = false;
    --excess;
  }
}

// The connection pool the library hands its accepted connections to. It is
// made when serving starts and shut down when the accepting loop ends; the
// threads are detached and keep the server state alive, so a connection that
// outlives Shutdown never touches freed memory.
class Pool : public httplib::TaskQueue {
 public:
  explicit Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
    for (int i = 0; i < impl_->workers; ++i) std::thread([keep = impl_] { run(*keep); }).detach();
  }

  void enqueue(std::function<void()> fn) override {
    Impl& im = *impl_;
    std::unique_lock lock(im.mu);
    int fd = newSocket(im);
    std::shared_ptr<Conn> c;
    if (fd >= 0) {
      std::string peer = peerOf(fd);
      size_t open = static_cast<size_t>(im.running) + im.tasks.size();
      if (im.closing || open >= static_cast<size_t>(im.workers) + im.queued || im.perPeer[peer] >= im.perAddress) {
        if (im.perPeer[peer] == 0) im.perPeer.erase(peer);
        lock.unlock();
        base::Logger()->warn("Connection from {} refused: too many open", peer);
        refuse(fd);
        return;
      }
      int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (dup >= 0) {
        c = std::make_shared<Conn>();
        c->fd = dup;
        c->peer = peer;
        c->deadline = Clock::now() + im.head;
        im.conns.insert(c);
        im.known.insert(inodeOf(dup));
        ++im.perPeer[peer];
      }
    }
    im.tasks.emplace_back(std::move(fn), std::move(c));
    shedIdle(im);
    lock.unlock();
    im.work.notify_one();
    im.Wake();
  }

  void shutdown() override {
    Impl& im = *impl_;
    std::deque<std::pair<std::function<void()>, std::shared_ptr<Conn>>> left;
    {
      std::lock_guard lock(im.mu);
      im.closing = true;
      left.swap(im.tasks);
      for (auto& [fn, c] : left) {
        if (c) ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    im.work.notify_all();
    // The waiting connections run now and end at once on their shut sockets.
    for (auto& [fn, c] : left) serve(im, fn, c);
  }

 private:
  static void serve(Impl& im, const std::function<void()>& fn, const std::shared_ptr<Conn>& c) {
    tConn = c;
    fn();
    tConn = nullptr;
    if (!c) return;
    std::function<void()> cancel;
    {
      std::lock_guard lock(im.mu);
      cancel = std::move(c->cancel);
      forget(im, c);
    }
    if (cancel) cancel();
    im.Wake();
  }

  static void run(Impl& im) {
    for (;;) {
      std::unique_lock lock(im.mu);
      im.work.wait(lock, [&] { return im.closing || !im.tasks.empty(); });
      if (im.tasks.empty()) return;
      auto [fn, c] = std::move(im.tasks.front());
      im.tasks.pop_front();
      ++im.running;
      lock.unlock();
      serve(im, fn, c);
      lock.lock();
      --im.running;
    }
  }

  std::shared_ptr<Impl> impl_;
};

// Watches the open connections: closes those whose request header is late,
// and ends the context of a request whose client has gone.
void watch(Impl& im) {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Conn>> watched;
  for (;;) {
    fds.assign(1, pollfd{im.wake, POLLIN, 0});
    watched.clear();
    auto next = Clock::time_point::max();
    {
      std::lock_guard lock(im.mu);
      if (im.monitorStop) return;
      auto now = Clock::now();
      for (const auto& c : im.conns) {
        if (c->inRequest) {
          if (!c->gone) {
            fds.push_back(pollfd{c->fd, POLLRDHUP, 0});
            watched.push_back(c);
          }
        } else if (c->deadline <= now) {
          // The library's read then sees the end of the stream.
          if (!headerWaiting(c->fd)) ::shutdown(c->fd, SHUT_RDWR);
          c->deadline = Clock::time_point::max();
        } else {
          next = std::min(next, c->deadline);
        }
      }
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      uint64_t n = 0;
      [[maybe_unused]] auto r = ::read(im.wake, &n, sizeof n);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
      std::function<void()> cancel;
      {
        std::lock_guard lock(im.mu);
        const auto& c = watched[i - 1];
        if (!c->inRequest || c->gone) continue;
        c->gone = true;
        cancel = c->cancel;
      }
      if (cancel) cancel();
    }
  }
}

// Counts a request in progress for Shutdown's grace.
struct Busy {
  Impl& impl;
  explicit Busy(Impl& i) : impl(i) {
    std::lock_guard lock(impl.mu);
    ++impl.busy;
  }
  ~Busy() {
    std::lock_guard lock(impl.mu);
    if (--impl.busy == 0) impl.idleCv.notify_all();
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

// Ends our side of the stream, then reads and drops whatever the client still
// sends for a moment, so that the close doesn't reset the connection before
// the client has read the answer. The library's own reads and writes then
// fail, which ends the connection without parsing anything more from it.
void closeGracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::seconds(1);
  size_t drained = 0;
  char buf[16384];
  while (drained < (size_t{1} << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 250))) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_RD);
}

// Answers on the socket itself and closes the connection gracefully.
bool answerAndClose(const httplib::Request& in, const Response& w) {
  std::shared_ptr<Conn> c = tConn;
  if (!c) return false;
  std::string data = wireForm(w, in.method == "HEAD");
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(c->fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  closeGracefully(c->fd);
  return true;
}

// The listening socket bound to host:port (the library keeps its own to
// itself). The address counts too: the process may listen on the same port
// elsewhere, and that socket isn't this server's.
int listeningSocket(const std::string& host, int port) {
  in_addr want{};
  const bool byAddress = ::inet_pton(AF_INET, host.c_str(), &want) == 1;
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
    if (ntohs(local.sin_port) == port && (!byAddress || local.sin_addr.s_addr == want.s_addr) &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l) == 0 && listening) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// A streamed answer's writer over the library's sink.
class SinkWriter : public BodyWriter {
 public:
  SinkWriter(httplib::DataSink& sink, base::Context ctx) : sink_(sink), ctx_(std::move(ctx)) {}
  bool Write(std::string_view piece) override {
    if (gone_ || ctx_.Done()) {
      gone_ = true;
      return false;
    }
    if (piece.empty()) return true;
    if (!sink_.write(piece.data(), piece.size())) gone_ = true;
    return !gone_;
  }
  bool Gone() const override { return gone_ || ctx_.Done(); }

 private:
  httplib::DataSink& sink_;
  base::Context ctx_;
  bool gone_ = false;
};

void toLibrary(const Response& w, httplib::Response& res, const base::Context& ctx) {
  res.status = w.status;
  std::string contentType;
  for (const auto& [k, v] : w.headers) {
    if (base::AsciiLower(k) == "content-length") continue;
    if ((w.file || w.stream) && base::AsciiLower(k) == "content-type") {
      contentType = v;
      continue;
    }
    res.headers.emplace(k, v);
  }
  if (w.stream) {
    res.set_chunked_content_provider(contentType, [producer = w.stream, ctx](size_t, httplib::DataSink& sink) {
      SinkWriter out(sink, ctx);
      try {
        producer(out);
      } catch (const std::exception& e) {
        base::Logger()->error("Streamed answer failed: {}", e.what());
        return false;
      }
      if (out.Gone()) return false;
      sink.done();
      return true;
    });
    return;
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

// The body of one request, read through the library's content reader. What
// the handler leaves unread is drained (up to kDrainLimit) afterwards.
class BodyIO {
 public:
  BodyIO(const httplib::Request& in, const httplib::ContentReader& reader) : in_(in), reader_(reader) {}

  base::Status Raw(const BodySink& sink) {
    // The library reads a form's body only through its form parser.
    if (in_.is_multipart_form_data()) return base::Fail(base::Error(base::kInvalid, "read body: a form"));
    used_ = true;
    complete_ = reader_([&](const char* d, size_t n) { return feed(sink, d, n); });
    if (!complete_ && !stopped_) return base::Fail("read request body: the body was malformed or cut short");
    return base::Ok();
  }

  base::Status Form(const std::function<bool(const FormPartHead&)>& start, const BodySink& data) {
    if (!in_.is_multipart_form_data())
      return base::Fail(base::Error(base::kInvalid, "read form: not multipart/form-data"));
    used_ = true;
    complete_ = reader_(
        [&](const httplib::MultipartFormData& part) {
          if (!stopped_ && !start(FormPartHead{part.name, part.filename, part.content_type})) stopped_ = true;
          return true;
        },
        [&](const char* d, size_t n) { return feed(data, d, n); });
    if (!complete_ && !stopped_)
      return base::Fail(base::Error(base::kInvalid, "read form: malformed or cut short"));
    return base::Ok();
  }

  // Reads what is left; true when the body was read to its end.
  bool Finish() {
    if (used_) return complete_;
    BodySink drop = [](std::string_view) { return false; };
    if (in_.is_multipart_form_data()) {
      return Form([](const FormPartHead&) { return true; }, drop).has_value() && complete_;
    }
    return Raw(drop).has_value() && complete_;
  }

 private:
  bool feed(const BodySink& sink, const char* d, size_t n) {
    if (!stopped_) {
      if (sink(std::string_view(d, n))) return true;
      stopped_ = true;
      return true;
    }
    drained_ += n;
    return drained_ <= kDrainLimit;
  }

  const httplib::Request& in_;
  const httplib::ContentReader& reader_;
  bool used_ = false, complete_ = false, stopped_ = false;
  uint64_t drained_ = 0;
};

}  // namespace

HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  impl_->ctx = ctx;
  impl_->cancel = cancel;
  std::weak_ptr<Impl> weak = impl_;
  impl_->svr.new_task_queue = [weak] { return new Pool(weak.lock()); };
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
  // What a handler throws is logged; the client sees a plain 500, never the
  // exception's text.
  impl_->svr.set_exception_handler([](const httplib::Request& in, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    base::Logger()->error("{} {}: internal error: {}", in.method, in.path, what);
    res = httplib::Response();
    res.status = 500;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("Internal Server Error\n", "text/plain; charset=utf-8");
  });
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
  impl_->listenFd = listeningSocket(h, bound);
  if (impl_->listenFd >= 0) ::listen(impl_->listenFd, SOMAXCONN);
  return base::Ok();
}

void HttpServer::SetTimeouts(std::chrono::milliseconds header, std::chrono::milliseconds idle) {
  impl_->head = header;
  impl_->idle = idle;
  impl_->svr.set_read_timeout(header);
  impl_->svr.set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
}

void HttpServer::SetLimits(int workers, int queued, int perAddress) {
  impl_->workers = std::max(1, workers);
  impl_->queued = static_cast<size_t>(std::max(0, queued));
  impl_->perAddress = std::max(1, perAddress);
}

int HttpServer::Port() const { return impl_->port; }

void HttpServer::Start(HandlerFunc handler) {
  // A client that goes away mid-answer must not end the process.
  struct sigaction old{};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  Impl& im = *impl_;
  if (im.port == 0 || im.loop.joinable()) return;
  im.handler = std::move(handler);
  im.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  im.svr.set_pre_routing_handler([&im](const httplib::Request& in, httplib::Response& res) {
    // Byte ranges are ours to apply (only to whole answers with status 200).
    const_cast<httplib::Request&>(in).ranges.clear();
    std::shared_ptr<Conn> c = tConn;
    base::Context ctx = im.ctx;
    if (c) {
      auto [reqCtx, cancel] = im.ctx.WithCancel();
      ctx = reqCtx;
      {
        std::lock_guard lock(im.mu);
        c->deadline = Clock::time_point::max();
        c->inRequest = true;
        c->awaiting = false;
        c->gone = false;
        c->closeAfter = false;
        c->ctx = reqCtx;
        c->cancel = cancel;
      }
      im.Wake();
    }
    Busy busy(im);
    Request r = fromLibrary(in, ctx);
    r.SetHeadersOnly(true);
    Response w;
    im.handler(w, r);
    if (w.deferred) {
      if (in.method != "GET" && in.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
      if (!hasBody(in)) return httplib::Server::HandlerResponse::Unhandled;
      // Nothing served by GET takes a body; it is refused before it is read.
      w = Response();
      PlainText(w, 400, "This request takes no body.");
    }
    if ((w.closeConnection || hasBody(in)) && answerAndClose(in, w)) return httplib::Server::HandlerResponse::Handled;
    toLibrary(w, res, ctx);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Called once an answer is written: the next request's header is awaited.
  im.svr.set_logger([&im](const httplib::Request&, const httplib::Response&) {
    std::shared_ptr<Conn> c = tConn;
    if (!c) return;
    std::function<void()> cancel;
    bool close = false, shed = false;
    {
      std::lock_guard lock(im.mu);
      c->inRequest = false;
      c->awaiting = true;
      cancel = std::move(c->cancel);
      c->cancel = nullptr;
      c->deadline = Clock::now() + im.idle + im.head;
      close = c->closeAfter;
      // Connections wait for a thread: this one is not kept.
      shed = !close && !im.tasks.empty();
    }
    if (cancel) cancel();
    if (close) closeGracefully(c->fd);
    if (shed) ::shutdown(c->fd, SHUT_RDWR);
    im.Wake();
  });
  auto whole = [&im](const httplib::Request& in, httplib::Response& res, const httplib::ContentReader* reader) {
    std::shared_ptr<Conn> c = tConn;
    base::Context ctx = im.ctx;
    if (c) {
      std::lock_guard lock(im.mu);
      ctx = c->ctx;
    }
    Busy busy(im);
    Request r = fromLibrary(in, ctx);
    std::optional<BodyIO> io;
    if (reader) {
      io.emplace(in, *reader);
      r.SetBodyReaders([&io](const BodySink& sink) { return io->Raw(sink); },
                       [&io](std::string_view, const std::function<bool(const FormPartHead&)>& start,
                             const BodySink& data) { return io->Form(start, data); });
    }
    Response w;
    im.handler(w, r);
    if (io && hasBody(in) && !io->Finish() && c) {
      std::lock_guard lock(im.mu);
      c->closeAfter = true;
    }
    toLibrary(w, res, ctx);
  };
  im.svr.Get(".*", [whole](const httplib::Request& in, httplib::Response& res) { whole(in, res, nullptr); });
  im.svr.Options(".*", [whole](const httplib::Request& in, httplib::Response& res) { whole(in, res, nullptr); });
  auto withReader = [whole](const httplib::Request& in, httplib::Response& res, const httplib::ContentReader& reader) {
    whole(in, res, &reader);
  };
  im.svr.Post(".*", withReader);
  im.svr.Put(".*", withReader);
  im.svr.Patch(".*", withReader);
  im.svr.Delete(".*", withReader);
  im.monitor = std::thread([&im] { watch(im); });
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
  im.idleCv.wait_for(lock, grace, [&] { return im.busy == 0; });
  im.monitorStop = true;
  lock.unlock();
  im.Wake();
  if (im.monitor.joinable()) im.monitor.join();
  im.cancel();
}

}  // namespace pel::web

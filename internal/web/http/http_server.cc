#include "internal/web/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "internal/web/http/multipart.h"

namespace pel::web {

namespace {

using Clock = std::chrono::steady_clock;

// How much of a body the handler left unread is read and dropped to keep the
// connection in step; past it the answer goes out and the connection closes.
constexpr uint64_t kDrainLimit = uint64_t{1} << 20;
// Body bytes held for a handler that reads slower than the client sends;
// reading from the socket pauses above it.
constexpr size_t kBodyHeld = size_t{1} << 20;
// Answer bytes a streamed answer's producer may run ahead of the socket.
constexpr size_t kStreamHeld = size_t{1} << 20;
// How long a closed connection's unread bytes are read and dropped, so that the
// close doesn't reset the connection before the client has read the answer.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr auto kRefusalLogEvery = std::chrono::minutes(1);
// Connections the library may hold beyond the cap: those shut down to make
// room, until it has closed them.
constexpr size_t kClosingRoom = 1024;

// Tags of the loop's own epoll events.
constexpr uint64_t kEvLibrary = 0, kEvWake = 1;
constexpr uint64_t kEvWatch = uint64_t{1} << 62, kEvLinger = uint64_t{2} << 62, kEvKind = uint64_t{3} << 62;

struct Exchange;

// One open connection, known to the loop thread only.
struct ConnState {
  MHD_Connection* conn = nullptr;
  int fd = -1;
  std::string peer;
  Clock::time_point deadline = Clock::time_point::max();  // for the next request head
  // While the connection waits for a whole request head: its place in the
  // loop's list of such connections, oldest first.
  std::optional<std::list<ConnState*>::iterator> waiting;
  bool closing = false;          // shut down by the loop; the library closes it next
  std::string uri;               // the request target as received
  std::shared_ptr<Exchange> ex;  // the request in progress
};

// One request that went to the pool, shared by the loop and the worker.
struct Exchange {
  uint64_t id = 0;
  base::Context ctx;
  std::function<void()> cancel;
  bool head = false;  // a HEAD request: no body goes out
  bool hasBody = false;
  std::optional<uint64_t> contentLength;
  std::string contentEncoding;  // of the request body, lower case
  bool form = false;            // a multipart/form-data body
  int fd = -1;                  // the connection's socket, valid while conn is

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  MHD_Connection* conn = nullptr;  // null once the request has ended
  bool suspended = false;          // the library holds the connection still
  bool watched = false;            // fd is in the loop's epoll for a hang-up
  bool ended = false;              // answered and sent, or the connection went
  bool gone = false;               // the client went away before the end
  // The body as it arrives.
  std::deque<std::string> pieces;
  // Pieces the handler has taken, kept for the next ones: a long upload goes
  // through a few buffers instead of an allocation per piece.
  std::vector<std::string> spare;
  size_t spareBytes = 0;    // capacity kept in spare, at most kBodyHeld
  size_t held = 0;          // bytes in pieces
  uint64_t received = 0;    // bytes the library has handed over
  uint64_t pulled = 0;      // bytes the handler took
  bool bodyEnded = false;   // the last byte has arrived
  bool bodyPaused = false;  // suspended until the handler has taken some of it
  bool discard = false;     // the handler has answered; what comes is dropped
  uint64_t discarded = 0;
  // The answer.
  MHD_Response* response = nullptr;
  unsigned status = 200;
  bool queued = false;
  std::string abortWire;  // an answer to write by hand before closing
  bool aborting = false;
  // A streamed answer's bytes on their way to the socket.
  std::string out;
  size_t outAt = 0;
  bool outEnded = false, outFailed = false, outWaiting = false;

  ~Exchange() {
    if (response != nullptr) MHD_destroy_response(response);
  }
};

// A closed connection's socket, kept open a moment to read and drop what the
// client still sends, with an answer perhaps still to write.
struct Linger {
  int fd = -1;
  std::string pending;
  uint64_t drained = 0;
  Clock::time_point until;
};

}  // namespace

struct HttpServer::Impl {
  std::weak_ptr<Impl> self;  // the pool's tasks keep the state alive through it
  HandlerFunc handler;
  base::Context ctx;
  std::function<void()> cancel;
  int workers = 32;
  size_t connLimit = 16'384;
  std::chrono::milliseconds head{10'000};
  std::chrono::milliseconds idle{5'000};
  int listenFd = -1;
  int port = 0;
  MHD_Daemon* daemon = nullptr;
  int epfd = -1;
  int libEpfd = -1;  // the library's own epoll
  int wake = -1;
  std::thread loop;
  std::thread::id loopId;
  bool started = false;
  bool stopCalled = false;

  // Known to the loop thread only.
  std::set<ConnState*> conns;
  std::unordered_map<uint64_t, std::weak_ptr<Exchange>> watches;
  std::map<int, Linger> lingers;
  Clock::time_point nextSweep = Clock::time_point::max();
  // The connections waiting for a whole request head, in the order they began
  // to wait: at the cap, the first of them makes room for a new one.
  std::list<ConnState*> waitingHead;
  size_t closingCount = 0;  // connections shut down and not yet closed by the library
  uint64_t refusedUnlogged = 0;
  uint64_t shedUnlogged = 0;
  Clock::time_point lastRefusalLog{};
  uint64_t nextId = 1;
  bool quiesced = false;

  std::atomic<size_t> open{0};
  std::atomic<uint64_t> refused{0};

  std::mutex mu;                 // guards everything below
  std::condition_variable work;  // the pool waits on it for tasks
  std::deque<std::function<void()>> tasks;
  int busy = 0;           // requests given to the pool and not yet ended
  bool closing = false;   // the pool takes no more work
  bool stopping = false;  // Shutdown was asked for
  Clock::time_point stopBy{};
  std::deque<std::shared_ptr<Exchange>> aborts;  // answers to write by hand, from workers
  std::vector<uint64_t> kicks;                   // exchanges whose socket the library must look at again
  std::set<std::shared_ptr<Exchange>> live;      // every exchange not yet ended

  ~Impl() {
    if (wake >= 0) ::close(wake);
    if (epfd >= 0) ::close(epfd);
    if (listenFd >= 0) ::close(listenFd);
  }

  void Wake() {
    uint64_t one = 1;
    if (wake >= 0) [[maybe_unused]]
      auto n = ::write(wake, &one, sizeof one);
  }
};

namespace {

using Impl = HttpServer::Impl;

std::string lowerOf(std::string_view s) { return base::AsciiLower(s); }

std::string peerOf(const sockaddr* sa) {
  char addr[INET6_ADDRSTRLEN] = {};
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, addr, sizeof addr);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, addr, sizeof addr);
  }
  return addr;
}

void stopWaiting(Impl& im, ConnState& cs) {
  if (cs.waiting) im.waitingHead.erase(*std::exchange(cs.waiting, std::nullopt));
  cs.deadline = Clock::time_point::max();
}

// The connection now waits for a request head, which must be whole by t.
void startWaiting(Impl& im, ConnState& cs, Clock::time_point t) {
  stopWaiting(im, cs);
  cs.waiting = im.waitingHead.insert(im.waitingHead.end(), &cs);
  cs.deadline = t;
  im.nextSweep = std::min(im.nextSweep, t);
}

// Ends a connection that waits for a head: the library reads the end of the
// stream and closes it.
void shutWaiting(Impl& im, ConnState& cs) {
  stopWaiting(im, cs);
  if (cs.closing) return;
  cs.closing = true;
  ++im.closingCount;
  ::shutdown(cs.fd, SHUT_RDWR);
}

// The answer as bytes on the wire, for the answers written by hand: always
// with Connection: close.
std::string wireForm(const Response& w, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(w.status) + " " + std::string(StatusText(w.status)) + "\r\n";
  for (const auto& [k, v] : w.headers) {
    std::string key = lowerOf(k);
    if (key == "content-length" || key == "connection" || key == "transfer-encoding") continue;
    out += k + ": " + v + "\r\n";
  }
  out += "Content-Length: " + std::to_string(w.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head) out += w.body;
  return out;
}

// Makes the answer's body whole in memory (for answers written by hand).
void bodyInMemory(Response& w) {
  if (w.stream) w.CollectStream();
  if (w.file) {
    std::ifstream in(w.file->path, std::ios::binary);
    std::string data(w.file->length, '\0');
    in.seekg(static_cast<std::streamoff>(w.file->offset));
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    w.body = std::move(data);
    w.file.reset();
  }
}

// Runs the handler; what it throws is logged and answered as a plain 500.
void runHandler(const HandlerFunc& h, Response& w, const Request& r) {
  try {
    h(w, r);
  } catch (const std::exception& e) {
    base::Logger()->error("{} {}: internal error: {}", r.method, r.path, e.what());
    w = Response();
    PlainText(w, 500, "Internal Server Error");
  } catch (...) {
    base::Logger()->error("{} {}: internal error: unknown exception", r.method, r.path);
    w = Response();
    PlainText(w, 500, "Internal Server Error");
  }
}

void addHeaders(MHD_Response* resp, const Response& w, bool skipType) {
  for (const auto& [k, v] : w.headers) {
    std::string key = lowerOf(k);
    if (key == "content-length" || key == "transfer-encoding" || (skipType && key == "content-type")) continue;
    MHD_add_response_header(resp, k.c_str(), v.c_str());
  }
}

// A closed connection's socket (our own duplicate): writes what is pending and
// drops what arrives until the client closes, 1 MiB or a second.
void startLinger(Impl& im, int fd, std::string pending) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return;
  size_t sent = 0;
  while (sent < pending.size()) {
    ssize_t n = ::send(dup, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  pending.erase(0, sent);
  if (pending.empty()) ::shutdown(dup, SHUT_WR);
  Linger l{dup, std::move(pending), 0, Clock::now() + kLinger};
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (l.pending.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
  ev.data.u64 = kEvLinger | static_cast<uint64_t>(dup);
  if (::epoll_ctl(im.epfd, EPOLL_CTL_ADD, dup, &ev) != 0) {
    ::close(dup);
    return;
  }
  im.nextSweep = std::min(im.nextSweep, l.until);
  im.lingers[dup] = std::move(l);
}

void endLinger(Impl& im, std::map<int, Linger>::iterator it) {
  ::epoll_ctl(im.epfd, EPOLL_CTL_DEL, it->first, nullptr);
  // The library's own side of the socket then reads its end too.
  ::shutdown(it->first, SHUT_RDWR);
  ::close(it->first);
  im.lingers.erase(it);
}

void lingerEvent(Impl& im, int fd, uint32_t events) {
  auto it = im.lingers.find(fd);
  if (it == im.lingers.end()) return;
  Linger& l = it->second;
  if (!l.pending.empty() && (events & EPOLLOUT)) {
    ssize_t n = ::send(fd, l.pending.data(), l.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) l.pending.erase(0, static_cast<size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return endLinger(im, it);
    if (l.pending.empty()) {
      ::shutdown(fd, SHUT_WR);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = kEvLinger | static_cast<uint64_t>(fd);
      ::epoll_ctl(im.epfd, EPOLL_CTL_MOD, fd, &ev);
    }
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      l.drained += static_cast<uint64_t>(n);
      if (l.drained > kDrainLimit) return endLinger(im, it);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (l.pending.empty()) return endLinger(im, it);
    break;
  }
  if (events & (EPOLLHUP | EPOLLERR)) endLinger(im, it);
}

// Watching a connection the library doesn't read (a suspended one, or one
// whose handler runs) for its client's hang-up. Caller holds x.mu.
void watchLocked(Impl& im, Exchange& x) {
  if (x.watched || x.conn == nullptr) return;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = kEvWatch | x.id;
  if (::epoll_ctl(im.epfd, EPOLL_CTL_ADD, x.fd, &ev) == 0) x.watched = true;
}
void unwatchLocked(Impl& im, Exchange& x) {
  if (!x.watched) return;
  ::epoll_ctl(im.epfd, EPOLL_CTL_DEL, x.fd, nullptr);
  x.watched = false;
}

// Lets the library go on with a suspended connection. Caller holds x.mu and
// calls the answer (when not null) after letting go of it.
MHD_Connection* resumeLocked(Exchange& x) {
  if (!x.suspended || x.conn == nullptr) return nullptr;
  x.suspended = false;
  return x.conn;
}
void kick(Impl& im, uint64_t id);
void resume(Impl& im, const Exchange& x, MHD_Connection* c) {
  if (c == nullptr) return;
  MHD_resume_connection(c);
  kick(im, x.id);
}

// A connection resumed while its client waits to send: the library learns of
// its socket's readiness only from a new event on it, which the loop makes.
void kick(Impl& im, uint64_t id) {
  {
    std::lock_guard lock(im.mu);
    im.kicks.push_back(id);
  }
  im.Wake();
}

// The streamed answer's writer: hands pieces to the loop, waiting while the
// socket is behind.
class StreamWriter : public BodyWriter {
 public:
  StreamWriter(Impl& im, std::shared_ptr<Exchange> x) : im_(im), x_(std::move(x)) {}
  bool Write(std::string_view piece) override {
    Exchange& x = *x_;
    MHD_Connection* c = nullptr;
    {
      std::unique_lock lock(x.mu);
      x.cv.wait(lock, [&] { return x.ended || x.gone || x.ctx.Done() || x.out.size() - x.outAt < kStreamHeld; });
      if (x.ended || x.gone || x.ctx.Done()) {
        gone_ = true;
        return false;
      }
      if (piece.empty()) return true;
      if (x.outAt >= kStreamHeld || (x.outAt > 0 && x.outAt == x.out.size())) {
        x.out.erase(0, x.outAt);
        x.outAt = 0;
      }
      x.out.append(piece);
      if (x.outWaiting) {
        x.outWaiting = false;
        c = resumeLocked(x);
      }
    }
    resume(im_, x, c);
    return true;
  }
  bool Gone() const override {
    std::lock_guard lock(x_->mu);
    return gone_ || x_->ended || x_->gone || x_->ctx.Done();
  }
  // The producer has written all; failed when it threw.
  void Finish(bool failed) {
    Exchange& x = *x_;
    MHD_Connection* c = nullptr;
    {
      std::lock_guard lock(x.mu);
      x.outEnded = true;
      x.outFailed = failed;
      x.outWaiting = false;
      c = resumeLocked(x);
    }
    resume(im_, x, c);
  }

 private:
  Impl& im_;
  std::shared_ptr<Exchange> x_;
  bool gone_ = false;
};

// The library asks for the next piece of a streamed answer.
ssize_t streamPiece(void* cls, uint64_t, char* buf, size_t max) {
  auto& x = **static_cast<std::shared_ptr<Exchange>*>(cls);
  std::lock_guard lock(x.mu);
  size_t have = x.out.size() - x.outAt;
  if (have > 0) {
    size_t n = std::min(have, max);
    std::memcpy(buf, x.out.data() + x.outAt, n);
    x.outAt += n;
    x.cv.notify_all();
    return static_cast<ssize_t>(n);
  }
  if (x.outEnded) return x.outFailed ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
  if (x.gone || x.conn == nullptr) return MHD_CONTENT_READER_END_WITH_ERROR;
  // Nothing yet: the connection rests until the producer writes.
  x.outWaiting = true;
  x.suspended = true;
  MHD_suspend_connection(x.conn);
  return 0;
}

void freeStream(void* cls) { delete static_cast<std::shared_ptr<Exchange>*>(cls); }

// The library's form of an answer. For a streamed one, *produce says whether
// the producer is to run.
MHD_Response* toLibrary(Response& w, const std::shared_ptr<Exchange>& x, bool head, bool* produce) {
  *produce = false;
  MHD_Response* resp = nullptr;
  if (w.stream) {
    resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &streamPiece,
                                             new std::shared_ptr<Exchange>(x), &freeStream);
    if (head) {
      std::lock_guard lock(x->mu);
      x->outEnded = true;
    } else {
      *produce = true;
    }
  } else if (w.file) {
    int fd = ::open(w.file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      resp = MHD_create_response_from_fd_at_offset64(w.file->length, fd, static_cast<int64_t>(w.file->offset));
      if (resp == nullptr) ::close(fd);
    }
    if (resp == nullptr) {
      base::Logger()->warn("Answer file {} can't be opened: {}", w.file->path.string(), std::strerror(errno));
      w = Response();
      PlainText(w, 500, "Internal Server Error");
    }
  }
  if (resp == nullptr) {
    auto* body = new std::string(std::move(w.body));
    resp = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* p) { delete static_cast<std::string*>(p); }, body);
  }
  addHeaders(resp, w, false);
  if (w.closeConnection) MHD_add_response_header(resp, "Connection", "close");
  return resp;
}

Request fromLibrary(Impl& im, ConnState& cs, const char* method) {
  Request r;
  r.method = method;
  r.target = cs.uri;
  size_t q = r.target.find('?');
  r.path = PercentDecode(std::string_view(r.target).substr(0, q));
  if (q != std::string::npos) {
    r.rawQuery = r.target.substr(q + 1);
    r.query = ParseQuery(r.rawQuery);
  }
  MHD_get_connection_values_n(
      cs.conn, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* k, size_t kn, const char* v, size_t vn) {
        static_cast<Headers*>(cls)->emplace(std::string(k, kn), v ? std::string(v, vn) : std::string());
        return MHD_YES;
      },
      &r.headers);
  r.remoteAddr = cs.peer;
  r.ctx = im.ctx;
  return r;
}

bool hasBody(const Request& r) {
  if (r.HeaderCount("Transfer-Encoding") > 0) return true;
  std::string len = r.Header("Content-Length");
  return !len.empty() && len != "0";
}

// The decoded body, piece by piece, as the loop hands it over. Fails when the
// connection broke before the body's end.
base::Status pullBody(Impl& im, Exchange& x, const BodySink& sink) {
  for (;;) {
    std::string piece;
    MHD_Connection* c = nullptr;
    {
      std::unique_lock lock(x.mu);
      x.cv.wait(lock, [&] { return !x.pieces.empty() || x.bodyEnded || x.ended || x.gone; });
      if (x.pieces.empty()) {
        if (x.bodyEnded) return base::Ok();
        return base::Fail("read request body: the connection closed before the body's end");
      }
      piece = std::move(x.pieces.front());
      x.pieces.pop_front();
      x.held -= piece.size();
      x.pulled += piece.size();
      if (x.bodyPaused && x.held < kBodyHeld / 2) {
        x.bodyPaused = false;
        c = resumeLocked(x);
      }
    }
    if (c != nullptr) {
      resume(im, x, c);
    }
    if (!sink(piece)) return base::Ok();
    std::lock_guard lock(x.mu);
    if (x.spareBytes + piece.capacity() <= kBodyHeld) {
      x.spareBytes += piece.capacity();
      x.spare.push_back(std::move(piece));
    }
  }
}

// The body with its content coding undone.
base::Status decodedBody(Impl& im, Exchange& x, const BodySink& sink) {
  if (x.contentEncoding.empty() || x.contentEncoding == "identity") return pullBody(im, x, sink);
  if (x.contentEncoding != "gzip" && x.contentEncoding != "x-gzip" && x.contentEncoding != "deflate")
    return base::Fail(base::Error(base::kInvalid, "read request body: unknown content coding " + x.contentEncoding));
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return base::Fail("read request body: inflate failed to start");
  std::string out(64 * 1024, '\0');
  bool stopped = false, done = false, bad = false;
  base::Status s = pullBody(im, x, [&](std::string_view piece) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    while (z.avail_in > 0 && !done) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      size_t n = out.size() - z.avail_out;
      if (n > 0 && !sink(std::string_view(out.data(), n))) {
        stopped = true;
        return false;
      }
      if (rc == Z_STREAM_END)
        done = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        bad = true;
        return false;
      }
      if (rc == Z_BUF_ERROR && n == 0) break;
    }
    return true;
  });
  // Whatever inflate still holds.
  while (s && !stopped && !bad && !done) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    size_t n = out.size() - z.avail_out;
    if (n > 0 && !sink(std::string_view(out.data(), n))) break;
    if (rc == Z_STREAM_END)
      done = true;
    else if (n == 0)
      bad = true;
  }
  inflateEnd(&z);
  if (!s) return s;
  if (bad && !stopped) return base::Fail("read request body: the body was malformed or cut short");
  return base::Ok();
}

// The form is read by a parser of our own that holds its own copy of the
// boundary: pieces of a body that arrived before its client went away are
// still read after the library has freed the connection.
base::Status readForm(Impl& im, Exchange& x, std::string_view contentType,
                      const std::function<bool(const FormPartHead&)>& start, const BodySink& data) {
  if (!x.form) return base::Fail(base::Error(base::kInvalid, "not multipart/form-data"));
  return ReadFormBody(contentType, start, data, [&](const BodySink& sink) { return decodedBody(im, x, sink); });
}

// Hands the worker's answer to the loop.
void deliver(Impl& im, const std::shared_ptr<Exchange>& xp, Response& w) {
  Exchange& x = *xp;
  bool bodyLeft = false, abort = false;
  {
    std::lock_guard lock(x.mu);
    if (x.ended) return;
    bodyLeft = x.hasBody && !x.bodyEnded;
    // Unless too much is left, what is left of the body is dropped while it
    // comes; else the answer goes out by hand and the connection closes.
    if (bodyLeft && x.contentLength)
      abort = *x.contentLength - std::min(*x.contentLength, x.pulled) > kDrainLimit + x.held;
  }
  std::string wire;
  if (bodyLeft) {
    bodyInMemory(w);
    wire = wireForm(w, x.head);
  }
  if (abort) {
    {
      std::lock_guard lock(x.mu);
      if (x.ended) return;
      x.abortWire = std::move(wire);
    }
    {
      std::lock_guard lock(im.mu);
      im.aborts.push_back(xp);
    }
    im.Wake();
    return;
  }
  bool produce = false;
  MHD_Response* resp = toLibrary(w, xp, x.head, &produce);
  MHD_Connection* c = nullptr;
  {
    std::lock_guard lock(x.mu);
    if (x.ended) {
      MHD_destroy_response(resp);
      return;
    }
    x.status = static_cast<unsigned>(w.status);
    if (x.bodyEnded && x.suspended) {
      unwatchLocked(im, x);
      MHD_queue_response(x.conn, x.status, resp);
      MHD_destroy_response(resp);
      x.queued = true;
      c = resumeLocked(x);
    } else {
      x.response = resp;
      if (bodyLeft) {
        x.abortWire = std::move(wire);
        x.discard = true;
        x.discarded = x.held;
        x.pieces.clear();
        x.held = 0;
        if (x.bodyPaused) {
          x.bodyPaused = false;
          c = resumeLocked(x);
        }
      }
    }
  }
  resume(im, x, c);
  if (produce) {
    StreamWriter out(im, xp);
    bool failed = false;
    try {
      w.stream(out);
    } catch (const std::exception& e) {
      base::Logger()->error("Streamed answer failed: {}", e.what());
      failed = true;
    } catch (...) {
      base::Logger()->error("Streamed answer failed");
      failed = true;
    }
    out.Finish(failed);
  }
}

// The pool: runs the handler of one request with its body.
void work(const std::shared_ptr<Impl>& im, const std::shared_ptr<Exchange>& xp, Request r) {
  Exchange& x = *xp;
  r.ctx = x.ctx;
  r.SetBodyReaders(
      [&im, &x](const BodySink& sink) -> base::Status {
        if (x.form) return base::Fail(base::Error(base::kInvalid, "read body: a form"));
        return decodedBody(*im, x, sink);
      },
      [&im, &x](std::string_view type, const std::function<bool(const FormPartHead&)>& start, const BodySink& data) {
        return readForm(*im, x, type, start, data);
      });
  Response w;
  runHandler(im->handler, w, r);
  deliver(*im, xp, w);
}

void poolThread(std::shared_ptr<Impl> im) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(im->mu);
      im->work.wait(lock, [&] { return im->closing || !im->tasks.empty(); });
      if (im->tasks.empty()) return;
      task = std::move(im->tasks.front());
      im->tasks.pop_front();
    }
    task();
  }
}

// The head has arrived: the first pass on the loop, then the pool.
MHD_Result begin(Impl& im, ConnState& cs, const char* method) {
  stopWaiting(im, cs);
  Request r = fromLibrary(im, cs, method);
  const bool body = hasBody(r), head = r.method == "HEAD";
  r.SetHeadersOnly(true);
  Response w;
  runHandler(im.handler, w, r);
  if (w.deferred && (r.method == "GET" || head) && body) {
    // Nothing served by GET takes a body; it is refused before it is read.
    w = Response();
    PlainText(w, 400, "This request takes no body.");
  } else if (w.deferred) {
    auto x = std::make_shared<Exchange>();
    x->id = im.nextId++;
    x->conn = cs.conn;
    x->fd = cs.fd;
    x->head = head;
    x->hasBody = body;
    std::string len = r.Header("Content-Length");
    if (!len.empty() && r.HeaderCount("Transfer-Encoding") == 0) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
      if (ec == std::errc() && p == len.data() + len.size()) x->contentLength = n;
    }
    x->contentEncoding = lowerOf(base::TrimSpace(r.Header("Content-Encoding")));
    x->form = body && lowerOf(r.Header("Content-Type")).starts_with("multipart/form-data");
    auto [ctx, cancel] = im.ctx.WithCancel();
    x->ctx = ctx;
    x->cancel = cancel;
    cs.ex = x;
    {
      std::lock_guard lock(x->mu);
      watchLocked(im, *x);
    }
    im.watches[x->id] = x;
    r.SetHeadersOnly(false);
    {
      std::lock_guard lock(im.mu);
      ++im.busy;
      im.live.insert(x);
      im.tasks.push_back([keep = im.self.lock(), x, r = std::move(r)]() mutable { work(keep, x, std::move(r)); });
    }
    im.work.notify_one();
    return MHD_YES;
  }
  if (w.closeConnection || body) {
    // Written by hand so that the unread body is dropped, never answered.
    bodyInMemory(w);
    startLinger(im, cs.fd, wireForm(w, head));
    return MHD_NO;
  }
  if (w.stream) w.CollectStream();
  bool produce = false;
  MHD_Response* resp = toLibrary(w, nullptr, head, &produce);
  MHD_queue_response(cs.conn, static_cast<unsigned>(w.status), resp);
  MHD_destroy_response(resp);
  return MHD_YES;
}

// The library's calls for one request: the head (first call), pieces of the
// body, and calls with nothing once the body is whole.
MHD_Result onAccess(void* cls, MHD_Connection*, const char*, const char* method, const char*, const char* data,
                    size_t* size, void** reqCls) {
  Impl& im = *static_cast<Impl*>(cls);
  auto* cs = static_cast<ConnState*>(*reqCls);
  if (cs == nullptr) return MHD_NO;
  if (!cs->ex) {
    if (*size != 0) return MHD_NO;
    return begin(im, *cs, method);
  }
  Exchange& x = *cs->ex;
  std::unique_lock lock(x.mu);
  if (x.aborting) return MHD_NO;
  if (*size > 0) {
    x.received += *size;
    if (x.discard) {
      x.discarded += *size;
      *size = 0;
      if (x.discarded > kDrainLimit) {
        // Too much left unread: the answer goes out by hand.
        x.aborting = true;
        startLinger(im, x.fd, std::move(x.abortWire));
        return MHD_NO;
      }
      return MHD_YES;
    }
    if (x.spare.empty()) {
      x.pieces.emplace_back(data, *size);
    } else {
      x.spareBytes -= x.spare.back().capacity();
      x.pieces.push_back(std::move(x.spare.back()));
      x.spare.pop_back();
      x.pieces.back().assign(data, *size);
    }
    x.held += *size;
    *size = 0;
    x.cv.notify_all();
    if (x.held >= kBodyHeld) {
      x.bodyPaused = true;
      x.suspended = true;
      MHD_suspend_connection(x.conn);
    }
    return MHD_YES;
  }
  if (!x.bodyEnded) {
    x.bodyEnded = true;
    x.cv.notify_all();
  }
  if (x.response != nullptr && !x.queued) {
    MHD_queue_response(x.conn, x.status, x.response);
    MHD_destroy_response(std::exchange(x.response, nullptr));
    x.queued = true;
    return MHD_YES;
  }
  if (!x.queued) {
    // The handler is still at work: the connection rests until its answer.
    x.suspended = true;
    watchLocked(im, x);
    MHD_suspend_connection(x.conn);
  }
  return MHD_YES;
}

// The library's other calls, all on the loop thread.

void onConnection(void* cls, MHD_Connection* c, void** socketCls, MHD_ConnectionNotificationCode code) {
  Impl& im = *static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* cs = new ConnState();
    cs->conn = c;
    if (const MHD_ConnectionInfo* i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
      cs->fd = i->connect_fd;
    if (const MHD_ConnectionInfo* i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
      cs->peer = peerOf(i->client_addr);
    im.conns.insert(cs);
    startWaiting(im, *cs, Clock::now() + im.head);
    *socketCls = cs;
    ++im.open;
    return;
  }
  auto* cs = static_cast<ConnState*>(*socketCls);
  if (cs == nullptr) return;
  stopWaiting(im, *cs);
  if (cs->closing) --im.closingCount;
  im.conns.erase(cs);
  delete cs;
  *socketCls = nullptr;
  --im.open;
}

void* onURI(void* cls, const char* uri, MHD_Connection* c) {
  (void)cls;
  const MHD_ConnectionInfo* i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  auto* cs = i != nullptr ? static_cast<ConnState*>(i->socket_context) : nullptr;
  if (cs != nullptr) cs->uri = uri != nullptr ? uri : "";
  return cs;
}

void onCompleted(void* cls, MHD_Connection*, void** reqCls, MHD_RequestTerminationCode code) {
  Impl& im = *static_cast<Impl*>(cls);
  auto* cs = static_cast<ConnState*>(*reqCls);
  if (cs == nullptr) return;
  if (!cs->closing) startWaiting(im, *cs, Clock::now() + im.idle + im.head);
  std::shared_ptr<Exchange> x = std::move(cs->ex);
  if (!x) return;
  std::function<void()> cancel;
  {
    std::lock_guard lock(x->mu);
    unwatchLocked(im, *x);
    x->ended = true;
    x->gone = code != MHD_REQUEST_TERMINATED_COMPLETED_OK;
    x->conn = nullptr;
    x->suspended = false;
    cancel = x->cancel;
    x->cv.notify_all();
  }
  if (cancel) cancel();
  im.watches.erase(x->id);
  std::lock_guard lock(im.mu);
  im.live.erase(x);
  --im.busy;
}

MHD_Result onAccept(void* cls, const sockaddr*, socklen_t) {
  Impl& im = *static_cast<Impl*>(cls);
  if (im.open - im.closingCount < im.connLimit) return MHD_YES;
  // At the cap, the connection that has waited longest for a request head
  // makes room: a flood of idle or slow connections never keeps the owner's
  // window out. Only when every connection is at work is the new one refused.
  if (!im.waitingHead.empty()) {
    shutWaiting(im, *im.waitingHead.front());
    ++im.shedUnlogged;
    return MHD_YES;
  }
  ++im.refused;
  ++im.refusedUnlogged;
  return MHD_NO;
}

// A watched connection's client hung up while its handler runs.
void hungUp(Impl& im, uint64_t id) {
  auto it = im.watches.find(id);
  if (it == im.watches.end()) return;
  std::shared_ptr<Exchange> x = it->second.lock();
  if (!x) return;
  std::function<void()> cancel;
  {
    std::lock_guard lock(x->mu);
    x->watched = false;
    ::epoll_ctl(im.epfd, EPOLL_CTL_DEL, x->fd, nullptr);
    if (x->ended) return;
    x->gone = true;
    cancel = x->cancel;
    x->cv.notify_all();
  }
  if (cancel) cancel();
}

// Closes the connections whose head is late, and the lingering sockets whose
// time is up; answers when to look again.
void sweep(Impl& im, Clock::time_point now) {
  if (now < im.nextSweep) return;
  auto next = Clock::time_point::max();
  for (ConnState* cs : im.conns) {
    if (cs->deadline <= now) {
      shutWaiting(im, *cs);
    } else {
      next = std::min(next, cs->deadline);
    }
  }
  for (auto it = im.lingers.begin(); it != im.lingers.end();) {
    auto here = it++;
    if (here->second.until <= now) {
      endLinger(im, here);
    } else {
      next = std::min(next, here->second.until);
    }
  }
  im.nextSweep = next;
}

void logRefusals(Impl& im, Clock::time_point now) {
  if ((im.refusedUnlogged == 0 && im.shedUnlogged == 0) || now - im.lastRefusalLog < kRefusalLogEvery) return;
  if (im.shedUnlogged > 0)
    base::Logger()->warn("Closed {} connections that hadn't sent a request, to make room: too many open (at most {})",
                         im.shedUnlogged, im.connLimit);
  if (im.refusedUnlogged > 0)
    base::Logger()->warn("Refused {} connections: too many open (at most {})", im.refusedUnlogged, im.connLimit);
  im.refusedUnlogged = 0;
  im.shedUnlogged = 0;
  im.lastRefusalLog = now;
}

void takeAborts(Impl& im) {
  std::deque<std::shared_ptr<Exchange>> aborts;
  {
    std::lock_guard lock(im.mu);
    aborts.swap(im.aborts);
  }
  for (auto& x : aborts) {
    MHD_Connection* c = nullptr;
    {
      std::lock_guard lock(x->mu);
      if (x->ended || x->aborting) continue;
      x->aborting = true;
      unwatchLocked(im, *x);
      startLinger(im, x->fd, std::move(x->abortWire));
      c = resumeLocked(*x);
    }
    resume(im, *x, c);
  }
}

// Re-arms the library's own watch of each kicked socket, so that data already
// waiting there is seen; true when there were any.
bool takeKicks(Impl& im) {
  std::vector<uint64_t> kicks;
  {
    std::lock_guard lock(im.mu);
    kicks.swap(im.kicks);
  }
  for (uint64_t id : kicks) {
    auto it = im.watches.find(id);
    if (it == im.watches.end()) continue;
    std::shared_ptr<Exchange> x = it->second.lock();
    if (!x) continue;
    std::lock_guard lock(x->mu);
    if (x->conn == nullptr || x->suspended) continue;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLET;
    ev.data.ptr = x->conn;
    ::epoll_ctl(im.libEpfd, EPOLL_CTL_MOD, x->fd, &ev);
  }
  return !kicks.empty();
}

// Ends every request and connection: the last step of Shutdown.
void closeAll(Impl& im) {
  im.cancel();
  std::set<std::shared_ptr<Exchange>> live;
  {
    std::lock_guard lock(im.mu);
    live = im.live;
    im.closing = true;
  }
  im.work.notify_all();
  for (const auto& x : live) {
    MHD_Connection* c = nullptr;
    {
      std::lock_guard lock(x->mu);
      unwatchLocked(im, *x);
      x->gone = true;
      x->cv.notify_all();
      c = resumeLocked(*x);
    }
    if (c != nullptr) MHD_resume_connection(c);
  }
  MHD_stop_daemon(im.daemon);
  im.daemon = nullptr;
  while (!im.lingers.empty()) endLinger(im, im.lingers.begin());
}

void runLoop(Impl& im) {
  epoll_event evs[64];
  for (;;) {
    auto now = Clock::now();
    int64_t wait = -1;
    MHD_UNSIGNED_LONG_LONG libWait = 0;
    if (MHD_get_timeout(im.daemon, &libWait) == MHD_YES) wait = static_cast<int64_t>(libWait);
    auto until = im.nextSweep;
    if (im.refusedUnlogged > 0 || im.shedUnlogged > 0) until = std::min(until, im.lastRefusalLog + kRefusalLogEvery);
    bool stopping = false;
    Clock::time_point stopBy;
    {
      std::lock_guard lock(im.mu);
      stopping = im.stopping;
      stopBy = im.stopBy;
      if (stopping && (im.busy == 0 || now >= stopBy)) break;
    }
    if (stopping) until = std::min(until, stopBy);
    if (until != Clock::time_point::max()) {
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      ms = std::max<int64_t>(ms, 0);
      wait = wait < 0 ? ms : std::min(wait, ms);
    }
    int n = ::epoll_wait(im.epfd, evs, 64, static_cast<int>(std::min<int64_t>(wait, 60'000)));
    for (int i = 0; i < n; ++i) {
      uint64_t tag = evs[i].data.u64;
      if (tag == kEvWake) {
        uint64_t v = 0;
        [[maybe_unused]] auto r = ::read(im.wake, &v, sizeof v);
      } else if ((tag & kEvKind) == kEvWatch) {
        hungUp(im, tag & ~kEvKind);
      } else if ((tag & kEvKind) == kEvLinger) {
        lingerEvent(im, static_cast<int>(tag & ~kEvKind), evs[i].events);
      }
    }
    MHD_run(im.daemon);
    if (takeKicks(im)) MHD_run(im.daemon);
    takeAborts(im);
    now = Clock::now();
    sweep(im, now);
    logRefusals(im, now);
    if (stopping && !im.quiesced) {
      im.quiesced = true;
      MHD_socket s = MHD_quiesce_daemon(im.daemon);
      if (s != MHD_INVALID_SOCKET) ::close(s);
      im.listenFd = -1;
    }
  }
  closeAll(im);
}

void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) {
  impl_->self = impl_;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  impl_->ctx = ctx;
  impl_->cancel = cancel;
}

HttpServer::~HttpServer() { Shutdown(std::chrono::milliseconds(0)); }

void HttpServer::SetTimeouts(std::chrono::milliseconds header, std::chrono::milliseconds idle) {
  impl_->head = header;
  impl_->idle = idle;
}

void HttpServer::SetLimits(int workers, int connections) {
  impl_->workers = std::max(1, workers);
  impl_->connLimit = static_cast<size_t>(std::max(1, connections));
}

base::Status HttpServer::Listen(std::string_view host, int port) {
  std::string h(host);
  auto fail = [&](int err) {
    return base::Fail("listen tcp " + h + ":" + std::to_string(port) + ": " + std::strerror(err));
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, h == "localhost" ? "127.0.0.1" : h.c_str(), &addr.sin_addr) != 1) return fail(EINVAL);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno);
  // Only SO_REUSEADDR: SO_REUSEPORT would let a second copy listen on a port
  // this one holds.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  socklen_t l = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
  impl_->listenFd = fd;
  impl_->port = ntohs(addr.sin_port);
  return base::Ok();
}

int HttpServer::Port() const { return impl_->port; }

void HttpServer::Start(HandlerFunc handler) {
  // A client that goes away mid-answer must not end the process.
  struct sigaction old {};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  Impl& im = *impl_;
  if (im.listenFd < 0 || im.started) return;
  im.started = true;
  im.handler = std::move(handler);
  raiseFileLimit();
  unsigned timeout = static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(im.head + im.idle).count());
  im.daemon = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, &onAccept, &im, &onAccess, &im, MHD_OPTION_LISTEN_SOCKET,
      static_cast<MHD_socket>(im.listenFd), MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(im.connLimit + kClosingRoom), MHD_OPTION_CONNECTION_TIMEOUT, std::max(1u, timeout),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(64 * 1024), MHD_OPTION_NOTIFY_CONNECTION, &onConnection,
      &im, MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, &im, MHD_OPTION_URI_LOG_CALLBACK, &onURI, &im, MHD_OPTION_END);
  if (im.daemon == nullptr) {
    base::Logger()->error("The web server couldn't start on port {}", im.port);
    return;
  }
  im.listenFd = -1;  // the library's now
  const MHD_DaemonInfo* info = MHD_get_daemon_info(im.daemon, MHD_DAEMON_INFO_EPOLL_FD);
  im.epfd = ::epoll_create1(EPOLL_CLOEXEC);
  im.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kEvLibrary;
  ::epoll_ctl(im.epfd, EPOLL_CTL_ADD, info->epoll_fd, &ev);
  im.libEpfd = info->epoll_fd;
  ev.data.u64 = kEvWake;
  ::epoll_ctl(im.epfd, EPOLL_CTL_ADD, im.wake, &ev);
  // The pool's threads are detached and keep the state alive, so a handler
  // that outlives Shutdown never touches freed memory.
  for (int i = 0; i < im.workers; ++i) std::thread(poolThread, impl_).detach();
  im.loop = std::thread([keep = impl_] {
    keep->loopId = std::this_thread::get_id();
    runLoop(*keep);
  });
}

void HttpServer::Shutdown(std::chrono::milliseconds grace) {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.stopCalled) return;
    im.stopCalled = true;
    im.stopping = true;
    im.stopBy = Clock::now() + grace;
  }
  if (!im.loop.joinable()) {
    if (im.listenFd >= 0) ::close(std::exchange(im.listenFd, -1));
    im.cancel();
    std::lock_guard lock(im.mu);
    im.closing = true;
    im.work.notify_all();
    return;
  }
  im.Wake();
  if (std::this_thread::get_id() == im.loopId) {
    im.loop.detach();
    return;
  }
  im.loop.join();
}

size_t HttpServer::OpenConnections() const { return impl_->open; }
uint64_t HttpServer::RefusedConnections() const { return impl_->refused; }

}  // namespace pel::web

#pragma once
// The loopback HTTP server: carries Request and Response over the wire.
//
// One event loop reads every connection: request heads, bodies and answers
// alike, so an idle or slow connection costs a socket and a little memory,
// never a thread. A request's whole head must arrive within 10 seconds of the
// connection's opening (or of the previous answer plus the idle wait on a
// kept-alive connection); the connection is closed otherwise. At the cap of
// open connections a new one makes room by closing the one that has waited
// longest for a whole request head (an idle, kept-alive or slow one); only when
// every open connection has sent its head is the new one closed at once. Both
// are counted and logged at most once a minute.
//
// Each request first runs through the handler on the loop with its head only
// (Request::HeadersOnly): the guard, the gate and the outer handler answer
// there, before any body is read, so they must never block. An answer given
// then to a request that carries a body closes the connection (the unread body
// is never taken for a next request). Requests the router takes run through
// the handler again on a bounded pool of threads, with the body readable as a
// stream (Request::Body, ReadBody, ReadForm; forms through FormStream, which
// owns all it reads, so a client going away mid-form frees nothing the worker
// still uses). A GET or HEAD that carries a body is refused (400) before
// it is read. A body the handler left unread, or read only in part, is read on
// and dropped up to 1 MiB so the connection stays in step; past that the answer
// goes out and the connection is closed.
//
// The request's context ends when its client goes away (the connection
// closes), once its answer has been sent, and when the server is shut down. A
// streamed answer (Response::stream) is sent chunked as the producer writes it;
// its writer reports a client that has gone.
//
// No exception text ever reaches the client: a handler that throws gets a plain
// 500 and a log line.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/base.h"
#include "internal/web/http/http.h"

namespace pel::web {

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // shuts down with no grace when still running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // How long a request's whole head may take to arrive, and how long a
  // kept-alive connection may sit idle before its next head begins; 10 s and
  // 5 s unless changed before Start.
  void SetTimeouts(std::chrono::milliseconds header, std::chrono::milliseconds idle);

  // The pool's threads that run handlers, and the open connections held at
  // once; 32 and 16,384 unless changed before Start. Start raises the
  // process's limit of open files as far as the system allows for them.
  void SetLimits(int workers, int connections);

  // Binds and listens on host:port (port 0: any free port). Fails with the
  // system's reason when the port is taken. Call once, before Start.
  [[nodiscard]] base::Status Listen(std::string_view host, int port);
  // The bound port.
  int Port() const;

  // Serves the handler until Shutdown. The handler and what it refers to must
  // outlive the server.
  void Start(HandlerFunc handler);

  // Stops accepting, then waits up to grace for requests in progress (idle
  // kept-alive connections are not waited for), then ends every request's
  // context and closes every connection. Handlers still running after that
  // end with the process, their answers dropped. Safe to call more than once,
  // from any thread but the server's own loop.
  void Shutdown(std::chrono::milliseconds grace);

  // The connections open now, and those refused since Start as one too many
  // (every open one was at work).
  size_t OpenConnections() const;
  uint64_t RefusedConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pel::web

#pragma once
// The loopback HTTP server: carries Request and Response over the wire.
//
// Connections are served by a fixed pool of threads; those accepted while
// every thread is busy wait in a queue of bounded length. A connection beyond
// the queue, or beyond the cap of open connections from one client address, is
// answered 503 and closed at once. A request's whole header must arrive within
// 10 seconds of the connection's opening (or of the previous answer on a
// kept-alive connection); the connection is closed otherwise.
//
// Each request first runs through the handler with its header only
// (Request::HeadersOnly): the guard, the gate and the outer handler answer
// there, before any body is read, and an answer given then to a request that
// carries a body closes the connection (the unread body is never taken for a
// next request). Requests the router takes are run through the handler again,
// with the body readable as a stream (Request::Body, ReadBody, ReadForm). A GET
// or HEAD that carries a body is refused (400) before it is read. A body the
// handler left unread, or read only in part, is read on and dropped up to
// 1 MiB so the connection stays in step; past that the connection is closed
// after the answer.
//
// The request's context ends when its client goes away (the connection closes)
// and when the server is shut down. A streamed answer (Response::stream) is
// sent chunked; its writer reports a client that has gone.
//
// No exception text ever reaches the client: a handler that throws gets a plain
// 500 and a log line.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/base.h"
#include "internal/web/http.h"

namespace pel::web {

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // shuts down with no grace when still running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // How long a request's whole header may take to arrive, and how long a
  // kept-alive connection may sit idle; 10 s and 5 s unless changed before
  // Start.
  void SetTimeouts(std::chrono::milliseconds header, std::chrono::milliseconds idle);

  // The pool's threads, the connections that may wait for one, and the open
  // connections one client address may hold; 32, 256 and 128 unless changed
  // before Start.
  void SetLimits(int workers, int queued, int perAddress);

  // Binds and listens on host:port (port 0: any free port). Fails with the
  // system's reason when the port is taken. Call once, before Start.
  [[nodiscard]] base::Status Listen(std::string_view host, int port);
  // The bound port.
  int Port() const;

  // Serves the handler on a thread of its own until Shutdown. The handler and
  // what it refers to must outlive the server.
  void Start(HandlerFunc handler);

  // Stops accepting, then waits up to grace for requests in progress (idle
  // kept-alive connections are not waited for). Connections still busy after
  // that are left to end with the process. Safe to call more than once.
  void Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pel::web

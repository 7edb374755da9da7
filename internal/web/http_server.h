#pragma once
// The loopback HTTP server: carries Request and Response over the wire.
//
// Every connection runs on a thread of its own, so a slow client never holds up
// another. A request header must arrive within 10 seconds. Each request first
// runs through the handler with its header only (Request::HeadersOnly): the
// guard, the gate and the outer handler answer there, before any body is read,
// and an answer given then to a request that carries a body closes the
// connection (the unread body is never taken for a next request). Requests the
// router takes are read whole and run through the handler again.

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

  // How long a request's header may take to arrive, and how long a kept-alive
  // connection may sit idle; 10 s and 5 s unless changed before Start.
  void SetTimeouts(std::chrono::milliseconds header, std::chrono::milliseconds idle);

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

#pragma once
// A small blocking HTTP/1.1 client for 127.0.0.1: the single-instance protocol
// between two copies of the program, and tests that talk to a real server.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/base.h"

namespace pel::web {

// The whole exchange took longer than its timeout.
inline constexpr base::Sentinel kNoAnswerInTime{"no answer in time"};
// The connection ended before the answer was whole (or what came was no HTTP answer).
inline constexpr base::Sentinel kBadAnswer{"the answer was cut short or malformed"};

using ClientHeaders = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";  // path and query, as sent
  // Host, Content-Length and Connection are the client's own and added for
  // every request; anything else goes as given.
  ClientHeaders headers;
  // Sent with its Content-Length; a request other than GET or HEAD always
  // carries one, if only of 0.
  std::string body;
};

struct ClientAnswer {
  int status = 0;
  std::string body;       // chunked bodies already joined
  ClientHeaders headers;  // as they came
  // The first value of the header named name (any case); "" when none.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (base::AsciiLower(k) == base::AsciiLower(name)) return v;
    return "";
  }
};

// Sends one request to 127.0.0.1:port (Host 127.0.0.1:port, a connection of its
// own, closed afterwards) and reads the whole answer, giving up after timeout in
// all with kNoAnswerInTime. A refused connection fails with the system's
// reason, an answer cut short or malformed with kBadAnswer. Any thread.
[[nodiscard]] base::Result<ClientAnswer> LoopbackSend(int port, const ClientRequest& request,
                                                      std::chrono::milliseconds timeout);

// LoopbackSend of a request without a body; a POST goes as an empty
// application/octet-stream.
[[nodiscard]] base::Result<ClientAnswer> LoopbackRequest(std::string_view method, int port, std::string_view path,
                                                         const ClientHeaders& headers,
                                                         std::chrono::milliseconds timeout);

}  // namespace pel::web

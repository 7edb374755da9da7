#include "internal/web/client.h"

#include <httplib.h>

namespace pel::web {

base::Result<ClientAnswer> LoopbackRequest(std::string_view method, int port, std::string_view path,
                                           const std::vector<std::pair<std::string, std::string>>& headers,
                                           std::chrono::milliseconds timeout) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(timeout);
  c.set_read_timeout(timeout);
  c.set_write_timeout(timeout);
  c.set_keep_alive(false);
  httplib::Headers hs;
  for (const auto& [k, v] : headers) hs.emplace(k, v);
  httplib::Result res = method == "POST" ? c.Post(std::string(path), hs, "", "application/octet-stream")
                                         : c.Get(std::string(path), hs);
  if (!res) return base::Fail("request to 127.0.0.1:" + std::to_string(port) + ": " + httplib::to_string(res.error()));
  ClientAnswer a{res->status, res->body, {}};
  for (const auto& [k, v] : res->headers) a.headers.emplace_back(k, v);
  return a;
}

}  // namespace pel::web

#pragma once
// A small HTTP client for 127.0.0.1, for the single-instance protocol between
// two copies of the program.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/base.h"

namespace pel::web {

struct ClientAnswer {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as they came
  // The first value of the header named name (any case); "" when none.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (base::AsciiLower(k) == base::AsciiLower(name)) return v;
    return "";
  }
};

// Sends one request to 127.0.0.1:port (Host 127.0.0.1:port, no proxy, a client
// and connection of its own) and reads the answer, giving up after timeout in
// all. Fails when nothing answers.
[[nodiscard]] base::Result<ClientAnswer> LoopbackRequest(std::string_view method, int port, std::string_view path,
                                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                                         std::chrono::milliseconds timeout);

}  // namespace pel::web

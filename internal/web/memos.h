#pragma once
// The JSON memos: answers kept by name for the archive's change generation.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/base.h"

namespace pel::web {

class Server;

class Memos {
 public:
  explicit Memos(const Server& face) : face_(face) {}
  Memos(const Memos&) = delete;
  Memos& operator=(const Memos&) = delete;

  // The bytes of compute()'s value, reused while the generation stands and
  // for less than 120 s. Escapes <, > and &. Only a computation that finished
  // is stored: when compute fails (a read error, the request's deadline) the
  // older memo of the name is answered if there is one, else compute's error.
  // Any thread.
  [[nodiscard]] base::Result<std::string> json(std::string_view name,
                                               const std::function<base::Result<base::OrderedJson>()>& compute);
  // The same for a compute that gives the encoded bytes itself, escaped as
  // json escapes them; the bytes are shared with the memo, never copied.
  using bytes = std::shared_ptr<const std::string>;
  [[nodiscard]] base::Result<bytes> raw(std::string_view name,
                                        const std::function<base::Result<std::string>()>& compute);
  void forget(std::string_view name);

 private:
  struct memo {
    int64_t gen = 0;
    int64_t at = 0;  // ms, from base::NowMS
    bytes v;         // never null
  };
  const Server& face_;
  // mu_ guards memos_; a leaf, held only to look up and insert, never while
  // compute runs.
  std::mutex mu_;
  std::map<std::string, memo, std::less<>> memos_;
};

}  // namespace pel::web

#include "internal/store/synthetic.h"

#include "internal/base/base.h"

namespace pel::store {

std::string shortHash(std::string_view text) { return base::Hex(base::Sha1(text).substr(0, 10)); }

std::string SyntheticID(std::string_view chat, std::string_view key) {
  std::string in;
  in.reserve(chat.size() + 1 + key.size());
  in.append(chat).append("|").append(key);
  return "x-" + shortHash(in);
}

}  // namespace pel::store

#pragma once
// The deleted messages whose text or file was kept, kept between requests
// (log_kept.h): the totals count them apart from the deleted ones that left
// nothing, and only the messages written since need reading again.

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/base.h"
#include "internal/sqlite/sqlite.h"
#include "internal/web/log_kept.h"
#include "internal/web/media_keys.h"

namespace pel::web {

struct deletedKeySet {
  std::unordered_map<int64_t, int32_t> kept;  // message id → its chat, into chats
  std::vector<int64_t> perChat;               // how many, by chat
  numbered chats;
  int64_t total = 0;

  // How many in the chat; in every chat for "".
  int64_t in(std::string_view chat) const;
  [[nodiscard]] base::Status refresh(sqlite::Conn& c, const std::vector<int64_t>* ids);
};

struct deletedKeys : logKept<deletedKeySet> {
  deletedKeys() : logKept("the deleted messages kept") {}
};

}  // namespace pel::web

#include "internal/web/deleted_keys.h"

#include <string>

#include "internal/web/filter.h"

namespace pel::web {

int64_t deletedKeySet::in(std::string_view chat) const {
  if (chat.empty()) return total;
  auto it = chats.index.find(std::string(chat));
  return it == chats.index.end() ? 0 : perChat[static_cast<size_t>(it->second)];
}

base::Status deletedKeySet::refresh(sqlite::Conn& c, const std::vector<int64_t>* ids) {
  auto row = [&](const sqlite::Stmt& r) {
    const int chat = chats.of(r.TextView(1));
    if (static_cast<size_t>(chat) >= perChat.size()) perChat.resize(static_cast<size_t>(chat) + 1, 0);
    if (kept.emplace(r.Int(0), chat).second) {
      ++perChat[static_cast<size_t>(chat)];
      ++total;
    }
  };
  if (ids == nullptr)
    return c.Each("SELECT m.message_id, m.chat_id FROM message m WHERE " + deletedKeptCondition(), row);
  // Each message is counted as it is now, or not at all.
  for (int64_t id : *ids) {
    auto it = kept.find(id);
    if (it == kept.end()) continue;
    --perChat[static_cast<size_t>(it->second)];
    --total;
    kept.erase(it);
  }
  // The few messages by their ids, not the deleted ones by the index of them.
  return logkept::eachOfIDs(c,
                            "SELECT m.message_id, m.chat_id FROM json_each(?) j CROSS JOIN message m "
                            "ON m.message_id=j.value WHERE " +
                                deletedKeptCondition(),
                            *ids, row);
}

}  // namespace pel::web

#include "internal/store/chats.h"

#include "internal/store/keep.h"

namespace pel::store {

Status UpsertChat(Tx& tx, std::string_view chatID, std::string_view chatType, std::string_view name,
                  std::string_view source, int64_t ts) {
  if (ts == 0) ts = tx.Now;
  auto& c = tx.Conn();
  if (auto s = c.Exec("INSERT INTO chat(chat_id, chat_type, name, first_seen_at, source) VALUES(?, ?, ?, ?, ?) "
                      "ON CONFLICT(chat_id) DO UPDATE SET "
                      "name=COALESCE(NULLIF(excluded.name,''), name), "
                      "chat_type=CASE WHEN chat_type='unknown' THEN excluded.chat_type ELSE chat_type END, "
                      "first_seen_at=MIN(first_seen_at, excluded.first_seen_at)",
                      chatID, chatType, sqlite::NullIfEmpty(name), ts, source);
      !s) {
    return s;
  }
  if (name.empty()) return {};
  if (auto s =
          c.Exec("INSERT INTO chat_subject(chat_id, subject, set_at, source) VALUES(?, ?, ?, ?) ON CONFLICT DO NOTHING",
                 chatID, name, ts, source);
      !s) {
    return s;
  }
  return keepLikeExport(tx, chatID, chatType, name);
}

std::string ResolveChat(Tx& tx, std::string_view chatID) {
  auto r = tx.Conn().QueryText("SELECT chat_id FROM chat_alias WHERE alias=?", chatID);
  if (r && !r->empty()) return *r;
  return std::string(chatID);
}

Status AddChatEvent(Tx& tx, std::string_view chatID, std::string_view eventType, std::string_view actorID,
                    std::string_view subjectID, int64_t ts, std::string_view detail, int64_t rawID) {
  return tx.Conn().Exec(
      "INSERT INTO chat_event(chat_id, event_type, actor_identity_id, subject_identity_id, ts, detail, raw_id) "
      "VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
      chatID, eventType, sqlite::NullIfEmpty(actorID), sqlite::NullIfEmpty(subjectID), ts, detail,
      sqlite::NullIfZero(rawID));
}

}  // namespace pel::store

#include "internal/store/roles.h"

#include "internal/store/chats.h"

namespace pel::store {

std::map<std::string, std::string> ChatRoles(sqlite::Conn& c) {
  std::map<std::string, std::string> out;
  auto s =
      c.Each("SELECT chat_id, role FROM chat_role", [&](const sqlite::Stmt& row) { out[row.Text(0)] = row.Text(1); });
  if (!s) out.clear();
  return out;
}

std::map<std::string, std::string> ChatRoles(DB& db, const base::Context& ctx) {
  auto c = db.Read(ctx);
  if (!c) return {};
  return ChatRoles(**c);
}

std::string ChatRole(sqlite::Conn& c, std::string_view chatID) {
  auto r = c.QueryText("SELECT role FROM chat_role WHERE chat_id=?", chatID);
  return r ? *r : std::string();
}

std::string ChatRole(DB& db, std::string_view chatID) {
  auto c = db.Read(base::Context());
  if (!c) return {};
  return ChatRole(**c, chatID);
}

Status SetChatRole(Tx& tx, std::string_view chatID, std::string_view role, std::string_view setBy) {
  if (!role.empty() && role != "complaints" && role != "tests" && role != "other" && role != "ignore") {
    return base::Fail(base::Error(base::kInvalid, "unknown chat role " + base::Quote(role)));
  }
  const std::string id = ResolveChat(tx, chatID);
  if (role.empty()) return tx.Conn().Exec("DELETE FROM chat_role WHERE chat_id=?", id);
  return tx.Conn().Exec(
      "INSERT INTO chat_role(chat_id, role, set_at, set_by) VALUES(?, ?, ?, ?) "
      "ON CONFLICT(chat_id) DO UPDATE SET role=excluded.role, set_at=excluded.set_at, set_by=excluded.set_by",
      id, role, tx.Now, setBy);
}

}  // namespace pel::store

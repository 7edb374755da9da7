#include "internal/store/keep.h"

#include <re2/re2.h>

#include <vector>

#include "internal/store/chats.h"
#include "internal/store/hold.h"
#include "internal/store/text.h"

namespace pel::store {

namespace {

// A nameless chat (or one named only "(2)") has an empty base name; two of
// those are not the same conversation.
bool sameBase(const std::string& a, std::string_view name) { return !a.empty() && a == baseName(name); }

}  // namespace

std::string baseName(std::string_view name) {
  static const RE2 trailingNumber(R"(\s*\(\d+\)\s*$)");
  std::string s(name);
  RE2::Replace(&s, trailingNumber, "");
  return NormText(s);
}

std::string chatKeep(sqlite::Conn& c, std::string_view chatID) {
  std::string id(chatID);
  if (auto a = c.QueryText("SELECT chat_id FROM chat_alias WHERE alias=?", chatID); a && !a->empty()) id = *a;
  auto mode = c.QueryText("SELECT mode FROM chat_keep WHERE chat_id=?", id);
  return std::string(mode && *mode == kKeepFull ? kKeepFull : kKeepLatest);
}

std::string ChatKeep(DB& db, std::string_view chatID) {
  auto c = db.Read(base::Context());
  if (!c) return std::string(kKeepLatest);
  return chatKeep(**c, chatID);
}

std::string ChatKeep(Tx& tx, std::string_view chatID) { return chatKeep(tx.Conn(), chatID); }

Status SetChatKeep(Tx& tx, std::string_view chatID, std::string_view mode, std::string_view setBy) {
  if (mode != kKeepFull && mode != kKeepLatest) {
    return base::Fail(base::Error(base::kInvalid, "unknown way to keep a chat: " + base::Quote(mode)));
  }
  const std::string id = ResolveChat(tx, chatID);
  auto& c = tx.Conn();
  if (auto s = c.Exec(
          "INSERT INTO chat_keep(chat_id, mode, set_at, set_by) VALUES(?, ?, ?, ?) "
          "ON CONFLICT(chat_id) DO UPDATE SET mode=excluded.mode, set_at=excluded.set_at, set_by=excluded.set_by",
          id, mode, tx.Now, setBy);
      !s) {
    return s;
  }
  if (mode != kKeepFull) return {};
  return keepFilesOf(tx, id);
}

Status SetChatKeep(DB& db, const base::Context& ctx, std::string_view chatID, std::string_view mode,
                   std::string_view setBy) {
  return db.Write(ctx, [&](Tx& tx) { return SetChatKeep(tx, chatID, mode, setBy); });
}

Status KeepWithExport(Tx& tx, std::string_view exportChatID) {
  auto& c = tx.Conn();
  auto ex = c.QueryRow("SELECT COALESCE(name,''), chat_type FROM chat WHERE chat_id=?", exportChatID);
  if (!ex) return {};
  const std::string exName = ex->Text(0), exType = ex->Text(1);
  if (exName.empty()) return {};
  const std::string exBase = baseName(exName);

  std::vector<std::string> found;
  auto s = c.Each(
      "SELECT chat_id, COALESCE(name,'') FROM chat "
      "WHERE substr(chat_id,1,7)<>'export:' "
      "AND (chat_type=? OR (?='individual' AND chat_type='group')) "
      "AND NOT EXISTS (SELECT 1 FROM chat_keep k WHERE k.chat_id=chat.chat_id)",
      [&](const sqlite::Stmt& row) {
        if (sameBase(exBase, row.TextView(1))) found.push_back(row.Text(0));
      },
      exType, exType);
  if (!s) return s;
  for (const auto& id : found) {
    if (auto w = SetChatKeep(tx, id, kKeepFull, "export"); !w) return w;
  }
  return {};
}

Status keepLikeExport(Tx& tx, std::string_view chatID, std::string_view chatType, std::string_view name) {
  if (name.empty() || chatID.starts_with("export:") || (chatType != "group" && chatType != "individual")) return {};
  auto& c = tx.Conn();
  if (auto n = c.QueryInt("SELECT COUNT(*) FROM chat_keep WHERE chat_id=?", chatID); n && *n > 0) return {};
  const std::string want = baseName(name);
  bool match = false;
  auto s = c.Each(
      "SELECT COALESCE(ch.name,'') FROM chat ch JOIN chat_keep k ON k.chat_id=ch.chat_id AND k.mode='full' "
      "WHERE substr(ch.chat_id,1,7)='export:' "
      "AND NOT EXISTS (SELECT 1 FROM chat_alias a WHERE a.alias=ch.chat_id) "
      "AND (ch.chat_type=? OR (?='group' AND ch.chat_type='individual'))",
      [&](const sqlite::Stmt& row) {
        if (sameBase(want, row.TextView(0))) match = true;
      },
      chatType, chatType);
  if (!s) return s;
  if (!match) return {};
  return SetChatKeep(tx, chatID, kKeepFull, "export");
}

Status NoteHeldBack(Tx& tx, std::string_view chatID, int64_t count, std::string_view source, std::string_view ref) {
  const std::string id = ResolveChat(tx, chatID);
  auto& c = tx.Conn();
  if (count < 1) {
    return c.Exec("DELETE FROM chat_keep_held WHERE chat_id=? AND source=? AND ref=?", id, source, ref);
  }
  return c.Exec(
      "INSERT INTO chat_keep_held(chat_id, source, ref, messages, noted_at) VALUES(?, ?, ?, ?, ?) "
      "ON CONFLICT(chat_id, source, ref) DO UPDATE SET messages=excluded.messages, noted_at=excluded.noted_at",
      id, source, ref, count, tx.Now);
}

Status carryKeep(Tx& tx, std::string_view fromChatID, std::string_view toChatID) {
  auto& c = tx.Conn();
  if (auto s = c.Exec("INSERT INTO chat_keep(chat_id, mode, set_at, set_by) "
                      "SELECT ?, 'full', set_at, set_by FROM chat_keep WHERE chat_id=? AND mode='full' "
                      "ON CONFLICT(chat_id) DO UPDATE SET mode='full', set_at=excluded.set_at, set_by=excluded.set_by",
                      toChatID, fromChatID);
      !s) {
    return s;
  }
  // A record the real chat already has stays with the export chat rather than
  // overwrite the real chat's newer count.
  return c.Exec("UPDATE OR IGNORE chat_keep_held SET chat_id=? WHERE chat_id=?", toChatID, fromChatID);
}

Status initKeep(DB& db) {
  if (!db.Meta("chat_keep_init").empty()) return {};
  return db.Write(base::Context(), [](Tx& tx) -> Status {
    if (auto s = tx.Conn().Exec(
            "INSERT INTO chat_keep(chat_id, mode, set_at, set_by) "
            "SELECT DISTINCT m.chat_id, 'full', ?, 'upgrade' FROM message m "
            "JOIN message_source s ON s.message_id=m.message_id "
            "WHERE s.source IN ('export_txt','export_md','legacy_ios') OR substr(m.chat_id,1,7)='export:' "
            "ON CONFLICT(chat_id) DO NOTHING",
            tx.Now);
        !s) {
      return s;
    }
    // A chat kept "full" keeps its files: holds made while it read as "latest"
    // go, and files already let go are fetched again, as SetChatKeep does.
    std::vector<std::string> kept;
    if (auto s = tx.Conn().Each(
            "SELECT chat_id FROM chat_keep WHERE set_by='upgrade' AND set_at=? AND mode='full'",
            [&](const sqlite::Stmt& row) { kept.push_back(row.Text(0)); }, tx.Now);
        !s) {
      return s;
    }
    for (const auto& id : kept) {
      if (auto s = keepFilesOf(tx, id); !s) return s;
    }
    return tx.SetMeta("chat_keep_init", std::to_string(tx.Now));
  });
}

}  // namespace pel::store

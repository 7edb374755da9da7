#include "internal/store/gaps.h"

namespace pel::store {

Status OpenGap(Tx& tx, std::string_view chatID, std::string_view gapType, std::string_view key,
               const base::Json& evidence, std::string_view status) {
  const std::string ev = base::DumpJSON(evidence);
  if (status.empty()) status = "open";
  auto& c = tx.Conn();
  if (chatID.empty()) {
    // Archive-wide gaps have a NULL chat, which the table's unique rule never
    // matches, so they are found by hand.
    auto id = c.QueryInt("SELECT gap_id FROM gap WHERE chat_id IS NULL AND gap_type=? AND key=?", gapType, key);
    if (id) {
      return c.Exec(
          "UPDATE gap SET evidence=?, "
          "status=CASE WHEN status='filled' THEN ? ELSE status END, "
          "resolved_at=CASE WHEN status='filled' THEN NULL ELSE resolved_at END "
          "WHERE gap_id=? AND status IN ('open','recovering','filled')",
          ev, status, *id);
    }
    if (!id.error().Is(kNoRows)) return std::unexpected(id.error());
  }
  return c.Exec(
      "INSERT INTO gap(chat_id, gap_type, key, evidence, status, opened_at) VALUES(?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(chat_id, gap_type, key) DO UPDATE SET "
      "evidence=CASE WHEN status IN ('open','recovering') THEN excluded.evidence ELSE evidence END",
      sqlite::NullIfEmpty(chatID), gapType, key, ev, status, tx.Now);
}

Status CloseGap(Tx& tx, std::string_view chatID, std::string_view gapType, std::string_view key) {
  return tx.Conn().Exec(
      "UPDATE gap SET status='filled', resolved_at=? "
      "WHERE chat_id IS ? AND gap_type=? AND key=? AND status IN ('open','recovering')",
      tx.Now, sqlite::NullIfEmpty(chatID), gapType, key);
}

}  // namespace pel::store

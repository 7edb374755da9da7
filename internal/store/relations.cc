#include "internal/store/relations.h"

#include <string>

#include "internal/store/conflict.h"
#include "internal/store/message.h"

namespace pel::store {

using sqlite::NullIfEmpty;
using sqlite::NullIfZero;

Status RecordEdit(Tx& tx, std::string_view chatID, std::string_view stanzaID, bool fromMe, std::string_view editorID,
                  int64_t editedAt, std::string_view body, std::string_view caption, std::string_view editStanzaID,
                  std::string_view source, int64_t rawID) {
  if (stanzaID.empty()) return {};
  if (auto s = flushTexts(tx); !s) return s;  // the edit rewrites the search row
  return inSavepoint(tx, [&]() -> Status {
    auto target = stubFor(tx, chatID, stanzaID, fromMe, editedAt, source, rawID);
    if (!target) return std::unexpected(target.error());
    const int64_t id = *target;
    auto& c = tx.Conn();
    auto row = c.QueryRow(
        "SELECT COALESCE(sender_identity_id,''), edit_count, body IS NOT NULL OR caption IS NOT NULL "
        "FROM message WHERE message_id=?",
        id);
    if (!row) return std::unexpected(row.error());
    const std::string author = row->Text(0);
    const int64_t editCount = row->Int(1);
    const bool hasText = row->Int(2) != 0;

    // A stub's author is not known yet; its edits are weighed when the message
    // arrives (dropForeignEdits).
    if (!author.empty() && !isAuthor(tx, author, editorID)) {
      conflict(tx, id, "edit_by_other", author, std::string(editorID) + ": " + std::string(body) + std::string(caption),
               rawID);
      return {};
    }
    if (!editStanzaID.empty()) {
      auto known = c.QueryInt("SELECT EXISTS(SELECT 1 FROM message_version WHERE message_id=? AND edit_stanza_id=?)",
                              id, editStanzaID);
      if (known && *known != 0) return {};
    }
    if (editCount == 0 && hasText) {
      if (auto s = c.Exec("INSERT INTO message_version(message_id, version_no, body, caption, edited_at, raw_id) "
                          "SELECT message_id, 0, body, caption, ts_sent, raw_id FROM message WHERE message_id=? "
                          "ON CONFLICT DO NOTHING",
                          id);
          !s) {
        return s;
      }
    }
    // Past the highest version held, not edit_count + 1: versions of others
    // removed from a stub leave holes below the ones kept.
    auto next = c.QueryInt("SELECT COALESCE(MAX(version_no),0)+1 FROM message_version WHERE message_id=?", id);
    if (!next) return std::unexpected(next.error());
    if (auto s = c.Exec("INSERT INTO message_version(message_id, version_no, body, caption, edited_at, edit_stanza_id, "
                        "editor_identity_id, raw_id) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                        id, *next, NullIfEmpty(body), NullIfEmpty(caption), editedAt, NullIfEmpty(editStanzaID),
                        NullIfEmpty(editorID), NullIfZero(rawID));
        !s) {
      return s;
    }
    if (auto s =
            c.Exec("UPDATE message SET edit_count=edit_count+1, body=COALESCE(?,body), caption=COALESCE(?,caption) "
                   "WHERE message_id=?",
                   NullIfEmpty(body), NullIfEmpty(caption), id);
        !s) {
      return s;
    }
    return c.Exec(
        "UPDATE message_text SET body=(SELECT body FROM message WHERE message_id=?1), "
        "caption=(SELECT caption FROM message WHERE message_id=?1) WHERE message_id=?1",
        id);
  });
}

Status RecordRevoke(Tx& tx, std::string_view chatID, std::string_view stanzaID, bool fromMe, int64_t ts,
                    std::string_view source, int64_t rawID) {
  if (stanzaID.empty()) return {};
  return inSavepoint(tx, [&]() -> Status {
    auto target = stubFor(tx, chatID, stanzaID, fromMe, ts, source, rawID);
    if (!target) return std::unexpected(target.error());
    return tx.Conn().Exec("UPDATE message SET revoked_at=? WHERE message_id=? AND revoked_at IS NULL", ts, *target);
  });
}

Status RecordReaction(Tx& tx, std::string_view chatID, std::string_view stanzaID, bool fromMe,
                      std::string_view reactorID, int64_t ts, std::string_view emoji, std::string_view source,
                      int64_t rawID) {
  if (reactorID.empty() || stanzaID.empty()) return {};
  return inSavepoint(tx, [&]() -> Status {
    auto target = stubFor(tx, chatID, stanzaID, fromMe, ts, source, rawID);
    if (!target) return std::unexpected(target.error());
    return tx.Conn().Exec(
        "INSERT INTO reaction(target_id, reactor_identity_id, emoji, ts, raw_id) VALUES(?, ?, ?, ?, ?) "
        "ON CONFLICT DO NOTHING",
        *target, reactorID, emoji, ts, NullIfZero(rawID));
  });
}

Status AddRelation(Tx& tx, int64_t parentID, int64_t childID, std::string_view relType, std::string_view origin,
                   int64_t linkerVer, double confidence) {
  if (parentID == 0 || childID == 0 || parentID == childID) return {};
  // Kept links (explicit, manual) never change. A derived link takes the new
  // score, and the new origin too when that is a kept one: were it left
  // "inferred", the next linker run would delete a link WhatsApp or the user
  // stated.
  return tx.Conn().Exec(
      "INSERT INTO message_relation(parent_id, child_id, rel_type, origin, confidence, linker_ver, created_at) "
      "VALUES(?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(child_id, rel_type, parent_id) DO UPDATE SET "
      "origin=CASE WHEN excluded.origin IN ('explicit','manual') THEN excluded.origin ELSE origin END, "
      "confidence=excluded.confidence, linker_ver=excluded.linker_ver "
      "WHERE message_relation.origin NOT IN ('explicit','manual')",
      parentID, childID, relType, origin, confidence, NullIfZero(linkerVer), tx.Now);
}

}  // namespace pel::store

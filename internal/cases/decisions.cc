// The user's decisions on cases: notes, pair and acknowledgement decisions,
// posts and chats marked as no complaint, and where media messages belong.
#include <algorithm>

#include "internal/base/hash.h"
#include "internal/base/text.h"
#include "internal/cases/cases.h"
#include "internal/cases/text.h"

namespace pel::cases {

namespace {

// The rows of case_review whose key begins with prefix (matched exactly, so
// "PAIR:" is not a pair), keyed by the rest of the key.
std::map<std::string, std::string> reviewRows(sqlite::Conn& c, std::string_view prefix) {
  std::map<std::string, std::string> out, rows;
  auto s = c.Each(
      "SELECT key, decision FROM case_review WHERE substr(key, 1, length(?1)) = ?1",
      [&](const sqlite::Stmt& st) { rows[st.Text(0).substr(prefix.size())] = st.Text(1); }, prefix);
  if (!s) return out;
  return rows;
}

Status putReview(store::Tx& tx, std::string_view key, std::string_view decision) {
  return tx.Conn().Exec(
      "INSERT INTO case_review(key, decision, updated_at) VALUES(?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET decision = excluded.decision, updated_at = excluded.updated_at",
      key, decision, tx.Now);
}

// The decision's write, noting what it saw when asked.
Status decide(const base::Context& ctx, store::DB& db, Versions* seen, const std::function<Status(store::Tx&)>& fn) {
  return db.Write(ctx, [&](store::Tx& tx) -> Status {
    auto version = [&] {
      auto v = tx.Conn().QueryInt("SELECT v FROM case_input_version");
      return v ? *v : -1;
    };
    if (seen) {
      seen->before = version();
      seen->gen = db.Generation();
    }
    if (auto s = fn(tx); !s) return s;
    if (seen) seen->after = version();
    return base::Ok();
  });
}

std::string sortedJoin(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return detail::Join(list, "\x1F");
}

}  // namespace

std::map<std::string, Note> loadNotes(const base::Context& ctx, store::DB& db) {
  auto c = db.Read(ctx);
  if (!c) return {};
  return loadNotes(**c);
}

std::map<std::string, Note> loadNotes(sqlite::Conn& c) {
  std::map<std::string, Note> out;
  std::map<std::string, Note> rows;
  auto s = c.Each("SELECT case_key, failure_type, note, status FROM case_note", [&](const sqlite::Stmt& st) {
    rows[st.Text(0)] =
        Note{st.IsNull(1) ? "" : st.Text(1), st.IsNull(2) ? "" : st.Text(2), st.IsNull(3) ? "" : st.Text(3)};
  });
  if (!s) return out;
  return rows;
}

Status SetNote(const base::Context& ctx, store::DB& db, std::string_view caseKey, std::string_view type,
               std::string_view status, std::string_view note, Versions* seen) {
  const std::string_view kept = validStatus(status) ? status : std::string_view();
  const std::string_view trimmed = detail::Trim(note);
  return decide(ctx, db, seen, [&](store::Tx& tx) -> Status {
    if (type.empty() && kept.empty() && trimmed.empty()) {
      return tx.Conn().Exec("DELETE FROM case_note WHERE case_key = ?", caseKey);
    }
    return tx.Conn().Exec(
        "INSERT OR REPLACE INTO case_note(case_key, failure_type, status, note, updated_at) VALUES(?, ?, ?, ?, ?)",
        caseKey, sqlite::NullIfEmpty(type), sqlite::NullIfEmpty(kept), sqlite::NullIfEmpty(trimmed), tx.Now);
  });
}

std::map<std::string, bool> loadPairs(const base::Context& ctx, store::DB& db) {
  auto c = db.Read(ctx);
  if (!c) return {};
  return loadPairs(**c);
}

std::map<std::string, bool> loadPairs(sqlite::Conn& c) {
  std::map<std::string, bool> out;
  for (const auto& [k, d] : reviewRows(c, "pair:")) out[k] = d == "same";
  return out;
}

Status SetPair(const base::Context& ctx, store::DB& db, std::string_view key, std::string_view decision,
               Versions* seen) {
  return decide(ctx, db, seen, [&](store::Tx& tx) -> Status {
    if (decision.empty()) return tx.Conn().Exec("DELETE FROM case_review WHERE key = ?", key);
    return putReview(tx, key, decision);
  });
}

std::string CheckSig(const Case& c) {
  const std::string parts[] = {sortedJoin(c.Notes), sortedJoin(c.Conflicts), sortedJoin(c.AlsoTypes),
                               sortedJoin(c.Fields.Extra)};
  if (std::all_of(std::begin(parts), std::end(parts), [](const std::string& p) { return p.empty(); })) return "";
  const std::string digest = base::Sha1(parts[0] + "\x1E" + parts[1] + "\x1E" + parts[2] + "\x1E" + parts[3]);
  return base::Hex(digest.substr(0, 8));
}

std::map<std::string, std::string> loadAcks(const base::Context& ctx, store::DB& db) {
  auto c = db.Read(ctx);
  if (!c) return {};
  return loadAcks(**c);
}

std::map<std::string, std::string> loadAcks(sqlite::Conn& c) { return reviewRows(c, "ack:"); }

Status SetChecked(const base::Context& ctx, store::DB& db, std::string_view caseKey, std::string_view sig, bool undo,
                  Versions* seen) {
  return SetPair(ctx, db, "ack:" + std::string(caseKey), undo ? std::string_view() : sig, seen);
}

Status MarkNotComplaint(const base::Context& ctx, store::DB& db, std::string_view key, bool undo, Versions* seen) {
  return decide(ctx, db, seen, [&](store::Tx& tx) -> Status {
    if (undo) return tx.Conn().Exec("DELETE FROM case_review WHERE key = ?", key);
    return putReview(tx, key, "not-complaint");
  });
}

Status ForgetOrphan(const base::Context& ctx, store::DB& db, std::string_view caseKey, int64_t photo, Versions* seen) {
  return decide(ctx, db, seen, [&](store::Tx& tx) -> Status {
    if (photo != 0) {
      return tx.Conn().Exec("DELETE FROM case_media WHERE message_id = ? AND (case_key = ? OR case_key = ?)", photo,
                            caseKey, "not:" + std::string(caseKey));
    }
    return tx.Conn().Exec("DELETE FROM case_note WHERE case_key = ?", caseKey);
  });
}

std::map<int64_t, std::string> loadMediaChoices(const base::Context& ctx, store::DB& db) {
  auto c = db.Read(ctx);
  if (!c) return {};
  return loadMediaChoices(**c);
}

std::map<int64_t, std::string> loadMediaChoices(sqlite::Conn& c) {
  std::map<int64_t, std::string> out, rows;
  auto s = c.Each("SELECT message_id, case_key FROM case_media",
                  [&](const sqlite::Stmt& st) { rows[st.Int(0)] = st.Text(1); });
  if (!s) return out;
  return rows;
}

std::set<std::string> loadReviewed(const base::Context& ctx, store::DB& db) {
  auto c = db.Read(ctx);
  if (!c) return {};
  return loadReviewed(**c);
}

std::set<std::string> loadReviewed(sqlite::Conn& c) {
  std::set<std::string> out, rows;
  auto s = c.Each("SELECT key FROM case_review WHERE decision = 'not-complaint'",
                  [&](const sqlite::Stmt& st) { rows.insert(st.Text(0)); });
  if (!s) return out;
  return rows;
}

Status SetMediaCase(const base::Context& ctx, store::DB& db, int64_t messageID, std::string_view caseKey, bool clear) {
  return db.Write(ctx, [&](store::Tx& tx) -> Status {
    if (clear) return tx.Conn().Exec("DELETE FROM case_media WHERE message_id = ?", messageID);
    return tx.Conn().Exec(
        "INSERT INTO case_media(message_id, case_key, updated_at) VALUES(?, ?, ?) "
        "ON CONFLICT(message_id) DO UPDATE SET case_key = excluded.case_key, updated_at = excluded.updated_at",
        messageID, caseKey, tx.Now);
  });
}

}  // namespace pel::cases

#include "internal/store/hold.h"

#include <optional>
#include <string>
#include <vector>

#include "internal/store/vault.h"

namespace pel::store {

int parseHold(std::string_view text) {
  for (int d : HoldChoices) {
    if (text == std::to_string(d)) return d;
  }
  return kDefaultHoldDays;
}

int HoldDays(DB& db) { return parseHold(db.Meta("hold_days")); }

int HoldDays(sqlite::Conn& c) {
  auto v = c.QueryText("SELECT value FROM meta WHERE key='hold_days'");
  return parseHold(v ? *v : std::string());
}

int holdDays(Tx& tx) { return parseHold(tx.meta("hold_days")); }

int64_t FetchWindow(DB& db) {
  int d = HoldDays(db);
  if (d == 0 || d > 60) d = 60;
  return int64_t{d} * kDayMS;
}

Status HoldMedia(Tx& tx, int64_t messageID) {
  auto& c = tx.Conn();
  auto ts = c.QueryInt("SELECT ts_sent FROM message WHERE message_id=?", messageID);
  if (!ts) return std::unexpected(ts.error());
  return c.Exec("INSERT INTO media_hold(message_id, until) VALUES(?, ?) ON CONFLICT(message_id) DO NOTHING", messageID,
                holdUntil(*ts, holdDays(tx)));
}

Status SetHoldDays(DB& db, const base::Context& ctx, int64_t asked) {
  // The days as asked, whole: a number past the choices is refused, never cut
  // to one of them.
  std::optional<int> choice;
  for (int d : HoldChoices) {
    if (d == asked) choice = d;
  }
  if (!choice) {
    return base::Fail(base::Error(base::kInvalid, std::to_string(asked) + " days isn't one of the choices"));
  }
  const int days = *choice;
  return db.Write(ctx, [&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    if (auto s = tx.SetMeta("hold_days", std::to_string(days)); !s) return s;
    std::vector<std::pair<int64_t, int64_t>> holds;  // message id, ts_sent
    auto s = c.Each("SELECT h.message_id, m.ts_sent FROM media_hold h JOIN message m ON m.message_id=h.message_id",
                    [&](const sqlite::Stmt& row) { holds.emplace_back(row.Int(0), row.Int(1)); });
    if (!s) return s;
    for (const auto& [id, ts] : holds) {
      if (auto u = c.Exec("UPDATE media_hold SET until=? WHERE message_id=?", holdUntil(ts, days), id); !u) return u;
    }
    return {};
  });
}

Result<Released> ReleaseHeldMedia(DB& db, const base::Context& ctx, int64_t now) {
  std::vector<LetGo> gone;
  Released out;
  auto w = db.Write(ctx, [&](Tx& tx) -> Status {
    gone.clear();
    out = {};
    auto& c = tx.Conn();
    if (auto s = c.Exec("DELETE FROM media_hold WHERE message_id IN (SELECT m.message_id FROM message m "
                        "JOIN chat_keep k ON k.chat_id=m.chat_id AND k.mode='full')");
        !s) {
      return s;
    }
    struct Due {
      int64_t id;
      std::string sha;
    };
    std::vector<Due> due;
    auto s = c.Each(
        "SELECT h.message_id, mm.sha256 FROM media_hold h JOIN message_media mm ON mm.message_id=h.message_id "
        "WHERE h.until<=? ORDER BY h.until, h.message_id",
        [&](const sqlite::Stmt& row) {
          due.push_back({row.Int(0), row.IsNull(1) ? std::string() : std::string(row.BlobView(1))});
        },
        now);
    if (!s) return s;
    for (const auto& d : due) {
      // hash_match follows the cleared hash, as everywhere else.
      if (auto u = c.Exec("UPDATE message_media SET fetch_status='released', sha256=NULL, hash_match=NULL, "
                          "last_error='let go: the chat wasn''t tracked in time' WHERE message_id=?",
                          d.id);
          !u) {
        return u;
      }
      if (auto u = c.Exec("DELETE FROM media_hold WHERE message_id=?", d.id); !u) return u;
      if (d.sha.empty()) continue;
      auto users = c.QueryInt("SELECT COUNT(*) FROM message_media WHERE sha256=?", sqlite::Blob{d.sha});
      if (!users) return std::unexpected(users.error());
      if (*users > 0) continue;
      auto obj = c.QueryRow("SELECT rel_path, size_bytes FROM media_object WHERE sha256=?", sqlite::Blob{d.sha});
      if (!obj) {
        if (obj.error().Is(kNoRows)) continue;
        return std::unexpected(obj.error());
      }
      if (auto u = c.Exec("DELETE FROM media_object WHERE sha256=?", sqlite::Blob{d.sha}); !u) return u;
      gone.push_back({d.sha, obj->Text(0)});
      out.files++;
      out.bytes += obj->Int(1);
    }
    return {};
  });
  if (!w) return std::unexpected(w.error());
  removeLetGo(db, ctx, gone);
  return out;
}

void removeLetGo(DB& db, const base::Context& ctx, const std::vector<LetGo>& files) {
  if (files.empty()) return;
  // The files leave the vault under the write lock, each only while still no
  // row names it: a Put of the same bytes since the release's commit is either
  // registered already (and keeps its file) or, registered later, finds the
  // file gone and is refused instead of recording it as stored (RegisterObject).
  const Vault& vault = db.TheVault();
  (void)db.Write(ctx, [&](Tx& tx) -> Status {
    for (const auto& f : files) {
      auto named = tx.Conn().QueryInt(
          "SELECT EXISTS(SELECT 1 FROM media_object WHERE sha256=?1) OR "
          "EXISTS(SELECT 1 FROM message_media WHERE sha256=?1)",
          sqlite::Blob{f.sha256});
      if (!named || *named != 0) continue;
      (void)vault.Remove(f.rel_path, f.sha256);
    }
    return {};
  });
}

HeldSummary HeldMedia(DB& db, const base::Context& ctx, std::string_view chatID) {
  auto c = db.Read(ctx);
  if (!c) return {};
  return HeldMedia(**c, chatID);
}

HeldSummary HeldMedia(sqlite::Conn& c, std::string_view chatID) {
  // Holds are few (files of the last days in chats kept in part), a chat's
  // messages may be many: the holds lead, each looked up by its message.
  auto r = c.QueryRow(
      "SELECT COUNT(*), COALESCE(MIN(h.until), 0) FROM media_hold h CROSS JOIN message m "
      "ON m.message_id=h.message_id WHERE m.chat_id=?",
      chatID);
  if (!r) return {};
  return {r->Int(0), r->Int(1)};
}

Status keepFilesOf(Tx& tx, std::string_view chatID) {
  auto& c = tx.Conn();
  if (auto s =
          c.Exec("DELETE FROM media_hold WHERE message_id IN (SELECT message_id FROM message WHERE chat_id=?)", chatID);
      !s) {
    return s;
  }
  return c.Exec(
      "UPDATE message_media SET fetch_status='pending', next_attempt_at=NULL, last_error=NULL "
      "WHERE fetch_status='released' AND message_id IN (SELECT message_id FROM message WHERE chat_id=?)",
      chatID);
}

}  // namespace pel::store

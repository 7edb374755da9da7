// One-time data upgrades: each runs in one write that also sets its marker, so a
// failure leaves the archive as it was and the upgrade runs at the next open.
#include <re2/re2.h>

#include <set>

#include "internal/base/log.h"
#include "internal/base/unicode.h"
#include "internal/store/db.h"
#include "internal/store/internal.h"
#include "internal/store/keep.h"
#include "internal/store/media_code.h"
#include "internal/store/reconcile.h"
#include "internal/store/text.h"
#include "internal/store/totals.h"

namespace pel::store {

using base::Fail;

namespace {

// Both upgrades change what the linker reads (kinds, found entities) without
// changing the numbers of a chat's fingerprint, so the fingerprints kept by
// the linker ("linked:" meta keys) go and the next run links every chat anew.
Status forgetLinkedChats(Tx& tx) { return tx.Conn().Exec("DELETE FROM meta WHERE key LIKE 'linked:%'"); }

Status reextractEntities(DB& db) {
  if (db.Meta("entities_version") == "3") return {};
  return db.Write(base::Context(), [](Tx& tx) -> Status {
    auto& c = tx.Conn();
    if (auto s = c.Exec("DELETE FROM message_entity"); !s) return s;
    struct Found {
      int64_t id;
      Entity e;
    };
    std::vector<Found> found;
    auto s =
        c.Each("SELECT message_id, COALESCE(body,''), COALESCE(caption,''), COALESCE(file_name,'') FROM message_text",
               [&](const sqlite::Stmt& row) {
                 for (auto& e : messageEntities(row.TextView(1), row.TextView(2), row.TextView(3))) {
                   found.push_back({row.Int(0), std::move(e)});
                 }
               });
    if (!s) return s;
    for (const auto& f : found) {
      if (auto i = c.Exec("INSERT INTO message_entity(message_id,kind,value) VALUES(?,?,?) ON CONFLICT DO NOTHING",
                          f.id, f.e.Kind, f.e.Value);
          !i) {
        return i;
      }
    }
    if (auto m = SyncMediaCodes(tx); !m) return m;
    if (auto f = forgetLinkedChats(tx); !f) return f;
    return tx.SetMeta("entities_version", "3");
  });
}

Status fixBareOmitted(DB& db) {
  if (!db.Meta("fix_bare_omitted_1").empty()) return {};
  return db.Write(base::Context(), [](Tx& tx) -> Status {
    static const RE2 bare(
        "^[\\x{200e}]?(image|video|audio|document|sticker|GIF|gif|voice message|video note) omitted$");
    auto& c = tx.Conn();
    struct Fix {
      int64_t id;
      std::string chat, kind;
    };
    std::vector<Fix> fixes;
    auto s = c.Each(
        "SELECT m.message_id, m.chat_id, t.body FROM message m JOIN message_text t ON t.message_id=m.message_id "
        "WHERE m.kind='text' AND t.body LIKE '%omitted' AND length(t.body) < 30 "
        "AND EXISTS (SELECT 1 FROM message_source s WHERE s.message_id=m.message_id "
        "AND s.source IN ('export_txt','export_md'))",
        [&](const sqlite::Stmt& row) {
          std::string word;
          std::string body(base::TrimUnicodeSpace(row.TextView(2)));
          if (!RE2::FullMatch(body, bare, &word)) return;
          std::string kind = base::AsciiLower(word);
          if (kind == "video note") kind = "video";
          if (kind == "voice message") kind = "ptt";
          fixes.push_back({row.Int(0), row.Text(1), kind});
        });
    if (!s) return s;
    std::set<std::string> chats;
    for (const auto& f : fixes) {
      std::string mediaType = f.kind == "gif" ? "video" : f.kind == "ptt" ? "audio" : f.kind;
      Status st = c.Exec("UPDATE message SET kind=?, body=NULL WHERE message_id=?", f.kind, f.id);
      if (st) st = c.Exec("UPDATE message_text SET body=NULL WHERE message_id=?", f.id);
      if (st) {
        st = c.Exec(
            "INSERT INTO message_media(message_id, media_type, is_ptt, fetch_status) VALUES(?,?,?,'missing_export') "
            "ON CONFLICT(message_id) DO NOTHING",
            f.id, mediaType, f.kind == "ptt" ? 1 : 0);
      }
      if (st) {
        st = c.Exec("DELETE FROM link_candidate WHERE (anchor_id=? OR candidate_id=?) AND decision='probable'", f.id,
                    f.id);
      }
      if (!st) return st;
      chats.insert(f.chat);
    }
    for (const auto& chat : chats) {
      if (auto r = ReconcileChat(tx, chat); !r) return std::unexpected(r.error());
    }
    if (!fixes.empty()) {
      if (auto f = forgetLinkedChats(tx); !f) return f;
    }
    return tx.SetMeta("fix_bare_omitted_1", "done");
  });
}

// The chat index of an archive made before it held each message's stub and
// merge flags is made again with them (schema.sql).
Status widenChatIndex(DB& db) {
  if (!db.Meta("chat_index_2").empty()) return {};
  return db.Write(base::Context(), [](Tx& tx) -> Status {
    auto& c = tx.Conn();
    auto sql =
        c.QueryText("SELECT COALESCE((SELECT sql FROM sqlite_master WHERE type='index' AND name='m_chat_ts'),'')");
    if (!sql) return std::unexpected(sql.error());
    if (sql->find("merged_into") == std::string::npos) {
      base::Logger()->info("making the chats' index again once");
      if (auto s =
              c.ExecScript("DROP INDEX IF EXISTS m_chat_ts;"
                           "CREATE INDEX m_chat_ts ON message(chat_id, ts_sent, message_id, is_stub, merged_into)");
          !s)
        return s;
    }
    return tx.SetMeta("chat_index_2", "done");
  });
}

}  // namespace

Status RunDataUpgrades(DB& db) {
  if (auto s = reextractEntities(db); !s) return Fail("read SRs and barcodes again", s.error());
  if (auto s = initKeep(db); !s) return Fail("choose which chats are kept in full", s.error());
  if (auto s = fixBareOmitted(db); !s) return Fail("read photos a chat export left out", s.error());
  if (auto s = UpgradeTotals(db); !s) return Fail("count the archive's totals", s.error());
  if (auto s = widenChatIndex(db); !s) return Fail("make the chats' index again", s.error());
  return {};
}

}  // namespace pel::store

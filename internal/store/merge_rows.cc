#include "internal/store/merge_rows.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/store/conflict.h"
#include "internal/store/media_rows.h"
#include "internal/store/message.h"
#include "internal/store/people.h"
#include "internal/store/reconcile.h"

namespace pel::store {

namespace {

Status run(Tx& tx, std::string_view sql, int64_t from, int64_t to) { return tx.Conn().Exec(sql, from, to); }

// Teaches the live sender the name the export shows for it (a strong pair only).
Status teachName(Tx& tx, int64_t l, const std::string& xSender, const std::string& xName, const std::string& xChat,
                 int64_t xTs) {
  auto& c = tx.Conn();
  auto lSender = c.QueryText("SELECT COALESCE(sender_identity_id,'') FROM message WHERE message_id=?", l);
  if (!lSender || lSender->empty()) return {};
  const std::string lPerson = canonical(tx, *lSender);
  const std::string xPerson = canonical(tx, xSender);
  if (xPerson != lPerson) {
    // Only an identity known by export names alone is the export's invention;
    // one with a phone number or hidden id is a person in its own right.
    auto real =
        c.QueryInt("SELECT COUNT(*) FROM identity_address WHERE identity_id=? AND addr_type<>'export_name'", xPerson);
    if (real && *real == 0) {
      if (auto s = AttachAddress(tx, lPerson, kAddrExportName, xName, "message_pair", xTs); !s) return s;
    }
  }
  return AddName(tx, lPerson, "export_name", xName, xChat, xTs);
}

}  // namespace

Status mergeRows(Tx& tx, int64_t x, int64_t l, bool strong) {
  if (x == l) return {};
  if (auto s = flushTexts(tx); !s) return s;  // the search rows below are read and rewritten
  auto& c = tx.Conn();
  auto xr = c.QueryRow(
      "SELECT body, caption, quoted_preview, quoted_sender_addr, COALESCE(sender_identity_id,''),"
      " COALESCE(sender_addr,''), is_forwarded, from_me, chat_id, ts_sent FROM message WHERE message_id=?",
      x);
  if (!xr) return std::unexpected(xr.error());
  auto opt = [&](int i) -> std::optional<std::string> {
    if (xr->IsNull(i)) return std::nullopt;
    return xr->Text(i);
  };

  if (auto s = c.Exec("UPDATE message SET body=COALESCE(body,?), caption=COALESCE(caption,?),"
                      " quoted_preview=COALESCE(quoted_preview,?), quoted_sender_addr=COALESCE(quoted_sender_addr,?),"
                      " is_forwarded=MAX(is_forwarded,?) WHERE message_id=?",
                      opt(0), opt(1), opt(2), opt(3), xr->Int(6), l);
      !s) {
    return s;
  }
  // Rewriting an unchanged search row would only churn both text indexes.
  if (auto s = c.Exec("UPDATE message_text SET body=m.body, caption=m.caption FROM message m"
                      " WHERE m.message_id=?1 AND message_text.message_id=?1"
                      " AND (message_text.body IS NOT m.body OR message_text.caption IS NOT m.caption)",
                      l);
      !s) {
    return s;
  }
  // Nothing may point at a merged row: views follow merged_into one step.
  if (auto s = c.Exec("UPDATE message SET merged_into=?1 WHERE message_id=?2 OR merged_into=?2", l, x); !s) return s;
  if (auto s = carryOver(tx, x, l); !s) return s;

  const std::string xSender = xr->Text(4), xName = xr->Text(5);
  if (!strong || xr->Int(7) != 0 || xName.empty() || xSender.empty()) return {};
  return teachName(tx, l, xSender, xName, xr->Text(8), xr->Int(9));
}

Status carryOver(Tx& tx, int64_t from, int64_t to) {
  // Every statement takes (from, to) as ?1 and ?2.
  static constexpr std::array<std::string_view, 15> kSteps{
      // The user's decisions and WhatsApp's own links win over derived ones.
      "UPDATE link_candidate AS t SET decision=f.decision, decided_at=f.decided_at FROM link_candidate AS f"
      " WHERE t.candidate_id=?2 AND f.candidate_id=?1 AND f.link_type=t.link_type AND f.anchor_id=t.anchor_id"
      " AND substr(f.decision,1,6)='manual' AND substr(t.decision,1,6)<>'manual'",
      "UPDATE link_candidate AS t SET decision=f.decision, decided_at=f.decided_at FROM link_candidate AS f"
      " WHERE t.anchor_id=?2 AND f.anchor_id=?1 AND f.link_type=t.link_type AND f.candidate_id=t.candidate_id"
      " AND substr(f.decision,1,6)='manual' AND substr(t.decision,1,6)<>'manual'",
      "UPDATE message_relation AS t SET origin=f.origin, confidence=f.confidence FROM message_relation AS f"
      " WHERE t.parent_id=?2 AND f.parent_id=?1 AND f.child_id=t.child_id AND f.rel_type=t.rel_type"
      " AND f.origin IN ('manual','explicit') AND t.origin NOT IN ('manual','explicit')",
      "UPDATE message_relation AS t SET origin=f.origin, confidence=f.confidence FROM message_relation AS f"
      " WHERE t.child_id=?2 AND f.child_id=?1 AND f.parent_id=t.parent_id AND f.rel_type=t.rel_type"
      " AND f.origin IN ('manual','explicit') AND t.origin NOT IN ('manual','explicit')",
      "INSERT OR IGNORE INTO message_source(message_id, source, raw_id)"
      " SELECT ?2, source, raw_id FROM message_source WHERE message_id=?1",
      "INSERT OR IGNORE INTO message_entity(message_id, kind, value)"
      " SELECT ?2, kind, value FROM message_entity WHERE message_id=?1",
      "INSERT OR IGNORE INTO message_mention(message_id, mention, identity_id)"
      " SELECT ?2, mention, identity_id FROM message_mention WHERE message_id=?1",
      "UPDATE OR IGNORE message_relation SET parent_id=?2 WHERE parent_id=?1",
      "UPDATE OR IGNORE message_relation SET child_id=?2 WHERE child_id=?1",
      "UPDATE OR IGNORE reaction SET target_id=?2 WHERE target_id=?1",
      "UPDATE OR IGNORE link_candidate SET candidate_id=?2 WHERE candidate_id=?1",
      "UPDATE OR IGNORE link_candidate SET anchor_id=?2 WHERE anchor_id=?1",
      // What could not move collided with a copy the target already has.
      "DELETE FROM message_relation WHERE parent_id=?1 OR child_id=?1 OR (parent_id=?2 AND child_id=?2)",
      "DELETE FROM link_candidate WHERE candidate_id=?1 OR anchor_id=?1 OR (candidate_id=?2 AND anchor_id=?2)",
      "DELETE FROM reaction WHERE target_id=?1",
  };
  for (std::string_view sql : kSteps) {
    if (auto s = run(tx, sql, from, to); !s) return s;
  }
  return carryMedia(tx, from, to);
}

Status carryMedia(Tx& tx, int64_t from, int64_t to) {
  auto& c = tx.Conn();
  auto f = c.QueryRow(
      "SELECT sha256, COALESCE(media_type,''), COALESCE(mime_type,''), COALESCE(file_name,'')"
      " FROM message_media WHERE message_id=?",
      from);
  if (!f) {
    if (f.error().Is(kNoRows)) return {};
    return std::unexpected(f.error());
  }
  const std::string fSha = f->Text(0);
  Media rec;
  rec.MediaType = f->Text(1);
  rec.Mime = f->Text(2);
  rec.FileName = f->Text(3);

  auto t = c.QueryRow("SELECT sha256, wa_file_sha256 FROM message_media WHERE message_id=?", to);
  if (!t) {
    if (!t.error().Is(kNoRows)) return std::unexpected(t.error());
    rec.StoredSHA = fSha;
    rec.FetchStatus = "missing_export";
    return upsertMedia(tx, to, rec);
  }
  const std::string tSha = t->Text(0), tWa = t->Text(1);
  if (!fSha.empty()) {
    if (!tWa.empty() && tWa != fSha) {
      conflict(tx, to, "media_sha256", "declared " + base::Hex(tWa), "export " + base::Hex(fSha), 0);
    } else if (!tSha.empty() && tSha != fSha) {
      conflict(tx, to, "media_sha256", base::Hex(tSha), "export " + base::Hex(fSha), 0);
    } else if (tSha.empty()) {
      rec.StoredSHA = fSha;
    }
  }
  return upsertMedia(tx, to, rec);
}

Result<int64_t> ReconcileAfterMerges(DB& db, const base::Context& ctx, int64_t since, int64_t* committed) {
  if (committed != nullptr) *committed = 0;
  struct BucketRef {
    std::string chat;
    bool fromMe;
    int64_t start;
  };
  std::vector<BucketRef> buckets;
  {
    auto lease = db.Read(ctx);
    if (!lease) return std::unexpected(lease.error());
    auto s = (*lease)->Each(
        "WITH changed(id) AS ("
        "  SELECT identity_id FROM identity WHERE merged_at > ?1"
        "  UNION SELECT merged_into FROM identity WHERE merged_at > ?1 AND merged_into IS NOT NULL),"
        " x AS (SELECT chat_id, from_me, ts_sent - ((ts_sent % 60000) + 60000) % 60000 AS start,"
        "  sender_identity_id AS sid FROM message"
        "  WHERE stanza_id >= 'x-' AND stanza_id < 'x.' AND merged_into IS NULL"
        "  AND substr(chat_id,1,7) <> 'export:')"
        " SELECT DISTINCT chat_id, from_me, start FROM x"
        " WHERE sid IN (SELECT id FROM changed) OR EXISTS (SELECT 1 FROM message r"
        "  WHERE r.chat_id=x.chat_id AND r.from_me=x.from_me AND r.ts_sent>=x.start AND r.ts_sent<x.start+60000"
        "  AND r.merged_into IS NULL AND r.sender_identity_id IN (SELECT id FROM changed))"
        " ORDER BY chat_id, start, from_me",
        [&](const sqlite::Stmt& st) {
          buckets.push_back({st.Text(0), st.Int(1) != 0, st.Int(2)});
        },
        since);
    if (!s) return std::unexpected(s.error());
  }

  int64_t total = 0;
  for (size_t at = 0; at < buckets.size(); at += kReconcileSlice) {
    const size_t end = std::min(buckets.size(), at + kReconcileSlice);
    int64_t slice = 0;
    auto s = db.Write(ctx, [&](Tx& tx) -> Status {
      slice = 0;
      for (size_t i = at; i < end; ++i) {
        auto n = reconcileBucket(tx, buckets[i].chat, buckets[i].fromMe, buckets[i].start);
        if (!n) return std::unexpected(n.error());
        slice += *n;
      }
      return {};
    });
    if (!s) return std::unexpected(s.error());
    total += slice;
    if (committed != nullptr) *committed = total;
  }
  return total;
}

}  // namespace pel::store

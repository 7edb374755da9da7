#include <algorithm>
#include <charconv>
#include <functional>
#include <unordered_map>

#include "internal/base/unicode.h"
#include "internal/linker/internal.h"
#include "internal/store/merge_rows.h"
#include "internal/store/text.h"

namespace pel::linker {

using base::Fail;

namespace {

// How far before the last followed merge export rows are paired again.
constexpr int64_t kMergeSlackMS = 600'000;

int64_t parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// Pairs export rows again where identities merged since the last run.
Status followMerges(const base::Context& ctx, store::DB& db) {
  std::optional<int64_t> newest;
  {
    auto c = db.Read(ctx);
    if (!c) return std::unexpected(c.error());
    auto r = (*c)->QueryRow("SELECT MAX(merged_at) FROM identity");
    if (!r) return std::unexpected(r.error());
    newest = r->OptInt(0);
  }
  const int64_t mark = parseInt(db.Meta("reconciled_merges_at"));
  if (!newest || *newest <= mark) return {};
  if (auto n = store::ReconcileAfterMerges(db, ctx, mark - kMergeSlackMS); !n) return std::unexpected(n.error());
  (void)db.Write(ctx, [&](store::Tx& tx) { return tx.SetMeta("reconciled_merges_at", std::to_string(*newest)); });
  return {};
}

}  // namespace

bool msg::isMedia() const {
  return kind == "image" || kind == "video" || kind == "audio" || kind == "ptt" || kind == "gif" || kind == "sticker" ||
         kind == "document";
}

std::string msg::text() const { return std::string(base::TrimUnicodeSpace(body + " " + caption)); }

std::string fingerprintKey(std::string_view chatID) {
  return "linked:" + std::to_string(kVersion) + ":" + std::string(chatID);
}

namespace {

std::string joinFingerprint(int64_t rows, int64_t maxID, int64_t stubs, int64_t merged, int64_t manual) {
  return std::to_string(rows) + ":" + std::to_string(maxID) + ":" + std::to_string(stubs) + ":" +
         std::to_string(merged) + ":" + std::to_string(manual);
}

}  // namespace

Result<Fingerprints> fingerprints(const base::Context& ctx, store::DB& db) {
  Fingerprints out;
  auto c = db.Read(ctx);
  if (!c) return std::unexpected(c.error());
  struct Counts {
    int64_t rows = 0, maxID = 0, stubs = 0, merged = 0, manual = 0;
  };
  std::map<std::string, Counts, std::less<>> counts;
  // Each chat's rows are counted over the index of chats, which holds the
  // message ids and is read in its own order, so nothing is sorted; its stubs
  // and merged rows, which are few, over theirs.
  auto s = (*c)->Each("SELECT chat_id, COUNT(*), MAX(message_id) FROM message INDEXED BY m_chat_ts GROUP BY chat_id",
                      [&](const sqlite::Stmt& row) {
                        counts[row.Text(0)] = {row.Int(1), row.Int(2), 0, 0, 0};
                      });
  if (s) {
    s = (*c)->Each(
        "SELECT chat_id, SUM(is_stub), SUM(merged_into IS NOT NULL) FROM message INDEXED BY m_stub_merged "
        "WHERE is_stub<>0 OR merged_into IS NOT NULL GROUP BY chat_id",
        [&](const sqlite::Stmt& row) {
          auto& n = counts[row.Text(0)];
          n.stubs = row.Int(1);
          n.merged = row.Int(2);
        });
  }
  if (s) {
    s = (*c)->Each(
        "SELECT cm.chat_id, COUNT(*) FROM link_candidate lc JOIN message cm ON cm.message_id=lc.candidate_id "
        "WHERE lc.decision>='manual' AND lc.decision<'manuam' GROUP BY cm.chat_id",
        [&](const sqlite::Stmt& row) { counts[row.Text(0)].manual = row.Int(1); });
  }
  if (!s) return std::unexpected(s.error());
  for (const auto& [chat, n] : counts) out[chat] = joinFingerprint(n.rows, n.maxID, n.stubs, n.merged, n.manual);
  return out;
}

std::string fingerprint(const base::Context& ctx, store::DB& db, std::string_view chatID) {
  auto c = db.Read(ctx);
  if (!c) return {};
  auto r = (*c)->QueryRow(
      "SELECT COUNT(*), COALESCE(MAX(message_id),0), COALESCE(SUM(is_stub),0), "
      "COALESCE(SUM(merged_into IS NOT NULL),0), "
      "(SELECT COUNT(*) FROM link_candidate lc JOIN message cm ON cm.message_id=lc.candidate_id "
      " WHERE cm.chat_id=?1 AND lc.decision>='manual' AND lc.decision<'manuam') "
      "FROM message WHERE chat_id=?1",
      chatID);
  if (!r) return {};
  return joinFingerprint(r->Int(0), r->Int(1), r->Int(2), r->Int(3), r->Int(4));
}

namespace {

// A chat's reading: the messages, and for each whether its sender is an
// identity (its sender is then the canonical identity, the one the sender's
// was merged into, else that one).
struct loadedRows {
  std::vector<msg> ms;
  std::vector<bool> identified;
};

// Reads the chat's rows. The sender's canonical identity is looked up once per
// identity rather than joined to every row.
Result<loadedRows> readRows(sqlite::Conn& c, std::string_view chatID) {
  loadedRows out;
  std::unordered_map<std::string, std::string> canonicalOf;
  std::optional<base::Error> lookupErr;
  auto canonical = [&](const std::string& id) -> const std::string& {
    auto [it, fresh] = canonicalOf.try_emplace(id, id);
    if (!fresh) return it->second;
    auto row = c.QueryRow("SELECT merged_into FROM identity WHERE identity_id=?", id);
    if (row) {
      if (!row->IsNull(0)) it->second = row->Text(0);
    } else if (!row.error().Is(store::kNoRows)) {
      lookupErr = row.error();
    }
    return it->second;
  };
  // Room for every row at once: grown row by row, the list would for a
  // moment be held twice over and half again, and a large chat's rows are
  // the largest thing the program holds.
  if (auto n = c.QueryInt("SELECT COUNT(*) FROM message WHERE chat_id=? AND is_stub=0 AND merged_into IS NULL", chatID);
      n && *n > 0) {
    out.ms.reserve(static_cast<size_t>(*n));
    out.identified.reserve(static_cast<size_t>(*n));
  }
  auto s = c.Each(
      "SELECT m.message_id, m.stanza_id, m.from_me, m.sender_identity_id, COALESCE(m.sender_addr,''), "
      "m.kind, m.ts_sent, COALESCE(m.body,''), COALESCE(m.caption,''), COALESCE(m.quoted_stanza_id,''), "
      "COALESCE(m.quoted_sender_addr,''), COALESCE(m.quoted_preview,''), "
      "(m.deleted_marker<>0 OR m.kind='revoked'), "
      "EXISTS(SELECT 1 FROM message_entity e WHERE e.message_id=m.message_id), m.source "
      "FROM message m WHERE m.chat_id=? AND m.is_stub=0 AND m.merged_into IS NULL "
      "ORDER BY m.ts_sent, m.message_id",
      [&](const sqlite::Stmt& row) {
        msg m;
        m.id = row.Int(0);
        m.stanza = row.Text(1);
        m.fromMe = row.Int(2) != 0;
        m.senderAddr = row.Text(4);
        const bool identified = !row.IsNull(3);
        m.sender = identified ? canonical(row.Text(3)) : m.senderAddr;
        m.kind = row.Text(5);
        m.ts = row.Int(6);
        m.body = row.Text(7);
        m.caption = row.Text(8);
        m.quotedID = row.Text(9);
        m.quotedFrom = row.Text(10);
        m.quotedText = row.Text(11);
        m.deleted = row.Int(12) != 0;
        m.hasEntity = row.Int(13) != 0;
        m.source = row.Text(14);
        out.ms.push_back(std::move(m));
        out.identified.push_back(identified);
      },
      chatID);
  if (!s) return std::unexpected(s.error());
  if (lookupErr) return std::unexpected(*lookupErr);
  return out;
}

// Fills what only export quotes compare: each message's names and its
// normalized text. Each sender's names are read once.
Status fillQuoteFields(sqlite::Conn& c, loadedRows& rows) {
  std::unordered_map<std::string, std::vector<std::string>> namesOf;  // canonical identity → names
  for (size_t i = 0; i < rows.ms.size(); ++i) {
    msg& m = rows.ms[i];
    if (auto n = store::NormText(m.senderAddr); !n.empty()) m.names.insert(std::move(n));
    if (rows.identified[i] && !m.sender.empty()) {
      auto [it, fresh] = namesOf.try_emplace(m.sender);
      if (fresh) {
        auto row = c.QueryRow(kSenderNamesSQL, m.sender);
        if (!row) return std::unexpected(row.error());
        const std::string joined = row->IsNull(0) ? std::string() : row->Text(0);
        for (size_t at = 0; at <= joined.size();) {
          size_t end = joined.find('\x1f', at);
          if (end == std::string::npos) end = joined.size();
          if (auto n = store::NormText(std::string_view(joined).substr(at, end - at)); !n.empty()) {
            it->second.push_back(std::move(n));
          }
          at = end + 1;
        }
      }
      for (const auto& n : it->second) m.names.insert(n);
    }
    if (m.fromMe) m.names.insert("you");
    m.cmp = store::NormText(m.text());
  }
  return {};
}

}  // namespace

Result<std::vector<msg>> load(const base::Context& ctx, store::DB& db, std::string_view chatID) {
  auto c = db.Read(ctx);
  if (!c) return std::unexpected(c.error());
  auto rows = readRows(**c, chatID);
  if (!rows) return std::unexpected(rows.error());
  if (auto s = fillQuoteFields(**c, *rows); !s) return std::unexpected(s.error());
  return std::move(rows->ms);
}

Result<std::vector<msg>> loadForLinking(sqlite::Conn& c, std::string_view chatID) {
  auto rows = readRows(c, chatID);
  if (!rows) return std::unexpected(rows.error());
  if (std::ranges::any_of(rows->ms, isExportQuote)) {
    if (auto s = fillQuoteFields(c, *rows); !s) return std::unexpected(s.error());
  }
  return std::move(rows->ms);
}

Result<Manual> manualDecisions(const base::Context& ctx, store::DB& db, std::string_view chatID) {
  auto c = db.Read(ctx);
  if (!c) return std::unexpected(c.error());
  return manualDecisions(**c, chatID);
}

Result<Manual> manualDecisions(sqlite::Conn& c, std::string_view chatID) {
  Manual out;
  auto s = c.Each(
      // The user's decisions are few: found by the index of decisions (the
      // two ranges hold every spelling of "manual" in any case), not by
      // looking at the candidates of every message of the chat.
      "SELECT lc.candidate_id, lc.anchor_id, lc.decision FROM link_candidate lc INDEXED BY lc_review "
      "JOIN message cm ON cm.message_id=lc.candidate_id "
      "WHERE cm.chat_id=? AND lc.decision LIKE 'manual%' "
      "AND ((lc.decision>='MA' AND lc.decision<'Mb') OR (lc.decision>='mA' AND lc.decision<'mb'))",
      [&](const sqlite::Stmt& row) {
        out[{row.Int(0), row.Int(1)}] = row.Text(2);
      },
      chatID);
  if (!s) return std::unexpected(s.error());
  return out;
}

namespace {

// The statement with "%s" replaced by n placeholders and "%%" by "%".
std::string withList(std::string_view statement, size_t n) {
  std::string marks;
  for (size_t i = 0; i < n; ++i) marks += i == 0 ? "?" : ",?";
  std::string sql;
  for (size_t i = 0; i < statement.size(); ++i) {
    if (statement[i] == '%' && i + 1 < statement.size() && (statement[i + 1] == '%' || statement[i + 1] == 's')) {
      sql += statement[i + 1] == 's' ? marks : "%";
      ++i;
    } else {
      sql += statement[i];
    }
  }
  return sql;
}

}  // namespace

Status execIn(store::Tx& tx, std::string_view statement, std::span<const int64_t> ids) {
  for (size_t at = 0; at < ids.size(); at += kBatch) {
    auto batch = ids.subspan(at, std::min(kBatch, ids.size() - at));
    auto st = tx.Conn().Prepare(withList(statement, batch.size()));
    if (!st) return std::unexpected(st.error());
    for (size_t i = 0; i < batch.size(); ++i) st->BindAt(static_cast<int>(i + 1), batch[i]);
    if (auto r = st->Run(); !r) return r;
  }
  return {};
}

Status eachIn(store::Tx& tx, std::string_view query, std::span<const int64_t> ids,
              const std::function<void(const sqlite::Stmt&)>& row) {
  for (size_t at = 0; at < ids.size(); at += kBatch) {
    auto batch = ids.subspan(at, std::min(kBatch, ids.size() - at));
    auto st = tx.Conn().Prepare(withList(query, batch.size()));
    if (!st) return std::unexpected(st.error());
    for (size_t i = 0; i < batch.size(); ++i) st->BindAt(static_cast<int>(i + 1), batch[i]);
    for (;;) {
      auto more = st->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      row(*st);
    }
  }
  return {};
}

Result<Stats> Run(const base::Context& ctx, store::DB& db, std::string_view chatID) {
  std::vector<std::string> chats;
  {
    auto c = db.Read(ctx);
    if (!c) return std::unexpected(c.error());
    auto s = (*c)->Each(
        chatID.empty() ? "SELECT chat_id FROM chat WHERE chat_id NOT IN (SELECT alias FROM chat_alias) AND ?1=''"
                       : "SELECT chat_id FROM chat WHERE chat_id=?1 AND chat_id NOT IN (SELECT alias FROM chat_alias)",
        [&](const sqlite::Stmt& row) { chats.push_back(row.Text(0)); }, chatID);
    if (!s) return std::unexpected(s.error());
  }
  Stats stats;
  if (auto s = followMerges(ctx, db); !s) return std::unexpected(s.error());

  // Over every chat: every chat's fingerprint now and at its last linking,
  // each in one read. A fingerprint taken before a chat's messages are loaded
  // can only be older than what is linked, so a change in between is linked
  // by the next run.
  std::map<std::string, std::string, std::less<>> linked;
  Result<Fingerprints> now = Fingerprints{};
  if (chatID.empty()) {
    now = fingerprints(ctx, db);
    const std::string from = fingerprintKey(""), to = from.substr(0, from.size() - 1) + ";";
    auto c = db.Read(ctx);
    if (!c) return std::unexpected(c.error());
    auto s = (*c)->Each(
        "SELECT key, value FROM meta WHERE key>=? AND key<?",
        [&](const sqlite::Stmt& row) { linked[row.Text(0)] = row.Text(1); }, from, to);
    if (!s) linked.clear();  // everything is linked again, which is only slower
  }
  // Every chat to link is read first, in one read of the archive, and only
  // then written, chat by chat: a write between two readings would make the
  // next one read the archive's pages afresh.
  struct toWrite {
    std::string chat, key, fp;
    chatLinks links;
  };
  std::vector<toWrite> found;
  std::optional<std::pair<std::string, base::Error>> failed;
  {
    std::optional<sqlite::Pool::Lease> c;
    bool inRead = false;
    for (const auto& chat : chats) {
      std::string fp;
      if (chatID.empty()) {
        // Unreadable, every chat is linked again; a chat without rows is not listed.
        if (now) {
          auto it = now->find(chat);
          fp = it != now->end() ? it->second : joinFingerprint(0, 0, 0, 0, 0);
        }
      } else {
        fp = fingerprint(ctx, db, chat);
      }
      std::string key = fingerprintKey(chat);
      if (chatID.empty() && !fp.empty()) {
        auto it = linked.find(key);
        if (it != linked.end() && it->second == fp) continue;
      }
      if (!c) {
        auto lease = db.Read(ctx);
        if (!lease) {
          failed.emplace(chat, lease.error());
          break;
        }
        c.emplace(std::move(*lease));
        inRead = static_cast<bool>((*c)->ExecScript("BEGIN"));
      }
      auto l = linkChat(**c, chat);
      if (!l) {
        failed.emplace(chat, l.error());
        break;
      }
      found.push_back({chat, std::move(key), std::move(fp), std::move(*l)});
    }
    if (c && inRead) (void)(*c)->ExecScript("COMMIT");
  }
  for (const auto& f : found) {
    if (auto s = writeLinks(ctx, db, f.links, stats); !s) return Fail("chat " + f.chat, s.error());
    stats.Chats++;
    (void)db.Write(ctx, [&](store::Tx& tx) { return tx.SetMeta(f.key, f.fp); });
  }
  if (failed) return Fail("chat " + failed->first, failed->second);
  return stats;
}

}  // namespace pel::linker

#include "internal/store/export_link.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>

#include "internal/base/unicode.h"
#include "internal/store/gaps.h"
#include "internal/store/hold.h"
#include "internal/store/keep.h"
#include "internal/store/message.h"
#include "internal/store/people.h"
#include "internal/store/reconcile.h"
#include "internal/store/text.h"

namespace pel::store {

namespace {

constexpr int64_t kShareWindowMS = 120'000;
constexpr size_t kLongBody = 12;  // code points

// The real chat's type, with a group address standing for a missing one.
std::string realTypeOf(Tx& tx, std::string_view chatID) {
  auto t = tx.Conn().QueryText("SELECT chat_type FROM chat WHERE chat_id=?", chatID);
  if (t && !t->empty()) return *t;
  return chatID.size() > 4 && chatID.ends_with("@g.us") ? "group" : "individual";
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) base::DecodeRune(s, i);
  return n;
}

// Whether the export chat's name is the name looked for, also as a later
// export of the same chat ("Family (2)").
bool namesMatch(std::string_view exportName, const std::string& want) {
  static const RE2 numbered(R"(\s\(\d+\)$)");
  if (NormText(exportName) == want) return true;
  std::string base(exportName);
  return RE2::Replace(&base, numbered, "") && NormText(base) == want;
}

}  // namespace

std::string linkVerdict(std::string_view exportType, std::string_view realType, const SharedCount& n) {
  if (exportType == "group" && realType == "individual") return "kind";
  if (n.compared == 0) return "no_overlap";
  if (exportType == "individual" && realType == "group" && n.shared * 10 < n.compared * 9) return "kind";
  if (n.shared <= 2 && n.longShared <= 1) return "too_few";
  if (n.shared * 10 < n.compared * 6) return "different";
  return "";
}

Result<SharedCount> sharedMessages(Tx& tx, std::string_view exportChatID, std::string_view realChatID) {
  if (auto s = flushTexts(tx); !s) return std::unexpected(s.error());  // the texts are read below
  auto& c = tx.Conn();
  auto span =
      c.QueryRow("SELECT COALESCE(MIN(ts_sent),0), COALESCE(MAX(ts_sent),0) FROM message WHERE chat_id=?", realChatID);
  if (!span) return std::unexpected(span.error());
  const int64_t from = span->Int(0), to = span->Int(1);
  if (to == 0) return SharedCount{};

  std::unordered_map<std::string, std::vector<int64_t>> real;
  (void)c.Each(
      "SELECT t.body, m.ts_sent FROM message m JOIN message_text t ON t.message_id=m.message_id "
      "WHERE m.chat_id=? AND t.body<>''",
      [&](const sqlite::Stmt& row) { real[NormText(row.TextView(0))].push_back(row.Int(1)); }, realChatID);
  for (auto& [_, times] : real) std::ranges::sort(times);

  SharedCount n;
  auto s = c.Each(
      "SELECT t.body, m.ts_sent FROM message m JOIN message_text t ON t.message_id=m.message_id "
      "WHERE m.chat_id=? AND t.body<>'' AND m.ts_sent BETWEEN ? AND ?",
      [&](const sqlite::Stmt& row) {
        n.compared++;
        const std::string key = NormText(row.TextView(0));
        auto it = real.find(key);
        if (it == real.end()) return;
        const int64_t ts = row.Int(1);
        auto at = std::ranges::lower_bound(it->second, ts - kShareWindowMS);
        if (at == it->second.end() || *at > ts + kShareWindowMS) return;
        n.shared++;
        if (runeCount(key) >= kLongBody) n.longShared++;
      },
      exportChatID, from - kShareWindowMS, to + kShareWindowMS);
  if (!s) return std::unexpected(s.error());
  return n;
}

Result<int64_t> linkExportChat(Tx& tx, std::string_view exportChatID, std::string_view realChatID) {
  if (exportChatID == realChatID) return 0;
  auto& c = tx.Conn();
  const std::string e(exportChatID), r(realChatID);
  auto run = [&](std::string_view sql) { return c.Exec(sql, r, e); };
  for (std::string_view sql : {
           "INSERT INTO chat_alias(alias, chat_id) VALUES(?2, ?1) ON CONFLICT(alias) DO UPDATE SET chat_id=?1",
           // Aliases that pointed at the export chat follow it, so one hop still
           // reaches a real chat.
           "UPDATE chat_alias SET chat_id=?1 WHERE chat_id=?2",
           "UPDATE message SET chat_id=?1 WHERE chat_id=?2",
           "UPDATE OR IGNORE chat_event SET chat_id=?1 WHERE chat_id=?2",
           "UPDATE OR IGNORE gap SET chat_id=?1 WHERE chat_id=?2",
           "UPDATE OR IGNORE chat_subject SET chat_id=?1 WHERE chat_id=?2",
           "UPDATE chat SET first_seen_at=MIN(first_seen_at, "
           "COALESCE((SELECT first_seen_at FROM chat WHERE chat_id=?2), first_seen_at)) WHERE chat_id=?1",
       }) {
    if (auto s = run(sql); !s) return std::unexpected(s.error());
  }
  if (auto s = carryKeep(tx, e, r); !s) return std::unexpected(s.error());
  // The user's other choices for the export chat follow its messages, unless
  // the real chat has its own.
  for (std::string_view sql : {
           "UPDATE OR IGNORE chat_role SET chat_id=?1 WHERE chat_id=?2",
           "UPDATE OR IGNORE chat_pin SET chat_id=?1 WHERE chat_id=?2",
           "UPDATE OR IGNORE chat_sync_state SET chat_id=?1 WHERE chat_id=?2",
       }) {
    if (auto s = run(sql); !s) return std::unexpected(s.error());
  }
  // A chat kept "full" keeps every file, those of the rows just moved in too.
  if (chatKeep(c, r) == kKeepFull) {
    if (auto s = keepFilesOf(tx, r); !s) return std::unexpected(s.error());
  }
  return ReconcileChat(tx, r);
}

Status LinkExportChat(Tx& tx, std::string_view exportChatID, std::string_view realChatID) {
  auto n = linkExportChat(tx, exportChatID, realChatID);
  if (!n) return std::unexpected(n.error());
  return {};
}

Result<TryLinked> tryLink(Tx& tx, std::string_view realChatID, std::string_view exportChatID,
                          std::string_view exportName, std::string_view exportType, std::string_view name) {
  const std::string realType = realTypeOf(tx, realChatID);
  auto n = sharedMessages(tx, exportChatID, realChatID);
  if (!n) return std::unexpected(n.error());
  if (std::string why = linkVerdict(exportType, realType, *n); !why.empty()) {
    base::Json ev = {{"export", exportChatID}, {"exportName", exportName}, {"exportType", exportType},
                     {"name", name},           {"realType", realType},     {"why", why}};
    if (auto s = OpenGap(tx, realChatID, kGapExportLinkSuggested, exportChatID, ev); !s) {
      return std::unexpected(s.error());
    }
    return TryLinked{};
  }
  auto merged = linkExportChat(tx, exportChatID, realChatID);
  if (!merged) return std::unexpected(merged.error());
  if (auto s = CloseGap(tx, realChatID, kGapExportLinkSuggested, exportChatID); !s) {
    return std::unexpected(s.error());
  }
  return TryLinked{std::string(exportChatID), *merged};
}

Result<std::string> AutoLinkExportChat(Tx& tx, std::string_view realChatID, std::string_view name) {
  if (name.empty()) return std::string();
  const std::string want = NormText(name);
  struct ExportChat {
    std::string id, name, type;
  };
  std::vector<ExportChat> found;
  auto s = tx.Conn().Each(
      "SELECT chat_id, COALESCE(name,''), COALESCE(chat_type,'') FROM chat "
      "WHERE substr(chat_id,1,7)='export:' AND NOT EXISTS (SELECT 1 FROM chat_alias a WHERE a.alias=chat.chat_id) "
      "ORDER BY rowid",
      [&](const sqlite::Stmt& row) {
        if (namesMatch(row.TextView(1), want)) found.push_back({row.Text(0), row.Text(1), row.Text(2)});
      });
  if (!s) return std::unexpected(s.error());
  if (found.empty()) return std::string();
  if (found.size() == 1) {
    auto t = tryLink(tx, realChatID, found[0].id, found[0].name, found[0].type, name);
    if (!t) return std::unexpected(t.error());
    return t->linked;
  }
  std::vector<std::string> ids, names;
  for (const auto& f : found) {
    ids.push_back(f.id);
    names.push_back(f.name);
  }
  std::ranges::sort(ids);
  std::string key;
  for (const auto& id : ids) key += (key.empty() ? "" : ",") + id;
  base::Json ev = {{"candidates", ids}, {"count", found.size()}, {"name", name}, {"names", names}};
  if (auto g = OpenGap(tx, realChatID, kGapExportLinkAmbiguous, key, ev); !g) return std::unexpected(g.error());
  return std::string();
}

Result<ExportLinks> RecheckExportLinks(Tx& tx) {
  auto& c = tx.Conn();
  struct Suggested {
    std::string real, exp, name, type;
  };
  std::vector<Suggested> open;
  auto s = c.Each(
      "SELECT g.chat_id, g.key, COALESCE(e.name,''), COALESCE(e.chat_type,'') FROM gap g "
      "LEFT JOIN chat e ON e.chat_id=g.key "
      "WHERE g.gap_type=? AND g.status='open' AND g.chat_id IS NOT NULL ORDER BY g.gap_id",
      [&](const sqlite::Stmt& row) {
        open.push_back({row.Text(0), row.Text(1), row.Text(2), row.Text(3)});
      },
      kGapExportLinkSuggested);
  if (!s) return std::unexpected(s.error());

  ExportLinks out;
  for (const auto& g : open) {
    // Looked up afresh: a link made earlier in this loop counts too, so an
    // export chat suggested for two chats is never moved on to the second.
    auto linked = c.QueryInt("SELECT COUNT(*) FROM chat_alias WHERE alias=?", g.exp);
    if (!linked) return std::unexpected(linked.error());
    if (*linked > 0) {
      if (auto cl = CloseGap(tx, g.real, kGapExportLinkSuggested, g.exp); !cl) return std::unexpected(cl.error());
      continue;
    }
    auto realName = c.QueryText("SELECT COALESCE(name,'') FROM chat WHERE chat_id=?", g.real);
    std::string name = realName && !realName->empty() ? *realName : g.name;
    auto t = tryLink(tx, g.real, g.exp, g.name, g.type, name);
    if (!t) return std::unexpected(t.error());
    if (!t->linked.empty()) {
      out.linked.push_back(t->linked);
      out.merged += t->merged;
    }
  }
  return out;
}

Result<std::vector<std::string>> RecheckExportLinks(DB& db, const base::Context& ctx) {
  ExportLinks got;
  auto w = db.Write(ctx, [&](Tx& tx) -> Status {
    auto r = RecheckExportLinks(tx);
    if (!r) return std::unexpected(r.error());
    got = std::move(*r);
    return {};
  });
  if (!w) return std::unexpected(w.error());
  return got.linked;
}

Status MergeExportIdentityByName(Tx& tx, std::string_view identityID, std::string_view name) {
  if (identityID.empty() || name.empty() || !IsRealIdentity(tx, identityID)) return {};
  auto holder = tx.Conn().QueryText(
      "SELECT identity_id FROM identity_address WHERE addr_type=? AND address=? AND valid_to IS NULL", kAddrExportName,
      name);
  if (!holder) {
    if (holder.error().Is(kNoRows)) return {};
    return std::unexpected(holder.error());
  }
  if (IsRealIdentity(tx, *holder)) return {};
  return AttachAddress(tx, identityID, kAddrExportName, name, "name_match", 0);
}

}  // namespace pel::store

#include "internal/importexport/naming.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/json.h"
#include "internal/base/unicode.h"
#include "internal/importexport/lines.h"
#include "internal/store/synthetic.h"
#include "internal/store/text.h"

namespace pel::importexport {
namespace {

constexpr int64_t kSpanSlackMS = 60'000;
constexpr size_t kSampleStep = 40;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

bool isMediaKind(std::string_view k) {
  return k == "gif" || k == "ptt" || k == "media" || k == "video" || k == "audio" || k == "image" || k == "sticker" ||
         k == "document";
}

std::string slug(std::string_view name) {
  const std::string norm = store::NormText(name);
  std::string out;
  bool dash = false;
  for (unsigned char c : norm) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80;
    if (!keep) {
      dash = !out.empty();
      continue;
    }
    if (dash) out += '-';
    dash = false;
    out += static_cast<char>(c);
  }
  return out;
}

std::string shortKey(const Keys& keys) {
  std::string text = "|";
  int n = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string_view k = keys[i];
    if (k.empty()) continue;
    if (n > 0) text += ';';
    text += k;
    if (++n == 3) break;
  }
  return store::shortHash(text).substr(0, 6);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    const std::string_view s = trimSpace(t);
    if (!s.empty()) return std::string(s);
  }
  return {};
}

bool chatExists(const base::Context& ctx, store::DB& db, std::string_view id) {
  auto c = db.Read(ctx);
  if (!c) return false;
  auto n = (*c)->QueryInt(
      "SELECT (SELECT COUNT(*) FROM chat WHERE chat_id=?) + (SELECT COUNT(*) FROM chat_alias WHERE alias=?)", id, id);
  return n && *n > 0;
}

bool isMadeUp(const base::Context& ctx, store::DB& db, std::string_view chatID) {
  auto c = db.Read(ctx);
  if (!c) return false;
  auto n = (*c)->QueryInt("SELECT COUNT(*) FROM meta WHERE key=?", "made_up_name:" + std::string(chatID));
  return n && *n > 0;
}

std::string chatName(const base::Context& ctx, store::DB& db, std::string_view id) {
  auto c = db.Read(ctx);
  if (!c) return {};
  auto n = (*c)->QueryText(
      "SELECT COALESCE(c.name,'') FROM chat c WHERE c.chat_id=? OR "
      "c.chat_id=(SELECT chat_id FROM chat_alias WHERE alias=?) LIMIT 1",
      id, id);
  return n ? *n : std::string();
}

bool isGroup(const Entries& entries) {
  std::set<std::string_view> senders;
  for (const Entry& e : entries) {
    if (e.System) {
      const std::string low = base::ToLower(e.Body);
      if (contains(low, " added ") || contains(low, " removed ") || contains(low, " left") ||
          contains(low, "created group")) {
        return true;
      }
    } else if (e.Sender != "You") {
      senders.insert(e.Sender);
    }
  }
  return senders.size() >= 2;
}

std::string peopleName(const Entries& entries) {
  std::map<std::string, int64_t> counts;
  for (const Entry& e : entries) {
    if (!e.System && !e.Sender.empty() && e.Sender != "You") ++counts[std::string(e.Sender)];
  }
  std::vector<std::pair<std::string, int64_t>> order(counts.begin(), counts.end());
  // The map gives byte order; a stable sort by count keeps it among equals.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  switch (order.size()) {
    case 0:
      return "Imported chat";
    case 1:
      return "Chat with " + order[0].first;
    case 2:
      return order[0].first + " and " + order[1].first;
    default:
      return fmt::format("{}, {} and {} others", order[0].first, order[1].first, order.size() - 2);
  }
}

Span chatSpan(const base::Context& ctx, store::DB& db, std::string_view exportChatID) {
  auto c = db.Read(ctx);
  if (!c) return {};
  auto r = (*c)->QueryRow("SELECT COALESCE(MIN(ts_sent),0), COALESCE(MAX(ts_sent),0) FROM message WHERE export_chat=?",
                          exportChatID);
  if (!r) return {};
  return {r->Int(0), r->Int(1)};
}

bool contentMatches(const base::Context& ctx, store::DB& db, std::string_view chatID, const Entries& entries,
                    const Keys& keys) {
  const Span span = chatSpan(ctx, db, chatID);
  if (span.last == 0) return false;
  std::vector<size_t> candidates;
  for (size_t i = 0; i < entries.size() && i < keys.size(); ++i) {
    const int64_t t = entryMS(entries[i]);
    if (!keys[i].empty() && t >= span.first - kSpanSlackMS && t <= span.last + kSpanSlackMS) candidates.push_back(i);
  }
  if (candidates.empty()) return false;
  const size_t step = std::max<size_t>(1, candidates.size() / kSampleStep);
  std::map<std::string, Entry> samples;  // stanza id → entry
  base::Json ids = base::Json::array();
  for (size_t p = 0; p < candidates.size(); p += step) {
    const size_t i = candidates[p];
    std::string id = store::SyntheticID(chatID, keys[i]);
    ids.push_back(id);
    samples.emplace(std::move(id), entries[i]);
  }
  const size_t k = ids.size();
  auto c = db.Read(ctx);
  if (!c) return false;
  std::set<std::string> hits;
  auto s = (*c)->Each(
      "SELECT m.stanza_id, m.kind, COALESCE(t.body,''), COALESCE(t.caption,'') FROM message m "
      "LEFT JOIN message_text t ON t.message_id=m.message_id "
      "WHERE m.stanza_id IN (SELECT value FROM json_each(?))",
      [&](const sqlite::Stmt& st) {
        std::string id = st.Text(0);
        auto it = samples.find(id);
        if (it == samples.end() || hits.contains(id)) return;
        const Entry& e = it->second;
        bool hit = isMediaKind(e.Kind);
        if (!hit) {
          const std::string want = store::NormText(e.Body);
          hit = store::NormText(st.TextView(2)) == want || store::NormText(st.TextView(3)) == want;
        }
        if (hit) hits.insert(std::move(id));
      },
      base::DumpJSON(ids));
  if (!s) return false;
  const size_t h = hits.size();
  return h >= std::min<size_t>(k, 3) && 10 * h >= 9 * k;
}

FoundChat sameChat(const base::Context& ctx, store::DB& db, const Entries& entries, const Keys& keys, bool group) {
  struct chatRow {
    std::string id, typ, name;
  };
  std::vector<chatRow> rows;
  {
    auto c = db.Read(ctx);
    if (!c) return {};
    auto s = (*c)->Each(
        "SELECT chat_id, COALESCE(chat_type,''), COALESCE(name,'') FROM chat WHERE chat_id LIKE 'export:%' "
        "UNION ALL "
        "SELECT a.alias, COALESCE(c.chat_type,''), COALESCE(c.name,'') FROM chat_alias a "
        "LEFT JOIN chat c ON c.chat_id=a.chat_id WHERE a.alias LIKE 'export:%'",
        [&](const sqlite::Stmt& st) {
          rows.push_back({st.Text(0), st.Text(1), st.Text(2)});
        });
    if (!s) return {};
  }
  for (const auto& r : rows) {
    if ((r.typ == "group" && !group) || (r.typ == "individual" && group)) continue;
    if (contentMatches(ctx, db, r.id, entries, keys)) return {r.id, r.name};
  }
  return {};
}

FoundChat findChat(const base::Context& ctx, store::DB& db, const Entries& entries, const Keys& keys,
                   std::string_view idFromName, std::string_view name) {
  if (FoundChat f = sameChat(ctx, db, entries, keys, isGroup(entries)); !f.id.empty()) return f;
  if (!idFromName.empty() && chatExists(ctx, db, idFromName) && contentMatches(ctx, db, idFromName, entries, keys)) {
    return {std::string(idFromName), std::string(name)};
  }
  return {};
}

std::string sameNameWhy(const base::Context& ctx, store::DB& db, std::string_view chatID, const Entries& entries) {
  const Span chat = chatSpan(ctx, db, chatID);
  int64_t first = 0, last = 0;
  bool any = false;
  for (const Entry& e : entries) {
    if (e.System) continue;
    const int64_t t = entryMS(e);
    if (!any || t < first) first = t;
    if (!any || t > last) last = t;
    any = true;
  }
  if (chat.last != 0 && last >= chat.first && chat.last >= first) return "it has other messages at the same times";
  return "their messages are from different times, so nothing shows they're the same chat";
}

}  // namespace pel::importexport

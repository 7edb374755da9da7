#include "internal/web/counts.h"

namespace pel::web {
namespace {

// The kind conditions, in the order the counts are selected.
constexpr const char* kKindSums =
    "COALESCE(SUM(m.kind='text'),0), "
    "COALESCE(SUM(m.kind IN ('image','sticker')),0), "
    "COALESCE(SUM(m.kind IN ('video','gif')),0), "
    "COALESCE(SUM(m.kind IN ('ptt','audio')),0), "
    "COALESCE(SUM(m.kind='document'),0), "
    "COALESCE(SUM((m.revoked_at IS NOT NULL OR m.deleted_marker=1 OR m.kind='revoked')),0), "
    "COALESCE(SUM(m.kind IN ('location','contact','poll','unknown','album','media','system')),0), "
    "COALESCE(SUM((m.revoked_at IS NOT NULL OR m.deleted_marker=1 OR m.kind='revoked') AND "
    "(COALESCE(m.body,'')<>'' OR COALESCE(m.caption,'')<>'' OR EXISTS (SELECT 1 FROM message_media x "
    "WHERE x.message_id=m.message_id AND x.fetch_status='stored'))),0)";

void bindAll(sqlite::Stmt& st, int first, const std::vector<std::string>& vals) {
  for (size_t i = 0; i < vals.size(); ++i) st.BindAt(first + static_cast<int>(i), vals[i]);
}

}  // namespace

std::pair<std::string, std::vector<std::string>> scopeClause(const msgScope& s) {
  std::string w = " WHERE m.is_stub=0";
  std::vector<std::string> args;
  if (!s.chat.empty()) {
    w += " AND m.chat_id=?";
    args.push_back(s.chat);
  }
  if (s.person == "me") {
    w += " AND m.from_me=1";
  } else if (!s.person.empty()) {
    // The second condition says the same as the first in a form the sender
    // index can serve.
    w += " AND m.from_me=0 AND m.sender_canonical_id=? AND m.sender_identity_id IN "
         "(SELECT identity_id FROM identity WHERE (identity_id=? AND merged_into IS NULL) OR merged_into=?)";
    args.insert(args.end(), {s.person, s.person, s.person});
  }
  return {w, args};
}

base::OrderedJson toJSON(const kindTotals& k) {
  base::OrderedJson o;
  o["text"] = k.text;
  o["photo"] = k.photo;
  o["video"] = k.video;
  o["voice"] = k.voice;
  o["file"] = k.file;
  o["deleted"] = k.deleted;
  o["deletedKept"] = k.deletedKept;
  o["other"] = k.other;
  return o;
}

kindTotals kindCounts(sqlite::Conn& c, const msgScope& s) {
  auto [w, args] = scopeClause(s);
  kindTotals k;
  auto st = c.Prepare(std::string("SELECT ") + kKindSums + " FROM v_message m" + w);
  if (!st) return k;
  bindAll(*st, 1, args);
  auto row = st->Step();
  if (!row || !*row) return k;
  k.text = st->Int(0);
  k.photo = st->Int(1);
  k.video = st->Int(2);
  k.voice = st->Int(3);
  k.file = st->Int(4);
  k.deleted = st->Int(5);
  k.other = st->Int(6);
  k.deletedKept = st->Int(7);
  return k;
}

activitySeries activity(sqlite::Conn& c, const msgScope& s, int64_t offsetMS) {
  auto [w, args] = scopeClause(s);
  activitySeries out;
  auto st = c.Prepare("SELECT (m.ts_sent + ?) / 86400000, COUNT(*) FROM v_message m" + w + " GROUP BY 1 ORDER BY 1");
  if (!st) return out;
  st->BindAt(1, offsetMS);
  bindAll(*st, 2, args);
  for (;;) {
    auto more = st->Step();
    if (!more) return {};
    if (!*more) break;
    out.emplace_back(st->Int(0) * 86'400'000 - offsetMS, st->Int(1));
  }
  return out;
}

base::OrderedJson toJSON(const activitySeries& a) {
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& [day, n] : a) arr.push_back(base::OrderedJson::array({day, n}));
  return arr;
}

}  // namespace pel::web

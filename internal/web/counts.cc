#include "internal/web/counts.h"

namespace pel::web {

Clause scopeClause(const msgScope& s, bool withStubs) {
  std::vector<std::string> conds;
  Clause out;
  if (!withStubs) conds.emplace_back("m.is_stub=0");
  if (!s.chat.empty()) {
    conds.emplace_back("m.chat_id=?");
    out.args.emplace_back(s.chat);
  }
  if (s.person == "me") {
    conds.emplace_back("m.from_me=1");
  } else if (!s.person.empty()) {
    // The last condition says the same as the one before in a form the sender
    // index can serve.
    conds.emplace_back("m.from_me=0");
    conds.emplace_back("m.sender_canonical_id=?");
    conds.emplace_back(
        "m.sender_identity_id IN (SELECT identity_id FROM identity WHERE (identity_id=? AND merged_into IS NULL) "
        "OR merged_into=?)");
    out.args.insert(out.args.end(), {s.person, s.person, s.person});
  }
  for (size_t i = 0; i < conds.size(); ++i) out.sql += (i == 0 ? " WHERE " : " AND ") + conds[i];
  return out;
}

kindCounts countScope(sqlite::Conn& c, const msgScope& s) { return countKinds(c, scopeClause(s)); }

activitySeries activity(sqlite::Conn& c, const Clause& where, int64_t offsetMS) {
  activitySeries out;
  auto st = c.Prepare("SELECT (m.ts_sent + ?) / 86400000, COUNT(*) FROM v_message m" + where.sql +
                      " GROUP BY 1 ORDER BY 1");
  if (!st) return out;
  Args args{offsetMS};
  args.insert(args.end(), where.args.begin(), where.args.end());
  bindArgs(*st, args);
  for (;;) {
    auto more = st->Step();
    if (!more) return {};
    if (!*more) break;
    out.emplace_back(st->Int(0) * 86'400'000 - offsetMS, st->Int(1));
  }
  return out;
}

activitySeries activity(sqlite::Conn& c, const msgScope& s, int64_t offsetMS) {
  return activity(c, scopeClause(s), offsetMS);
}

base::OrderedJson toJSON(const activitySeries& a) {
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& [day, n] : a) arr.push_back(base::OrderedJson::array({day, n}));
  return arr;
}

}  // namespace pel::web

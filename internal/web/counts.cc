#include "internal/web/counts.h"

#include "internal/store/totals.h"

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
  auto st =
      c.Prepare("SELECT (m.ts_sent + ?) / 86400000, COUNT(*) FROM v_message m" + where.sql + " GROUP BY 1 ORDER BY 1");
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

base::Result<chatTotals> keptTotals(sqlite::Conn& c, const std::string& chat, std::optional<int64_t> deletedKept) {
  chatTotals t;
  const std::string where = chat.empty() ? " WHERE messages>0" : " WHERE chat_id=? AND messages>0";
  auto st = c.Prepare(
      "SELECT COALESCE(SUM(messages),0), COALESCE(MIN(first_ts),0), COALESCE(MAX(last_ts),0), COUNT(*), "
      "COALESCE(SUM(text),0), COALESCE(SUM(photo),0), COALESCE(SUM(video),0), COALESCE(SUM(voice),0), "
      "COALESCE(SUM(file),0), COALESCE(SUM(deleted),0), COALESCE(SUM(other),0) FROM chat_total" +
      where);
  if (!st) return std::unexpected(st.error());
  if (!chat.empty()) st->Bind(chat);
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    t.messages = st->Int(0);
    t.from = st->Int(1);
    t.to = st->Int(2);
    t.chats = st->Int(3);
    t.kinds = {st->Int(4), st->Int(5), st->Int(6), st->Int(7), st->Int(8), st->Int(9), 0, st->Int(10)};
  }
  if (deletedKept) {
    t.kinds.deletedKept = *deletedKept;
    return t;
  }
  // Deleted messages whose text or file was kept depend on the media rows'
  // state; deleted messages are few and have an index of their own.
  auto kept = c.Prepare("SELECT COUNT(*) FROM message m WHERE " + deletedKeptCondition() +
                        std::string(chat.empty() ? "" : " AND m.chat_id=?"));
  if (!kept) return std::unexpected(kept.error());
  if (!chat.empty()) kept->Bind(chat);
  auto n = kept->Step();
  if (!n) return std::unexpected(n.error());
  if (*n) t.kinds.deletedKept = kept->Int(0);
  return t;
}

std::string keptSendersSQL(std::string_view t, std::string_view more, std::string_view where, std::string_view order) {
  const std::string a(t);
  return "SELECT " + a + ".from_me, COALESCE(i.merged_into, NULLIF(" + a + ".sender,''), ''), MAX(" + a +
         ".addr), SUM(" + a + ".n)" + std::string(more) + " FROM person_total " + a +
         " LEFT JOIN identity i ON i.identity_id=" + a + ".sender WHERE " + a + ".n>0" + std::string(where) +
         " GROUP BY " + a + ".from_me, CASE WHEN " + a + ".from_me=1 THEN '' ELSE COALESCE(i.merged_into, NULLIF(" + a +
         ".sender,''), NULLIF(" + a + ".addr,'')) END ORDER BY " + std::string(order);
}

base::Result<std::optional<activitySeries>> keptActivity(sqlite::Conn& c, const std::string& chat, int64_t offsetMS) {
  if (store::TotalsDayOffset(c) != offsetMS) return std::optional<activitySeries>();
  activitySeries out;
  auto st = c.Prepare(chat.empty() ? "SELECT day, n FROM day_total WHERE n>0 ORDER BY day"
                                   : "SELECT day, n FROM chat_day_total WHERE chat_id=? AND n>0 ORDER BY day");
  if (!st) return std::unexpected(st.error());
  if (!chat.empty()) st->Bind(chat);
  for (;;) {
    auto more = st->Step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    out.emplace_back(st->Int(0) * 86'400'000 - offsetMS, st->Int(1));
  }
  return std::optional<activitySeries>(std::move(out));
}

base::Result<activitySeries> activityOf(sqlite::Conn& c, const std::string& chat, int64_t offsetMS) {
  auto kept = keptActivity(c, chat, offsetMS);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) return std::move(**kept);
  return activity(c, msgScope{.chat = chat}, offsetMS);
}

base::OrderedJson toJSON(const activitySeries& a) {
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& [day, n] : a) arr.push_back(base::OrderedJson::array({day, n}));
  return arr;
}

}  // namespace pel::web

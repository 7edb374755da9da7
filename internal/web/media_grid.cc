// The media grid: a page of messages with files, newest first, and counts by
// kind and by what became of the file.

#include <charconv>

#include "internal/web/answers.h"
#include "internal/web/filter.h"
#include "internal/web/pages.h"
#include "internal/web/records.h"
#include "internal/web/server.h"

namespace pel::web {
namespace {

// "<ms>:<id>", both whole decimal numbers.
std::optional<std::pair<int64_t, int64_t>> cursorOf(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view t) -> std::optional<int64_t> {
    if (t.empty()) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
  };
  auto ts = num(s.substr(0, colon));
  auto id = num(s.substr(colon + 1));
  if (!ts || !id) return std::nullopt;
  return std::pair{*ts, *id};
}

// The sum of n over stored files of a kind: the kind's condition is written
// over m, and the statement names the rows holding the kind and the status.
std::string storedSum(std::string_view kind, std::string_view kindRows, std::string_view statusRows,
                      std::string_view n) {
  std::string cond(kindCondition(kind));
  for (size_t at = cond.find("m."); at != std::string::npos; at = cond.find("m.", at + kindRows.size() + 1))
    cond.replace(at, 2, std::string(kindRows) + ".");
  return "COALESCE(SUM(CASE WHEN " + std::string(statusRows) + ".fetch_status='stored' AND " + cond + " THEN " +
         std::string(n) + " END),0)";
}

const std::string kMediaCountsSQL =
    "SELECT " + storedSum("photo", "m", "mm", "1") + ", " + storedSum("video", "m", "mm", "1") + ", " +
    storedSum("voice", "m", "mm", "1") + ", " + storedSum("file", "m", "mm", "1") +
    ", COALESCE(SUM(mm.fetch_status IN ('missing_export','unreadable') OR (mm.fetch_status IN "
    "('pending','retry_requested','not_imported') AND EXISTS (SELECT 1 FROM chat_keep k WHERE "
    "k.chat_id=m.chat_id AND k.mode='full'))),0), COALESCE(SUM(mm.fetch_status IN "
    "('not_in_backup','expired','not_on_phone','unrecoverable')),0) "
    "FROM v_message m JOIN message_media mm ON mm.message_id=m.message_id";
// The same from the kept media totals, over what every filter keeps (chats
// kept in full, no stubs); there a file waiting is always one missing.
const std::string kMediaTotalsSQL =
    "SELECT " + storedSum("photo", "t", "t", "t.n") + ", " + storedSum("video", "t", "t", "t.n") + ", " +
    storedSum("voice", "t", "t", "t.n") + ", " + storedSum("file", "t", "t", "t.n") +
    ", COALESCE(SUM(CASE WHEN t.fetch_status IN ('missing_export','unreadable','pending','retry_requested',"
    "'not_imported') THEN t.n END),0), COALESCE(SUM(CASE WHEN t.fetch_status IN "
    "('not_in_backup','expired','not_on_phone','unrecoverable') THEN t.n END),0) FROM media_total t "
    "WHERE t.is_stub=0 AND t.n<>0 AND EXISTS (SELECT 1 FROM chat_keep k WHERE k.chat_id=t.chat_id AND k.mode='full')";

// The kind conditions of the filter written over the media totals' t: nullopt
// when one of them reads more than a message's kind.
std::optional<std::string> kindsOverTotals(const filter& f) {
  std::string out;
  for (const auto& k : f.kinds) {
    std::string cond(kindCondition(k));
    if (cond.empty()) continue;
    if (cond.find("m.kind") != 0) return std::nullopt;
    cond.replace(0, 2, "t.");
    out += (out.empty() ? "" : " OR ") + cond;
  }
  return out.empty() ? out : " AND (" + out + ")";
}

}  // namespace

gridPlan mediaGridPlan(sqlite::Conn& c, const filter& f, bool all) {
  if (!f.q.empty() || !f.senders.empty() || f.from || f.to || f.codes || !f.code.empty()) return gridPlan::probe;
  auto kinds = kindsOverTotals(f);
  if (!kinds) return gridPlan::probe;
  std::string sql =
      "SELECT COALESCE(SUM(t.n),0) FROM media_total t WHERE t.is_stub=0 AND EXISTS (SELECT 1 FROM chat_keep k "
      "WHERE k.chat_id=t.chat_id AND k.mode='full')" +
      *kinds;
  if (!all) sql += " AND t.fetch_status='stored'";
  if (!f.chats.empty()) sql += " AND t.chat_id IN (SELECT value FROM json_each(?))";
  auto st = c.Prepare(sql);
  if (!st) return gridPlan::probe;
  if (!f.chats.empty()) st->Bind(textList(f.chats));
  auto row = st->Step();
  if (!row || !*row) return gridPlan::probe;
  const double candidates = static_cast<double>(st->Int(0));
  // The walk passes the messages of the one chat, or of the whole archive.
  auto passed = f.chats.size() == 1
                    ? c.QueryInt("SELECT COALESCE(SUM(messages),0) FROM chat_total WHERE chat_id=?", f.chats[0])
                    : c.QueryInt("SELECT COALESCE(SUM(messages),0) FROM chat_total");
  if (!passed) return gridPlan::probe;
  // The totals count exactly what such a filter finds.
  if (candidates == 0) return gridPlan::none;
  // A walk reads about (page+1)·passed/candidates messages to fill the page;
  // sorting reads every candidate.
  const double walked = static_cast<double>(kGridPage + 1) * static_cast<double>(*passed);
  return candidates * candidates >= walked ? gridPlan::walk : gridPlan::sorted;
}

Clause mediaGridIDs(const filter& f, bool all, const std::optional<cursor>& before, gridPlan plan, int64_t limit,
                    int64_t probe) {
  const Clause where = f.where("");
  const std::string stored = all ? "" : " AND mm.fetch_status='stored'";
  Clause out;
  if (plan == gridPlan::sorted || plan == gridPlan::none) {
    out.sql = "SELECT m.message_id FROM v_message m JOIN message_media mm ON mm.message_id=m.message_id" + where.sql +
              stored;
    out.args = where.args;
    if (before) {
      out.sql += " AND (m.ts_sent < ? OR (m.ts_sent = ? AND m.message_id < ?))";
      out.args.insert(out.args.end(), {before->ts, before->ts, before->id});
    }
    out.sql += " ORDER BY m.ts_sent DESC, m.message_id DESC LIMIT ?";
    out.args.emplace_back(limit);
    return out;
  }
  // The walk goes down the index in the page's own order (the index holds
  // the id after the time), so it stops as soon as the page is full. Each
  // entry it passes is read through the view by its id and tested there.
  const bool oneChat = f.chats.size() == 1;
  std::string walked = oneChat ? "message AS w INDEXED BY m_chat_ts" : "message AS w INDEXED BY m_ts";
  std::string range;  // over the walked entries, named w
  Args rangeArgs;
  if (oneChat) {
    range = "w.chat_id=?";
    rangeArgs.emplace_back(f.chats[0]);
  }
  if (before) {
    range += std::string(range.empty() ? "" : " AND ") + "w.ts_sent <= ? AND (w.ts_sent < ? OR w.message_id < ?)";
    rangeArgs.insert(rangeArgs.end(), {before->ts, before->ts, before->id});
  }
  const std::string joined =
      " CROSS JOIN v_message m ON m.message_id=w.message_id CROSS JOIN message_media mm ON "
      "mm.message_id=w.message_id";
  const std::string order = " ORDER BY w.ts_sent DESC, w.message_id DESC LIMIT ?";
  if (plan == gridPlan::walk) {
    out.sql = "SELECT m.message_id FROM " + walked + joined + where.sql + stored +
              (range.empty() ? "" : " AND " + range) + order;
    out.args = where.args;
    out.args.insert(out.args.end(), rangeArgs.begin(), rangeArgs.end());
  } else {
    out.sql = "SELECT m.message_id FROM (SELECT w.message_id, w.ts_sent FROM " + walked +
              (range.empty() ? "" : " WHERE " + range) + " ORDER BY w.ts_sent DESC, w.message_id DESC LIMIT ?) AS w" +
              joined + where.sql + stored + order;
    out.args = rangeArgs;
    out.args.emplace_back(probe);
    out.args.insert(out.args.end(), where.args.begin(), where.args.end());
  }
  out.args.emplace_back(limit);
  return out;
}

base::Result<std::vector<int64_t>> mediaGridPage(sqlite::Conn& c, const filter& f, bool all,
                                                 const std::optional<cursor>& before, int64_t limit,
                                                 std::optional<gridPlan> plan, int64_t probe) {
  auto read = [&](gridPlan p) -> base::Result<std::vector<int64_t>> {
    Clause q = mediaGridIDs(f, all, before, p, limit, probe);
    auto st = c.Prepare(q.sql);
    if (!st) return std::unexpected(st.error());
    bindArgs(*st, q.args);
    std::vector<int64_t> ids;
    for (;;) {
      auto more = st->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return ids;
      ids.push_back(st->Int(0));
    }
  };
  const gridPlan chosen = plan ? *plan : mediaGridPlan(c, f, all);
  if (chosen == gridPlan::none) return std::vector<int64_t>{};
  auto ids = read(chosen);
  // A probe that came back short may have stopped before the page was full.
  if (ids && chosen == gridPlan::probe && static_cast<int64_t>(ids->size()) < limit) return read(gridPlan::sorted);
  return ids;
}

void Server::apiMedia(Response& w, const Request& r) {
  filter f = parseFilter(r);
  if (tooManyTerms(f.q)) return apiError(w, 400, kTooManyTerms);
  if (f.kinds.empty()) f.kinds = {"photo", "video"};
  reader rd(DB, r.ctx);
  people pp(rd);
  const bool allStates = r.Query("all") == "1";
  std::optional<cursor> before;
  if (auto cur = cursorOf(r.Query("before"))) before = cursor{cur->first, cur->second};
  // The page's ids and their records are read in one snapshot.
  auto msgs = [&]() -> base::Result<std::vector<apiMsg>> {
    if (auto s = rd.snapshot(); !s) return std::unexpected(s.error());
    auto c = rd.conn();
    if (!c) return std::unexpected(c.error());
    auto ids = mediaGridPage(**c, f, allStates, before, kGridPage + 1);
    if (!ids) return std::unexpected(ids.error());
    return queryMsgs(rd, pp, " WHERE m.message_id IN (SELECT value FROM json_each(?)) ORDER BY m.ts_sent DESC, m.message_id DESC",
                     {idList(*ids)});
  }();
  if (!msgs) {
    failed(w, r, 400, "That search couldn't run. Try other words, or fewer of them.", msgs.error());
    return;
  }
  bool more = static_cast<int64_t>(msgs->size()) > kGridPage;
  if (more) msgs->resize(kGridPage);
  enrichAPI(rd, *msgs, pp);

  filter all = f;
  all.kinds.clear();
  Clause w2 = all.where("");
  base::OrderedJson counts = {{"photo", 0}, {"video", 0}, {"voice", 0}, {"file", 0}, {"missing", 0}, {"gone", 0}};
  if (auto c = rd.conn()) {
    // A filter of chats alone is answered from the kept media totals; any
    // other counts the messages it finds.
    const bool kept = all.q.empty() && all.senders.empty() && !all.from && !all.to && !all.codes && all.code.empty();
    auto st = kept ? (*c)->Prepare(std::string(kMediaTotalsSQL) +
                                   (all.chats.empty() ? "" : " AND t.chat_id IN (SELECT value FROM json_each(?))"))
                   : (*c)->Prepare(std::string(kMediaCountsSQL) + w2.sql);
    if (st) {
      if (kept) {
        if (!all.chats.empty()) st->Bind(textList(all.chats));
      } else {
        bindArgs(*st, w2.args);
      }
      if (auto row = st->Step(); row && *row) {
        counts = {{"photo", st->Int(0)}, {"video", st->Int(1)},   {"voice", st->Int(2)},
                  {"file", st->Int(3)},  {"missing", st->Int(4)}, {"gone", st->Int(5)}};
      }
    }
  }
  base::OrderedJson o;
  o["items"] = toJSON(*msgs);
  o["more"] = more;
  o["counts"] = std::move(counts);
  if (f.listsCut) o["cut"] = "Only the first 200 people, chats and kinds chosen were searched.";
  writeJSON(w, o);
}

}  // namespace pel::web

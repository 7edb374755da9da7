// The media grid: a page of messages with files, newest first, and counts by
// kind and by what became of the file.

#include <charconv>

#include "internal/web/answers.h"
#include "internal/web/filter.h"
#include "internal/web/records.h"
#include "internal/web/server.h"

namespace pel::web {
namespace {

constexpr int64_t kGridPage = 120;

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

}  // namespace

void Server::apiMedia(Response& w, const Request& r) {
  filter f = parseFilter(r);
  if (tooManyTerms(f.q)) return apiError(w, 400, kTooManyTerms);
  if (f.kinds.empty()) f.kinds = {"photo", "video"};
  reader rd(DB, r.ctx);
  people pp(rd);

  Clause where = f.where("");
  std::string tail = where.sql + " AND mm.message_id IS NOT NULL";
  if (r.Query("all") != "1") tail += " AND mm.fetch_status='stored'";
  Args args = where.args;
  if (auto cur = cursorOf(r.Query("before"))) {
    tail += " AND (m.ts_sent < ? OR (m.ts_sent = ? AND m.message_id < ?))";
    args.insert(args.end(), {cur->first, cur->first, cur->second});
  }
  tail += " ORDER BY m.ts_sent DESC, m.message_id DESC LIMIT ?";
  args.emplace_back(kGridPage + 1);
  auto msgs = queryMsgs(rd, pp, tail, args);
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

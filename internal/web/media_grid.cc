// The media grid: what it keeps of the archive, and a page of messages with
// files, newest first, with counts by kind and by what became of the file.

#include "internal/web/media_grid.h"

#include <algorithm>
#include <charconv>

#include "internal/media/media.h"
#include "internal/web/answers.h"
#include "internal/web/filter.h"
#include "internal/web/handlers_media.h"
#include "internal/web/impl.h"
#include "internal/web/pages.h"
#include "internal/web/records.h"

namespace pel::web {

media::Thumbs& MediaGrid::thumbs() {
  std::call_once(thumbsOnce_, [this] { thumbs_ = std::make_shared<media::Thumbs>(face_.DB->Dir); });
  return *thumbs_;
}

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

const std::string kMediaSumsSQL =
    "SELECT " + storedSum("photo", "m", "mm", "1") + ", " + storedSum("video", "m", "mm", "1") + ", " +
    storedSum("voice", "m", "mm", "1") + ", " + storedSum("file", "m", "mm", "1") +
    ", COALESCE(SUM(mm.fetch_status IN ('missing_export','unreadable') OR (mm.fetch_status IN "
    "('pending','retry_requested','not_imported') AND EXISTS (SELECT 1 FROM chat_keep k WHERE "
    "k.chat_id=m.chat_id AND k.mode='full'))),0), COALESCE(SUM(mm.fetch_status IN "
    "('not_in_backup','expired','not_on_phone','unrecoverable')),0) ";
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

Clause mediaCounts(const filter& f) {
  // A filter of chats alone is answered from the kept media totals.
  if (f.q.empty() && f.senders.empty() && !f.from && !f.to && !f.codes && f.code.empty()) {
    Clause out{kMediaTotalsSQL, {}};
    if (!f.chats.empty()) {
      out.sql += " AND t.chat_id IN (SELECT value FROM json_each(?))";
      out.args.emplace_back(textList(f.chats));
    }
    return out;
  }
  // With words, their matches come first, in id order, each followed to its
  // file row by id and only then to its message: few matches have a file, and
  // a list of every match to test the messages against would cost more to
  // build than reading them.
  // Without people the messages are read from their table, not the view:
  // nothing then needs the sender's merged identity.
  if (std::string words = f.fullText(); !words.empty()) {
    Clause w = f.where("fullText");
    const std::string fts(f.ftsTable());
    const std::string messages = f.senders.empty() ? "message m" : "v_message m";
    w.sql = kMediaSumsSQL + "FROM " + fts + " CROSS JOIN message_media mm ON mm.message_id=" + fts +
            ".rowid CROSS JOIN " + messages + " ON m.message_id=mm.message_id" + w.sql + " AND " + fts + " MATCH ?" +
            (f.senders.empty() ? " AND m.merged_into IS NULL" : "");
    w.args.emplace_back(std::move(words));
    return w;
  }
  Clause w = f.where("");
  w.sql = kMediaSumsSQL + "FROM v_message m JOIN message_media mm ON mm.message_id=m.message_id" + w.sql;
  return w;
}

gridPlan mediaGridPlan(sqlite::Conn& c, const filter& f, bool all) {
  // Search words can't be counted ahead; their matches are read window by
  // window instead of whole.
  const gridPlan uncounted = f.q.empty() ? gridPlan::probe : gridPlan::windows;
  if (!f.senders.empty() || f.from || f.to || f.codes || !f.code.empty()) return uncounted;
  auto kinds = kindsOverTotals(f);
  if (!kinds) return uncounted;
  std::string sql =
      "SELECT COALESCE(SUM(t.n),0) FROM media_total t WHERE t.is_stub=0 AND EXISTS (SELECT 1 FROM chat_keep k "
      "WHERE k.chat_id=t.chat_id AND k.mode='full')" +
      *kinds;
  if (!all) sql += " AND t.fetch_status='stored'";
  if (!f.chats.empty()) sql += " AND t.chat_id IN (SELECT value FROM json_each(?))";
  auto st = c.Prepare(sql);
  if (!st) return uncounted;
  if (!f.chats.empty()) st->Bind(textList(f.chats));
  auto row = st->Step();
  if (!row || !*row) return uncounted;
  const double candidates = static_cast<double>(st->Int(0));
  // The totals count exactly what such a filter finds without its words.
  if (candidates == 0) return gridPlan::none;
  if (!f.q.empty()) return gridPlan::windows;
  // The walk passes the messages of the one chat, or of the whole archive.
  auto passed = f.chats.size() == 1
                    ? c.QueryInt("SELECT COALESCE(SUM(messages),0) FROM chat_total WHERE chat_id=?", f.chats[0])
                    : c.QueryInt("SELECT COALESCE(SUM(messages),0) FROM chat_total");
  if (!passed) return gridPlan::probe;
  // A walk reads about (page+1)·passed/candidates messages to fill the page;
  // sorting reads every candidate.
  const double walked = static_cast<double>(kGridPage + 1) * static_cast<double>(*passed);
  return candidates * candidates >= walked ? gridPlan::walk : gridPlan::sorted;
}

namespace {

// The time index a page walks (the one chat's, if one is chosen) and the
// range of its entries, named w, after the cursor.
struct walkRange {
  std::string walked;
  std::string range;
  Args args;
};

walkRange walkOf(const filter& f, const std::optional<cursor>& before) {
  const bool oneChat = f.chats.size() == 1;
  walkRange out{oneChat ? "message AS w INDEXED BY m_chat_ts" : "message AS w INDEXED BY m_ts", "", {}};
  if (oneChat) {
    out.range = "w.chat_id=?";
    out.args.emplace_back(f.chats[0]);
  }
  if (before) {
    out.range +=
        std::string(out.range.empty() ? "" : " AND ") + "w.ts_sent <= ? AND (w.ts_sent < ? OR w.message_id < ?)";
    out.args.insert(out.args.end(), {before->ts, before->ts, before->id});
  }
  return out;
}

const std::string kWalkOrder = " ORDER BY w.ts_sent DESC, w.message_id DESC";

}  // namespace

Clause mediaGridWindow(const filter& f, const std::optional<cursor>& before, int64_t size) {
  walkRange r = walkOf(f, before);
  Clause out{
      "SELECT MIN(w.message_id), MAX(w.message_id), COUNT(*), MIN(w.ts_sent) FROM (SELECT w.message_id, "
      "w.ts_sent FROM " +
          r.walked + (r.range.empty() ? "" : " WHERE " + r.range) + kWalkOrder + " LIMIT ?) AS w",
      std::move(r.args)};
  out.args.emplace_back(size);
  return out;
}

Clause mediaGridIDs(const filter& f, bool all, const std::optional<cursor>& before, gridPlan plan, int64_t limit,
                    int64_t probe, const gridWindow& window) {
  filter within = f;
  if (plan == gridPlan::windows) within.ids = std::pair{window.lo, window.hi};
  const Clause where = within.where("");
  const std::string stored = all ? "" : " AND mm.fetch_status='stored'";
  Clause out;
  if (plan == gridPlan::sorted || plan == gridPlan::none || plan == gridPlan::windows) {
    out.sql =
        "SELECT m.message_id FROM v_message m JOIN message_media mm ON mm.message_id=m.message_id" + where.sql + stored;
    out.args = where.args;
    if (before) {
      out.sql += " AND (m.ts_sent < ? OR (m.ts_sent = ? AND m.message_id < ?))";
      out.args.insert(out.args.end(), {before->ts, before->ts, before->id});
    }
    // Every entry newer than the window's oldest time lies in the window;
    // the entries of that time may lie outside its ids.
    if (plan == gridPlan::windows && window.newer) {
      out.sql += " AND m.ts_sent > ?";
      out.args.emplace_back(*window.newer);
    }
    out.sql += " ORDER BY m.ts_sent DESC, m.message_id DESC LIMIT ?";
    out.args.emplace_back(limit);
    return out;
  }
  // The walk goes down the index in the page's own order (the index holds
  // the id after the time), so it stops as soon as the page is full. Each
  // entry it passes is read through the view by its id and tested there. The
  // file row is looked up entry by entry as well: as a join, SQLite would
  // first build a filter of every file row, not knowing that the walk ends
  // after a few of them.
  walkRange r = walkOf(f, before);
  const std::string joined = " CROSS JOIN v_message m ON m.message_id=w.message_id";
  const std::string fileRow = " AND EXISTS (SELECT 1 FROM message_media mm WHERE mm.message_id=w.message_id" +
                              std::string(all ? "" : " AND mm.fetch_status='stored'") + ")";
  const std::string order = kWalkOrder + " LIMIT ?";
  if (plan == gridPlan::walk) {
    out.sql = "SELECT m.message_id FROM " + r.walked + joined + where.sql + fileRow +
              (r.range.empty() ? "" : " AND " + r.range) + order;
    out.args = where.args;
    out.args.insert(out.args.end(), r.args.begin(), r.args.end());
  } else {
    out.sql = "SELECT m.message_id FROM (SELECT w.message_id, w.ts_sent FROM " + r.walked +
              (r.range.empty() ? "" : " WHERE " + r.range) + order + ") AS w" + joined + where.sql + fileRow + order;
    out.args = r.args;
    out.args.emplace_back(probe);
    out.args.insert(out.args.end(), where.args.begin(), where.args.end());
  }
  out.args.emplace_back(limit);
  return out;
}

base::Result<std::vector<int64_t>> mediaGridPage(sqlite::Conn& c, const filter& f, bool all,
                                                 const std::optional<cursor>& before, int64_t limit,
                                                 std::optional<gridPlan> plan, int64_t probe) {
  auto read = [&](gridPlan p, const gridWindow& window) -> base::Result<std::vector<int64_t>> {
    Clause q = mediaGridIDs(f, all, before, p, limit, probe, window);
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
  if (chosen == gridPlan::windows) {
    // Each window is four times the last, so the windows read together stay
    // within a third more than the last one.
    for (int64_t size = std::max<int64_t>(probe, 1);; size *= 4) {
      Clause m = mediaGridWindow(f, before, size);
      auto st = c.Prepare(m.sql);
      if (!st) return std::unexpected(st.error());
      bindArgs(*st, m.args);
      auto row = st->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row || st->Int(2) == 0) return std::vector<int64_t>{};
      gridWindow window{st->Int(0), st->Int(1), std::nullopt};
      // A window short of its size holds every entry left.
      if (st->Int(2) == size) window.newer = st->Int(3);
      auto ids = read(chosen, window);
      if (!ids || static_cast<int64_t>(ids->size()) >= limit || !window.newer) return ids;
    }
  }
  auto ids = read(chosen, {});
  // A probe that came back short may have stopped before the page was full.
  if (ids && chosen == gridPlan::probe && static_cast<int64_t>(ids->size()) < limit) return read(gridPlan::sorted, {});
  return ids;
}

namespace {

// The names of the message kinds a page kind stands for; nullopt when its
// condition reads more than the kind; empty for a name the table lacks.
std::optional<std::vector<std::string_view>> rawKinds(std::string_view name) {
  for (const auto& k : kindSQL) {
    if (k.name != name) continue;
    if (k.kinds.empty()) return std::nullopt;
    return k.kinds;
  }
  return std::vector<std::string_view>{};
}

bool among(const std::vector<std::string_view>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::optional<gridAnswer> mediaGridFromKeys(mediaKeys& keys, sqlite::Conn& c, const std::shared_ptr<store::DB>& db,
                                            const filter& f, bool all, const std::optional<cursor>& before,
                                            int64_t limit) {
  if (!f.withFiles || !f.senders.empty() || f.from || f.to || f.codes || !f.code.empty() || !f.wordsOnlyInIndex())
    return std::nullopt;
  // The page's kinds, when any of them sets a condition.
  std::vector<std::string_view> pageKinds;
  bool byKind = false;
  for (const auto& name : f.kinds) {
    auto raw = rawKinds(name);
    if (!raw) return std::nullopt;
    if (raw->empty()) continue;
    byKind = true;
    pageKinds.insert(pageKinds.end(), raw->begin(), raw->end());
  }
  std::vector<int64_t> matches;
  const std::string fts(f.ftsTable());
  if (auto s = c.Each(
          "SELECT rowid FROM " + fts + " WHERE " + fts + " MATCH ? ORDER BY rowid",
          [&](const sqlite::Stmt& r) { matches.push_back(r.Int(0)); }, f.fullText());
      !s) {
    return std::nullopt;
  }
  std::vector<std::string> full;
  if (auto s = c.Each("SELECT chat_id FROM chat_keep WHERE mode='full'",
                      [&](const sqlite::Stmt& r) { full.push_back(r.Text(0)); });
      !s) {
    return std::nullopt;
  }
  std::sort(full.begin(), full.end());
  std::vector<std::string> chosen = f.chats;
  std::sort(chosen.begin(), chosen.end());
  auto within = [](const std::vector<std::string>& sorted, const std::string& v) {
    return std::binary_search(sorted.begin(), sorted.end(), v);
  };
  const std::vector<std::string_view> photo = *rawKinds("photo"), video = *rawKinds("video"),
                                      voice = *rawKinds("voice"), file = *rawKinds("file");
  int64_t n[6] = {0, 0, 0, 0, 0, 0};              // photo, video, voice, file, missing, gone
  std::vector<std::pair<int64_t, int64_t>> page;  // (time, id)
  const bool ok = keys.with(c, db, [&](const mediaKeySet& v) {
    // What each number of the keys stands for, looked up once.
    const auto& chats = v.chats.names;
    std::vector<char> chatIn(chats.size());
    for (size_t i = 0; i < chats.size(); ++i)
      chatIn[i] = within(full, chats[i]) && (chosen.empty() || within(chosen, chats[i]));
    std::vector<int> kindClass(v.kinds.names.size(), -1);
    std::vector<char> kindShown(v.kinds.names.size());
    for (size_t i = 0; i < v.kinds.names.size(); ++i) {
      const std::string& k = v.kinds.names[i];
      kindClass[i] = among(photo, k) ? 0 : among(video, k) ? 1 : among(voice, k) ? 2 : among(file, k) ? 3 : -1;
      kindShown[i] = !byKind || among(pageKinds, k);
    }
    std::vector<int> statusClass(v.statuses.names.size(), -1);  // 0 stored, 4 missing, 5 gone
    for (size_t i = 0; i < v.statuses.names.size(); ++i) {
      const std::string& st = v.statuses.names[i];
      if (st == "stored") {
        statusClass[i] = 0;
      } else if (st == "missing_export" || st == "unreadable" || st == "pending" || st == "retry_requested" ||
                 st == "not_imported") {
        statusClass[i] = 4;  // a waiting file of a chat kept in full is missing
      } else if (st == "not_in_backup" || st == "expired" || st == "not_on_phone" || st == "unrecoverable") {
        statusClass[i] = 5;
      }
    }
    auto k = v.keys.begin();
    for (int64_t id : matches) {
      while (k != v.keys.end() && k->id < id) ++k;
      if (k == v.keys.end()) break;
      if (k->id != id || !k->shown || !chatIn[static_cast<size_t>(k->chat)]) continue;
      const int sc = statusClass[static_cast<size_t>(k->status)];
      const int kc = kindClass[static_cast<size_t>(k->kind)];
      if (sc == 0 && kc >= 0) ++n[kc];
      if (sc > 0) ++n[sc];
      if (!kindShown[static_cast<size_t>(k->kind)] || (!all && sc != 0)) continue;
      if (before && !(k->ts < before->ts || (k->ts == before->ts && k->id < before->id))) continue;
      page.emplace_back(k->ts, k->id);
    }
  });
  if (!ok) return std::nullopt;
  auto newer = [](const std::pair<int64_t, int64_t>& a, const std::pair<int64_t, int64_t>& b) { return a > b; };
  const size_t keep = std::min(page.size(), static_cast<size_t>(std::max<int64_t>(limit, 0)));
  std::partial_sort(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(keep), page.end(), newer);
  gridAnswer out;
  for (size_t i = 0; i < keep; ++i) out.ids.push_back(page[i].second);
  out.counts = {{"photo", n[0]}, {"video", n[1]}, {"voice", n[2]}, {"file", n[3]}, {"missing", n[4]}, {"gone", n[5]}};
  return out;
}

void apiMediaGrid(Server::Impl& srv, Response& w, const Request& r) {
  filter f = parseFilter(r);
  if (tooManyTerms(f.q)) return apiError(w, 400, kTooManyTerms);
  if (f.kinds.empty()) f.kinds = {"photo", "video"};
  f.withFiles = true;
  reader rd(srv.face.DB, r.ctx);
  people pp(rd);
  const bool allStates = r.Query("all") == "1";
  std::optional<cursor> before;
  if (auto cur = cursorOf(r.Query("before"))) before = cursor{cur->first, cur->second};
  // The page's ids, its counts and its records are read in one snapshot. A
  // filter of words alone is answered from the kept keys when they can.
  std::optional<base::OrderedJson> keptCounts;
  auto msgs = [&]() -> base::Result<std::vector<apiMsg>> {
    if (auto s = rd.snapshot(); !s) return std::unexpected(s.error());
    auto c = rd.conn();
    if (!c) return std::unexpected(c.error());
    std::vector<int64_t> ids;
    if (auto kept = mediaGridFromKeys(srv.media.gridKeys(), **c, srv.face.DB, f, allStates, before, kGridPage + 1)) {
      ids = std::move(kept->ids);
      keptCounts = std::move(kept->counts);
    } else {
      auto page = mediaGridPage(**c, f, allStates, before, kGridPage + 1);
      if (!page) return std::unexpected(page.error());
      ids = std::move(*page);
    }
    return queryMsgs(
        rd, pp, " WHERE m.message_id IN (SELECT value FROM json_each(?)) ORDER BY m.ts_sent DESC, m.message_id DESC",
        {idList(ids)});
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
  base::OrderedJson counts = {{"photo", 0}, {"video", 0}, {"voice", 0}, {"file", 0}, {"missing", 0}, {"gone", 0}};
  if (keptCounts) {
    counts = std::move(*keptCounts);
  } else if (auto c = rd.conn()) {
    Clause q = mediaCounts(all);
    if (auto st = (*c)->Prepare(q.sql)) {
      bindArgs(*st, q.args);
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

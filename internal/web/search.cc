// GET /api/search (a page of messages that pass the filter, with the total,
// facets and months) and GET /api/suggest (chats, people and code values
// whose names hold what the user is typing).

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/unicode.h"
#include "internal/web/answers.h"
#include "internal/web/handlers_search.h"
#include "internal/web/impl.h"
#include "internal/web/log_kept.h"
#include "internal/web/pages.h"
#include "internal/web/searches.h"

namespace pel::web {
namespace {

constexpr std::string_view kSearchFailed = "That search couldn't run. Try other words, or fewer of them.";
constexpr int kFacetMax = 30;

// One entry of a facet list.
base::OrderedJson facet(std::string_view id, std::string_view name, int color, int64_t n) {
  base::OrderedJson j;
  j["id"] = id;
  j["name"] = name;
  if (color != 0) j["color"] = color;
  j["n"] = n;
  return j;
}

// Runs a statement with its arguments and calls fn for every row; the error
// of the statement, if any.
template <typename F>
base::Status eachRow(sqlite::Conn& c, const std::string& sql, const Args& args, F&& fn) {
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  bindArgs(*st, args);
  for (;;) {
    auto more = st->Step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    fn(static_cast<const sqlite::Stmt&>(*st));
  }
}

Args withFirst(Arg first, const Args& rest) {
  Args out{std::move(first)};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Above this many matches a page is read in time order (filter::whereByTime).
constexpr int64_t kManyMatches = 5000;

struct facets {
  base::OrderedJson people = base::OrderedJson::array();
  base::OrderedJson chats = base::OrderedJson::array();
  kindCounts kinds;
  base::OrderedJson months = base::OrderedJson::array();
  bool whole = true;  // every list was read; false when one failed
};

// Who wrote the messages of the clause, most first, at most kFacetMax.
void peopleFacet(sqlite::Conn& conn, const Clause& cl, people& pp, facets& fc) {
  auto s = eachRow(conn,
                   "SELECT m.from_me, COALESCE(m.sender_canonical_id,''), MAX(COALESCE(m.sender_addr,'')), COUNT(*) "
                   "FROM v_message m" +
                       cl.sql +
                       " GROUP BY m.from_me, CASE WHEN m.from_me=1 THEN '' ELSE COALESCE(m.sender_canonical_id, "
                       "m.sender_addr) END ORDER BY COUNT(*) DESC LIMIT " +
                       std::to_string(kFacetMax),
                   cl.args, [&](const sqlite::Stmt& st) {
                     apiPerson p = st.Int(0) == 1 ? ownerPerson() : pp.get(st.Text(1), st.Text(2));
                     fc.people.push_back(facet(p.ID, p.Name, p.Color, st.Int(3)));
                   });
  if (!s) {
    fc.people = base::OrderedJson::array();
    fc.whole = false;
  }
}

// The chats of the messages of the clause, most first, at most kFacetMax.
void chatsFacet(sqlite::Conn& conn, const Clause& cl, people& pp, facets& fc) {
  auto s = eachRow(conn,
                   "SELECT m.chat_id, COALESCE(c.name,''), COUNT(*) FROM v_message m LEFT JOIN chat c ON "
                   "c.chat_id=m.chat_id" +
                       cl.sql + " GROUP BY m.chat_id ORDER BY COUNT(*) DESC LIMIT " + std::to_string(kFacetMax),
                   cl.args, [&](const sqlite::Stmt& st) {
                     std::string id = st.Text(0);
                     fc.chats.push_back(facet(id, pp.chatTitle(id, st.TextView(1)), 0, st.Int(2)));
                   });
  if (!s) {
    fc.chats = base::OrderedJson::array();
    fc.whole = false;
  }
}

// The counts by kind of the messages of the clause.
void kindsFacet(sqlite::Conn& conn, const Clause& cl, facets& fc) {
  auto s = eachRow(conn, "SELECT " + kindSums() + " FROM v_message m" + cl.sql, cl.args,
                   [&](const sqlite::Stmt& st) { fc.kinds = readKindCounts(st, 0); });
  if (!s) {
    fc.kinds = {};
    fc.whole = false;
  }
}

// Messages of the clause per local month, oldest first.
void monthList(sqlite::Conn& conn, const Clause& cl, facets& fc) {
  auto s = eachRow(conn,
                   "SELECT strftime('%Y-%m', (m.ts_sent + ?)/1000, 'unixepoch'), COUNT(*) FROM v_message m" + cl.sql +
                       " GROUP BY 1 ORDER BY 1",
                   withFirst(localOffsetMS(), cl.args), [&](const sqlite::Stmt& st) {
                     fc.months.push_back(base::OrderedJson::array({st.Text(0), st.Int(1)}));
                   });
  if (!s) {
    fc.months = base::OrderedJson::array();
    fc.whole = false;
  }
}

// "YYYY-MM" of a time in seconds since the epoch (the calendar of UTC).
std::string monthOf(int64_t seconds) {
  int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
  // Civil date from a day count (H. Hinnant's algorithm).
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld", static_cast<long long>(year), static_cast<long long>(month));
  return buf;
}

// The total, people, chats, kinds and months of a filter that names no people,
// chats or kinds, so that every facet counts the same messages: the matches are
// read once, one row each, and counted here, giving what the separate
// statements of the other case give. The rows are read from the message table
// itself, without the joins of the view: a sender's identity is resolved to
// the one it was merged into, and a chat's stored name read, once for each
// that is counted, not once for every message.
struct onePass {
  int64_t total = 0;
  facets fc;
};

}  // namespace

// What the matches of such a filter add up to, before identities are resolved
// and names put to them: the counts of two sets of messages are summed.
struct searchTally {
  struct writer {
    std::string addr;  // the greatest address
    int64_t n = 0;
  };
  int64_t total = 0;
  // Writers by identity as stored, by address when there is no identity;
  // others without either, and the owner, apart.
  std::map<std::string, writer, std::less<>> byIdentity, byAddr;
  writer owner, nobody;
  std::map<std::string, int64_t, std::less<>> chats;
  std::map<int64_t, int64_t> byDay;
  kindCounts kinds;

  void add(const searchTally& o) {
    total += o.total;
    auto addWriter = [](writer& to, const writer& from) {
      if (from.addr > to.addr) to.addr = from.addr;
      to.n += from.n;
    };
    for (const auto& [k, w] : o.byIdentity) addWriter(byIdentity[k], w);
    for (const auto& [k, w] : o.byAddr) addWriter(byAddr[k], w);
    addWriter(owner, o.owner);
    addWriter(nobody, o.nobody);
    for (const auto& [k, n] : o.chats) chats[k] += n;
    for (const auto& [k, n] : o.byDay) byDay[k] += n;
    addKindCounts(kinds, o.kinds);
  }
};

namespace {

// Runs beyond the first that a kept order holds before they are joined.
constexpr size_t kOrderRuns = 8;

// The order of before with the sorted matches since added; runs beyond the
// first are joined once there are too many, and all of them once the joined
// ones are no longer few beside the first.
std::shared_ptr<const matchOrder> extended(const matchOrder& before, std::vector<matchKey> since) {
  auto out = std::make_shared<matchOrder>(before);
  if (since.empty()) return out;
  out->size += static_cast<int64_t>(since.size());
  out->runs.push_back(std::make_shared<const std::vector<matchKey>>(std::move(since)));
  if (out->runs.size() <= kOrderRuns + 1) return out;
  size_t later = 0;
  for (size_t i = 1; i < out->runs.size(); ++i) later += out->runs[i]->size();
  const size_t from = later * 8 > out->runs[0]->size() ? 0 : 1;
  std::vector<matchKey> joined;
  joined.reserve(from == 0 ? static_cast<size_t>(out->size) : later);
  for (size_t i = from; i < out->runs.size(); ++i) {
    const size_t mid = joined.size();
    joined.insert(joined.end(), out->runs[i]->begin(), out->runs[i]->end());
    std::inplace_merge(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(mid), joined.end());
  }
  out->runs.resize(from);
  out->runs.push_back(std::make_shared<const std::vector<matchKey>>(std::move(joined)));
  return out;
}

// The ids of n matches after the first skip of the order, newest first unless
// oldest.
std::vector<int64_t> pageOf(const matchOrder& o, bool oldest, int64_t skip, int64_t n) {
  std::vector<int64_t> ids;
  if (skip >= o.size) return ids;
  // How far into each run the walk has come, from its own end.
  std::vector<size_t> taken(o.runs.size(), 0);
  for (int64_t at = 0; at < skip + n && at < o.size; ++at) {
    size_t best = o.runs.size();
    const matchKey* key = nullptr;
    for (size_t r = 0; r < o.runs.size(); ++r) {
      const auto& run = *o.runs[r];
      if (taken[r] == run.size()) continue;
      const matchKey& k = oldest ? run[taken[r]] : run[run.size() - 1 - taken[r]];
      if (key == nullptr || (oldest ? k < *key : *key < k)) {
        key = &k;
        best = r;
      }
    }
    ++taken[best];
    if (at >= skip) ids.push_back(key->id);
  }
  return ids;
}

template <typename M>
auto& countOf(M& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), typename M::mapped_type{}).first;
  return it->second;
}

// Counts the matches of f into t, and adds each to keys, sorted, unless it is
// null. Within a range of ids (f.ids) the matches are read by id from the
// range alone.
base::Status tallyMatches(sqlite::Conn& conn, const filter& f, searchTally& t, std::vector<matchKey>* keys) {
  // The kind conditions hold or not by a message's kind, revoked time (set or
  // not) and deletion marker alone: they are worked out once for each such
  // triple that occurs, by SQLite over a one-row stand-in for m, not per row.
  struct kindOf {
    std::string kind;
    bool revoked;
    int64_t marker;
    kindCounts k;
  };
  std::vector<kindOf> kindsSeen;
  std::string sevenSQL = "SELECT ";
  for (size_t i = 0; i < kindSQL.size(); ++i) sevenSQL += (i ? ", (" : "(") + std::string(kindSQL[i].sql) + ")";
  sevenSQL += " FROM (SELECT ?1 AS kind, CASE WHEN ?2 THEN 1 END AS revoked_at, ?3 AS deleted_marker) m";
  std::optional<base::Error> kindsFailed;
  auto kindsFor = [&](std::string_view kind, bool revoked, int64_t marker) -> const kindCounts& {
    for (const auto& k : kindsSeen)
      if (k.kind == kind && k.revoked == revoked && k.marker == marker) return k.k;
    kindOf k{std::string(kind), revoked, marker, {}};
    auto row = conn.QueryRow(sevenSQL, k.kind, int64_t{revoked}, marker);
    if (row) {
      // In the order of kindSQL.
      int i = 0;
      for (int64_t* n : {&k.k.text, &k.k.photo, &k.k.video, &k.k.voice, &k.k.file, &k.k.deleted, &k.k.other})
        *n = row->Int(i++);
    } else if (!kindsFailed) {
      kindsFailed = row.error();
    }
    kindsSeen.push_back(std::move(k));
    return kindsSeen.back().k;
  };
  // Words the full-text index holds whole drive the reading: their matches
  // come in id order and each message is read by its id. Otherwise (and for
  // the other terms) the clause's own conditions stand, whose list of matches
  // SQLite gathers and sorts first.
  const std::string columns =
      "SELECT m.from_me, COALESCE(m.sender_identity_id,''), COALESCE(m.sender_addr,''), m.sender_addr IS NULL, "
      "m.chat_id, (m.ts_sent + ?)/1000, m.kind, m.revoked_at IS NOT NULL, m.deleted_marker, " +
      deletedKeptSQL() + ", m.ts_sent, m.message_id";
  std::string sql;
  Args args;
  if (f.wordsOnlyInIndex() && !f.ids) {
    const std::string fts(f.ftsTable());
    Clause cl = f.where("fullText");
    sql = columns + " FROM " + fts + " CROSS JOIN message m ON m.message_id=" + fts + ".rowid" + cl.sql + " AND " +
          fts + " MATCH ? AND m.merged_into IS NULL";
    args = withFirst(localOffsetMS(), cl.args);
    args.emplace_back(f.fullText());
  } else {
    Clause cl = f.where();
    sql = columns + " FROM message m" + cl.sql + " AND m.merged_into IS NULL";
    args = withFirst(localOffsetMS(), cl.args);
  }
  auto s = eachRow(conn, sql, args, [&](const sqlite::Stmt& st) {
    ++t.total;
    std::string_view id = st.TextView(1), addr = st.TextView(2);
    searchTally::writer& wr = st.Int(0) == 1 ? t.owner
                              : !id.empty()  ? countOf(t.byIdentity, id)
                              : st.Int(3)    ? t.nobody
                                             : countOf(t.byAddr, addr);
    if (addr > wr.addr) wr.addr = std::string(addr);
    ++wr.n;
    ++countOf(t.chats, st.TextView(4));
    const int64_t sec = st.Int(5);
    ++t.byDay[sec / 86400 - (sec % 86400 < 0 ? 1 : 0)];
    addKindCounts(t.kinds, kindsFor(st.TextView(6), st.Int(7) != 0, st.Int(8)));
    t.kinds.deletedKept += st.Int(9);
    if (keys != nullptr) keys->push_back(matchKey{st.Int(10), st.Int(11)});
  });
  if (!s) return s;
  if (kindsFailed) return std::unexpected(*kindsFailed);
  // Read by id, the matches mostly come in time order already.
  if (keys != nullptr && !std::is_sorted(keys->begin(), keys->end())) std::sort(keys->begin(), keys->end());
  return {};
}

// The facets of a tally, with identities and names as the archive holds them now.
onePass finish(sqlite::Conn& conn, const searchTally& t, people& pp) {
  struct person {
    std::string id, addr;
    int64_t n = 0;
  };
  onePass out;
  out.total = t.total;
  out.fc.kinds = t.kinds;
  // Identities merged into another count under that one, as the view shows them.
  std::map<std::string, person, std::less<>> byPerson;
  for (const auto& [stored, wr] : t.byIdentity) {
    std::string id = stored;
    auto merged =
        conn.QueryText("SELECT merged_into FROM identity WHERE identity_id=? AND merged_into IS NOT NULL", stored);
    if (merged) {
      id = *merged;
    } else if (!merged.error().Is(sqlite::kNoRows)) {
      out.fc.whole = false;
    }
    person& to = countOf(byPerson, id);
    to.id = id;
    if (wr.addr > to.addr) to.addr = wr.addr;
    to.n += wr.n;
  }
  std::vector<person> ws;
  const bool ownerWrote = t.owner.n > 0;
  if (ownerWrote) ws.push_back(person{"", t.owner.addr, t.owner.n});
  if (t.nobody.n > 0) ws.push_back(person{"", t.nobody.addr, t.nobody.n});
  for (auto& [k, p] : byPerson) ws.push_back(std::move(p));
  for (const auto& [k, wr] : t.byAddr) ws.push_back(person{"", wr.addr, wr.n});
  std::vector<std::pair<const person*, bool>> order;  // writer, whether the owner
  for (size_t i = 0; i < ws.size(); ++i) order.emplace_back(&ws[i], ownerWrote && i == 0);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first->n > b.first->n; });
  for (size_t i = 0; i < order.size() && i < kFacetMax; ++i) {
    apiPerson p = order[i].second ? ownerPerson() : pp.get(order[i].first->id, order[i].first->addr);
    out.fc.people.push_back(facet(p.ID, p.Name, p.Color, order[i].first->n));
  }
  std::vector<std::pair<std::string_view, int64_t>> cs(t.chats.begin(), t.chats.end());
  std::stable_sort(cs.begin(), cs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (size_t i = 0; i < cs.size() && i < kFacetMax; ++i) {
    std::string id(cs[i].first);
    auto name = conn.QueryText("SELECT COALESCE(name,'') FROM chat WHERE chat_id=?", id);
    if (!name && !name.error().Is(sqlite::kNoRows)) out.fc.whole = false;
    out.fc.chats.push_back(facet(id, pp.chatTitle(id, name ? *name : ""), 0, cs[i].second));
  }
  std::map<std::string, int64_t> months;
  for (const auto& [day, n] : t.byDay) months[monthOf(day * 86400)] += n;
  for (const auto& [month, n] : months) out.fc.months.push_back(base::OrderedJson::array({month, n}));
  return out;
}

// Where the archive stands for a kept tally: the change log's last entry, the
// greatest message id, and the chats kept in full (the one condition of a
// filter outside the messages' own rows).
struct tallyMoment {
  int64_t seq = 0, maxID = 0;
  std::string full;
};
base::Result<tallyMoment> momentOf(sqlite::Conn& conn) {
  tallyMoment m;
  auto seq = logkept::lastChange(conn);
  if (!seq) return std::unexpected(seq.error());
  auto maxID = conn.QueryInt("SELECT COALESCE(MAX(message_id), 0) FROM message");
  if (!maxID) return std::unexpected(maxID.error());
  auto full = conn.QueryText(
      "SELECT COALESCE(group_concat(chat_id, char(10)), '') FROM (SELECT chat_id FROM chat_keep WHERE mode='full' "
      "ORDER BY chat_id)");
  if (!full) return std::unexpected(full.error());
  m.seq = *seq;
  m.maxID = *maxID;
  m.full = std::move(*full);
  return m;
}

// Whether a tally kept at moment then still counts every message up to its
// greatest id at moment now: no message of those was written since (the
// change log names every message inserted, deleted or changed in what a
// search reads, and still reaches back to then), and the same chats are kept
// in full.
base::Result<bool> stillCounts(sqlite::Conn& conn, const tallyMoment& then, const tallyMoment& now) {
  if (now.full != then.full || now.seq < then.seq || now.maxID < then.maxID) return false;
  if (now.seq == then.seq) return true;
  auto first = conn.QueryInt("SELECT COALESCE(MIN(seq), 0) FROM message_change");
  if (!first) return std::unexpected(first.error());
  if (*first == 0 || *first > then.seq + 1) return false;
  auto older = conn.QueryInt("SELECT EXISTS (SELECT 1 FROM message_change WHERE seq > ? AND message_id <= ?)", then.seq,
                             then.maxID);
  if (!older) return std::unexpected(older.error());
  return *older == 0;
}

// The memo key of a filter: what decides its total, facets and months, with
// lists in a fixed order, and the local zone's offset that its months use.
std::string memoKey(const filter& f) {
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return base::OrderedJson(v);
  };
  return base::DumpJSON(
      base::OrderedJson::array({f.q, sorted(f.senders), sorted(f.chats), f.from.value_or(0), f.to.value_or(0),
                                sorted(f.kinds), f.codes, f.code, localOffsetMS()}));
}

// What a search answer leaves out, in words; empty when nothing.
std::string cutSentence(bool listsCut, bool pageCut) {
  std::string out;
  if (listsCut) out = "Only the first 200 people, chats and kinds chosen were searched.";
  if (pageCut) {
    if (!out.empty()) out += ' ';
    out += "Results go no further than page 1,000; narrow the search or sort the other way to see the rest.";
  }
  return out;
}

// What one search asks for besides its filter: the page, the order, and
// whether the page asked for lies beyond the last one shown.
struct searchAsk {
  int64_t page = 1;
  bool oldest = false;
  bool pageCut = false;
};

// The answer of a search for a filter that asks for something.
base::Result<base::OrderedJson> searchOf(const std::shared_ptr<store::DB>& db, const base::Context& ctx,
                                         Searches& searches, const filter& f, const searchAsk& ask) {
  base::OrderedJson j;
  reader rd(db, ctx);
  people pp(rd);
  auto c = rd.conn();
  if (!c) return std::unexpected(c.error());
  sqlite::Conn& conn = **c;
  // The count, the facets and the page read one moment.
  if (auto s = rd.snapshot(); !s) return std::unexpected(s.error());
  const Clause all = f.where();
  const Clause noPeople = f.where("people"), noChats = f.where("chats"), noKinds = f.where("kinds");
  const bool sameSet = noPeople.sql == all.sql && noChats.sql == all.sql && noKinds.sql == all.sql;

  // The total and facets of a filter are kept while the archive is unchanged,
  // so that the pages of one search and its other order count nothing again.
  // Once it changed, a filter without lists counts only the messages written
  // since, when none older was.
  const std::string key = memoKey(f);
  const int64_t gen = db->Generation();
  Searches::found got = searches.lookup(key, gen);
  std::optional<base::OrderedJson> kept = std::move(got.kept);
  std::shared_ptr<const matchOrder> order = std::move(got.order);
  searchMemo before = std::move(got.before);

  int64_t total = 0;
  facets fc;
  std::shared_ptr<const searchTally> tally;
  tallyMoment now;
  if (kept) {
    total = (*kept)["total"].get<int64_t>();
  } else if (sameSet) {
    auto at = momentOf(conn);
    if (!at) return std::unexpected(at.error());
    now = std::move(*at);
    auto t = std::make_shared<searchTally>();
    bool counted = false;
    if (before.tally) {
      auto still = stillCounts(conn, tallyMoment{before.seq, before.maxID, before.full}, now);
      if (!still) return std::unexpected(still.error());
      if (*still) {
        *t = *before.tally;
        // The order of matches goes on only from a memo that still kept it.
        std::vector<matchKey> keys;
        if (now.maxID > before.maxID) {
          filter since = f;
          since.ids = {before.maxID + 1, now.maxID};
          if (auto s = tallyMatches(conn, since, *t, before.order ? &keys : nullptr); !s)
            return std::unexpected(s.error());
        }
        if (before.order) order = extended(*before.order, std::move(keys));
        counted = true;
      }
    }
    if (!counted) {
      std::vector<matchKey> keys;
      if (auto s = tallyMatches(conn, f, *t, &keys); !s) return std::unexpected(s.error());
      auto o = std::make_shared<matchOrder>();
      o->size = static_cast<int64_t>(keys.size());
      o->runs.push_back(std::make_shared<const std::vector<matchKey>>(std::move(keys)));
      order = std::move(o);
    }
    onePass one = finish(conn, *t, pp);
    total = one.total;
    fc = std::move(one.fc);
    tally = std::move(t);
  } else {
    auto s = eachRow(conn, "SELECT COUNT(*) FROM v_message m" + all.sql, all.args,
                     [&](const sqlite::Stmt& st) { total = st.Int(0); });
    if (!s) return std::unexpected(s.error());
  }

  const int64_t page = ask.page;
  const bool oldest = ask.oldest;
  const std::string sortBy =
      std::string(" ORDER BY ") + (oldest ? "m.ts_sent, m.message_id" : "m.ts_sent DESC, m.message_id DESC");
  base::Result<std::vector<apiMsg>> results;
  if (order) {
    // The page's messages picked from the kept order, and read by id.
    auto ids = pageOf(*order, oldest, (page - 1) * kSearchPer, kSearchPer);
    if (ids.empty()) {
      results = std::vector<apiMsg>{};
    } else {
      results = queryMsgs(rd, pp, " WHERE m.message_id IN (SELECT value FROM json_each(?))" + sortBy,
                          {base::DumpJSON(base::OrderedJson(ids))});
    }
  } else {
    // With many matches, reading in time order finds a page sooner than
    // sorting every match.
    Clause pageClause = total > kManyMatches ? f.whereByTime() : all;
    pageClause.args.emplace_back(int64_t{kSearchPer});
    pageClause.args.emplace_back((page - 1) * kSearchPer);
    results = queryMsgs(rd, pp, pageClause.sql + sortBy + " LIMIT ? OFFSET ?", pageClause.args);
  }
  if (!results) return std::unexpected(results.error());
  enrichAPI(rd, *results, pp);

  if (!kept && !sameSet) {
    peopleFacet(conn, noPeople, pp, fc);
    chatsFacet(conn, noChats, pp, fc);
    kindsFacet(conn, noKinds, fc);
    monthList(conn, all, fc);
  }
  if (!kept) {
    base::OrderedJson v;
    v["total"] = total;
    v["facets"] = {{"people", std::move(fc.people)}, {"chats", std::move(fc.chats)}, {"kinds", toJSON(fc.kinds)}};
    v["months"] = std::move(fc.months);
    // Only what was read whole is kept: a list that failed shows empty in this
    // answer alone.
    if (fc.whole) {
      searches.keep(searchMemo{key, gen, v, tally, order, now.seq, now.maxID, now.full});
    }
    kept = std::move(v);
  }

  j["total"] = total;
  j["page"] = page;
  j["per"] = kSearchPer;
  j["results"] = toJSON(*results);
  j["terms"] = searchTerms(f.q);
  j["facets"] = std::move((*kept)["facets"]);
  j["months"] = std::move((*kept)["months"]);
  if (auto why = cutSentence(f.listsCut, ask.pageCut); !why.empty()) j["cut"] = why;
  return j;
}

// The page alone of a search, for the pages to show while its total, facets
// and months, which count every match of the words, are worked out by the
// whole answer. From the kept order when the filter's memo holds one; else,
// when the full-text index holds many matches of the words, read in the
// page's order with each message tested on its own texts, which stops once
// the page is full; else through the matches, as the whole answer reads them.
base::Result<base::OrderedJson> searchPageOf(const std::shared_ptr<store::DB>& db, const base::Context& ctx,
                                             Searches& searches, const filter& f, const searchAsk& ask) {
  reader rd(db, ctx);
  people pp(rd);
  auto c = rd.conn();
  if (!c) return std::unexpected(c.error());
  if (auto s = rd.snapshot(); !s) return std::unexpected(s.error());
  Searches::found got = searches.lookup(memoKey(f), db->Generation());
  const std::string sortBy =
      std::string(" ORDER BY ") + (ask.oldest ? "m.ts_sent, m.message_id" : "m.ts_sent DESC, m.message_id DESC");
  const int64_t skip = (ask.page - 1) * kSearchPer;
  base::Result<std::vector<apiMsg>> results;
  if (got.order) {
    auto ids = pageOf(*got.order, ask.oldest, skip, kSearchPer);
    results = ids.empty() ? base::Result<std::vector<apiMsg>>(std::vector<apiMsg>{})
                          : queryMsgs(rd, pp, " WHERE m.message_id IN (SELECT value FROM json_each(?))" + sortBy,
                                      {base::DumpJSON(base::OrderedJson(ids))});
  } else {
    Clause cl = f.where();
    if (got.kept) {
      if ((*got.kept)["total"].get<int64_t>() > kManyMatches) cl = f.whereByTime();
    } else if (f.wordsOnlyInIndex()) {
      const std::string fts(f.ftsTable());
      auto many = (*c)->QueryInt("SELECT COUNT(*) FROM (SELECT 1 FROM " + fts + " WHERE " + fts + " MATCH ? LIMIT ?)",
                                 f.fullText(), kManyMatches + 1);
      if (!many) return std::unexpected(many.error());
      if (*many > kManyMatches) cl = f.whereEachRow();
    }
    cl.args.emplace_back(int64_t{kSearchPer});
    cl.args.emplace_back(skip);
    results = queryMsgs(rd, pp, cl.sql + sortBy + " LIMIT ? OFFSET ?", cl.args);
  }
  if (!results) return std::unexpected(results.error());
  enrichAPI(rd, *results, pp);
  base::OrderedJson j;
  j["page"] = ask.page;
  j["per"] = kSearchPer;
  j["results"] = toJSON(*results);
  j["terms"] = searchTerms(f.q);
  if (auto why = cutSentence(f.listsCut, ask.pageCut); !why.empty()) j["cut"] = why;
  return j;
}

}  // namespace

void apiSearch(Server::Impl& srv, Response& w, const Request& r) {
  filter f = parseFilter(r);
  if (tooManyTerms(f.q)) return apiError(w, 400, kTooManyTerms);
  if (f.empty()) {
    base::OrderedJson j;
    j["total"] = 0;
    j["results"] = base::OrderedJson::array();
    j["terms"] = base::OrderedJson::array();
    return writeJSON(w, j);
  }
  const int64_t page = searchPage(r.Query("page"));
  const searchAsk ask{
      .page = page, .oldest = r.Query("sort") == "oldest", .pageCut = page < searchPage(r.Query("page"), INT64_MAX)};
  auto j = r.Query("part") == "page" ? searchPageOf(srv.face.DB, r.ctx, srv.searches, f, ask)
                                     : searchOf(srv.face.DB, r.ctx, srv.searches, f, ask);
  if (!j) return failed(w, r, 400, kSearchFailed, j.error());
  writeJSON(w, *j);
}

void apiSuggest(Server::Impl& srv, Response& w, const Request& r) {
  auto got = srv.searches.suggest(r.ctx, r.Query("q"));
  base::OrderedJson j;
  j["chats"] = std::move(got.chats);
  j["people"] = std::move(got.people);
  j["units"] = std::move(got.units);
  j["messages"] = std::min(got.messages, kSuggestCountMax);
  if (got.messages > kSuggestCountMax) j["messagesMore"] = true;
  writeJSON(w, j);
}

}  // namespace pel::web

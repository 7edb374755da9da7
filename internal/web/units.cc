// The units list and the page of one barcode or service-request number.

#include "internal/web/units.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "internal/media/media.h"
#include "internal/store/roles.h"
#include "internal/web/answers.h"
#include "internal/web/case_index.h"
#include "internal/web/fields.h"
#include "internal/web/filter.h"
#include "internal/web/handlers_cases.h"
#include "internal/web/impl.h"
#include "internal/web/records.h"

namespace pel::web {
namespace {

struct unit {
  std::string Value{}, Kind{};
  int64_t N = 0, Media = 0, First = 0, Last = 0, Chats = 0;
  std::optional<apiMsg> Latest{};
  std::string Thumb{};
  int64_t latest = 0;  // the id of the newest message naming it, while the answer is built
};

base::OrderedJson toJSON(const unit& u) {
  base::OrderedJson o;
  o["value"] = u.Value;
  o["kind"] = u.Kind;
  o["n"] = u.N;
  o["media"] = u.Media;
  o["first"] = u.First;
  o["last"] = u.Last;
  o["chats"] = u.Chats;
  if (u.Latest) o["latest"] = web::toJSON(*u.Latest);
  if (!u.Thumb.empty()) o["thumb"] = u.Thumb;
  return o;
}

// The file rows of a value's thread, and the newest stored picture among them
// that a thumbnail can be made of. The thread's few rows drive the statement:
// the "+" keeps SQLite from reading every stored file through the status index.
void threadFiles(sqlite::Conn& c, unit& u) {
  auto n = c.QueryInt(std::string(kThreadSQL) +
                          "SELECT COUNT(*) FROM message_media WHERE message_id IN "
                          "(SELECT id FROM media)",
                      u.Value);
  if (!n) return;
  u.Media = *n;
  auto st = c.Prepare(std::string(kThreadSQL) +
                      "SELECT mm.sha256, COALESCE(mm.mime_type,''), mo.rel_path FROM message_media mm "
                      "JOIN media_object mo ON mo.sha256=mm.sha256 WHERE mm.message_id IN (SELECT id FROM media) "
                      "AND +mm.fetch_status='stored' ORDER BY mm.message_id DESC");
  if (!st) return;
  st->Bind(u.Value);
  for (;;) {
    auto more = st->Step();
    if (!more || !*more) return;
    if (media::thumbable(st->TextView(1), st->TextView(2))) {
      u.Thumb = "/thumb/" + base::Hex(st->BlobView(0));
      return;
    }
  }
}

struct facetRow {
  std::string id, name;
  int color = 0;
  int64_t n = 0;
};

base::OrderedJson facetsJSON(std::vector<facetRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const facetRow& a, const facetRow& b) { return a.n > b.n; });
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& f : rows) {
    base::OrderedJson o;
    o["id"] = f.id;
    o["name"] = f.name;
    if (f.color != 0) o["color"] = f.color;
    o["n"] = f.n;
    arr.push_back(std::move(o));
  }
  return arr;
}

// Adds the ids a statement yields to the list, each once, until it holds
// limit + 1 (one more than may be shown).
void collectIDs(sqlite::Conn& c, std::string_view sql, std::string_view value, std::vector<int64_t>& ids,
                std::set<int64_t>& seen, size_t limit) {
  auto st = c.Prepare(sql);
  if (!st) return;
  st->Bind(value);
  while (ids.size() <= limit) {
    auto more = st->Step();
    if (!more || !*more) return;
    int64_t id = st->Int(0);
    if (seen.insert(id).second) ids.push_back(id);
  }
}

// What the list says of one kind and value before its page is chosen.
struct tally {
  std::string kind, value;
  int64_t n = 0, first = 0, last = 0, chats = 0;
};

// A message that names a value: its time and its chat, as a place among the
// chats seen.
struct named {
  int64_t id = 0, ts = 0;
  int chat = 0;
};

// The messages of the first pass, by id.
base::Result<std::vector<named>> namedMessages(sqlite::Conn& c, const Clause& cond) {
  auto st = c.Prepare(std::string(kUnitMessagesSQL) + cond.sql + std::string(kUnitMessagesOrder));
  if (!st) return std::unexpected(st.error());
  bindArgs(*st, cond.args);
  std::vector<named> out;
  std::unordered_map<std::string, int> chatAt;
  std::string chat;
  int place = -1;
  for (;;) {
    auto more = st->Step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    const int64_t id = st->Int(0);
    if (!out.empty() && out.back().id == id) continue;  // a message naming several values
    // Messages of one chat mostly come together.
    if (place < 0 || st->TextView(2) != chat) {
      chat.assign(st->TextView(2));
      place = chatAt.try_emplace(chat, static_cast<int>(chatAt.size())).first->second;
    }
    out.push_back(named{id, st->Int(1), place});
  }
}

// The tallies of the namings that pass cond and are made by the messages
// found, one per kind and value, in that order.
base::Result<std::vector<tally>> talliesOf(sqlite::Conn& c, const std::vector<named>& msgs, const Clause& cond) {
  auto st = c.Prepare(std::string(kUnitNamingsSQL) + cond.sql + std::string(kUnitNamingsOrder));
  if (!st) return std::unexpected(st.error());
  bindArgs(*st, cond.args);
  std::vector<tally> out;
  std::vector<int> chats;  // of the last tally
  auto close = [&] {
    std::sort(chats.begin(), chats.end());
    if (!out.empty()) out.back().chats = std::unique(chats.begin(), chats.end()) - chats.begin();
    chats.clear();
  };
  for (;;) {
    auto more = st->Step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const int64_t id = st->Int(2);
    auto m = std::lower_bound(msgs.begin(), msgs.end(), id, [](const named& a, int64_t b) { return a.id < b; });
    if (m == msgs.end() || m->id != id) continue;
    // A message names a kind and value once, so each naming is a message of its unit.
    if (out.empty() || st->TextView(0) != out.back().kind || st->TextView(1) != out.back().value) {
      close();
      out.push_back(tally{st->Text(0), st->Text(1), 0, m->ts, m->ts, 0});
    }
    tally& t = out.back();
    ++t.n;
    t.first = std::min(t.first, m->ts);
    t.last = std::max(t.last, m->ts);
    chats.push_back(m->chat);
  }
  close();
  return out;
}

// The list's order: the newest naming first; at the same time by kind, then
// value, as SQLite's sort of the groups by kind and value leaves them.
bool listedBefore(const tally& a, const tally& b) {
  if (a.last != b.last) return a.last > b.last;
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.value < b.value;
}

}  // namespace

namespace {

// Gives each unit its newest message and the files of its thread.
void addLatest(reader& rd, sqlite::Conn& conn, std::vector<unit>& units) {
  people pp(rd);
  base::Json values = base::Json::array();
  for (const auto& u : units) values.push_back(u.Value);
  std::map<std::string, std::pair<int64_t, int64_t>> newest;  // value → (time, id)
  if (auto lt = conn.Prepare(kUnitLatestSQL)) {
    lt->Bind(base::DumpJSON(values));
    for (;;) {
      auto more = lt->Step();
      if (!more || !*more) break;
      std::pair<int64_t, int64_t> at{lt->Int(2), lt->Int(1)};
      auto [it, fresh] = newest.try_emplace(lt->Text(0), at);
      if (!fresh && at > it->second) it->second = at;
    }
  }
  std::vector<int64_t> ids;
  for (auto& u : units) {
    if (auto it = newest.find(u.Value); it != newest.end()) {
      u.latest = it->second.second;
      ids.push_back(u.latest);
    }
  }
  std::map<int64_t, apiMsg> byID;
  for (auto& m : loadMsgs(rd, pp, ids)) byID.emplace(m.ID, std::move(m));
  for (auto& u : units) {
    if (auto it = byID.find(u.latest); it != byID.end()) u.Latest = it->second;
    threadFiles(conn, u);
  }
}

}  // namespace

namespace {

// What the list of units asks for: words in the value, a kind ("barcode" or
// "sr"; any other means both), a chat, and the part of the list.
struct unitsAsk {
  std::string q, kind, chat;
  int64_t limit = kDefaultUnits, offset = 0;
};

// One part of the list of units, with the count of all of them.
base::Result<base::OrderedJson> unitsOf(const std::shared_ptr<store::DB>& db, const base::Context& ctx, Units& service,
                                        const unitsAsk& ask) {
  const std::string& q = ask.q;
  const std::string& kind = ask.kind;
  const std::string& chat = ask.chat;
  const int64_t limit = ask.limit, offset = ask.offset;

  Clause naming, message;
  auto onNamings = [&](std::string_view sql, std::string arg) {
    naming.sql += std::string(naming.sql.empty() ? " WHERE " : " AND ") + std::string(sql);
    naming.args.emplace_back(std::move(arg));
  };
  if (!q.empty()) onNamings("e.value LIKE ? ESCAPE '\\'", likePattern(q));
  if (kind == "barcode" || kind == "sr") onNamings("e.kind=?", kind);
  if (!chat.empty()) {
    message.sql += " AND m.chat_id=?";
    message.args.emplace_back(chat);
  }

  reader rd(db, ctx);
  auto conn = rd.conn();
  if (!conn) return std::unexpected(conn.error());
  sqlite::Conn* c = *conn;
  // Every unit is counted, both passes in one snapshot; the page is the part
  // of them in the list's order.
  if (auto s = rd.snapshot(); !s) return std::unexpected(s.error());
  // From the kept keys when they can answer for this moment, else from the
  // archive.
  // The page's part of every unit counted, in the list's order.
  int64_t total = 0;
  std::vector<unit> units;
  auto page = [&](size_t n, auto&& sortTo, auto&& unitAt) {
    total = static_cast<int64_t>(n);
    const auto from = std::min<size_t>(static_cast<size_t>(offset), n);
    const auto to = std::min<size_t>(from + static_cast<size_t>(limit), n);
    sortTo(to);
    for (size_t i = from; i < to; ++i) units.push_back(unitAt(i));
  };
  const bool fromKeys = service.keys().with(*c, db, [&](const unitKeySet& keys) {
    auto all = tallyUnits(keys, q, kind == "barcode" || kind == "sr" ? kind : "", chat);
    auto kindOf = [&](const unitTally& t) -> const std::string& {
      return keys.kinds.names[static_cast<size_t>(t.kind)];
    };
    auto valueOf = [&](const unitTally& t) -> const std::string& {
      return keys.values.names[static_cast<size_t>(t.value)];
    };
    page(
        all.size(),
        [&](size_t to) {
          std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(to), all.end(),
                            [&](const unitTally& a, const unitTally& b) {
                              if (a.last != b.last) return a.last > b.last;
                              if (a.kind != b.kind) return kindOf(a) < kindOf(b);
                              return valueOf(a) < valueOf(b);
                            });
        },
        [&](size_t i) {
          const unitTally& t = all[i];
          return unit{
              .Value = valueOf(t), .Kind = kindOf(t), .N = t.n, .First = t.first, .Last = t.last, .Chats = t.chats};
        });
  });
  if (!fromKeys) {
    auto msgs = namedMessages(*c, message);
    if (!msgs) return std::unexpected(msgs.error());
    auto all = talliesOf(*c, *msgs, naming);
    if (!all) return std::unexpected(all.error());
    page(
        all->size(),
        [&](size_t to) {
          std::partial_sort(all->begin(), all->begin() + static_cast<std::ptrdiff_t>(to), all->end(), listedBefore);
        },
        [&](size_t i) {
          tally& t = (*all)[i];
          return unit{.Value = std::move(t.value),
                      .Kind = std::move(t.kind),
                      .N = t.n,
                      .First = t.first,
                      .Last = t.last,
                      .Chats = t.chats};
        });
  }

  if (!units.empty()) addLatest(rd, *c, units);

  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& u : units) list.push_back(toJSON(u));
  base::OrderedJson o;
  o["units"] = std::move(list);
  o["total"] = total;
  o["more"] = offset + static_cast<int64_t>(units.size()) < total;
  return o;
}

}  // namespace

void apiUnits(Server::Impl& srv, Response& w, const Request& r) {
  int64_t limit = parseInt(r.Query("limit")).value_or(0);
  if (limit < 1 || limit > kMaxUnits) limit = kDefaultUnits;
  auto o = unitsOf(srv.face.DB, r.ctx, srv.units,
                   {.q = std::string(base::TrimSpace(r.Query("q"))),
                    .kind = r.Query("kind"),
                    .chat = r.Query("chat"),
                    .limit = limit,
                    .offset = std::max<int64_t>(parseInt(r.Query("offset")).value_or(0), 0)});
  if (!o) return failed(w, r, 500, kReadFailed, o.error());
  writeJSON(w, *o);
}

void apiUnit(Server::Impl& srv, Response& w, const Request& r) {
  std::string value = r.Query("value");
  // The case index first: its build reads the archive through connections of
  // its own, which a request that holds one must never wait for.
  auto ix = srv.cases.get(r.ctx);
  reader rd(srv.face.DB, r.ctx);
  sqlite::Conn* c = readConn(rd, w, r);
  if (!c) return;
  int64_t mentions = 0;
  if (auto n = c->QueryInt("SELECT COUNT(DISTINCT e.message_id) FROM message_entity e JOIN v_message m "
                           "ON m.message_id=e.message_id WHERE e.value=?",
                           value)) {
    mentions = *n;
  }
  if (mentions == 0) {
    apiError(w, 404, "That barcode or SR number isn't mentioned anywhere.");
    return;
  }
  // The newest mentions first, then the newest files of the thread, so that
  // a value named in thousands of messages still answers its latest ones.
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  collectIDs(*c,
             "SELECT e.message_id FROM message_entity e JOIN v_message m ON m.message_id=e.message_id "
             "WHERE e.value=? ORDER BY m.ts_sent DESC, m.message_id DESC",
             value, ids, seen, kUnitMessages);
  collectIDs(*c,
             std::string(kThreadSQL) +
                 "SELECT id FROM media WHERE id IN (SELECT message_id FROM message_media) ORDER BY id DESC",
             value, ids, seen, kUnitMessages);
  bool more = ids.size() > kUnitMessages;
  if (more) ids.resize(kUnitMessages);

  people pp(rd);
  std::vector<apiMsg> msgs = loadMsgs(rd, pp, ids);
  std::string kind;
  if (auto k = c->QueryText("SELECT kind FROM message_entity WHERE value=? LIMIT 1", value)) kind = *k;

  std::vector<facetRow> writers, chats;
  std::map<std::string, size_t> writerAt, chatAt;
  int64_t withFile = 0;
  for (const auto& m : msgs) {
    std::string wk = m.Who.ID + "\x1f" + m.Who.Name;
    auto [wi, wnew] = writerAt.try_emplace(wk, writers.size());
    if (wnew) writers.push_back({m.Who.ID, m.Who.Name, m.Who.Color, 0});
    ++writers[wi->second].n;
    auto [ci, cnew] = chatAt.try_emplace(m.Chat, chats.size());
    if (cnew) chats.push_back({m.Chat, m.ChatName, 0, 0});
    ++chats[ci->second].n;
    if (m.Media) ++withFile;
  }

  int64_t complaints = 0;
  if (ix) {
    for (const auto& cs : (*ix)->Cases)
      if (cs->Fields.Barcode == value || cs->Fields.SR == value) ++complaints;
  }
  base::OrderedJson roles = base::OrderedJson::object();
  auto all = store::ChatRoles(*c);
  for (const auto& ch : chats) {
    if (auto it = all.find(ch.id); it != all.end() && !it->second.empty()) roles[ch.id] = it->second;
  }

  base::OrderedJson o;
  o["value"] = value;
  o["kind"] = kind;
  o["mentions"] = mentions;
  o["media"] = withFile;
  o["messages"] = web::toJSON(msgs);
  o["more"] = more;
  o["people"] = facetsJSON(std::move(writers));
  o["chats"] = facetsJSON(std::move(chats));
  o["complaints"] = complaints;
  o["roles"] = std::move(roles);
  writeJSON(w, o);
}

}  // namespace pel::web

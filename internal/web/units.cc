// The units list and the page of one barcode or service-request number.

#include <algorithm>
#include <map>
#include <set>

#include "internal/media/media.h"
#include "internal/store/roles.h"
#include "internal/web/answers.h"
#include "internal/web/filter.h"
#include "internal/web/fields.h"
#include "internal/web/records.h"
#include "internal/web/server.h"
#include "internal/web/units.h"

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
  auto n = c.QueryInt(std::string(kThreadSQL) + "SELECT COUNT(*) FROM message_media WHERE message_id IN "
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

}  // namespace

void Server::apiUnits(Response& w, const Request& r) {
  std::string q(base::TrimSpace(r.Query("q")));
  std::string kind = r.Query("kind");
  std::string chat = r.Query("chat");
  int64_t limit = parseInt(r.Query("limit")).value_or(0);
  if (limit < 1 || limit > kMaxUnits) limit = kDefaultUnits;
  int64_t offset = std::max<int64_t>(parseInt(r.Query("offset")).value_or(0), 0);

  Clause cond{" WHERE m.is_stub=0", {}};
  if (!q.empty()) {
    cond.sql += " AND e.value LIKE ? ESCAPE '\\'";
    cond.args.emplace_back(likePattern(q));
  }
  if (kind == "barcode" || kind == "sr") {
    cond.sql += " AND e.kind=?";
    cond.args.emplace_back(kind);
  }
  if (!chat.empty()) {
    cond.sql += " AND m.chat_id=?";
    cond.args.emplace_back(chat);
  }
  const std::string from = " FROM message_entity e JOIN v_message m ON m.message_id=e.message_id";

  reader rd(DB, r.ctx);
  sqlite::Conn* c = readConn(rd, w, r);
  if (!c) return;
  int64_t total = 0;
  if (auto st = c->Prepare("SELECT COUNT(*) FROM (SELECT 1" + from + cond.sql + " GROUP BY e.kind, e.value)")) {
    bindArgs(*st, cond.args);
    if (auto row = st->Step(); row && *row) total = st->Int(0);
  }

  std::vector<unit> units;
  auto st = c->Prepare(
      "SELECT e.value, e.kind, COUNT(DISTINCT e.message_id), MIN(m.ts_sent), MAX(m.ts_sent), "
      "COUNT(DISTINCT m.chat_id)" +
      from + cond.sql + " GROUP BY e.kind, e.value ORDER BY MAX(m.ts_sent) DESC LIMIT ? OFFSET ?");
  if (!st) {
    failed(w, r, 500, kReadFailed, st.error());
    return;
  }
  Args args = cond.args;
  args.emplace_back(limit);
  args.emplace_back(offset);
  bindArgs(*st, args);
  for (;;) {
    auto more = st->Step();
    if (!more) {
      failed(w, r, 500, kReadFailed, more.error());
      return;
    }
    if (!*more) break;
    units.push_back(unit{.Value = st->Text(0),
                         .Kind = st->Text(1),
                         .N = st->Int(2),
                         .First = st->Int(3),
                         .Last = st->Int(4),
                         .Chats = st->Int(5)});
  }

  if (!units.empty()) {
    people pp(rd);
    base::Json values = base::Json::array();
    for (const auto& u : units) values.push_back(u.Value);
    std::map<std::string, std::pair<int64_t, int64_t>> newest;  // value → (time, id)
    if (auto lt = c->Prepare(kUnitLatestSQL)) {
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
      threadFiles(*c, u);
    }
  }

  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& u : units) list.push_back(toJSON(u));
  base::OrderedJson o;
  o["units"] = std::move(list);
  o["total"] = total;
  o["more"] = offset + static_cast<int64_t>(units.size()) < total;
  writeJSON(w, o);
}

void Server::apiUnit(Response& w, const Request& r) {
  std::string value = r.Query("value");
  reader rd(DB, r.ctx);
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
  if (auto ix = caseIndex(r.ctx)) {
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

// GET /api/search (a page of messages that pass the filter, with the total,
// facets and months) and GET /api/suggest (chats, people and code values
// whose names hold what the user is typing).

#include "internal/base/unicode.h"
#include "internal/web/answers.h"
#include "internal/web/pages.h"
#include "internal/web/server.h"

namespace pel::web {
namespace {

constexpr std::string_view kSearchFailed = "That search couldn't run. Try other words, or fewer of them.";
constexpr int kFacetMax = 30;
constexpr int kSuggestMax = 5;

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

}  // namespace

void Server::apiSearch(Response& w, const Request& r) {
  filter f = parseFilter(r);
  base::OrderedJson j;
  if (f.empty()) {
    j["total"] = 0;
    j["results"] = base::OrderedJson::array();
    j["terms"] = base::OrderedJson::array();
    return writeJSON(w, j);
  }
  reader rd(DB, r.ctx);
  people pp(rd);
  auto c = rd.conn();
  if (!c) return failed(w, r, 400, kSearchFailed, c.error());
  sqlite::Conn& conn = **c;
  const Clause all = f.where();

  int64_t total = 0;
  auto s = eachRow(conn, "SELECT COUNT(*) FROM v_message m" + all.sql, all.args,
                   [&](const sqlite::Stmt& st) { total = st.Int(0); });
  if (!s) return failed(w, r, 400, kSearchFailed, s.error());

  const int64_t page = searchPage(r.Query("page"));
  const bool oldest = r.Query("sort") == "oldest";
  Args pageArgs = all.args;
  pageArgs.emplace_back(int64_t{kSearchPer});
  pageArgs.emplace_back((page - 1) * kSearchPer);
  auto results = queryMsgs(rd, pp,
                           all.sql + " ORDER BY " +
                               (oldest ? "m.ts_sent, m.message_id" : "m.ts_sent DESC, m.message_id DESC") +
                               " LIMIT ? OFFSET ?",
                           pageArgs);
  if (!results) return failed(w, r, 400, kSearchFailed, results.error());
  enrichAPI(rd, *results, pp);

  base::OrderedJson peopleFacet = base::OrderedJson::array();
  const Clause noPeople = f.where("people");
  (void)eachRow(conn,
                "SELECT m.from_me, COALESCE(m.sender_canonical_id,''), MAX(COALESCE(m.sender_addr,'')), COUNT(*) "
                "FROM v_message m" +
                    noPeople.sql +
                    " GROUP BY m.from_me, CASE WHEN m.from_me=1 THEN '' ELSE COALESCE(m.sender_canonical_id, "
                    "m.sender_addr) END ORDER BY COUNT(*) DESC LIMIT " +
                    std::to_string(kFacetMax),
                noPeople.args, [&](const sqlite::Stmt& st) {
                  apiPerson p = st.Int(0) == 1 ? ownerPerson() : pp.get(st.Text(1), st.Text(2));
                  peopleFacet.push_back(facet(p.ID, p.Name, p.Color, st.Int(3)));
                });

  base::OrderedJson chatsFacet = base::OrderedJson::array();
  const Clause noChats = f.where("chats");
  (void)eachRow(conn,
                "SELECT m.chat_id, COALESCE(c.name,''), COUNT(*) FROM v_message m LEFT JOIN chat c ON "
                "c.chat_id=m.chat_id" +
                    noChats.sql + " GROUP BY m.chat_id ORDER BY COUNT(*) DESC LIMIT " + std::to_string(kFacetMax),
                noChats.args, [&](const sqlite::Stmt& st) {
                  std::string id = st.Text(0);
                  chatsFacet.push_back(facet(id, pp.chatTitle(id, st.TextView(1)), 0, st.Int(2)));
                });

  kindCounts kinds = countKinds(conn, f.where("kinds"));

  base::OrderedJson months = base::OrderedJson::array();
  (void)eachRow(conn,
                "SELECT strftime('%Y-%m', (m.ts_sent + ?)/1000, 'unixepoch'), COUNT(*) FROM v_message m" + all.sql +
                    " GROUP BY 1 ORDER BY 1",
                withFirst(localOffsetMS(), all.args), [&](const sqlite::Stmt& st) {
                  months.push_back(base::OrderedJson::array({st.Text(0), st.Int(1)}));
                });

  j["total"] = total;
  j["page"] = page;
  j["per"] = kSearchPer;
  j["results"] = toJSON(*results);
  j["terms"] = searchTerms(f.q);
  j["facets"] = {{"people", std::move(peopleFacet)}, {"chats", std::move(chatsFacet)}, {"kinds", toJSON(kinds)}};
  j["months"] = std::move(months);
  writeJSON(w, j);
}

void Server::apiSuggest(Response& w, const Request& r) {
  const std::string q(base::TrimUnicodeSpace(r.Query("q")));
  base::OrderedJson chats = base::OrderedJson::array();
  base::OrderedJson persons = base::OrderedJson::array();
  base::OrderedJson units = base::OrderedJson::array();
  int64_t messages = 0;
  reader rd(DB, r.ctx);
  people pp(rd);
  auto c = q.empty() ? base::Result<sqlite::Conn*>(nullptr) : rd.conn();
  if (c && *c != nullptr) {
    sqlite::Conn& conn = **c;
    const std::string p = likePattern(q);

    // Chats whose title holds the text, whatever the case.
    const std::string lower = base::ToLower(q);
    struct chatRow {
      std::string id, name;
      bool group;
    };
    std::vector<chatRow> taken;
    (void)conn.Each(
        "SELECT c.chat_id, COALESCE(c.name,''), c.chat_type FROM chat c WHERE c.chat_id NOT IN "
        "(SELECT alias FROM chat_alias) AND EXISTS (SELECT 1 FROM message m WHERE m.chat_id=c.chat_id)",
        [&](const sqlite::Stmt& st) -> base::Status {
          std::string id = st.Text(0);
          std::string title = pp.chatTitle(id, st.TextView(1));
          if (base::ToLower(title).find(lower) != std::string::npos)
            taken.push_back({std::move(id), std::move(title), st.TextView(2) == "group"});
          // Stop reading once enough are taken.
          if (taken.size() >= kSuggestMax) return base::Fail(base::kCancelled);
          return {};
        });
    for (const auto& t : taken) {
      base::OrderedJson ch;
      ch["id"] = t.id;
      ch["name"] = t.name;
      ch["group"] = t.group;
      int64_t count = 0, from = 0, to = 0;
      if (auto row = conn.QueryRow(
              "SELECT COUNT(*), COALESCE(MIN(ts_sent),0), COALESCE(MAX(ts_sent),0) FROM v_message "
              "WHERE chat_id=? AND is_stub=0",
              t.id)) {
        count = row->Int(0);
        from = row->Int(1);
        to = row->Int(2);
      }
      ch["count"] = count;
      ch["media"] = 0;
      ch["from"] = from;
      ch["to"] = to;
      ch["keep"] = "";
      chats.push_back(std::move(ch));
    }

    // People by a stored name or a phone number. The identities found are
    // widened to every identity that stands for the same person, so that the
    // count can go through the messages' sender index.
    std::string number = q;
    std::erase(number, ' ');
    if (!number.empty() && number.front() == '+') number.erase(0, 1);
    (void)conn.Each(
        "WITH hit(id) AS (SELECT COALESCE(i.merged_into, i.identity_id) FROM identity i "
        "WHERE i.identity_id IN (SELECT identity_id FROM identity_name WHERE name LIKE ?1 ESCAPE '\\') "
        "OR i.identity_id IN (SELECT identity_id FROM identity_address WHERE addr_type='pn' "
        "AND address LIKE ?2 ESCAPE '\\')), "
        "who(id) AS (SELECT identity_id FROM identity WHERE COALESCE(merged_into, identity_id) IN hit) "
        "SELECT m.sender_canonical_id, COUNT(*) FROM v_message m WHERE m.from_me=0 "
        "AND m.sender_identity_id IN who GROUP BY 1 ORDER BY 2 DESC LIMIT 5",
        [&](const sqlite::Stmt& st) {
          base::OrderedJson pj = toJSON(pp.get(st.Text(0), ""));
          pj["n"] = st.Int(1);
          persons.push_back(std::move(pj));
        },
        p, likePattern(number));

    (void)conn.Each(
        "SELECT e.value, e.kind, COUNT(*) FROM message_entity e JOIN v_message m ON m.message_id=e.message_id "
        "WHERE e.value LIKE ? ESCAPE '\\' GROUP BY e.value ORDER BY MAX(m.ts_sent) DESC LIMIT 5",
        [&](const sqlite::Stmt& st) {
          base::OrderedJson u;
          u["value"] = st.Text(0);
          u["kind"] = st.Text(1);
          u["n"] = st.Int(2);
          units.push_back(std::move(u));
        },
        p);

    filter f;
    f.q = q;
    const Clause cl = f.where();
    (void)eachRow(conn, "SELECT COUNT(*) FROM v_message m" + cl.sql, cl.args,
                  [&](const sqlite::Stmt& st) { messages = st.Int(0); });
  }
  base::OrderedJson j;
  j["chats"] = std::move(chats);
  j["people"] = std::move(persons);
  j["units"] = std::move(units);
  j["messages"] = messages;
  writeJSON(w, j);
}

}  // namespace pel::web

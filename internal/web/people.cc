// The people list, one person's page, and keeping a person's one-to-one chat
// in full.

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "internal/store/keep.h"
#include "internal/web/answers.h"
#include "internal/web/browsing.h"
#include "internal/web/counts.h"
#include "internal/web/fields.h"
#include "internal/web/handlers_browse.h"
#include "internal/web/impl.h"
#include "internal/web/memos.h"
#include "internal/web/records.h"
#include "internal/web/wording.h"

namespace pel::web {
namespace {

constexpr std::string_view kNobody = "Nobody by that ID has messages in the archive.";
constexpr size_t kCodes = 12;

// The person's one-to-one chat.
struct directInfo {
  std::string Chat;
  bool Tracked = false;
  bool Known = false;
};

base::OrderedJson toJSON(const directInfo& d) {
  base::OrderedJson o;
  if (!d.Chat.empty()) o["chat"] = d.Chat;
  o["tracked"] = d.Tracked;
  o["known"] = d.Known;
  return o;
}

// The phone-number and hidden addresses of the identity and of every identity
// merged into it, current and past; none when the read fails.
std::vector<std::string> personAddrs(sqlite::Conn& c, std::string_view id) {
  std::vector<std::string> out;
  auto s = c.Each(
      "SELECT DISTINCT address FROM identity_address WHERE addr_type IN ('pn','lid') AND identity_id IN "
      "(SELECT identity_id FROM identity WHERE identity_id=? OR merged_into=?)",
      [&](const sqlite::Stmt& st) {
        std::string a = st.Text(0);
        if (a.find('@') != std::string::npos) out.push_back(std::move(a));
      },
      id, id);
  if (!s) return {};
  return out;
}

directInfo directChat(sqlite::Conn& c, std::string_view id) {
  directInfo d;
  auto addrs = personAddrs(c, id);
  d.Known = !addrs.empty();
  for (const auto& a : addrs) {
    auto n = c.QueryInt("SELECT COUNT(*) FROM chat WHERE chat_id=? AND chat_type='individual'", a);
    if (n && *n > 0) {
      d.Chat = a;
      d.Tracked = store::chatKeep(c, a) == store::kKeepFull;
      return d;
    }
  }
  // Tracked before the chat arrived.
  for (const auto& a : addrs)
    if (store::chatKeep(c, a) == store::kKeepFull) d.Tracked = true;
  return d;
}

// One person of the list: the kept per-sender totals of every chat summed
// as keptSendersSQL groups them (the owner as one, every identity with those
// merged into it, senders known only by address by it).
struct senderGroup {
  bool me = false;
  std::optional<std::string> key;  // the group's key; none for a sender with neither identity nor address
  std::string identity;            // the canonical identity, "" for none
  std::string addr;                // the greatest address met
  int64_t n = 0, media = 0;
  std::optional<int64_t> first, last;
  std::vector<int32_t> chats;  // numbered in the order met, each once when done
};

// The groups in the list's order: the latest writer first, ties in the
// order of the groups (the owner after the others, keys ascending), as
// SQLite's grouping and stable sort leave them. Grouped here rather than in
// SQL, which sorts every row of the totals and joins each to its identity.
base::Result<std::vector<senderGroup>> senderGroups(sqlite::Conn& c) {
  std::unordered_map<std::string, std::string> mergedInto;
  if (auto s = c.Each("SELECT identity_id, merged_into FROM identity WHERE merged_into IS NOT NULL",
                      [&](const sqlite::Stmt& st) { mergedInto.emplace(st.Text(0), st.Text(1)); });
      !s) {
    return std::unexpected(s.error());
  }
  std::vector<senderGroup> groups;
  std::unordered_map<std::string, size_t> at;  // the group's key, its kind first
  std::unordered_map<std::string, int32_t> chatNo;
  std::string id;
  auto s =
      c.Each("SELECT from_me, sender, addr, chat_id, n, media, first_ts, last_ts FROM person_total WHERE n>0",
             [&](const sqlite::Stmt& st) {
               const bool me = st.Int(0) == 1;
               const std::string_view sender = st.TextView(1), addr = st.TextView(2);
               id.assign(sender);
               if (auto it = mergedInto.find(id); it != mergedInto.end()) id = it->second;
               std::optional<std::string> key;
               if (me) {
                 key = "";
               } else if (!id.empty()) {
                 key = id;
               } else if (!addr.empty()) {
                 key = std::string(addr);
               }
               std::string code = me ? "m" : key ? "k" + *key : "-";
               auto [it, fresh] = at.try_emplace(std::move(code), groups.size());
               if (fresh) {
                 senderGroup g;
                 g.me = me;
                 g.key = key;
                 g.identity = id;
                 groups.push_back(std::move(g));
               }
               senderGroup& g = groups[it->second];
               if (std::string_view(g.addr) < addr) g.addr = std::string(addr);
               g.n += st.Int(4);
               g.media += st.Int(5);
               if (!st.IsNull(6)) g.first = g.first ? std::min(*g.first, st.Int(6)) : st.Int(6);
               if (!st.IsNull(7)) g.last = g.last ? std::max(*g.last, st.Int(7)) : st.Int(7);
               g.chats.push_back(chatNo.try_emplace(st.Text(3), static_cast<int32_t>(chatNo.size())).first->second);
             });
  if (!s) return std::unexpected(s.error());
  for (auto& g : groups) {
    std::sort(g.chats.begin(), g.chats.end());
    g.chats.erase(std::unique(g.chats.begin(), g.chats.end()), g.chats.end());
  }
  // The groups in key order, then by their latest message, keeping that order
  // among equals; a group without times goes last.
  std::sort(groups.begin(), groups.end(),
            [](const senderGroup& a, const senderGroup& b) { return std::tie(a.me, a.key) < std::tie(b.me, b.key); });
  std::stable_sort(groups.begin(), groups.end(),
                   [](const senderGroup& a, const senderGroup& b) { return a.last > b.last; });
  return groups;
}

std::string_view nameHow(std::string_view type) {
  if (type == "contact_name") return "contact";
  if (type == "push_name") return "own";
  if (type == "export_name") return "export";
  return "";
}

}  // namespace

void apiPeople(Server::Impl& srv, Response& w, const Request& r) {
  reader rd(srv.face.DB, r.ctx);
  people pp(rd);
  sqlite::Conn* c = readConn(rd, w, r);
  if (!c) return;
  // The names are read with the list, in one moment, all at once.
  if (auto s = rd.snapshot(); !s) return failed(w, r, 500, kReadFailed, s.error());
  pp.preload(&srv.browsing.keptPeople());
  auto groups = senderGroups(*c);
  if (!groups) {
    failed(w, r, 500, kReadFailed, groups.error());
    return;
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& g : *groups) {
    base::OrderedJson o = toJSON(g.me ? ownerPerson() : pp.get(g.identity, g.addr));
    o["n"] = g.n;
    o["chats"] = static_cast<int64_t>(g.chats.size());
    o["media"] = g.media;
    o["first"] = g.first.value_or(0);
    o["last"] = g.last.value_or(0);
    list.push_back(std::move(o));
  }
  writeJSON(w, list);
}

// The page of one person ("me" for the owner): their messages' count, kinds
// and activity, the names and numbers they went by, their chats and codes;
// none for a person with no messages.
static base::Result<std::optional<base::OrderedJson>> personOf(const std::shared_ptr<store::DB>& db,
                                                               const base::Context& ctx, const std::string& id) {
  bool me = id == "me";
  reader rd(db, ctx);
  people pp(rd);
  auto conn = rd.conn();
  if (!conn) return std::unexpected(conn.error());
  sqlite::Conn* c = *conn;
  msgScope scope{.person = me ? "me" : id};
  if (!me && id.empty()) return std::optional<base::OrderedJson>();
  Clause where = scopeClause(scope);
  int64_t count = 0, first = 0, last = 0;
  if (auto st = c->Prepare("SELECT COUNT(*), COALESCE(MIN(ts_sent),0), COALESCE(MAX(ts_sent),0) FROM v_message m" +
                           where.sql)) {
    bindArgs(*st, where.args);
    if (auto row = st->Step(); row && *row) {
      count = st->Int(0);
      first = st->Int(1);
      last = st->Int(2);
    }
  }
  if (count == 0 && !me) return std::optional<base::OrderedJson>();
  base::OrderedJson o;
  o["person"] = toJSON(me ? ownerPerson() : pp.get(id, ""));
  o["count"] = count;
  o["first"] = first;
  o["last"] = last;
  o["kinds"] = toJSON(countScope(*c, scope));
  o["activity"] = toJSON(activity(*c, scope, localOffsetMS()));

  base::OrderedJson names = base::OrderedJson::array();
  base::OrderedJson phones = base::OrderedJson::array();
  if (!me) {
    std::set<std::pair<std::string, std::string>> listed;
    (void)c->Each(
        "SELECT DISTINCT n.name, n.name_type FROM identity_name n JOIN identity i ON i.identity_id=n.identity_id "
        "WHERE n.identity_id=? OR i.merged_into=? ORDER BY n.last_seen DESC",
        [&](const sqlite::Stmt& st) {
          std::string name = st.Text(0);
          std::string how(nameHow(st.TextView(1)));
          if (how.empty() || !listed.emplace(name, how).second) return;
          names.push_back(base::OrderedJson{{"name", name}, {"how", how}});
        },
        id, id);
    (void)c->Each(
        "SELECT DISTINCT a.address FROM identity_address a JOIN identity i ON i.identity_id=a.identity_id "
        "WHERE (a.identity_id=? OR i.merged_into=?) AND a.addr_type='pn'",
        [&](const sqlite::Stmt& st) { phones.push_back(prettyAddr(st.TextView(0))); }, id, id);
  }
  o["names"] = std::move(names);
  o["phones"] = std::move(phones);

  base::OrderedJson chats = base::OrderedJson::array();
  if (auto st = c->Prepare("SELECT m.chat_id, COALESCE(c.name,''), c.chat_type, COUNT(*), MAX(m.ts_sent) "
                           "FROM v_message m JOIN chat c ON c.chat_id=m.chat_id" +
                           where.sql + " GROUP BY m.chat_id ORDER BY COUNT(*) DESC")) {
    bindArgs(*st, where.args);
    for (;;) {
      auto more = st->Step();
      if (!more || !*more) break;
      base::OrderedJson ch;
      ch["id"] = st->Text(0);
      ch["name"] = pp.chatTitle(st->TextView(0), st->TextView(1));
      ch["group"] = st->TextView(2) == "group";
      ch["n"] = st->Int(3);
      ch["last"] = st->Int(4);
      chats.push_back(std::move(ch));
    }
  }
  o["chats"] = std::move(chats);

  // Codes are counted over all the person's messages, stubs included.
  Clause any = scopeClause(scope, true);
  base::OrderedJson codes = base::OrderedJson::array();
  const std::string codeFrom = " FROM message_entity e JOIN v_message m ON m.message_id=e.message_id";
  if (auto st = c->Prepare("SELECT e.value, e.kind, COUNT(*)" + codeFrom + any.sql +
                           " GROUP BY e.value ORDER BY COUNT(*) DESC, MAX(m.ts_sent) DESC LIMIT 12")) {
    bindArgs(*st, any.args);
    for (;;) {
      auto more = st->Step();
      if (!more || !*more) break;
      codes.push_back(base::OrderedJson{{"value", st->Text(0)}, {"kind", st->Text(1)}, {"n", st->Int(2)}});
    }
  }
  bool full = codes.size() == kCodes;
  o["codes"] = std::move(codes);
  if (full) {
    int64_t total = kCodes;
    if (auto st = c->Prepare("SELECT COUNT(DISTINCT e.value)" + codeFrom + any.sql)) {
      bindArgs(*st, any.args);
      if (auto row = st->Step(); row && *row) total = st->Int(0);
    }
    o["codesTotal"] = total;
  }
  if (!me) o["direct"] = toJSON(directChat(*c, id));
  return std::optional<base::OrderedJson>(std::move(o));
}

void apiPersonDetail(Server::Impl& srv, Response& w, const Request& r) {
  auto o = personOf(srv.face.DB, r.ctx, r.Query("id"));
  if (!o) return failed(w, r, 500, kReadFailed, o.error());
  if (!*o) return apiError(w, 404, kNobody);
  writeJSON(w, **o);
}

void apiPersonTrack(Server::Impl& srv, Response& w, const Request& r) {
  auto body = readObject(r);
  std::string id;
  if (!body || !textField(*body, "id", id) || id.empty() || id == "me") {
    apiError(w, 400, "Nothing to change.");
    return;
  }
  std::vector<std::string> addrs;
  {
    auto c = srv.face.DB->Read(readingCtx(r.ctx));
    if (!c) {
      failed(w, r, 500, kReadFailed, c.error());
      return;
    }
    addrs = personAddrs(**c, id);
  }
  if (addrs.empty()) {
    apiError(w, 400,
             "Pellistan doesn't know this person's WhatsApp number yet, so it can't find their chat. It does once "
             "they write in a chat that's linked, or from your iPhone backup.");
    return;
  }
  auto s = srv.face.DB->Write(r.ctx, [&](store::Tx& tx) -> base::Status {
    for (const auto& a : addrs)
      if (auto k = store::SetChatKeep(tx, a, store::kKeepFull, "you"); !k) return k;
    return {};
  });
  if (!s) {
    failed(w, r, 500, kReadFailed, s.error());
    return;
  }
  srv.memos.forget("chats");
  auto c = srv.face.DB->Read(readingCtx(r.ctx));
  if (!c) {
    failed(w, r, 500, kReadFailed, c.error());
    return;
  }
  writeJSON(w, toJSON(directChat(**c, id)));
}

}  // namespace pel::web

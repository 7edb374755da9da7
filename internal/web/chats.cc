// The chat list and the page of one chat.

#include "internal/web/chats.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "internal/store/hold.h"
#include "internal/store/keep.h"
#include "internal/store/roles.h"
#include "internal/web/answers.h"
#include "internal/web/browsing.h"
#include "internal/web/counts.h"
#include "internal/web/fields.h"
#include "internal/web/handlers_browse.h"
#include "internal/web/impl.h"
#include "internal/web/media_grid.h"
#include "internal/web/memos.h"
#include "internal/web/records.h"

namespace pel::web {
namespace {

constexpr std::string_view kNoChat = "There's no such chat in the archive.";

}  // namespace

base::OrderedJson toJSON(const apiChat& c) {
  base::OrderedJson o = base::ObjectWithRoom(13);
  o["id"] = c.ID;
  o["name"] = c.Name;
  o["group"] = c.Group;
  if (c.Export) o["export"] = true;
  o["count"] = c.Count;
  o["media"] = c.Media;
  o["from"] = c.From;
  o["to"] = c.To;
  if (c.Last) o["last"] = toJSON(*c.Last);
  o["keep"] = c.Keep;
  if (c.Held != 0) o["held"] = c.Held;
  if (c.Pinned) o["pinned"] = true;
  if (!c.Role.empty()) o["role"] = c.Role;
  return o;
}

std::optional<apiMsg> chatRows::newest(const std::string& chat, int64_t version, const std::string& merges) const {
  std::lock_guard lock(mu_);
  auto it = byChat_.find(chat);
  if (it == byChat_.end() || !it->second.msg || it->second.version != version || it->second.merges != merges)
    return std::nullopt;
  return it->second.msg;
}

void chatRows::keepNewest(const std::string& chat, int64_t version, const std::string& merges, const apiMsg& m) {
  std::lock_guard lock(mu_);
  entry& e = byChat_[chat];
  if (e.version > version) return;
  if (e.version != version || e.merges != merges) e = entry{version, merges, std::nullopt, "", nullptr, {}};
  e.msg = m;
}

chatRows::text chatRows::encoded(const apiChat& c, const std::string& merges) {
  // Everything toJSON writes of the row; its newest message stands for itself
  // through the version and the merges, its sender is named here.
  std::string key =
      fmt::format("{}\x1f{}\x1f{}{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f", c.Name, c.Group, c.Export,
                  c.Last.has_value(), c.Count, c.Media, c.From, c.To, c.Keep, c.Held, c.Pinned, c.Role);
  if (c.Last) {
    const apiPerson& who = c.Last->Who;
    key += fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", c.Last->ID, who.ID, who.Name, who.Color, who.Phone);
  }
  {
    std::lock_guard lock(mu_);
    auto it = byChat_.find(c.ID);
    if (it != byChat_.end() && it->second.version == c.Version && it->second.merges == merges &&
        it->second.key == key && it->second.json)
      return it->second.json;
  }
  auto json = std::make_shared<const std::string>(escapeHTMLInJSON(base::DumpJSON(toJSON(c))));
  std::lock_guard lock(mu_);
  entry& e = byChat_[c.ID];
  if (e.version > c.Version) return json;
  if (e.version != c.Version || e.merges != merges) e = entry{c.Version, merges, std::nullopt, "", nullptr, {}};
  e.key = std::move(key);
  e.json = json;
  e.listed.reset();  // until the list says what it was made from
  return json;
}

chatRows::fields chatRows::fieldsOf(const apiChat& c, int64_t peopleVersion) {
  return fields{c.Name, c.Keep, c.Role, c.Group, c.Pinned, c.Count, c.Media, c.From, c.To, c.Held, peopleVersion};
}

bool chatRows::fields::of(const apiChat& c, int64_t peopleVersion) const {
  return people == peopleVersion && count == c.Count && media == c.Media && from == c.From && to == c.To &&
         held == c.Held && group == c.Group && pinned == c.Pinned && name == c.Name && keep == c.Keep && role == c.Role;
}

std::vector<chatRows::text> chatRows::encodedFor(const std::vector<apiChat>& listed, int64_t peopleVersion,
                                                 const std::string& merges) const {
  std::vector<text> out(listed.size());
  if (peopleVersion < 0) return out;
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < listed.size(); ++i) {
    auto it = byChat_.find(listed[i].ID);
    if (it == byChat_.end()) continue;
    const entry& e = it->second;
    if (e.version == listed[i].Version && e.json && e.listed && e.merges == merges &&
        e.listed->of(listed[i], peopleVersion))
      out[i] = e.json;
  }
  return out;
}

void chatRows::keepEncoded(const apiChat& listed, int64_t peopleVersion, const std::string& merges, const text& json) {
  if (peopleVersion < 0) return;
  std::lock_guard lock(mu_);
  entry& e = byChat_[listed.ID];
  if (e.version > listed.Version) return;
  if (e.version != listed.Version || e.merges != merges)
    e = entry{listed.Version, merges, std::nullopt, "", nullptr, {}};
  // Set with the fields, so that a list of other people made meanwhile never
  // leaves its text under these.
  e.json = json;
  e.listed = fieldsOf(listed, peopleVersion);
}

namespace {
base::Result<std::vector<chatRows::listedRow>> readListed(sqlite::Conn& c, const std::vector<std::string>* ids);
}  // namespace

base::Result<std::vector<chatRows::listedRow>> chatRows::listedAt(sqlite::Conn& c) {
  auto last = c.QueryInt("SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name='chat_change'), 0)");
  if (!last) return std::unexpected(last.error());
  std::shared_ptr<const std::vector<listedRow>> had;
  int64_t from = -1;
  {
    std::lock_guard lock(listMu_);
    // Rows of a later moment than this request's are no use to it.
    if (list_.rows && list_.seq <= *last) {
      had = list_.rows;
      from = list_.seq;
    }
  }
  if (had && from == *last) return *had;
  std::vector<listedRow> now;
  bool whole = !had;
  if (had) {
    // The log must reach back to the kept rows' entry; else every chat is read.
    auto first = c.QueryInt("SELECT COALESCE(MIN(seq), 0) FROM chat_change");
    if (!first) return std::unexpected(first.error());
    whole = *first == 0 || *first > from + 1;
  }
  if (whole) {
    auto all = readListed(c, nullptr);
    if (!all) return std::unexpected(all.error());
    now = std::move(*all);
  } else {
    std::vector<std::string> ids;
    if (auto s = c.Each(
            "SELECT DISTINCT chat_id FROM chat_change WHERE seq > ?",
            [&](const sqlite::Stmt& r) { ids.push_back(r.Text(0)); }, from);
        !s) {
      return std::unexpected(s.error());
    }
    auto fresh = readListed(c, &ids);
    if (!fresh) return std::unexpected(fresh.error());
    std::ranges::sort(ids);
    // The kept rows but those read again, then the ones read, in row order.
    now.reserve(had->size() + fresh->size());
    auto in = fresh->begin();
    for (const listedRow& row : *had) {
      if (std::ranges::binary_search(ids, row.chat.ID)) continue;
      for (; in != fresh->end() && in->rowid < row.rowid; ++in) now.push_back(std::move(*in));
      now.push_back(row);
    }
    for (; in != fresh->end(); ++in) now.push_back(std::move(*in));
  }
  auto keep = std::make_shared<const std::vector<listedRow>>(now);
  std::lock_guard lock(listMu_);
  if (!list_.rows || list_.seq < *last) list_ = {*last, std::move(keep)};
  return now;
}

base::Result<std::string> identityMerges(sqlite::Conn& c) {
  // Sorted after the search (+identity_id), so that the search walks the
  // index of merged identities alone, never every identity.
  return c.QueryText(
      "SELECT COALESCE(group_concat(identity_id || '>' || merged_into, ' '), '') FROM (SELECT identity_id, "
      "merged_into FROM identity WHERE merged_into IS NOT NULL ORDER BY +identity_id)");
}

namespace {

// The listed rows of every chat, or of the chats in ids, in the order of
// their row numbers (the statement's own order).
base::Result<std::vector<chatRows::listedRow>> readListed(sqlite::Conn& c, const std::vector<std::string>* ids) {
  std::vector<chatRows::listedRow> out;
  // The listed chats are never aliases, so their own rows say how each is
  // kept, pinned and given a role: read with the row, in the same pass.
  std::string sql =
      "SELECT c.chat_id, COALESCE(c.name,''), COALESCE(c.chat_type,''), COALESCE(t.messages,0), "
      "COALESCE(t.first_ts,0), COALESCE(t.last_ts,0), COALESCE(t.photo+t.video+t.voice+t.file,0), "
      "COALESCE((SELECT SUM(h.messages) FROM chat_keep_held h WHERE h.chat_id=c.chat_id),0), "
      "COALESCE((SELECT v.v FROM chat_version v WHERE v.chat_id=c.chat_id),0), "
      "(SELECT p.pinned_at FROM chat_pin p WHERE p.chat_id=c.chat_id), "
      "COALESCE((SELECT k.mode FROM chat_keep k WHERE k.chat_id=c.chat_id),''), "
      "COALESCE((SELECT r.role FROM chat_role r WHERE r.chat_id=c.chat_id),''), "
      "COALESCE(t.last_ts, c.first_seen_at), c.rowid "
      "FROM chat c LEFT JOIN chat_total t ON t.chat_id=c.chat_id "
      "WHERE c.chat_id NOT IN (SELECT alias FROM chat_alias) "
      "AND (c.chat_type IN ('group','individual') OR t.messages>0)";
  if (ids) sql += " AND c.chat_id IN (SELECT value FROM json_each(?)) ORDER BY c.rowid";
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (ids) {
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& id : *ids) list.push_back(id);
    bindArgs(*st, Args{list.dump()});
  }
  for (;;) {
    auto more = st->Step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    chatRows::listedRow& row = out.emplace_back();
    apiChat& ch = row.chat;
    ch.ID = st->Text(0);
    ch.Name = st->Text(1);
    ch.Group = st->TextView(2) == "group";
    ch.Export = ch.ID.starts_with("export:");
    ch.Count = st->Int(3);
    ch.From = st->Int(4);
    ch.To = st->Int(5);
    ch.Media = st->Int(6);
    ch.Held = st->Int(7);
    ch.Version = st->Int(8);
    ch.Pinned = !st->IsNull(9);
    row.pinnedAt = st->Int(9);
    ch.Keep = st->TextView(10) == store::kKeepFull ? store::kKeepFull : store::kKeepLatest;
    ch.Role = st->Text(11);
    row.activity = st->Int(12);
    row.rowid = st->Int(13);
  }
  return out;
}

// The list's rows in the list's order: newest activity first, rows of the
// same in the order read; the limit takes the newest; then pins and keep
// modes place them. (Sorting here, not in the statement, spares the
// statement a temporary tree of whole rows.)
std::vector<apiChat> ordered(const std::vector<chatRows::listedRow>& rows, int64_t limit) {
  std::vector<uint32_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t x, uint32_t y) { return rows[x].activity > rows[y].activity; });
  if (limit > 0 && order.size() > static_cast<size_t>(limit)) order.resize(static_cast<size_t>(limit));
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const apiChat &a = rows[x].chat, &b = rows[y].chat;
    if (a.Pinned != b.Pinned) return a.Pinned;
    if (a.Pinned) return rows[x].pinnedAt < rows[y].pinnedAt;
    bool af = a.Keep == store::kKeepFull, bf = b.Keep == store::kKeepFull;
    return af && !bf;
  });
  std::vector<apiChat> sorted;
  sorted.reserve(order.size());
  for (uint32_t i : order) sorted.push_back(rows[i].chat);
  return sorted;
}

// The list's rows as the tables hold them, in the list's order: Name is the
// chat's stored name, and no row has its newest message yet.
base::Result<std::vector<apiChat>> listed(sqlite::Conn& c, int64_t limit) {
  auto rows = readListed(c, nullptr);
  if (!rows) return std::unexpected(rows.error());
  return ordered(*rows, limit);
}

// Names the rows and gives those of chats kept in full their newest message.
base::Status complete(reader& rd, people& pp, const std::vector<apiChat*>& chats, chatRows* rows,
                      const std::string& merges) {
  for (apiChat* ch : chats) ch->Name = pp.chatTitle(ch->ID, ch->Name);
  // The newest message of every chat kept in full that rows don't hold, in
  // one statement: each chat's is found by walking its (chat, time) index
  // backwards. A kept one names its sender anew.
  base::OrderedJson wanted = base::OrderedJson::array();
  for (apiChat* ch : chats) {
    if (ch->Count == 0 || ch->Keep != store::kKeepFull) continue;
    if (rows) {
      if (auto m = rows->newest(ch->ID, ch->Version, merges)) {
        m->Who = m->Me ? ownerPerson() : pp.get(m->Who.ID, m->FromAddr);
        ch->Last = std::move(*m);
        continue;
      }
    }
    wanted.push_back(ch->ID);
  }
  if (wanted.empty()) return {};
  auto last = queryMsgs(rd, pp,
                        " WHERE m.message_id IN (SELECT (SELECT x.message_id FROM message x WHERE x.chat_id=j.value "
                        "AND x.is_stub=0 AND x.merged_into IS NULL ORDER BY x.ts_sent DESC, x.message_id DESC LIMIT 1) "
                        "FROM json_each(?) j)",
                        Args{wanted.dump()});
  if (!last) return std::unexpected(last.error());
  std::unordered_map<std::string, apiMsg*> byChat;
  for (auto& m : *last) byChat.emplace(m.Chat, &m);
  for (apiChat* ch : chats) {
    if (ch->Count == 0 || ch->Keep != store::kKeepFull || ch->Last) continue;
    if (auto it = byChat.find(ch->ID); it != byChat.end()) {
      ch->Last = std::move(*it->second);
      ch->Last->ChatName.clear();
      if (rows) rows->keepNewest(ch->ID, ch->Version, merges, *ch->Last);
    }
  }
  return {};
}

}  // namespace

base::Result<std::vector<apiChat>> chatList(reader& rd, people& pp, int64_t limit, chatRows* rows,
                                            const std::string& merges) {
  auto conn = rd.conn();
  if (!conn) return std::unexpected(conn.error());
  auto out = listed(**conn, limit);
  if (!out) return out;
  std::vector<apiChat*> all;
  all.reserve(out->size());
  for (auto& ch : *out) all.push_back(&ch);
  if (auto s = complete(rd, pp, all, rows, merges); !s) return std::unexpected(s.error());
  return out;
}

base::Result<std::string> chatListJSON(reader& rd, people& pp, chatRows& rows, const std::string& merges,
                                       int64_t peopleVersion) {
  auto conn = rd.conn();
  if (!conn) return std::unexpected(conn.error());
  auto kept = rows.listedAt(**conn);
  if (!kept) return std::unexpected(kept.error());
  auto list = ordered(*kept, 0);
  // A row whose fields, people and merges are those it was last encoded
  // under is that text again; only the others are named and encoded.
  std::vector<chatRows::text> json = rows.encodedFor(list, peopleVersion, merges);
  std::vector<size_t> at;
  for (size_t i = 0; i < list.size(); ++i)
    if (!json[i]) at.push_back(i);
  std::vector<apiChat*> todo;
  std::vector<apiChat> stored;  // the rows as listed, before naming
  stored.reserve(at.size());
  for (size_t i : at) {
    stored.push_back(list[i]);
    todo.push_back(&list[i]);
  }
  if (auto s = complete(rd, pp, todo, &rows, merges); !s) return std::unexpected(s.error());
  for (size_t k = 0; k < at.size(); ++k) {
    json[at[k]] = rows.encoded(list[at[k]], merges);
    rows.keepEncoded(stored[k], peopleVersion, merges, json[at[k]]);
  }
  size_t size = 2;
  for (const auto& j : json) size += j->size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& j : json) {
    if (out.size() > 1) out += ',';
    out += *j;
  }
  out += ']';
  return out;
}

void apiChats(Server::Impl& srv, Response& w, const Request& r) {
  auto v = srv.memos.raw("chats", [&]() -> base::Result<std::string> {
    reader rd(srv.face.DB, r.ctx);
    people pp(rd);
    // One moment for the whole list: the chats' numbers and the messages kept
    // under them agree.
    if (auto s = rd.snapshot(); !s) return std::unexpected(s.error());
    auto c = rd.conn();
    if (!c) return std::unexpected(c.error());
    auto merges = identityMerges(**c);
    if (!merges) return std::unexpected(merges.error());
    // Most of the archive's people are named in the whole list: their names
    // are read at once, or taken as the last list read them.
    int64_t peopleVersion = pp.preload(&srv.browsing.keptPeople());
    return chatListJSON(rd, pp, srv.browsing.keptRows(), *merges, peopleVersion);
  });
  if (!v) {
    failed(w, r, 500, kReadFailed, v.error());
    return;
  }
  writeRawJSON(w, **v);
}

void apiChatDetail(Server::Impl& srv, Response& w, const Request& r) {
  std::string id = r.Query("id");
  reader rd(srv.face.DB, r.ctx);
  people pp(rd);
  sqlite::Conn* c = readConn(rd, w, r);
  if (!c) return;
  // Counts, members and sources all describe the same moment of the chat.
  if (auto s = rd.snapshot(); !s) return failed(w, r, 500, kReadFailed, s.error());
  if (auto to = c->QueryText("SELECT chat_id FROM chat_alias WHERE alias=?", id); to && !to->empty() && *to != id) {
    base::OrderedJson o;
    o["id"] = *to;
    o["movedFrom"] = id;
    writeJSON(w, o);
    return;
  }
  auto chat = c->QueryRow("SELECT COALESCE(name,''), COALESCE(chat_type,'') FROM chat WHERE chat_id=?", id);
  if (!chat) {
    apiError(w, 404, kNoChat);
    return;
  }
  base::OrderedJson o;
  o["id"] = id;
  o["name"] = pp.chatTitle(id, chat->Text(0));
  o["group"] = chat->Text(1) == "group";
  o["export"] = id.starts_with("export:");
  std::optional<int64_t> deletedKept;
  srv.media.deleted().with(*c, srv.face.DB, [&](const deletedKeySet& k) { deletedKept = k.in(id); });
  auto t = keptTotals(*c, id, deletedKept);
  auto days = activityOf(*c, id, localOffsetMS());
  if (!t || !days) {
    failed(w, r, 500, kReadFailed, t ? days.error() : t.error());
    return;
  }
  o["count"] = t->messages;
  o["from"] = t->from;
  o["to"] = t->to;
  o["kinds"] = toJSON(t->kinds);
  o["activity"] = toJSON(*days);

  base::OrderedJson members = base::OrderedJson::array();
  (void)c->Each(
      keptSendersSQL("m", ", MAX(m.last_ts)", " AND m.chat_id=?", "SUM(m.n) DESC"),
      [&](const sqlite::Stmt& st) {
        base::OrderedJson m = toJSON(st.Int(0) == 1 ? ownerPerson() : pp.get(st.Text(1), st.Text(2)));
        m["n"] = st.Int(3);
        m["last"] = st.Int(4);
        members.push_back(std::move(m));
      },
      id);
  o["members"] = std::move(members);

  std::vector<std::string> sources;
  // In the order each source first appears among the chat's messages.
  (void)c->Each(
      "SELECT source FROM chat_source WHERE chat_id=? AND n>0 ORDER BY first_ts, first_id, source",
      [&](const sqlite::Stmt& st) {
        std::string word(sourceWord(st.TextView(0)));
        if (!word.empty() && std::find(sources.begin(), sources.end(), word) == sources.end()) sources.push_back(word);
      },
      id);
  o["sources"] = sources;
  int64_t codes = 0;
  if (auto n = c->QueryInt("SELECT COUNT(*) FROM chat_code WHERE chat_id=? AND n>0", id)) {
    codes = *n;
  }
  o["codes"] = codes;
  std::string keep = store::chatKeep(*c, id);
  o["keep"] = keep;
  base::OrderedJson held = base::OrderedJson::object();
  (void)c->Each(
      "SELECT source, SUM(messages) FROM chat_keep_held WHERE chat_id=? GROUP BY source",
      [&](const sqlite::Stmt& st) { held[st.Text(0)] = st.Int(1); }, id);
  o["held"] = std::move(held);
  auto lv = srv.live();
  o["linked"] = lv != nullptr;
  o["latestDays"] = 7;
  o["role"] = store::ChatRole(*c, id);
  const bool history = lv && keep == store::kKeepFull;
  if (history) o["history"] = nullptr;  // its place among the keys
  store::HeldSummary hm = store::HeldMedia(*c, id);
  o["heldMedia"] = hm.files;
  o["heldNext"] = hm.next;
  o["holdDays"] = store::HoldDays(*c);
  // Live capture reads the progress with a connection of its own.
  rd.release();
  if (history) o["history"] = toJSON(lv->Progress(r.ctx, id));
  writeJSON(w, o);
}

}  // namespace pel::web

// GET /api/chat/messages and GET /api/chat/find: a chat's messages read in
// pages by keyset (send time, id), and the ids of its messages that match a
// search.

#include <algorithm>
#include <charconv>
#include <limits>

#include "internal/base/unicode.h"
#include "internal/web/answers.h"
#include "internal/web/handlers_browse.h"
#include "internal/web/impl.h"
#include "internal/web/pages.h"

namespace pel::web {
namespace {

constexpr std::string_view kNoMessage = "That message isn't in the archive.";
constexpr std::string_view kSearchFailed = "That search couldn't run. Try other words, or fewer of them.";
// Later than any message.
constexpr int64_t kEndOfTime = int64_t{1} << 62;

// A signed decimal 64-bit number ("+" allowed); out of range: the nearest limit
// and false.
bool readInt(std::string_view s, int64_t& out) {
  out = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc::result_out_of_range) {
    out = s.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return false;
  }
  if (ec != std::errc() || p != s.data() + s.size()) {
    out = 0;
    return false;
  }
  return true;
}

// One part of a page: its records, oldest first, and whether more lay beyond
// the kept ones. A failed query is an empty part.
struct part {
  std::vector<apiMsg> msgs;
  bool more = false;
};
part readPart(reader& rd, people& pp, const chatConds& c, window w, cursor at, int64_t keep) {
  part p;
  Clause q = pageQuery(c, w, at, keep + 1);
  auto got = queryMsgs(rd, pp, q.sql, q.args);
  if (!got) return p;
  p.msgs = std::move(*got);
  if (static_cast<int64_t>(p.msgs.size()) > keep) {
    p.more = true;
    p.msgs.resize(static_cast<size_t>(keep));
  }
  if (w == window::before) std::reverse(p.msgs.begin(), p.msgs.end());
  return p;
}

}  // namespace

int64_t parseID(std::string_view text) {
  int64_t v = 0;
  return readInt(text, v) ? v : 0;
}

cursor parseCursor(std::string_view text, bool* ok) {
  cursor c;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (ok) *ok = false;
    return c;
  }
  bool a = readInt(text.substr(0, colon), c.ts);
  bool b = readInt(text.substr(colon + 1), c.id);
  if (ok) *ok = a && b;
  return c;
}

int pageSize(std::string_view text) {
  int64_t n = 0;
  if (readInt(text, n) && n >= 4 && n <= 69) return static_cast<int>(n);
  return 70;
}

int64_t searchPage(std::string_view text, int64_t max) {
  int64_t n = 0;
  if (!readInt(text, n) || n < 1) return 1;
  return std::min(n, max);
}

Clause pageQuery(const chatConds& c, window w, cursor at, int64_t limit) {
  Clause q;
  q.sql = " WHERE 1=1 AND m.chat_id=? AND m.is_stub=0";
  q.args.emplace_back(c.chat);
  if (c.who == "me") {
    q.sql += " AND m.from_me=1";
  } else if (!c.who.empty()) {
    q.sql += " AND m.from_me=0 AND m.sender_canonical_id=?";
    q.args.emplace_back(c.who);
  }
  if (c.media) q.sql += " AND m.kind IN ('image','video','gif','sticker','document','ptt','audio')";
  // The time bound comes first and on its own, so that the chat's time index
  // is entered at the cursor: written only inside the OR (ts < T OR (ts = T
  // AND id < I)), with the time bound twice, SQLite can't tell the two are one
  // value and walks the chat from its end, deeper pages ever slower.
  switch (w) {
    case window::before:
      q.sql += " AND m.ts_sent <= ? AND (m.ts_sent < ? OR m.message_id < ?) ORDER BY m.ts_sent DESC, m.message_id DESC";
      break;
    case window::from:
      q.sql += " AND m.ts_sent >= ? AND (m.ts_sent > ? OR m.message_id >= ?) ORDER BY m.ts_sent, m.message_id";
      break;
    case window::after:
      q.sql += " AND m.ts_sent >= ? AND (m.ts_sent > ? OR m.message_id > ?) ORDER BY m.ts_sent, m.message_id";
      break;
  }
  q.sql += " LIMIT ?";
  q.args.insert(q.args.end(), {at.ts, at.ts, at.id, std::max<int64_t>(limit, 0)});
  return q;
}

void apiMessages(Server::Impl& srv, Response& w, const Request& r) {
  reader rd(srv.face.DB, r.ctx);
  // The parts of a page join without a gap or a repeat only when they read the
  // same moment. Without a snapshot the parts still answer, each on its own,
  // as a failed part would.
  (void)rd.snapshot();
  people pp(rd);
  chatConds c{r.Query("id"), r.Query("who"), r.Query("only") == "media"};
  const int64_t n = pageSize(r.Query("limit"));
  std::vector<apiMsg> page;
  bool older = false, newer = false;
  int64_t focus = 0;
  auto join = [&](part a, part b) {
    page = std::move(a.msgs);
    page.insert(page.end(), std::make_move_iterator(b.msgs.begin()), std::make_move_iterator(b.msgs.end()));
  };

  if (std::string v = r.Query("around"); !v.empty()) {
    int64_t id = visibleID(rd, parseID(v));
    // Only a message of this chat can be the focus of this chat's page.
    std::optional<int64_t> ts;
    if (auto conn = rd.conn()) {
      auto t =
          (*conn)->QueryInt("SELECT ts_sent FROM message WHERE message_id=? AND chat_id=? AND is_stub=0", id, c.chat);
      if (t) ts = *t;
    }
    if (!ts) return apiError(w, 404, kNoMessage);
    int64_t h = n / 2;
    part before = readPart(rd, pp, c, window::before, {*ts, id}, h);
    part from = readPart(rd, pp, c, window::from, {*ts, id}, h);
    older = before.more;
    newer = from.more;
    focus = id;
    join(std::move(before), std::move(from));
  } else if (std::string at = r.Query("at"); !at.empty()) {
    int64_t t = parseID(at);
    // Ten messages before the time and the rest from it on; a page too small
    // for that is shared half and half, so that the asked time is on it.
    int64_t keepOlder = n > 10 ? 10 : n / 2;
    part before = readPart(rd, pp, c, window::before, {t, 0}, keepOlder);
    part from = readPart(rd, pp, c, window::from, {t, 0}, n - keepOlder);
    older = before.more;
    newer = from.more;
    focus = from.msgs.empty() ? 0 : from.msgs.front().ID;
    join(std::move(before), std::move(from));
  } else if (std::string b = r.Query("before"); !b.empty()) {
    part p = readPart(rd, pp, c, window::before, parseCursor(b), n);
    older = p.more;
    newer = true;
    page = std::move(p.msgs);
  } else if (std::string a = r.Query("after"); !a.empty()) {
    part p = readPart(rd, pp, c, window::after, parseCursor(a), n);
    newer = p.more;
    older = true;
    page = std::move(p.msgs);
  } else {
    part p = readPart(rd, pp, c, window::before, {kEndOfTime, 0}, n);
    older = p.more;
    page = std::move(p.msgs);
  }

  for (auto& m : page) m.ChatName.clear();
  enrichAPI(rd, page, pp);
  base::OrderedJson j;
  j["messages"] = toJSON(page);
  j["older"] = older;
  j["newer"] = newer;
  j["focus"] = focus;
  writeJSON(w, j);
}

namespace {

// How the find of one chat reads its words: each of the chat's messages
// tested on its own texts, so that a common word costs what the chat holds;
// but when the full-text index holds no more matches of the words in the
// whole archive than the chat has messages, gathering those costs less.
base::Result<Clause> findClause(sqlite::Conn& c, const filter& f) {
  if (!f.wordsOnlyInIndex()) return f.whereEachRow();
  auto n = c.QueryInt("SELECT COALESCE((SELECT messages FROM chat_total WHERE chat_id=?), 0)", f.chats.front());
  if (!n) return std::unexpected(n.error());
  auto found = c.QueryInt("SELECT COUNT(*) FROM (SELECT 1 FROM message_fts_tri WHERE message_fts_tri MATCH ? LIMIT ?)",
                          f.fullText(), *n + 1);
  if (!found) return std::unexpected(found.error());
  return *found <= *n ? f.where() : f.whereEachRow();
}

}  // namespace

void apiFind(Server::Impl& srv, Response& w, const Request& r) {
  std::string q = r.Query("q");
  base::OrderedJson j;
  if (base::TrimUnicodeSpace(q).empty()) {
    j["ids"] = base::OrderedJson::array();
    j["terms"] = base::OrderedJson::array();
    return writeJSON(w, j);
  }
  if (tooManyTerms(q)) return apiError(w, 400, kTooManyTerms);
  filter f;
  f.q = q;
  f.chats = {r.Query("id")};
  reader rd(srv.face.DB, r.ctx);
  std::vector<int64_t> ids;
  base::Status s = [&]() -> base::Status {
    auto c = rd.conn();
    if (!c) return std::unexpected(c.error());
    auto cl = findClause(**c, f);
    if (!cl) return std::unexpected(cl.error());
    // The live messages (v_message's) read from the table itself: the chat's
    // index then answers which of them count without their rows, which the
    // view's join with the senders would read.
    cl->sql = "SELECT m.message_id FROM message m" + cl->sql +
              " AND m.merged_into IS NULL ORDER BY m.ts_sent, m.message_id LIMIT ?";
    cl->args.emplace_back(kFindMax + 1);
    auto st = (*c)->Prepare(cl->sql);
    if (!st) return std::unexpected(st.error());
    bindArgs(*st, cl->args);
    for (;;) {
      auto more = st->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      ids.push_back(st->Int(0));
    }
  }();
  if (!s) return failed(w, r, 400, kSearchFailed, s.error());
  bool cut = static_cast<int64_t>(ids.size()) > kFindMax;
  if (cut) ids.resize(static_cast<size_t>(kFindMax));
  j["ids"] = ids;
  j["terms"] = searchTerms(q);
  j["cut"] = cut;
  writeJSON(w, j);
}

}  // namespace pel::web

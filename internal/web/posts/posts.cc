// The posts service: the reading of one answer of the posts view (its chats,
// one page of reports, the count of reports, the columns and the units),
// from the kept reading when a plain filter allows, else from the archive;
// and what the service keeps between requests besides the reading: recent
// answers and the labelled lines of recent texts.

#include "internal/web/posts/posts.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "internal/store/keep.h"
#include "internal/store/roles.h"
#include "internal/web/posts/kept.h"

namespace pel::web {
namespace {

// The stored sender of a message: its identity's merge target, else its address.
constexpr std::string_view kSenderSQL = "COALESCE(m.sender_canonical_id, m.sender_addr, '')";
constexpr std::string_view kMediaKinds = "('image','video','gif','document')";

struct src {
  std::string id, name{};
  bool tracked = false;
  int64_t n = 0;
};

// Messages of the clause, newest first, at most size + 1, from the cursor on.
base::Result<std::vector<pageRow>> pageRows(reader& rd, const Clause& where, const std::optional<postCursor>& cur,
                                            size_t size) {
  auto c = rd.conn();
  if (!c) return std::unexpected(c.error());
  std::string sql = "SELECT m.message_id, m.ts_sent, m.chat_id, m.from_me, " + std::string(kSenderSQL) +
                    " FROM v_message m" + where.sql;
  Args args = where.args;
  if (cur) {
    sql += " AND ((m.ts_sent < ? OR (m.ts_sent = ? AND m.message_id < ?))";
    args.insert(args.end(), {cur->ts, cur->ts, cur->id});
    if (cur->rest) {
      sql += " OR (m.chat_id = ? AND m.from_me = ? AND " + std::string(kSenderSQL) +
             " = ? AND (m.ts_sent < ? OR (m.ts_sent = ? AND m.message_id <= ?)))";
      args.insert(args.end(), {cur->chat, int64_t{cur->fromMe}, cur->sender, cur->endTS, cur->endTS, cur->endID});
    }
    sql += ")";
  }
  sql += " ORDER BY m.ts_sent DESC, m.message_id DESC LIMIT ?";
  args.emplace_back(static_cast<int64_t>(size + 1));
  auto st = (*c)->Prepare(sql);
  if (!st) return std::unexpected(st.error());
  bindArgs(*st, args);
  std::vector<pageRow> rows;
  for (;;) {
    auto more = st->Step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    rows.push_back({st->Int(0), st->Int(1), st->Text(2), static_cast<int>(st->Int(3)), st->Text(4)});
  }
  return rows;
}

// The page of the rows (newest first, at most size + 1), grouped into
// reports. Only a failed query fails.
base::Result<page> pageOf(reader& rd, people& pp, std::vector<pageRow> rows, size_t size) {
  page out;
  const bool more = rows.size() > size;
  if (more) rows.resize(size);
  std::ranges::reverse(rows);
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  if (!ids.empty()) {
    auto msgs =
        queryMsgs(rd, pp, " WHERE m.message_id IN (SELECT value FROM json_each(?)) ORDER BY m.ts_sent, m.message_id",
                  {idList(ids)});
    if (!msgs) return std::unexpected(msgs.error());
    enrichAPI(rd, *msgs, pp);
    out.msgs = std::move(*msgs);
  }
  std::map<int64_t, const apiMsg*> byID;
  for (const auto& m : out.msgs) byID[m.ID] = &m;

  std::map<std::string, size_t> latest;  // report index by sender key
  for (const auto& r : rows) {
    auto m = byID.find(r.id);
    if (m == byID.end()) continue;  // merged away since the first read
    const std::string key = r.key();
    auto at = latest.find(key);
    if (at == latest.end() || r.ts - out.reports[at->second].last.ts > kReportGapMS) {
      latest[key] = out.reports.size();
      out.reports.push_back({r, r, {}});
      at = latest.find(key);
    }
    report& rep = out.reports[at->second];
    rep.last = r;
    rep.msgs.push_back(m->second);
  }
  if (more && !out.reports.empty()) {
    if (out.reports.size() >= 2) {
      // The report that starts first may begin before this page: it is left
      // out here and comes whole on the next page, which brings every
      // message before the first kept report and the left-out report's own.
      const report& gone = out.reports.front();
      const report& kept = out.reports[1];
      out.next = postCursor{.ts = kept.first.ts,
                            .id = kept.first.id,
                            .rest = true,
                            .endTS = gone.last.ts,
                            .endID = gone.last.id,
                            .chat = gone.first.chat,
                            .fromMe = gone.first.fromMe,
                            .sender = gone.first.sender};
      out.reports.erase(out.reports.begin());
    } else {
      out.next = postCursor{.ts = out.reports.front().first.ts, .id = out.reports.front().first.id};
    }
  }
  return out;
}

base::Result<page> reportsPage(reader& rd, people& pp, const Clause& where, const std::optional<postCursor>& cur,
                               size_t size) {
  auto rows = pageRows(rd, where, cur, size);
  if (!rows) return std::unexpected(rows.error());
  return pageOf(rd, pp, std::move(*rows), size);
}

}  // namespace

std::string textAndCaption(const apiMsg& m, std::string_view join) {
  if (m.Text.empty()) return m.Caption;
  if (m.Caption.empty()) return m.Text;
  return m.Text + std::string(join) + m.Caption;
}

reportText readReport(const report& rep, Posts* memo) {
  reportText out;
  std::set<std::string> labels, codes;
  std::vector<std::string> rests;
  for (const apiMsg* m : rep.msgs) {
    std::shared_ptr<const fieldsRead> kept;
    std::optional<fieldsRead> own;
    if (memo) {
      kept = memo->fields(textAndCaption(*m, "\n"));
    } else {
      own = fieldsOf(textAndCaption(*m, "\n"));
    }
    const fieldsRead& read = memo ? *kept : *own;
    for (const auto& l : read.labels) {
      if (labels.insert(l).second) out.fields.emplace_back(l, read.fields.at(l));
    }
    if (!read.labels.empty() && !read.rest.empty()) rests.push_back(read.rest);
    for (const auto& code : m->Codes) {
      if (codes.insert(code).second) out.codes.push_back(code);
    }
  }
  for (size_t i = 0; i < rests.size(); ++i) out.rest += (i ? "\n\n" : "") + rests[i];
  return out;
}

namespace {

base::OrderedJson reportJSON(const report& rep, const std::map<std::string, std::string>& titles, Posts& memo) {
  const apiMsg& first = *rep.msgs.front();
  const reportText t = readReport(rep, &memo);
  base::OrderedJson j;
  j["id"] = first.ID;
  j["chat"] = first.Chat;
  auto title = titles.find(first.Chat);
  j["chatName"] = title != titles.end() ? title->second : first.ChatName;
  j["ts"] = first.TS;
  j["who"] = toJSON(first.Who);
  if (first.Me) j["me"] = true;
  base::OrderedJson msgs = base::OrderedJson::array();
  for (const apiMsg* m : rep.msgs) msgs.push_back(toJSON(*m));
  j["messages"] = std::move(msgs);
  if (!t.fields.empty()) {
    base::OrderedJson fields = base::OrderedJson::object();
    for (const auto& [label, value] : t.fields) fields[label] = value;
    j["fields"] = std::move(fields);
  }
  if (!t.rest.empty()) j["rest"] = t.rest;
  if (!t.codes.empty()) j["codes"] = t.codes;
  return j;
}

// The overview of the newest kPostsOverviewRows messages of the clause, walked
// in the order chat, from-me, sender, time.
base::Result<overviewResult> postOverview(reader& rd, const Clause& where) {
  auto c = rd.conn();
  if (!c) return std::unexpected(c.error());
  struct row {
    std::string key;
    int64_t ts, id;
    std::string text;
  };
  std::vector<row> rows;
  Args args = where.args;
  args.emplace_back(static_cast<int64_t>(kPostsOverviewRows + 1));
  auto st = (*c)->Prepare("SELECT m.chat_id || char(31) || m.from_me || char(31) || " + std::string(kSenderSQL) +
                          ", m.ts_sent, m.message_id, COALESCE(m.body, '') || char(10) || COALESCE(m.caption, '')"
                          " FROM v_message m" +
                          where.sql + " ORDER BY m.ts_sent DESC, m.message_id DESC LIMIT ?");
  if (!st) return std::unexpected(st.error());
  bindArgs(*st, args);
  for (;;) {
    auto more = st->Step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    rows.push_back({st->Text(0), st->Int(1), st->Int(2), st->Text(3)});
  }
  overviewResult out;
  out.cut = rows.size() > kPostsOverviewRows;
  if (out.cut) rows.resize(kPostsOverviewRows);
  out.messages = rows.size();
  std::ranges::sort(
      rows, [](const row& a, const row& b) { return std::tie(a.key, a.ts, a.id) < std::tie(b.key, b.ts, b.id); });
  overview ov;
  for (const auto& r : rows) ov.add(r.key, r.ts, r.text);
  out.columns = ov.columns();
  out.total = ov.total();
  return out;
}

}  // namespace

std::expected<postsRead, postsFault> Posts::read(const std::shared_ptr<store::DB>& db, const base::Context& ctx,
                                                 postsAsk ask) {
  postsReading& roleReading = reading(ask.role);
  reader rd(db, ctx);
  people pp(rd);
  filter& f = ask.f;
  auto fail = [](const base::Error& e) { return std::unexpected(postsFault{e, true}); };
  auto chatFail = [](const base::Error& e) { return std::unexpected(postsFault{e, false}); };

  auto conn = rd.conn();
  if (!conn) return chatFail(conn.error());
  sqlite::Conn* c = *conn;
  std::vector<src> chats;
  for (const auto& [id, chatRole] : store::ChatRoles(*c)) {
    if (chatRole != ask.role && !(ask.role == "other" && chatRole == "ignore")) continue;
    src s{.id = id};
    auto name = c->QueryRow("SELECT COALESCE(name, '') FROM chat WHERE chat_id=?", id);
    if (!name && !name.error().Is(store::kNoRows)) return chatFail(name.error());
    s.name = pp.chatTitle(id, name ? name->Text(0) : "");
    s.tracked = store::chatKeep(*c, id) == "full";
    if (s.tracked) {
      // The totals the archive keeps count the same messages.
      auto n = c->QueryInt("SELECT COALESCE(SUM(messages), 0) FROM chat_total WHERE chat_id=?", id);
      if (!n) return chatFail(n.error());
      s.n = *n;
    }
    chats.push_back(std::move(s));
  }
  // Most messages first, untracked ones last; equal counts by id.
  std::ranges::sort(chats, [](const src& a, const src& b) {
    return std::tuple(!a.tracked, -a.n, a.id) < std::tuple(!b.tracked, -b.n, b.id);
  });
  postsRead got;
  base::OrderedJson& out = got.out;
  std::map<std::string, std::string>& titles = got.titles;
  out["role"] = ask.role;
  base::OrderedJson list = base::OrderedJson::array();
  std::vector<std::string> tracked;
  for (const auto& s : chats) {
    list.push_back({{"id", s.id}, {"name", s.name}, {"tracked", s.tracked}, {"n", s.n}});
    titles[s.id] = s.name;
    if (s.tracked) tracked.push_back(s.id);
  }
  out["chats"] = std::move(list);
  if (tracked.empty()) {
    out["reports"] = base::OrderedJson::array();
    out["total"] = 0;
    out["columns"] = base::OrderedJson::array();
    out["units"] = base::OrderedJson::array();
    return got;
  }

  if (f.chats.empty()) {
    f.chats = tracked;
  } else {
    std::vector<std::string> kept;
    for (const auto& id : f.chats) {
      if (std::ranges::find(tracked, id) != tracked.end()) kept.push_back(id);
    }
    f.chats = kept.empty() ? std::vector<std::string>{"-"} : kept;
  }
  Clause where = f.where();
  where.sql += " AND m.kind NOT IN ('system','revoked','reaction') AND m.deleted_marker=0";
  if (ask.media) {
    where.sql += " AND (m.kind IN " + std::string(kMediaKinds) +
                 " OR EXISTS (SELECT 1 FROM v_message o WHERE o.chat_id=m.chat_id AND o.ts_sent BETWEEN "
                 "m.ts_sent-600000 AND m.ts_sent+600000 AND o.from_me=m.from_me AND "
                 "COALESCE(o.sender_canonical_id, o.sender_addr, '')=" +
                 std::string(kSenderSQL) + " AND o.kind IN " + std::string(kMediaKinds) + "))";
  }

  // A filter of chats alone is answered from the kept reading; words, codes,
  // days and media read the archive.
  const bool plain = f.q.empty() && f.senders.empty() && f.kinds.empty() && !f.codes && f.code.empty() && !f.from &&
                     !f.to && !f.ids && !ask.media;
  std::optional<overviewResult> ov;
  base::OrderedJson units = base::OrderedJson::array();
  std::optional<page> pg;
  if (plain && !ask.csv) {
    if (auto kept = fromKept(rd, roleReading, tracked, f.chats, ask.before)) {
      auto rows = pageOf(rd, pp, std::move(kept->rows), kPostsPageSize);
      if (!rows) return fail(rows.error());
      ov = std::move(kept->ov);
      units = std::move(kept->units);
      pg = std::move(*rows);
    }
  }
  if (!pg) {
    auto read = postOverview(rd, where);
    if (!read) return fail(read.error());
    ov = std::move(*read);

    if (ask.csv) {
      auto sheet = reportsPage(rd, pp, where, std::nullopt, kPostsCSVMessages);
      if (!sheet) return fail(sheet.error());
      got.sheet = std::move(*sheet);
      got.columns = std::move(ov->columns);
      return got;
    }

    Args args = where.args;
    args.emplace_back(static_cast<int64_t>(kPostsMaxUnits));
    auto st = c->Prepare(
        "SELECT e.value, e.kind, COUNT(DISTINCT e.message_id) AS n FROM message_entity e "
        "JOIN v_message m ON m.message_id=e.message_id" +
        where.sql + " GROUP BY e.value, e.kind ORDER BY n DESC, e.value LIMIT ?");
    if (!st) return fail(st.error());
    bindArgs(*st, args);
    for (;;) {
      auto more = st->Step();
      if (!more) return fail(more.error());
      if (!*more) break;
      units.push_back({{"value", st->Text(0)}, {"kind", st->Text(1)}, {"n", st->Int(2)}});
    }

    auto rows = reportsPage(rd, pp, where, ask.before, kPostsPageSize);
    if (!rows) return fail(rows.error());
    pg = std::move(*rows);
  }
  base::OrderedJson reports = base::OrderedJson::array();
  for (auto it = pg->reports.rbegin(); it != pg->reports.rend(); ++it)
    reports.push_back(reportJSON(*it, titles, *this));
  out["reports"] = std::move(reports);
  out["total"] = ov->total;
  base::OrderedJson columns = base::OrderedJson::array();
  for (const auto& col : ov->columns) columns.push_back({{"key", col.Key}, {"label", col.Label}, {"n", col.N}});
  out["columns"] = std::move(columns);
  out["units"] = std::move(units);
  if (pg->next && !pg->reports.empty()) out["before"] = pg->next->text();
  // The counts stop at the newest 200,000 messages, the spreadsheet at the
  // newest 50,000: say when either leaves messages out.
  if (ov->cut || ov->messages > kPostsCSVMessages) out["cut"] = true;
  return got;
}

std::shared_ptr<const fieldsRead> Posts::fields(const std::string& text) {
  // Past this many texts the kept ones are dropped: a few pages' worth.
  constexpr size_t kKeptTexts = 4096;
  {
    std::lock_guard lock(fieldsMu_);
    if (auto it = fields_.find(text); it != fields_.end()) return it->second;
  }
  auto read = std::make_shared<const fieldsRead>(fieldsOf(text));
  std::lock_guard lock(fieldsMu_);
  if (fields_.size() >= kKeptTexts) fields_.clear();
  fields_.emplace(text, read);
  return read;
}

std::optional<std::string> Posts::answer(std::string_view key, int64_t gen, int64_t maxAgeMS) {
  std::lock_guard lock(mu_);
  for (const auto& m : memos_) {
    if (m.key == key && m.gen == gen && base::NowMS() - m.at < maxAgeMS) return m.body;
  }
  return std::nullopt;
}

void Posts::keep(const std::string& key, int64_t gen, const std::string& body, size_t kept) {
  std::lock_guard lock(mu_);
  std::erase_if(memos_, [&](const memo& m) { return m.key == key; });
  memos_.push_back({key, gen, base::NowMS(), body});
  while (memos_.size() > kept) memos_.pop_front();
}

}  // namespace pel::web

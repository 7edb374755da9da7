// The posts view of test and other chats: the messages one person posted in
// one chat within a few minutes, taken together as a report with the labelled
// lines found in it, the labels people keep writing as columns, and the same
// list as a spreadsheet.

#include "internal/web/posts.h"
#include "internal/web/posts_kept.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/media/media.h"
#include "internal/store/keep.h"
#include "internal/store/roles.h"
#include "internal/web/answers.h"
#include "internal/web/downloads.h"
#include "internal/web/fields.h"
#include "internal/web/log_kept.h"
#include "internal/web/filter.h"
#include "internal/web/records.h"
#include "internal/web/handlers_cases.h"
#include "internal/web/impl.h"
#include "internal/web/tables.h"

namespace pel::web {

// ---- Labelled lines and columns ----

namespace {

// A label is a letter and at most 38 more characters.
constexpr size_t kMaxLabelRunes = 39;

}  // namespace

std::optional<labelled> labelledLineOf(std::string_view line) {
  std::string label, value;
  if (!RE2::FullMatch(line, patterns().labelledLine, &label, &value)) return std::nullopt;
  const std::u32string runes = base::Runes(label);
  if (runes.size() < 2 || runes.size() > kMaxLabelRunes) return std::nullopt;
  if (base::ToLower(label).find("http") != std::string::npos) return std::nullopt;
  std::string cleaned(base::TrimUnicodeSpace(base::TrimLeadingBullets(value, " ")));
  return labelled{std::move(label), cleaned.empty() ? std::move(value) : std::move(cleaned)};
}

fieldsRead fieldsOf(std::string_view text) {
  fieldsRead out;
  std::string rest;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (auto l = labelledLineOf(line)) {
      if (out.fields.emplace(l->label, l->value).second) out.labels.push_back(l->label);
    } else {
      if (start != 0 || !rest.empty()) rest += '\n';
      rest += line;
    }
    start = end + 1;
  }
  out.rest = std::string(base::TrimUnicodeSpace(rest));
  return out;
}

std::string labelKey(std::string_view label) {
  std::u32string r = base::Runes(base::ToLower(base::TrimUnicodeSpace(label)));
  auto trimmed = [](char32_t c) { return c == U' ' || c == U'.' || c == U':' || c == U'-' || c == U'#'; };
  size_t a = 0, b = r.size();
  while (a < b && trimmed(r[a])) ++a;
  while (b > a && trimmed(r[b - 1])) --b;
  std::u32string out;
  bool space = false;
  for (size_t i = a; i < b; ++i) {
    if (base::IsSpace(r[i])) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += U' ';
    space = false;
    out += r[i];
  }
  return base::FromRunes(out);
}

namespace {
constexpr int64_t kReportGapMS = 600000;  // a report's messages are at most 10 minutes apart
constexpr size_t kMaxColumns = 12;
}  // namespace

void overview::endReport() {
  std::ranges::sort(seen_);
  const auto [first, last] = std::ranges::unique(seen_);
  seen_.erase(first, last);
  for (const auto& k : seen_) ++keys_[k].reports;
  seen_.clear();
  ++total_;
}

void overview::add(std::string_view senderKey, int64_t ts, std::string_view text) {
  addLabels(senderKey, ts, fieldsOf(text).labels);
}

void overview::addLabels(std::string_view senderKey, int64_t ts, const std::vector<std::string>& labels) {
  if (!any_ || senderKey != lastKey_ || ts - lastTS_ > kReportGapMS) {
    if (any_) endReport();
    any_ = true;
    lastKey_ = std::string(senderKey);
  }
  lastTS_ = ts;
  for (size_t p = 0; p < labels.size(); ++p) {
    auto k = keyOf_.find(labels[p]);
    if (k == keyOf_.end()) k = keyOf_.emplace(labels[p], labelKey(labels[p])).first;
    std::string key = k->second;
    auto& u = keys_[key];
    u.posSum += static_cast<int64_t>(p);
    ++u.uses;
    ++u.forms[labels[p]];
    seen_.push_back(std::move(key));
  }
}

int64_t overview::total() {
  if (any_) endReport();
  any_ = false;
  return total_;
}

std::vector<postColumn> overview::columns() {
  const int64_t all = total();
  std::vector<postColumn> out;
  // In byte order of the keys, so that equal counts stay in it below.
  std::vector<const std::pair<const std::string, use>*> byKey;
  for (const auto& e : keys_) byKey.push_back(&e);
  std::ranges::sort(byKey, [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* e : byKey) {
    const auto& [key, u] = *e;
    if (u.reports < 3 || u.reports * 10 < all) continue;
    postColumn c{.Key = key, .Pos = static_cast<double>(u.posSum) / static_cast<double>(u.uses), .Label = "",
                 .N = u.reports};
    int64_t best = 0;
    for (const auto& [form, n] : u.forms) {  // byte order: the first of equal uses stays
      if (n > best) {
        best = n;
        c.Label = form;
      }
    }
    out.push_back(std::move(c));
  }
  std::ranges::stable_sort(out, [](const postColumn& a, const postColumn& b) { return a.N > b.N; });
  if (out.size() > kMaxColumns) out.resize(kMaxColumns);
  std::ranges::stable_sort(out, std::less{}, &postColumn::Pos);
  return out;
}

// ---- The cursor ----

std::string postCursor::text() const {
  if (!rest) return fmt::format("{}_{}", ts, id);
  return fmt::format("{}_{}_{}_{}_{}_{}_{}", ts, id, endTS, endID, fromMe, base::Hex(chat), base::Hex(sender));
}

std::optional<postCursor> parsePostCursor(std::string_view text) {
  if (auto n = parseInt(text)) {
    if (*n <= 0) return std::nullopt;
    return postCursor{.ts = *n, .id = INT64_MIN};
  }
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t us = text.find('_', at);
    parts.push_back(text.substr(at, us == std::string_view::npos ? std::string_view::npos : us - at));
    if (us == std::string_view::npos) break;
    at = us + 1;
  }
  if (parts.size() != 2 && parts.size() != 7) return std::nullopt;
  postCursor c;
  auto ts = parseInt(parts[0]), id = parseInt(parts[1]);
  if (!ts || !id) return std::nullopt;
  c.ts = *ts;
  c.id = *id;
  if (parts.size() == 2) return c;
  auto endTS = parseInt(parts[2]), endID = parseInt(parts[3]), fromMe = parseInt(parts[4]);
  auto chat = base::Unhex(parts[5]), sender = base::Unhex(parts[6]);
  if (!endTS || !endID || !fromMe || (*fromMe != 0 && *fromMe != 1) || !chat || !sender) return std::nullopt;
  c.rest = true;
  c.endTS = *endTS;
  c.endID = *endID;
  c.fromMe = static_cast<int>(*fromMe);
  c.chat = std::move(*chat);
  c.sender = std::move(*sender);
  return c;
}

// ---- The kept reading ----

namespace {
// The messages that may be posts, of the chats in ?1 (and the ids in ?2).
// A delete for me is not in the change log: those are left out by each
// request (deletedOf).
constexpr std::string_view kPostRowsSQL =
    "SELECT m.message_id, m.ts_sent, m.chat_id, m.from_me, m.sender_identity_id, m.sender_addr,"
    " COALESCE(m.body, '') || char(10) || COALESCE(m.caption, '') FROM message m"
    " WHERE m.merged_into IS NULL AND m.is_stub=0 AND m.kind NOT IN ('system','revoked','reaction')"
    " AND m.chat_id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kPostCodesSQL =
    "SELECT e.message_id, e.value, e.kind FROM message_entity e JOIN message m ON m.message_id=e.message_id"
    " WHERE m.merged_into IS NULL AND m.is_stub=0 AND m.kind NOT IN ('system','revoked','reaction')"
    " AND m.chat_id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kOfIDs = " AND m.message_id IN (SELECT value FROM json_each(?2))";
}  // namespace

base::Status postsReading::read(sqlite::Conn& c, const std::vector<int64_t>* ids) {
  const std::string chats = textList(chats_);
  auto rowsOf = [&](const std::string& list) -> base::Status {
    const std::string more = list.empty() ? "" : std::string(kOfIDs);
    auto row = [&](const sqlite::Stmt& st) {
      postRow r{.id = st.Int(0), .ts = st.Int(1), .chat = st.Text(2), .fromMe = static_cast<int>(st.Int(3))};
      if (!st.IsNull(4)) r.identity = st.Text(4);
      if (!st.IsNull(5)) r.addr = st.Text(5);
      r.labels = fieldsOf(st.TextView(6)).labels;
      rows_.insert_or_assign(r.id, std::move(r));
    };
    auto s = list.empty() ? c.Each(std::string(kPostRowsSQL), row, chats)
                          : c.Each(std::string(kPostRowsSQL) + more, row, chats, list);
    if (!s) return s;
    auto code = [&](const sqlite::Stmt& st) {
      auto it = rows_.find(st.Int(0));
      if (it == rows_.end()) return;
      std::pair<std::string, std::string> v{st.Text(1), st.Text(2)};
      if (std::ranges::find(it->second.codes, v) == it->second.codes.end()) it->second.codes.push_back(std::move(v));
    };
    return list.empty() ? c.Each(std::string(kPostCodesSQL), code, chats)
                        : c.Each(std::string(kPostCodesSQL) + more, code, chats, list);
  };
  if (!ids) {
    rows_.clear();
    return rowsOf("");
  }
  constexpr size_t kChunk = 500;
  for (size_t at = 0; at < ids->size(); at += kChunk) {
    const std::vector<int64_t> chunk(ids->begin() + static_cast<std::ptrdiff_t>(at),
                                     ids->begin() + static_cast<std::ptrdiff_t>(std::min(ids->size(), at + kChunk)));
    for (int64_t id : chunk) rows_.erase(id);
    if (auto s = rowsOf(idList(chunk)); !s) return s;
  }
  return {};
}

bool postsReading::with(sqlite::Conn& c, const std::vector<std::string>& chats,
                        const std::function<void(const std::map<int64_t, postRow>&)>& fn) {
  auto last = logkept::lastChange(c);
  if (!last) return false;
  std::lock_guard lock(mu_);
  if (valid_ && chats == chats_ && *last < seq_) return false;  // this request sees an earlier moment
  bool whole = !valid_ || chats != chats_;
  if (!whole && *last > seq_) {
    // The log must reach back to the rows' entry; else every row is read.
    auto first = c.QueryInt("SELECT COALESCE(MIN(seq), 0) FROM message_change");
    if (!first) return false;
    whole = *first == 0 || *first > seq_ + 1;
  }
  if (whole) {
    valid_ = false;
    chats_ = chats;
    if (auto s = read(c, nullptr); !s) {
      rows_.clear();
      return false;
    }
  } else if (*last > seq_) {
    std::vector<int64_t> ids;
    if (auto s = c.Each("SELECT DISTINCT message_id FROM message_change WHERE seq > ? ORDER BY message_id",
                        [&](const sqlite::Stmt& r) { ids.push_back(r.Int(0)); }, seq_);
        !s) {
      return false;
    }
    valid_ = false;  // until the rows stand for the new moment
    if (auto s = read(c, &ids); !s) {
      rows_.clear();
      return false;
    }
  }
  seq_ = *last;
  valid_ = true;
  fn(rows_);
  return true;
}

// ---- The route ----

namespace {

constexpr size_t kPageSize = 240;
constexpr size_t kCSVMessages = 50000;
constexpr size_t kOverviewRows = 200000;
constexpr size_t kMaxUnits = 12;
constexpr size_t kPostsMemos = 8;          // answers kept, by role and query
constexpr int64_t kPostsMemoMS = 120'000;  // as long as the other memos
constexpr std::string_view kSearchFailed = "That search couldn't run. Try other words, or fewer of them.";
// The stored sender of a message: its identity's merge target, else its address.
constexpr std::string_view kSenderSQL = "COALESCE(m.sender_canonical_id, m.sender_addr, '')";
constexpr std::string_view kMediaKinds = "('image','video','gif','document')";

struct src {
  std::string id, name;
  bool tracked = false;
  int64_t n = 0;
};

// One message of a page as the grouping sees it.
struct pageRow {
  int64_t id = 0, ts = 0;
  std::string chat;
  int fromMe = 0;
  std::string sender;
  std::string key() const { return chat + '\x1f' + std::to_string(fromMe) + '\x1f' + sender; }
};

struct report {
  pageRow first, last;
  std::vector<const apiMsg*> msgs;
};

struct page {
  std::vector<apiMsg> msgs;      // oldest first
  std::vector<report> reports;   // by their first message, oldest first; the left-out one gone
  std::optional<postCursor> next;
};

// Messages of the clause, newest first, at most size + 1, from the cursor on.
base::Result<std::vector<pageRow>> pageRows(reader& rd, const Clause& where, const std::optional<postCursor>& cur,
                                            size_t size) {
  auto c = rd.conn();
  if (!c) return std::unexpected(c.error());
  std::string sql =
      "SELECT m.message_id, m.ts_sent, m.chat_id, m.from_me, " + std::string(kSenderSQL) + " FROM v_message m" +
      where.sql;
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

// Whether a message (its time, id and sender key parts) is on or past the
// cursor: what the next page holds.
bool pastCursor(const postCursor& cur, int64_t ts, int64_t id, const std::string& chat, int fromMe,
                const std::string& sender) {
  if (ts < cur.ts || (ts == cur.ts && id < cur.id)) return true;
  return cur.rest && chat == cur.chat && fromMe == cur.fromMe && sender == cur.sender &&
         (ts < cur.endTS || (ts == cur.endTS && id <= cur.endID));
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
    auto msgs = queryMsgs(rd, pp,
                          " WHERE m.message_id IN (SELECT value FROM json_each(?)) ORDER BY m.ts_sent, m.message_id",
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

// What a report shows: its fields, the rest of its labelled messages, its codes.
struct reportText {
  std::vector<std::pair<std::string, std::string>> fields;  // label, value, in order
  std::string rest;
  std::vector<std::string> codes;
};

std::string textAndCaption(const apiMsg& m, std::string_view join) {
  if (m.Text.empty()) return m.Caption;
  if (m.Caption.empty()) return m.Text;
  return m.Text + std::string(join) + m.Caption;
}

reportText readReport(const report& rep) {
  reportText out;
  std::set<std::string> labels, codes;
  std::vector<std::string> rests;
  for (const apiMsg* m : rep.msgs) {
    const auto read = fieldsOf(textAndCaption(*m, "\n"));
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

base::OrderedJson reportJSON(const report& rep, const std::map<std::string, std::string>& titles) {
  const apiMsg& first = *rep.msgs.front();
  const reportText t = readReport(rep);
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

// The newest kOverviewRows messages of the clause, walked in the order chat,
// from-me, sender, time. cut: more messages matched.
struct overviewResult {
  int64_t total = 0;
  std::vector<postColumn> columns;
  size_t messages = 0;
  bool cut = false;
};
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
  args.emplace_back(static_cast<int64_t>(kOverviewRows + 1));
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
  out.cut = rows.size() > kOverviewRows;
  if (out.cut) rows.resize(kOverviewRows);
  out.messages = rows.size();
  std::ranges::sort(rows, [](const row& a, const row& b) {
    return std::tie(a.key, a.ts, a.id) < std::tie(b.key, b.ts, b.id);
  });
  overview ov;
  for (const auto& r : rows) ov.add(r.key, r.ts, r.text);
  out.columns = ov.columns();
  out.total = ov.total();
  return out;
}

// RFC 4180: quoted when it holds a comma, a quote mark or a line break, or
// begins with white space; quote marks doubled.
void csvCell(std::string& out, std::string_view v) {
  const bool quote = v.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!v.empty() && (v.front() == ' ' || v.front() == '\t'));
  if (!quote) {
    out += v;
    return;
  }
  out.push_back('"');
  for (char ch : v) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
}

std::tm localTM(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void postsCSV(Response& w, std::string_view role, const page& pg, const std::vector<postColumn>& columns,
              const std::map<std::string, std::string>& titles, std::string_view addr) {
  std::string body = "\xEF\xBB\xBF";
  std::vector<std::string> head = {"Date", "Time", "Posted by", "Chat", "Barcodes and SRs"};
  for (const auto& c : columns) head.push_back(c.Label);
  for (const char* h : {"Text", "Photos", "Videos", "Files", "Link"}) head.emplace_back(h);
  auto line = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) body.push_back(',');
      csvCell(body, cells[i]);
    }
    body.push_back('\n');
  };
  line(head);
  for (const auto& rep : pg.reports) {  // oldest first
    const apiMsg& first = *rep.msgs.front();
    const reportText t = readReport(rep);
    const std::tm tm = localTM(first.TS);
    std::string codes;
    for (size_t i = 0; i < t.codes.size(); ++i) codes += (i ? " " : "") + t.codes[i];
    auto title = titles.find(first.Chat);
    std::vector<std::string> cells = {
        fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
        fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min), first.Who.Name,
        title != titles.end() ? title->second : first.ChatName, codes};
    for (const auto& col : columns) {
      // Labels of one key that differ in case or end marks: the first wins.
      std::string v;
      for (const auto& [label, value] : t.fields) {
        if (labelKey(label) == col.Key) {
          v = value;
          break;
        }
      }
      cells.push_back(std::move(v));
    }
    std::string text;
    int64_t photos = 0, videos = 0, files = 0;
    for (const apiMsg* m : rep.msgs) {
      std::string s(base::TrimUnicodeSpace(textAndCaption(*m, " ")));
      if (!s.empty()) text += (text.empty() ? "" : "\n") + s;
      if (m->Kind == "image") ++photos;
      if (m->Kind == "video" || m->Kind == "gif") ++videos;
      if (m->Kind == "document") ++files;
    }
    cells.push_back(std::move(text));
    cells.push_back(std::to_string(photos));
    cells.push_back(std::to_string(videos));
    cells.push_back(std::to_string(files));
    cells.push_back(fmt::format("http://{}/chats/{}?m={}", addr, QueryEscape(first.Chat), first.ID));
    media::csvSafe(cells);
    line(cells);
  }
  const std::tm now = localTM(base::NowMS());
  const std::string name =
      fmt::format("{} {:04d}-{:02d}-{:02d} {:02d}{:02d}.csv", role == "other" ? "Other posts" : "Test reports",
                  now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min);
  w.status = 200;
  w.SetHeader("Content-Type", "text/csv; charset=utf-8");
  w.SetHeader("Content-Disposition", attachment(name));
  w.SetHeader("Cache-Control", "no-store");
  w.body = std::move(body);
}


// What the kept reading answers for the chats of a plain filter: the
// overview, the units and the rows of the page, as the statements above
// would read them.
struct keptView {
  overviewResult ov;
  base::OrderedJson units = base::OrderedJson::array();
  std::vector<pageRow> rows;
};

std::optional<keptView> fromKept(reader& rd, postsReading& kept, const std::vector<std::string>& tracked,
                                 const std::vector<std::string>& want, const std::optional<postCursor>& cur) {
  auto c = rd.conn();
  if (!c || !rd.snapshot()) return std::nullopt;
  std::set<std::string> full;
  if (!(*c)->Each("SELECT chat_id FROM chat_keep WHERE mode='full'", [&](const sqlite::Stmt& st) { full.insert(st.Text(0)); }))
    return std::nullopt;
  std::vector<std::string> chats;
  for (const auto& id : tracked) {
    if (full.contains(id)) chats.push_back(id);
  }
  std::ranges::sort(chats);
  std::set<std::string> wanted;
  for (const auto& id : want) {
    if (full.contains(id)) wanted.insert(id);
  }
  std::map<std::string, std::string> merged;
  if (!(*c)->Each("SELECT identity_id, merged_into FROM identity WHERE merged_into IS NOT NULL",
                  [&](const sqlite::Stmt& st) { merged[st.Text(0)] = st.Text(1); }))
    return std::nullopt;
  // Deleted for me, through the index of deleted messages.
  std::set<int64_t> deleted;
  if (!(*c)->Each("SELECT m.message_id FROM message m WHERE m.chat_id IN (SELECT value FROM json_each(?)) AND "
                  "(m.revoked_at IS NOT NULL OR m.deleted_marker=1 OR m.kind='revoked') AND m.deleted_marker=1",
                  [&](const sqlite::Stmt& st) { deleted.insert(st.Int(0)); }, textList(chats)))
    return std::nullopt;
  keptView out;
  const bool ok = kept.with(**c, chats, [&](const std::map<int64_t, postRow>& rows) {
    struct picked {
      const postRow* r;
      std::string sender;
    };
    std::vector<picked> all;
    for (const auto& [id, r] : rows) {
      if (!wanted.contains(r.chat) || deleted.contains(id)) continue;
      std::string sender = r.addr.value_or("");
      if (r.identity) {
        auto m = merged.find(*r.identity);
        sender = m == merged.end() ? *r.identity : m->second;
      }
      all.push_back({&r, std::move(sender)});
    }
    std::ranges::sort(all, [](const picked& a, const picked& b) {
      return std::tie(b.r->ts, b.r->id) < std::tie(a.r->ts, a.r->id);
    });

    const size_t n = std::min(all.size(), kOverviewRows);
    out.ov.cut = all.size() > kOverviewRows;
    out.ov.messages = n;
    // By sender key, then time: the walk's order, but for the order of the
    // keys themselves, which no count depends on.
    std::unordered_map<std::string, size_t> groupOf;
    std::vector<std::string> keys;
    struct keyed {
      size_t group;
      const postRow* r;
    };
    std::vector<keyed> walk;
    walk.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const postRow* r = all[i].r;
      std::string key = r->chat + '\x1f' + std::to_string(r->fromMe) + '\x1f' + all[i].sender;
      auto [at, fresh] = groupOf.try_emplace(std::move(key), keys.size());
      if (fresh) keys.push_back(at->first);
      walk.push_back({at->second, r});
    }
    std::ranges::sort(walk, [](const keyed& a, const keyed& b) {
      return std::tie(a.group, a.r->ts, a.r->id) < std::tie(b.group, b.r->ts, b.r->id);
    });
    overview ov;
    for (const auto& w : walk) ov.addLabels(keys[w.group], w.r->ts, w.r->labels);
    out.ov.columns = ov.columns();
    out.ov.total = ov.total();

    std::map<std::pair<std::string, std::string>, int64_t> named;
    for (const auto& p : all) {
      for (const auto& code : p.r->codes) ++named[code];
    }
    std::vector<std::pair<const std::pair<std::string, std::string>*, int64_t>> units;
    for (const auto& [code, count] : named) units.emplace_back(&code, count);
    std::ranges::stable_sort(units, [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first->first < b.first->first;
    });
    if (units.size() > kMaxUnits) units.resize(kMaxUnits);
    for (const auto& [code, count] : units) out.units.push_back({{"value", code->first}, {"kind", code->second}, {"n", count}});

    for (const auto& p : all) {
      const postRow& r = *p.r;
      if (cur && !pastCursor(*cur, r.ts, r.id, r.chat, r.fromMe, p.sender)) continue;
      out.rows.push_back({r.id, r.ts, r.chat, r.fromMe, p.sender});
      if (out.rows.size() > kPageSize) break;
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

void apiPosts(Server::Impl& srv, Response& w, const Request& r) {
  const std::string role = r.Query("role");
  if (role != "tests" && role != "other") return apiError(w, 400, "unknown purpose");
  filter f = parseFilter(r);
  if (tooManyTerms(f.q)) return apiError(w, 400, kTooManyTerms);
  // The answer stands while the archive is unchanged: the walk of the newest
  // messages is read again only after a write (or after a while, as memos
  // are). The spreadsheet is a download, read afresh each time.
  const bool csv = r.Query("format") == "csv";
  const std::string key = r.rawQuery;
  const int64_t gen = srv.face.DB ? srv.face.DB->Generation() : 0;
  if (!csv) {
    if (auto kept = srv.posts.answer(key, gen, kPostsMemoMS)) return writeRawJSON(w, *kept);
  }
  auto answer = [&](const base::OrderedJson& out) {
    std::string body = base::DumpJSON(out);
    srv.posts.keep(key, gen, body, kPostsMemos);
    writeRawJSON(w, body);
  };
  reader rd(srv.face.DB, r.ctx);
  people pp(rd);
  // A query that fails answers for the whole page; with words to search for,
  // the words are the likely cause.
  auto fail = [&](const base::Error& e) {
    if (!f.q.empty()) return failed(w, r, 400, kSearchFailed, e);
    failed(w, r, 500, kReadFailed, e);
  };

  sqlite::Conn* c = readConn(rd, w, r);
  if (!c) return;
  std::vector<src> chats;
  for (const auto& [id, chatRole] : store::ChatRoles(*c)) {
    if (chatRole != role && !(role == "other" && chatRole == "ignore")) continue;
    src s{.id = id};
    auto name = c->QueryRow("SELECT COALESCE(name, '') FROM chat WHERE chat_id=?", id);
    if (!name && !name.error().Is(store::kNoRows)) return failed(w, r, 500, kReadFailed, name.error());
    s.name = pp.chatTitle(id, name ? name->Text(0) : "");
    s.tracked = store::ChatKeep(*srv.face.DB, id) == "full";
    if (s.tracked) {
      // The totals the archive keeps count the same messages.
      auto n = c->QueryInt("SELECT COALESCE(SUM(messages), 0) FROM chat_total WHERE chat_id=?", id);
      if (!n) return failed(w, r, 500, kReadFailed, n.error());
      s.n = *n;
    }
    chats.push_back(std::move(s));
  }
  // Most messages first, untracked ones last; equal counts by id.
  std::ranges::sort(chats, [](const src& a, const src& b) {
    return std::tuple(!a.tracked, -a.n, a.id) < std::tuple(!b.tracked, -b.n, b.id);
  });
  base::OrderedJson out;
  out["role"] = role;
  base::OrderedJson list = base::OrderedJson::array();
  std::vector<std::string> tracked;
  std::map<std::string, std::string> titles;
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
    return answer(out);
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
  if (r.Query("media") == "1") {
    where.sql += " AND (m.kind IN " + std::string(kMediaKinds) +
                 " OR EXISTS (SELECT 1 FROM v_message o WHERE o.chat_id=m.chat_id AND o.ts_sent BETWEEN "
                 "m.ts_sent-600000 AND m.ts_sent+600000 AND o.from_me=m.from_me AND "
                 "COALESCE(o.sender_canonical_id, o.sender_addr, '')=" +
                 std::string(kSenderSQL) + " AND o.kind IN " + std::string(kMediaKinds) + "))";
  }

  // A filter of chats alone is answered from the kept reading; words, codes,
  // days and media read the archive.
  const bool plain = f.q.empty() && f.senders.empty() && f.kinds.empty() && !f.codes && f.code.empty() && !f.from &&
                     !f.to && !f.ids && r.Query("media") != "1";
  std::optional<overviewResult> ov;
  base::OrderedJson units = base::OrderedJson::array();
  std::optional<page> pg;
  if (plain && !csv) {
    if (auto kept = fromKept(rd, srv.posts.reading(role), tracked, f.chats, parsePostCursor(r.Query("before")))) {
      auto got = pageOf(rd, pp, std::move(kept->rows), kPageSize);
      if (!got) return fail(got.error());
      ov = std::move(kept->ov);
      units = std::move(kept->units);
      pg = std::move(*got);
    }
  }
  if (!pg) {
    auto read = postOverview(rd, where);
    if (!read) return fail(read.error());
    ov = std::move(*read);

    if (csv) {
      auto sheet = reportsPage(rd, pp, where, std::nullopt, kCSVMessages);
      if (!sheet) return fail(sheet.error());
      return postsCSV(w, role, *sheet, ov->columns, titles, srv.face.Addr.empty() ? "127.0.0.1" : srv.face.Addr);
    }

    Args args = where.args;
    args.emplace_back(static_cast<int64_t>(kMaxUnits));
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

    auto got = reportsPage(rd, pp, where, parsePostCursor(r.Query("before")), kPageSize);
    if (!got) return fail(got.error());
    pg = std::move(*got);
  }
  base::OrderedJson reports = base::OrderedJson::array();
  for (auto it = pg->reports.rbegin(); it != pg->reports.rend(); ++it) reports.push_back(reportJSON(*it, titles));
  out["reports"] = std::move(reports);
  out["total"] = ov->total;
  base::OrderedJson columns = base::OrderedJson::array();
  for (const auto& col : ov->columns) columns.push_back({{"key", col.Key}, {"label", col.Label}, {"n", col.N}});
  out["columns"] = std::move(columns);
  out["units"] = std::move(units);
  if (pg->next && !pg->reports.empty()) out["before"] = pg->next->text();
  // The counts stop at the newest 200,000 messages, the spreadsheet at the
  // newest 50,000: say when either leaves messages out.
  if (ov->cut || ov->messages > kCSVMessages) out["cut"] = true;
  answer(out);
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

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
#include <utility>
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
#include "internal/web/posts_memos.h"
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

std::vector<postColumn> overview::columns() { return columnsOf(keys_, total()); }

std::vector<postColumn> overview::columnsOf(const std::unordered_map<std::string, use>& keys, int64_t all) {
  std::vector<postColumn> out;
  // In byte order of the keys, so that equal counts stay in it below.
  std::vector<const std::pair<const std::string, use>*> byKey;
  for (const auto& e : keys) byKey.push_back(&e);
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

int32_t postTexts::form(std::string_view label) {
  const int32_t at = forms.of(label);
  if (static_cast<size_t>(at) == keyOf.size()) {
    const int32_t key = keys.of(labelKey(label));
    keyOf.push_back(key);
    if (static_cast<size_t>(key) == formsOf.size()) formsOf.emplace_back();
    formsOf[static_cast<size_t>(key)].push_back(at);
  }
  return at;
}

base::Status postsReading::read(sqlite::Conn& c, const std::vector<int64_t>* ids) {
  const std::string chats = textList(chats_);
  // Whether a row came, went or was read again: writes of other chats
  // change nothing here.
  bool changed = !ids;
  auto rowsOf = [&](const std::string& list) -> base::Status {
    const std::string more = list.empty() ? "" : std::string(kOfIDs);
    auto row = [&](const sqlite::Stmt& st) {
      postRow r{.id = st.Int(0), .ts = st.Int(1), .chat = texts_.names.of(st.TextView(2)),
                .fromMe = static_cast<int>(st.Int(3))};
      if (!st.IsNull(4)) r.identity = texts_.names.of(st.TextView(4));
      if (!st.IsNull(5)) r.addr = texts_.names.of(st.TextView(5));
      for (const auto& l : fieldsOf(st.TextView(6)).labels) r.labels.push_back(texts_.form(l));
      rows_.insert_or_assign(r.id, std::move(r));
      changed = true;
    };
    auto s = list.empty() ? c.Each(std::string(kPostRowsSQL), row, chats)
                          : c.Each(std::string(kPostRowsSQL) + more, row, chats, list);
    if (!s) return s;
    auto code = [&](const sqlite::Stmt& st) {
      auto it = rows_.find(st.Int(0));
      if (it == rows_.end()) return;
      const int32_t v = texts_.codes.of(st.Text(1) + '\x1f' + st.Text(2));
      if (std::ranges::find(it->second.codes, v) == it->second.codes.end()) it->second.codes.push_back(v);
    };
    return list.empty() ? c.Each(std::string(kPostCodesSQL), code, chats)
                        : c.Each(std::string(kPostCodesSQL) + more, code, chats, list);
  };
  if (!ids) {
    ++version_;
    rows_.clear();
    texts_ = postTexts{};
    changes_.clear();
    changesFrom_.reset();
    return rowsOf("");
  }
  base::Status s;
  constexpr size_t kChunk = 500;
  // Past this many changes a summary is worked out anew rather than brought up.
  constexpr size_t kMaxChanges = 20000;
  for (size_t at = 0; at < ids->size() && s; at += kChunk) {
    const std::vector<int64_t> chunk(ids->begin() + static_cast<std::ptrdiff_t>(at),
                                     ids->begin() + static_cast<std::ptrdiff_t>(std::min(ids->size(), at + kChunk)));
    std::vector<postChange> was;
    for (int64_t id : chunk) {
      auto node = rows_.extract(id);
      if (node) {
        changed = true;
        was.push_back({id, std::move(node.mapped())});
      } else {
        was.push_back({id, std::nullopt});
      }
    }
    s = rowsOf(idList(chunk));
    for (auto& ch : was) {
      if (ch.was || rows_.contains(ch.id)) changes_.push_back(std::move(ch));
    }
  }
  if (changes_.size() > kMaxChanges) {
    changes_.clear();
    changesFrom_.reset();
  }
  if (changed || !s) ++version_;
  return s;
}

bool postsReading::with(sqlite::Conn& c, const std::vector<std::string>& chats,
                        const std::function<void(postsKept&)>& fn) {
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
  postsKept kept{rows_, texts_, version_, summary_, changes_, changesFrom_};
  fn(kept);
  return true;
}

namespace {
// The chats whose posts the kept reading of role holds: those of the role
// that are kept in full, sorted.
base::Result<std::vector<std::string>> postChats(sqlite::Conn& c, store::DB& db, const std::string& role) {
  std::set<std::string> full;
  if (auto s = c.Each("SELECT chat_id FROM chat_keep WHERE mode='full'",
                      [&](const sqlite::Stmt& st) { full.insert(st.Text(0)); });
      !s) {
    return std::unexpected(s.error());
  }
  std::vector<std::string> out;
  for (const auto& [id, chatRole] : store::ChatRoles(c)) {
    if (chatRole != role && !(role == "other" && chatRole == "ignore")) continue;
    if (full.contains(id) && store::ChatKeep(db, id) == "full") out.push_back(id);
  }
  std::ranges::sort(out);
  return out;
}
}  // namespace

void postsReading::prepare(const std::shared_ptr<store::DB>& db, const std::string& role) {
  if (!db) return;
  std::lock_guard lock(loaderMu_);
  if (loader_.joinable()) return;  // read, or being read
  loader_ = std::jthread([this, db, role] {
    reader rd(db, base::Context(), logkept::kReadAllDeadline);
    auto c = rd.conn();
    if (!c || !rd.snapshot()) return;
    auto chats = postChats(**c, *db, role);
    if (!chats || chats->empty()) return;
    if (!with(**c, *chats, [](postsKept&) {})) base::Logger()->warn("read the {} posts", role);
  });
}

void postsReading::settle() {
  std::lock_guard lock(loaderMu_);
  if (loader_.joinable()) loader_.join();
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
    const reportText t = readReport(rep, nullptr);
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

}  // namespace

// One post of the walk: its row and its stored sender, into the texts.
struct postWalked {
  int64_t ts, id;
  uint64_t group;  // chat, from-me and sender
  int32_t sender;
  const postRow* r;
};

// What a set of posts adds to the counts of the overview and the units, by
// number: each entry a label key, a written form or a code and its amount.
struct postTally {
  int64_t reports = 0;
  std::vector<std::pair<int32_t, int64_t>> keyReports, posSum, uses, formUses, codeUses;
};

// The posts of one chat, from-me flag and stored sender, by time then id, with
// what they add. Reports never span two groups, so the whole overview is the
// sum of its groups' and a write recounts only the groups it touched.
struct postGroup {
  std::vector<std::pair<std::pair<int64_t, int64_t>, const postRow*>> posts;
  postTally tally;
};

struct postsSummary {
  // What it was worked out of besides the rows.
  uint64_t version = 0;
  std::vector<std::pair<int32_t, int32_t>> merged;  // identity, its merge target
  std::vector<int64_t> deleted;
  std::vector<int32_t> wanted;  // chats
  // The posts of the wanted chats, oldest first; the overview; the units.
  std::vector<postWalked> posts;
  overviewResult ov;
  base::OrderedJson units;
  // When the overview took every post: its groups and their sums, by number.
  bool grouped = false;
  std::unordered_map<uint64_t, postGroup> groups;
  int64_t reports = 0;
  std::vector<int64_t> keyReports, posSum, uses, formUses, codeUses;
};

namespace {

// The stored sender of r under the summary's merges, into the texts.
int32_t senderOf(const postsSummary& s, const postRow& r, int32_t nobody) {
  if (r.identity >= 0) {
    auto it = std::ranges::lower_bound(s.merged, std::pair{r.identity, INT32_MIN});
    return it != s.merged.end() && it->first == r.identity ? it->second : r.identity;
  }
  return r.addr >= 0 ? r.addr : nobody;
}

uint64_t groupOf(const postRow& r, int32_t sender) {
  return (static_cast<uint64_t>(r.chat) << 33) | (static_cast<uint64_t>(r.fromMe & 1) << 32) |
         static_cast<uint32_t>(sender);
}

// Whether the summary counts r: a post of a wanted chat, not deleted for me.
bool counted(const postsSummary& s, const postRow& r) {
  return std::ranges::binary_search(s.wanted, r.chat) && !std::ranges::binary_search(s.deleted, r.id);
}

// What a group's posts add: reports split where more than the report gap
// lies between two posts.
postTally tallyOf(const postGroup& g, const postTexts& t) {
  std::map<int32_t, int64_t> keyReports, posSum, uses, formUses, codeUses;
  postTally out;
  std::vector<int32_t> seen;
  auto endReport = [&] {
    std::ranges::sort(seen);
    const auto [first, last] = std::ranges::unique(seen);
    seen.erase(first, last);
    for (int32_t key : seen) ++keyReports[key];
    seen.clear();
    ++out.reports;
  };
  bool any = false;
  int64_t prevTS = 0;
  for (const auto& [at, r] : g.posts) {
    if (!any || at.first - prevTS > kReportGapMS) {
      if (any) endReport();
      any = true;
    }
    prevTS = at.first;
    for (size_t p = 0; p < r->labels.size(); ++p) {
      const int32_t form = r->labels[p];
      const int32_t key = t.keyOf[static_cast<size_t>(form)];
      posSum[key] += static_cast<int64_t>(p);
      ++uses[key];
      ++formUses[form];
      seen.push_back(key);
    }
    for (int32_t code : r->codes) ++codeUses[code];
  }
  if (any) endReport();
  out.keyReports.assign(keyReports.begin(), keyReports.end());
  out.posSum.assign(posSum.begin(), posSum.end());
  out.uses.assign(uses.begin(), uses.end());
  out.formUses.assign(formUses.begin(), formUses.end());
  out.codeUses.assign(codeUses.begin(), codeUses.end());
  return out;
}

void addTally(postsSummary& s, const postTally& t, int64_t sign) {
  s.reports += sign * t.reports;
  auto add = [sign](std::vector<int64_t>& to, const std::vector<std::pair<int32_t, int64_t>>& from) {
    for (const auto& [at, n] : from) {
      if (static_cast<size_t>(at) >= to.size()) to.resize(static_cast<size_t>(at) + 1, 0);
      to[static_cast<size_t>(at)] += sign * n;
    }
  };
  add(s.keyReports, t.keyReports);
  add(s.posSum, t.posSum);
  add(s.uses, t.uses);
  add(s.formUses, t.formUses);
  add(s.codeUses, t.codeUses);
}

// Element i of v, 0 past its end.
int64_t at(const std::vector<int64_t>& v, size_t i) { return i < v.size() ? v[i] : 0; }

// The units: the codes of every post, most named first, then by value and kind.
base::OrderedJson unitsOf(const std::vector<int64_t>& codeUses, const postTexts& t) {
  struct unitUse {
    int64_t n;
    std::string_view value, kind;
  };
  std::vector<unitUse> units;
  for (size_t code = 0; code < codeUses.size(); ++code) {
    if (codeUses[code] == 0) continue;
    std::string_view v = t.codes.names[code];
    const size_t us = v.rfind('\x1f');
    units.push_back({codeUses[code], v.substr(0, us), v.substr(us + 1)});
  }
  auto before = [](const unitUse& a, const unitUse& b) { return std::tie(b.n, a.value, a.kind) < std::tie(a.n, b.value, b.kind); };
  const size_t keep = std::min(units.size(), kMaxUnits);
  std::partial_sort(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(keep), units.end(), before);
  base::OrderedJson out = base::OrderedJson::array();
  for (size_t i = 0; i < keep; ++i) {
    out.push_back({{"value", units[i].value}, {"kind", units[i].kind}, {"n", units[i].n}});
  }
  return out;
}

// The overview's columns of the counts by key and form: only the keys that
// can be columns are named.
std::vector<postColumn> columnsOf(const postTexts& t, const std::vector<int64_t>& reports,
                                  const std::vector<int64_t>& posSum, const std::vector<int64_t>& uses,
                                  const std::vector<int64_t>& formUses, int64_t total) {
  std::unordered_map<std::string, overview::use> named;
  for (size_t key = 0; key < t.keys.names.size(); ++key) {
    const int64_t n = at(reports, key);
    if (n < 3 || n * 10 < total) continue;
    overview::use u{.reports = n, .posSum = at(posSum, key), .uses = at(uses, key), .forms = {}};
    for (int32_t form : t.formsOf[key]) {
      if (at(formUses, static_cast<size_t>(form)) > 0)
        u.forms[t.forms.names[static_cast<size_t>(form)]] = at(formUses, static_cast<size_t>(form));
    }
    named.emplace(t.keys.names[key], std::move(u));
  }
  return overview::columnsOf(named, total);
}

// The overview and the units of a grouped summary, from its sums.
void finishGrouped(postsSummary& s, const postTexts& t) {
  s.ov.cut = false;
  s.ov.messages = s.posts.size();
  s.ov.total = s.reports;
  s.ov.columns = columnsOf(t, s.keyReports, s.posSum, s.uses, s.formUses, s.reports);
  s.units = unitsOf(s.codeUses, t);
}

bool newerFirst(const postWalked& a, const postWalked& b) { return std::tie(a.ts, a.id) < std::tie(b.ts, b.id); }

// The walk over every kept row of the wanted chats: each label key and code
// is a number, so the reports are told apart and counted without a text.
std::shared_ptr<postsSummary> summaryOf(postsKept& k, postsSummary of) {
  postTexts& t = k.texts;
  const int32_t nobody = t.names.of("");
  auto out = std::make_shared<postsSummary>(std::move(of));
  auto& posts = out->posts;
  posts.reserve(k.rows.size());
  for (const auto& [id, r] : k.rows) {
    if (!counted(*out, r)) continue;
    const int32_t sender = senderOf(*out, r, nobody);
    posts.push_back({r.ts, id, groupOf(r, sender), sender, &r});
  }
  std::ranges::sort(posts, newerFirst);  // oldest first

  if (posts.size() <= kOverviewRows) {
    // Every post is counted: by group, so that a write recounts its own.
    out->grouped = true;
    for (const auto& p : posts) out->groups[p.group].posts.push_back({{p.ts, p.id}, p.r});
    for (auto& [g, group] : out->groups) {
      group.tally = tallyOf(group, t);
      addTally(*out, group.tally, 1);
    }
    finishGrouped(*out, t);
    return out;
  }

  // The newest posts by sender key, then time: the walk's order, but for the
  // order of the keys themselves, which no count depends on.
  const size_t n = kOverviewRows;
  const size_t skip = posts.size() - n;  // the older ones, left out
  out->ov.cut = true;
  out->ov.messages = n;
  // Placed by sender key from the oldest of them on, so each key's posts
  // stay in time order.
  std::unordered_map<uint64_t, size_t> groupAt;
  std::vector<size_t> groupOfPost(n);
  std::vector<size_t> starts;
  for (size_t i = 0; i < n; ++i) {
    auto [at, fresh] = groupAt.try_emplace(posts[skip + i].group, starts.size());
    if (fresh) starts.push_back(0);
    groupOfPost[i] = at->second;
    ++starts[at->second];
  }
  for (size_t g = 0, sum = 0; g < starts.size(); ++g) sum += std::exchange(starts[g], sum);
  std::vector<const postWalked*> walk(n);
  for (size_t i = 0; i < n; ++i) walk[starts[groupOfPost[i]]++] = &posts[skip + i];
  const size_t keys = t.keys.names.size();
  std::vector<int64_t> reports(keys, 0), posSum(keys, 0), uses(keys, 0), formUses(t.forms.names.size(), 0);
  std::vector<int64_t> seenIn(keys, -1);  // the last report that held the key
  std::vector<int32_t> seen;
  int64_t total = 0;
  auto endReport = [&] {
    for (int32_t key : seen) ++reports[static_cast<size_t>(key)];
    seen.clear();
    ++total;
  };
  const postWalked* prev = nullptr;
  for (const postWalked* w : walk) {
    if (!prev || w->group != prev->group || w->ts - prev->ts > kReportGapMS) {
      if (prev) endReport();
    }
    prev = w;
    const auto& labels = w->r->labels;
    for (size_t p = 0; p < labels.size(); ++p) {
      const auto form = static_cast<size_t>(labels[p]);
      const auto key = static_cast<size_t>(t.keyOf[form]);
      posSum[key] += static_cast<int64_t>(p);
      ++uses[key];
      ++formUses[form];
      if (seenIn[key] != total) {
        seenIn[key] = total;
        seen.push_back(static_cast<int32_t>(key));
      }
    }
  }
  if (prev) endReport();
  out->ov.columns = columnsOf(t, reports, posSum, uses, formUses, total);
  out->ov.total = total;

  std::vector<int64_t> codeUses(t.codes.names.size(), 0);
  for (const auto& p : posts) {
    for (int32_t code : p.r->codes) ++codeUses[static_cast<size_t>(code)];
  }
  out->units = unitsOf(codeUses, t);
  return out;
}

// Brings a grouped summary to the rows' version from the rows changed since
// its own: the changed posts leave and join their places, and only the groups
// they were or are in are counted again. False when it can't (the summary
// took only the newest posts, or is to take only them now): the caller then
// works it out anew.
bool bringUp(postsSummary& s, postsKept& k) {
  if (!s.grouped || !k.changesFrom || *k.changesFrom != s.version) return false;
  postTexts& t = k.texts;
  const int32_t nobody = t.names.of("");
  // Each changed message once, as it was when the summary was made.
  std::map<int64_t, const std::optional<postRow>*> firstWas;
  for (const auto& ch : k.changes) firstWas.try_emplace(ch.id, &ch.was);
  std::set<uint64_t> touched;
  auto place = [](const postWalked& p) { return std::pair{p.ts, p.id}; };
  for (const auto& [id, was] : firstWas) {
    if (*was && counted(s, **was)) {
      const postRow& r = **was;
      const uint64_t g = groupOf(r, senderOf(s, r, nobody));
      const std::pair key{r.ts, id};
      auto it = std::ranges::lower_bound(s.posts, key, std::less{}, place);
      if (it != s.posts.end() && place(*it) == key) s.posts.erase(it);
      auto& gp = s.groups[g].posts;
      auto in = std::ranges::lower_bound(gp, key, std::less{}, [](const auto& e) { return e.first; });
      if (in != gp.end() && in->first == key) gp.erase(in);
      touched.insert(g);
    }
    auto now = k.rows.find(id);
    if (now != k.rows.end() && counted(s, now->second)) {
      const postRow& r = now->second;
      const int32_t sender = senderOf(s, r, nobody);
      const uint64_t g = groupOf(r, sender);
      const std::pair key{r.ts, id};
      auto it = std::ranges::upper_bound(s.posts, key, std::less{}, place);
      s.posts.insert(it, {r.ts, id, g, sender, &r});
      auto& gp = s.groups[g].posts;
      auto in = std::ranges::upper_bound(gp, key, std::less{}, [](const auto& e) { return e.first; });
      gp.insert(in, {key, &r});
      touched.insert(g);
    }
  }
  if (s.posts.size() > kOverviewRows) return false;
  for (uint64_t g : touched) {
    postGroup& group = s.groups[g];
    addTally(s, group.tally, -1);
    if (group.posts.empty()) {
      s.groups.erase(g);
      continue;
    }
    group.tally = tallyOf(group, t);
    addTally(s, group.tally, 1);
  }
  finishGrouped(s, t);
  s.version = k.version;
  return true;
}

std::optional<keptView> fromKept(reader& rd, postsReading& kept, const std::vector<std::string>& tracked,
                                 const std::vector<std::string>& want, const std::optional<postCursor>& cur) {
  kept.settle();  // a first reading begun in the background, before this request's moment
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
  std::vector<std::pair<std::string, std::string>> merged;
  if (!(*c)->Each("SELECT identity_id, merged_into FROM identity WHERE merged_into IS NOT NULL",
                  [&](const sqlite::Stmt& st) { merged.emplace_back(st.Text(0), st.Text(1)); }))
    return std::nullopt;
  // Deleted for me, through the index of deleted messages.
  std::vector<int64_t> deleted;
  if (!(*c)->Each("SELECT m.message_id FROM message m WHERE m.chat_id IN (SELECT value FROM json_each(?)) AND "
                  "(m.revoked_at IS NOT NULL OR m.deleted_marker=1 OR m.kind='revoked') AND m.deleted_marker=1",
                  [&](const sqlite::Stmt& st) { deleted.push_back(st.Int(0)); }, textList(chats)))
    return std::nullopt;
  std::ranges::sort(deleted);
  keptView out;
  const bool ok = kept.with(**c, chats, [&](postsKept& k) {
    postsSummary key{.version = k.version, .deleted = std::move(deleted)};
    for (const auto& [from, to] : merged) {
      auto at = k.texts.names.index.find(from);
      if (at != k.texts.names.index.end()) key.merged.emplace_back(at->second, k.texts.names.of(to));
    }
    std::ranges::sort(key.merged);
    for (const auto& id : want) {
      auto at = k.texts.names.index.find(id);
      if (full.contains(id) && at != k.texts.names.index.end()) key.wanted.push_back(at->second);
    }
    std::ranges::sort(key.wanted);
    auto& s = k.summary;
    if (!s || s->merged != key.merged || s->deleted != key.deleted || s->wanted != key.wanted ||
        (s->version != key.version && !bringUp(*s, k))) {
      k.summary = summaryOf(k, std::move(key));
    }
    // The changes from here on are those the summary has yet to take in.
    k.changes.clear();
    k.changesFrom = k.summary->version;
    const postsSummary& sum = *k.summary;
    out.ov = sum.ov;
    out.units = sum.units;
    const auto& names = k.texts.names.names;
    // Every post on or past the cursor lies before the later of its two
    // places; the walk goes back from there.
    auto end = sum.posts.end();
    if (cur) {
      std::pair bound{cur->ts, cur->id};
      if (cur->rest && cur->endID < INT64_MAX) bound = std::max(bound, std::pair{cur->endTS, cur->endID + 1});
      end = std::ranges::lower_bound(sum.posts, bound, std::less{}, [](const postWalked& p) { return std::pair{p.ts, p.id}; });
    }
    for (auto it = end; it != sum.posts.begin();) {
      const postWalked& p = *--it;
      const postRow& r = *p.r;
      const std::string& chat = names[static_cast<size_t>(r.chat)];
      const std::string& sender = names[static_cast<size_t>(p.sender)];
      if (cur && !pastCursor(*cur, r.ts, r.id, chat, r.fromMe, sender)) continue;
      out.rows.push_back({r.id, r.ts, chat, r.fromMe, sender});
      if (out.rows.size() > kPageSize) break;
    }
  });
  if (!ok) return std::nullopt;
  return out;
}


// What one reading of the posts page asks for.
struct postsAsk {
  std::string role;
  filter f;
  bool csv = false;    // the spreadsheet
  bool media = false;  // reports with a picture, a video or a document near
  std::optional<postCursor> before;
};

// A reading that failed, and whether it failed on the messages (where the
// words searched for are the likely cause) or on the chats.
struct postsFault {
  base::Error err;
  bool messages = false;
};

// The posts page's answer or, for the spreadsheet, the reports to write into
// it with their columns; the chats' titles by id either way.
struct postsRead {
  base::OrderedJson out;
  std::optional<page> sheet;
  std::vector<postColumn> columns;
  std::map<std::string, std::string> titles;
};

std::expected<postsRead, postsFault> postsOf(const std::shared_ptr<store::DB>& db, const base::Context& ctx,
                                             Posts& posts, postsAsk ask) {
  postsReading& reading = posts.reading(ask.role);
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
    s.tracked = store::ChatKeep(*db, id) == "full";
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
    if (auto kept = fromKept(rd, reading, tracked, f.chats, ask.before)) {
      auto rows = pageOf(rd, pp, std::move(kept->rows), kPageSize);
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
      auto sheet = reportsPage(rd, pp, where, std::nullopt, kCSVMessages);
      if (!sheet) return fail(sheet.error());
      got.sheet = std::move(*sheet);
      got.columns = std::move(ov->columns);
      return got;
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

    auto rows = reportsPage(rd, pp, where, ask.before, kPageSize);
    if (!rows) return fail(rows.error());
    pg = std::move(*rows);
  }
  base::OrderedJson reports = base::OrderedJson::array();
  for (auto it = pg->reports.rbegin(); it != pg->reports.rend(); ++it) reports.push_back(reportJSON(*it, titles, posts));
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
  return got;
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
  const bool searched = !f.q.empty();
  auto got = postsOf(srv.face.DB, r.ctx, srv.posts,
                     {.role = role, .f = std::move(f), .csv = csv, .media = r.Query("media") == "1",
                      .before = parsePostCursor(r.Query("before"))});
  // A query that fails answers for the whole page; with words to search for,
  // the words are the likely cause.
  if (!got) {
    if (got.error().messages && searched) return failed(w, r, 400, kSearchFailed, got.error().err);
    return failed(w, r, 500, kReadFailed, got.error().err);
  }
  if (got->sheet) {
    return postsCSV(w, role, *got->sheet, got->columns, got->titles, srv.face.Addr.empty() ? "127.0.0.1" : srv.face.Addr);
  }
  std::string body = base::DumpJSON(got->out);
  srv.posts.keep(key, gen, body, kPostsMemos);
  writeRawJSON(w, body);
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

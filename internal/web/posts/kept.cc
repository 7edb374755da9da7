// The posts view's kept reading: the rows of its chats brought to each
// request's moment from the change log, and the summary a request's walk over
// them works out, brought up by the rows that changed since.

#include "internal/web/posts/kept.h"

#include <algorithm>
#include <climits>
#include <set>
#include <unordered_map>
#include <utility>

#include "internal/store/keep.h"
#include "internal/store/roles.h"
#include "internal/web/filter.h"
#include "internal/web/log_kept.h"
#include "internal/web/records.h"

namespace pel::web {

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
      postRow r{.id = st.Int(0),
                .ts = st.Int(1),
                .chat = texts_.names.of(st.TextView(2)),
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
    if (auto s = c.Each(
            "SELECT DISTINCT message_id FROM message_change WHERE seq > ? ORDER BY message_id",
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
base::Result<std::vector<std::string>> postChats(sqlite::Conn& c, const std::string& role) {
  std::set<std::string> full;
  if (auto s = c.Each("SELECT chat_id FROM chat_keep WHERE mode='full'",
                      [&](const sqlite::Stmt& st) { full.insert(st.Text(0)); });
      !s) {
    return std::unexpected(s.error());
  }
  std::vector<std::string> out;
  for (const auto& [id, chatRole] : store::ChatRoles(c)) {
    if (chatRole != role && !(role == "other" && chatRole == "ignore")) continue;
    if (full.contains(id) && store::chatKeep(c, id) == "full") out.push_back(id);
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
    auto chats = postChats(**c, role);
    if (!chats || chats->empty()) return;
    if (!with(**c, *chats, [](postsKept&) {})) base::Logger()->warn("read the {} posts", role);
  });
}

void postsReading::settle() {
  std::lock_guard lock(loaderMu_);
  if (loader_.joinable()) loader_.join();
}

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
  auto before = [](const unitUse& a, const unitUse& b) {
    return std::tie(b.n, a.value, a.kind) < std::tie(a.n, b.value, b.kind);
  };
  const size_t keep = std::min(units.size(), kPostsMaxUnits);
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

  if (posts.size() <= kPostsOverviewRows) {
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
  const size_t n = kPostsOverviewRows;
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
  if (s.posts.size() > kPostsOverviewRows) return false;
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

}  // namespace

std::optional<keptView> fromKept(reader& rd, postsReading& kept, const std::vector<std::string>& tracked,
                                 const std::vector<std::string>& want, const std::optional<postCursor>& cur) {
  kept.settle();  // a first reading begun in the background, before this request's moment
  auto c = rd.conn();
  if (!c || !rd.snapshot()) return std::nullopt;
  std::set<std::string> full;
  if (!(*c)->Each("SELECT chat_id FROM chat_keep WHERE mode='full'",
                  [&](const sqlite::Stmt& st) { full.insert(st.Text(0)); }))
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
  if (!(*c)->Each(
          "SELECT m.message_id FROM message m WHERE m.chat_id IN (SELECT value FROM json_each(?)) AND "
          "(m.revoked_at IS NOT NULL OR m.deleted_marker=1 OR m.kind='revoked') AND m.deleted_marker=1",
          [&](const sqlite::Stmt& st) { deleted.push_back(st.Int(0)); }, textList(chats)))
    return std::nullopt;
  std::ranges::sort(deleted);
  keptView out;
  const bool ok = kept.with(**c, chats, [&](postsKept& k) {
    postsSummary key;
    key.version = k.version;
    key.deleted = std::move(deleted);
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
      end = std::ranges::lower_bound(sum.posts, bound, std::less{}, [](const postWalked& p) {
        return std::pair{p.ts, p.id};
      });
    }
    for (auto it = end; it != sum.posts.begin();) {
      const postWalked& p = *--it;
      const postRow& r = *p.r;
      const std::string& chat = names[static_cast<size_t>(r.chat)];
      const std::string& sender = names[static_cast<size_t>(p.sender)];
      if (cur && !pastCursor(*cur, r.ts, r.id, chat, r.fromMe, sender)) continue;
      out.rows.push_back({r.id, r.ts, chat, r.fromMe, sender});
      if (out.rows.size() > kPostsPageSize) break;
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace pel::web

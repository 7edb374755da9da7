// The case list of the complaints screen (GET /api/cases) and the complaints
// box of the home page (GET /api/cases/summary). Everything is counted from
// the kept case index; the archive is read only for chat and person names.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/clock.h"
#include "internal/cases/cases.h"
#include "internal/web/answers.h"
#include "internal/web/case_index.h"
#include "internal/web/cases_rows.h"
#include "internal/web/handlers_cases.h"
#include "internal/web/impl.h"

namespace pel::web {
namespace {

using cases::Case;

constexpr int64_t kPerPage = 50;
constexpr size_t kMaxVersionRows = 16;
// A broken import can date a post centuries away; the month lists stop after
// a hundred years rather than growing without bound.
constexpr int kMaxMonths = 1200;

// "YYYY-MM" as a month count, and back.
int monthIndex(std::string_view m) {
  int y = 0, mo = 0;
  std::from_chars(m.data(), m.data() + 4, y);
  std::from_chars(m.data() + 5, m.data() + 7, mo);
  return y * 12 + (mo - 1);
}
std::string monthName(int i) { return fmt::format("{:04d}-{:02d}", i / 12, i % 12 + 1); }

// The page number asked for: a decimal of at least 1, else 1.
int64_t pageOf(std::string_view v) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1) return 1;
  return n;
}

base::OrderedJson tableOf(const counts& c) {
  base::OrderedJson j = base::OrderedJson::object();
  for (const auto& [k, n] : c) j[k] = n;
  return j;
}

// {id, name, forms, marked} of each chat, most forms first, equal counts by id.
base::OrderedJson sourceList(const counts& forms, const std::map<std::string, int>* marked, people& pp,
                             chatTitles& titles) {
  std::vector<std::pair<std::string, int64_t>> list(forms.begin(), forms.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& [id, n] : list) {
    base::OrderedJson s = {{"id", id}, {"name", chatTitleOf(pp, titles, id)}, {"forms", n}};
    if (marked && marked->contains(id)) s["marked"] = true;
    out.push_back(std::move(s));
  }
  return out;
}

// The matched cases in the order the page asks for; the index's order among
// equal values.
std::vector<const Case*> sorted(std::vector<const Case*> list, std::string_view sort) {
  if (sort == "oldest") {
    std::stable_sort(list.begin(), list.end(), [](const Case* a, const Case* b) { return a->Reported < b->Reported; });
  } else if (sort == "service") {
    std::stable_sort(list.begin(), list.end(), [](const Case* a, const Case* b) { return a->Days < b->Days; });
  } else if (sort == "evidence") {
    std::stable_sort(list.begin(), list.end(),
                     [](const Case* a, const Case* b) { return a->Photos + a->Videos > b->Photos + b->Videos; });
  }
  return list;
}

// One entry per month from first to last, both included, at most kMaxMonths.
template <typename F>
base::OrderedJson monthRange(int first, int last, F&& entry) {
  base::OrderedJson out = base::OrderedJson::array();
  for (int i = first; i <= last && i - first < kMaxMonths; ++i) out.push_back(entry(monthName(i)));
  return out;
}

// A repeat group as the list sends it: the keys of its cases, not their rows.
base::OrderedJson groupOf(const cases::repeatGroup& g) {
  base::OrderedJson keys = base::OrderedJson::array();
  for (const Case* c : g.cases) keys.push_back(c->Key);
  return {{"barcode", g.barcode},
          {"model", cases::modelName(*g.cases.front())},
          {"n", g.cases.size()},
          {"keys", std::move(keys)},
          {"last", g.last}};
}

// One page of the repeat groups, kPerPage groups a page; a page beyond the
// last is empty.
base::OrderedJson groupPage(const cases::repeatList& groups, int64_t page) {
  base::OrderedJson out = base::OrderedJson::array();
  const auto n = static_cast<int64_t>(groups.size());
  if (page > (n + kPerPage - 1) / kPerPage) return out;
  for (int64_t i = (page - 1) * kPerPage; i < n && i < page * kPerPage; ++i)
    out.push_back(groupOf(groups[static_cast<size_t>(i)]));
  return out;
}

int64_t pagesOf(size_t n) { return std::max<int64_t>(1, (static_cast<int64_t>(n) + kPerPage - 1) / kPerPage); }

// The members of an encoded object without its braces, to be joined with
// others into one answer.
std::string membersOf(const base::OrderedJson& object) {
  std::string s = base::DumpJSON(object);
  return s.substr(1, s.size() - 2);
}

// What names the filter: the query without its page and sort, in key order.
std::string filterKey(const cases::QueryPairs& query) {
  cases::QueryPairs q;
  for (const auto& kv : query) {
    if (kv.first != "page" && kv.first != "sort") q.push_back(kv);
  }
  std::stable_sort(q.begin(), q.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string key;
  for (const auto& [k, v] : q) key += k + '\x1f' + v + '\x1e';
  return key;
}

std::string sortKey(std::string_view sort) {
  return sort == "oldest" || sort == "service" || sort == "evidence" ? std::string(sort) : std::string();
}

// The answer's parts made of the whole index, encoded.
struct wholeText {
  std::string tail;             // "span" to "expertTS"
  std::string reading, asking;  // the lists of "sources"
};
wholeText wholeOf(const cases::Index& ix, const cases::caseStats& s, people& pp, chatTitles& titles);

// Whether two indexes name the same failure types and sources.
bool sameWhole(const cases::Index& a, const cases::Index& b) {
  if (a.Types.size() != b.Types.size() || a.Marked != b.Marked || a.Elsewhere != b.Elsewhere) return false;
  for (size_t i = 0; i < a.Types.size(); ++i) {
    if (a.Types[i].Name != b.Types[i].Name) return false;
  }
  return true;
}

// How many filters' figures are kept for the present index.
constexpr size_t kKeptFilters = 16;

}  // namespace

// The figures of one filter over one index, encoded once; each page then only
// adds its rows. Names of chats, posters and experts are those of the moment
// the figures were made, as the index is that of its build.
struct caseListMemo {
  std::shared_ptr<const cases::Index> ix;
  cases::caseStats stats;
  std::string head;                        // "all" to "rising"
  std::shared_ptr<const wholeText> whole;  // shared with the figures carried over from these
  std::mutex mu;                           // guards orders
  std::map<std::string, std::shared_ptr<const std::vector<const Case*>>, std::less<>> orders;  // by sort
  // The chats' titles and the posters' names of the rows, as first read for
  // these figures (or for those they were carried over from).
  std::mutex namesMu;  // guards titles and posters
  chatTitles titles;
  std::map<std::string, std::string, std::less<>> posters;  // by sender

  // Sorted outside the lock: a request for another order doesn't wait.
  std::shared_ptr<const std::vector<const Case*>> order(std::string_view sort) {
    {
      std::lock_guard lock(mu);
      if (auto it = orders.find(sort); it != orders.end()) return it->second;
    }
    auto made = std::make_shared<const std::vector<const Case*>>(sorted(stats.sel.matched, sort));
    std::lock_guard lock(mu);
    return orders.emplace(std::string(sort), std::move(made)).first->second;
  }

  // The chat's title and the poster's name of each case; those not known yet
  // are read outside the lock and kept unless a read failed.
  std::vector<std::pair<std::string, std::string>> namesOf(const std::vector<const Case*>& list, people& pp,
                                                           chatTitles& read) {
    std::vector<std::pair<std::string, std::string>> out(list.size());
    std::vector<size_t> missing;
    {
      std::lock_guard lock(namesMu);
      for (size_t i = 0; i < list.size(); ++i) {
        auto t = titles.find(list[i]->Chat);
        auto p = posters.find(list[i]->Sender);
        if (t == titles.end() || p == posters.end()) {
          missing.push_back(i);
          continue;
        }
        out[i] = {t->second, p->second};
      }
    }
    if (missing.empty()) return out;
    for (size_t i : missing) {
      std::string title = chatTitleOf(pp, read, list[i]->Chat);
      out[i] = {std::move(title), posterName(pp, list[i]->Sender)};
    }
    if (pp.failure()) return out;
    std::lock_guard lock(namesMu);
    for (size_t i : missing) {
      titles.emplace(list[i]->Chat, out[i].first);
      posters.emplace(list[i]->Sender, out[i].second);
    }
    return out;
  }
};

std::shared_ptr<caseListMemo> CaseIndex::list(const std::shared_ptr<const cases::Index>& ixp, const Request& r) {
  const std::string key = filterKey(r.query);
  // The same filter's figures over an earlier index, which this index's are
  // counted on from.
  std::shared_ptr<caseListMemo> before;
  {
    std::lock_guard lock(listMu_);
    auto find = [&](const auto& lists) -> std::shared_ptr<caseListMemo> {
      for (const auto& [k, m] : lists) {
        if (k == key) return m;
      }
      return nullptr;
    };
    if (listIx_ == ixp) {
      if (auto m = find(lists_)) return m;
      before = find(listsBefore_);
    } else {
      before = find(lists_);
      if (!before) before = find(listsBefore_);
    }
  }
  const cases::Index& ix = *ixp;
  const cases::caseFilter f = cases::parseCaseFilter(r.query);
  reader rd(face_.DB, r.ctx);
  people pp(rd);
  chatTitles titles;
  auto m = std::make_shared<caseListMemo>();
  m->ix = ixp;
  const auto checks = cases::checkFuncs();
  m->stats = cases::statsOf(ix, checks, f, before ? before->ix.get() : nullptr, before ? &before->stats : nullptr);
  // Figures over the whole index that are the ones before's are of an index
  // that decisions made from before's.
  const bool carried = before && &m->stats.chats.get() == &before->stats.chats.get();
  const cases::caseStats& s = m->stats;
  const auto nCounted = static_cast<int64_t>(s.sel.counted.size());

  base::OrderedJson out = base::OrderedJson::object();
  out["all"] = ix.Cases.size();
  out["selected"] = s.sel.matched.size();
  out["counted"] = nCounted;
  out["by"] = f.by;
  out["types"] = ranked(s.types, nCounted);
  out["reported"] = ranked(s.reported, nCounted);
  out["centers"] = ranked(s.centers, nCounted);
  out["experts"] = ranked(s.experts, nCounted);
  out["letters"] = ranked(s.letters, nCounted);

  base::OrderedJson modelList = base::OrderedJson::array();
  for (const auto& e : ranked(s.models, nCounted)) {
    const std::string name = e["name"];
    auto it = s.modelTypes.find(name);
    modelList.push_back({{"model", name}, {"n", e["n"]}, {"byType", tableOf(it->second)}});
  }
  out["models"] = std::move(modelList);

  if (s.anyCounted && s.earliest > 0) {
    out["months"] = monthRange(monthIndex(cases::monthOf(s.earliest)), monthIndex(cases::monthOf(s.latest)),
                               [&](const std::string& name) {
                                 auto it = s.monthTypes.find(name);
                                 if (it == s.monthTypes.end())
                                   return base::OrderedJson{{"month", name}, {"n", 0}, {"byType", nullptr}};
                                 int64_t n = 0;
                                 for (const auto& [k, v] : it->second) n += v;
                                 return base::OrderedJson{{"month", name}, {"n", n}, {"byType", tableOf(it->second)}};
                               });
  } else {
    out["months"] = base::OrderedJson::array();
  }
  if (!s.firstSale.empty()) {
    out["sold"] = monthRange(monthIndex(s.firstSale), monthIndex(s.lastSale), [&](const std::string& name) {
      auto it = s.soldMonths.find(name);
      return base::OrderedJson{{"month", name}, {"n", it == s.soldMonths.end() ? 0 : it->second}};
    });
  } else {
    out["sold"] = base::OrderedJson::array();
  }

  base::OrderedJson service = base::OrderedJson::array();
  for (const auto& e : out["types"]) {
    const std::string t = e["name"];
    const cases::serviceTally& st = s.service.find(t)->second;
    service.push_back({{"type", t}, {"buckets", st.buckets}, {"median", st.median()}, {"known", st.days.size()}});
  }
  out["service"] = std::move(service);
  base::OrderedJson findingTable = base::OrderedJson::object();
  for (const auto& [type, byFinding] : s.findings) findingTable[type] = tableOf(byFinding);
  out["findings"] = std::move(findingTable);
  base::OrderedJson bucketList = base::OrderedJson::array();
  for (const auto& b : cases::serviceBuckets()) bucketList.push_back({{"label", b.label}, {"upto", b.upto}});
  out["buckets"] = std::move(bucketList);
  base::OrderedJson versions = base::OrderedJson::array();
  for (size_t i = 0; i < s.versions.size() && i < kMaxVersionRows; ++i) {
    const auto& v = s.versions[i];
    versions.push_back({{"model", v.model},
                        {"version", v.version},
                        {"n", v.n},
                        {"ofModel", static_cast<double>(v.n) / static_cast<double>(v.modelTotal)},
                        {"top", v.top},
                        {"topN", v.topN}});
  }
  out["versions"] = std::move(versions);
  out["versionsMore"] = s.versions.size() > kMaxVersionRows ? s.versions.size() - kMaxVersionRows : 0;
  out["repeats"] = groupPage(s.repeats, 1);
  out["repeatCount"] = s.repeats.size();
  out["bursts"] = {{"groups", s.burstGroups}, {"cases", s.burstCases}};
  base::OrderedJson checkList = base::OrderedJson::array();
  for (size_t i = 0; i < s.checks.size(); ++i)
    checkList.push_back(
        {{"key", cases::caseChecks()[i].key}, {"text", cases::caseChecks()[i].text}, {"n", s.checks[i]}});
  out["checks"] = std::move(checkList);
  base::OrderedJson statusList = base::OrderedJson::array();
  for (size_t i = 0; i < s.statuses.size(); ++i)
    statusList.push_back(
        {{"key", cases::Statuses()[i].Key}, {"label", cases::Statuses()[i].Label}, {"n", s.statuses[i]}});
  out["statuses"] = std::move(statusList);
  out["rising"] = cases::toJSON(s.rising);
  m->head = membersOf(out);

  // The parts of the whole index other than its unread posts and orphans
  // stay as they were when the figures were carried over: the decisions
  // applied changed none of what they read.
  m->whole = carried && sameWhole(*before->ix, ix) ? before->whole
                                                   : std::make_shared<const wholeText>(wholeOf(ix, s, pp, titles));
  if (carried) {
    std::lock_guard lock(before->namesMu);
    m->titles = before->titles;
    m->posters = before->posters;
  }
  release(publish(ixp, key, m));
  return m;
}

namespace {
wholeText wholeOf(const cases::Index& ix, const cases::caseStats& s, people& pp, chatTitles& titles) {
  wholeText w;
  base::OrderedJson out = base::OrderedJson::object();
  out["span"] = {{"from", s.spanFrom}, {"to", s.spanTo}};
  {
    base::OrderedJson typeNames = base::OrderedJson::array();
    for (const auto& t : ix.Types) typeNames.push_back(t.Name);
    typeNames.push_back(cases::kNotSorted);
    const auto all = static_cast<int64_t>(ix.Cases.size());
    base::OrderedJson chatList = base::OrderedJson::array();
    for (const auto& [id, n] : s.chats)
      chatList.push_back({{"id", id}, {"name", chatTitleOf(pp, titles, id)}, {"n", n}});
    out["choices"] = {{"types", std::move(typeNames)},
                      {"models", ranked(s.allModels, all)},
                      {"centers", ranked(s.allCenters, all)},
                      {"chats", std::move(chatList)}};
  }
  out["rules"] = {{"burstMinutes", 60}, {"burstMinimum", 3}};
  const auto& posters = s.posters;
  base::OrderedJson names = base::OrderedJson::object();
  base::OrderedJson ts = base::OrderedJson::object();
  for (const auto& [expert, list] : posters) {
    names[expert] = posterName(pp, list.front().first);
    std::vector<std::string> seen;
    for (const auto& [sender, n] : list) {
      std::string name = posterName(pp, sender);
      if (std::find(seen.begin(), seen.end(), name) == seen.end()) seen.push_back(std::move(name));
    }
    ts[expert] = seen;
  }
  out["expertNames"] = std::move(names);
  out["expertTS"] = std::move(ts);
  w.tail = membersOf(out);
  const counts asking(ix.Elsewhere.begin(), ix.Elsewhere.end());
  w.reading = base::DumpJSON(sourceList(s.byChat, &ix.Marked, pp, titles));
  w.asking = base::DumpJSON(sourceList(asking, nullptr, pp, titles));
  return w;
}
}  // namespace

CaseIndex::caseLists CaseIndex::publish(const std::shared_ptr<const cases::Index>& ixp, const std::string& key,
                                        const std::shared_ptr<caseListMemo>& m) {
  caseLists dropped;
  std::lock_guard lock(listMu_);
  if (listIx_ != ixp) {
    dropped = std::move(listsBefore_);
    listsBefore_ = std::move(lists_);
    lists_.clear();
    listIx_ = ixp;
  }
  if (lists_.size() >= kKeptFilters) lists_.pop_front();
  lists_.emplace_back(key, m);
  return dropped;
}

void apiCases(Server::Impl& srv, Response& w, const Request& r) {
  auto got = srv.cases.get(r.ctx);
  if (!got) {
    failed(w, r, 500, kReadFailed, got.error());
    return;
  }
  reader rd(srv.face.DB, r.ctx);
  people pp(rd);
  chatTitles titles;
  const auto m = srv.cases.list(*got, r);
  const auto& sel = m->stats.sel;

  // The page. Its first case is computed only for pages that exist, so no
  // page number can overflow the arithmetic.
  const int64_t matched = static_cast<int64_t>(sel.matched.size());
  const int64_t pages = pagesOf(sel.matched.size());
  const int64_t page = pageOf(r.Query("page"));
  std::string list = "[";
  if (page <= pages) {
    const auto order = m->order(sortKey(r.Query("sort")));
    const auto from = order->begin() + (page - 1) * kPerPage;
    const std::vector<const Case*> onPage(from, from + std::min(kPerPage, matched - (page - 1) * kPerPage));
    const auto names = m->namesOf(onPage, pp, titles);
    for (size_t i = 0; i < onPage.size(); ++i) {
      const Case* c = onPage[i];
      if (i) list += ',';
      appendRow(list, *c, names[i].first, names[i].second, false, sel.leads && !sel.leads->contains(c));
    }
  }
  list += ']';
  const bool notice = !m->ix->Marked.empty() && rd.meta("chat_roles_seen").empty();
  std::string body;
  body.reserve(m->head.size() + m->whole->tail.size() + m->whole->reading.size() + m->whole->asking.size() + 64 * 1024);
  body += '{';
  body += m->head;
  body += ",\"list\":";
  body += list;
  body += fmt::format(",\"page\":{},\"pages\":{},\"unread\":{},\"orphans\":{},", page, pages, m->ix->Unread.size(),
                      m->ix->Orphans.size());
  body += m->whole->tail;
  body += ",\"sources\":{\"reading\":";
  body += m->whole->reading;
  body += ",\"asking\":";
  body += m->whole->asking;
  body += notice ? ",\"markedNotice\":true}}" : ",\"markedNotice\":false}}";
  writeRawJSON(w, body);
}

void apiCaseRepeats(Server::Impl& srv, Response& w, const Request& r) {
  auto got = srv.cases.get(r.ctx);
  if (!got) {
    failed(w, r, 500, kReadFailed, got.error());
    return;
  }
  const auto m = srv.cases.list(*got, r);
  const auto& groups = m->stats.repeats;
  const int64_t page = pageOf(r.Query("page"));
  writeJSON(w, base::OrderedJson{{"repeats", groupPage(groups, page)},
                                 {"repeatCount", groups.size()},
                                 {"page", page},
                                 {"pages", pagesOf(groups.size())}});
}

void apiCaseRepeat(Server::Impl& srv, Response& w, const Request& r) {
  auto got = srv.cases.get(r.ctx);
  if (!got) {
    failed(w, r, 500, kReadFailed, got.error());
    return;
  }
  const auto g = cases::repeatOf(**got, r.Query("barcode"));
  if (!g) {
    apiError(w, 404, "No case has that barcode.");
    return;
  }
  reader rd(srv.face.DB, r.ctx);
  people pp(rd);
  chatTitles titles;
  base::OrderedJson rows = base::OrderedJson::array();
  for (const Case* c : g->cases) rows.push_back(rowOf(*c, pp, titles, false));
  writeJSON(w, base::OrderedJson{{"barcode", g->barcode},
                                 {"model", cases::modelName(*g->cases.front())},
                                 {"cases", std::move(rows)},
                                 {"last", g->last}});
}

void apiCaseSummary(Server::Impl& srv, Response& w, const Request& r) {
  auto got = srv.cases.get(r.ctx);
  if (!got) {
    failed(w, r, 500, kReadFailed, got.error());
    return;
  }
  const cases::Index& ix = **got;
  const int64_t now = base::NowMS();
  const std::time_t t = static_cast<std::time_t>(now / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  const std::string thisMonth = cases::monthOf(now);
  const std::string lastMonth = monthName(monthIndex(thisMonth) - 1);

  const cases::caseSummary s = cases::summaryOf(ix, thisMonth, lastMonth);
  base::OrderedJson topList = base::OrderedJson::array();
  for (const auto& e : ranked(s.top, s.thisMonth)) {
    if (topList.size() == 3) break;
    topList.push_back(e);
  }
  writeJSON(w, base::OrderedJson{{"all", ix.Cases.size()},
                                 {"month", thisMonth},
                                 {"thisMonth", s.thisMonth},
                                 {"lastMonth", s.lastMonth},
                                 {"top", std::move(topList)},
                                 {"unsorted", s.unsorted},
                                 {"day", tm.tm_mday},
                                 {"doubtful", s.doubtful},
                                 {"unread", ix.Unread.size()}});
}

}  // namespace pel::web

// The case list of the complaints screen (GET /api/cases) and the complaints
// box of the home page (GET /api/cases/summary). Everything is counted from
// the kept case index; the archive is read only for chat and person names.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <set>

#include "internal/base/clock.h"
#include "internal/cases/cases.h"
#include "internal/web/answers.h"
#include "internal/web/cases_rows.h"
#include "internal/web/server.h"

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

// Names of the posters of an expert's cases, the poster of most cases first
// (equal counts: the smaller sender id), each name once.
std::map<std::string, std::vector<std::string>> expertTS(const cases::Index& ix, people& pp) {
  std::map<std::string, std::map<std::string, int64_t>> by;
  for (const auto& c : ix.Cases) {
    if (c->Sender.empty() || c->Fields.ExpertID.empty()) continue;
    by[c->Fields.ExpertID][c->Sender]++;
  }
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [expert, senders] : by) {
    std::vector<std::pair<std::string, int64_t>> list(senders.begin(), senders.end());
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    auto& names = out[expert];
    for (const auto& [sender, n] : list) {
      std::string name = posterName(pp, sender);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  return out;
}

// {id, name, forms, marked} of each chat, most forms first, equal counts by id.
base::OrderedJson sourceList(const std::map<std::string, int64_t>& forms, const std::map<std::string, int>* marked,
                             people& pp, chatTitles& titles) {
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

base::OrderedJson caseSources(store::DB& db, const cases::Index& ix, people& pp, chatTitles& titles) {
  std::map<std::string, int64_t> reading, asking;
  for (const auto& c : ix.Cases) reading[c->Chat]++;
  for (const auto& [id, n] : ix.Elsewhere) asking[id] = n;
  return {{"reading", sourceList(reading, &ix.Marked, pp, titles)},
          {"asking", sourceList(asking, nullptr, pp, titles)},
          {"markedNotice", !ix.Marked.empty() && db.Meta("chat_roles_seen").empty()}};
}

base::OrderedJson versionRows(const std::vector<const Case*>& counted, std::string_view by, int64_t& more) {
  struct tally {
    int64_t n = 0;
    counts byType;
  };
  std::map<std::string, int64_t, std::less<>> modelTotal;
  std::map<std::pair<std::string, std::string>, tally> pairs;
  for (const Case* c : counted) {
    if (!c->UnitOK) continue;
    const std::string m(cases::modelName(*c));
    modelTotal[m]++;
    auto& t = pairs[{m, c->Unit.Version}];
    t.n++;
    t.byType[std::string(cases::typeName(*c, by))]++;
  }
  std::map<std::string, int, std::less<>> versionsOf;
  for (const auto& [key, t] : pairs) versionsOf[key.first]++;
  struct row {
    std::string model, version;
    int64_t n = 0, total = 0;
    std::string top;
    int64_t topN = 0;
  };
  std::vector<row> rows;
  for (const auto& [key, t] : pairs) {
    if (versionsOf[key.first] < 2) continue;
    row r{key.first, key.second, t.n, modelTotal[key.first], "", 0};
    for (const auto& [type, n] : t.byType) {  // by name: the smaller of equal counts stays
      if (n > r.topN) r.top = type, r.topN = n;
    }
    rows.push_back(std::move(r));
  }
  std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
    if (a.total != b.total) return a.total > b.total;
    if (a.model != b.model) return a.model < b.model;
    if (a.n != b.n) return a.n > b.n;
    return a.version < b.version;
  });
  more = rows.size() > kMaxVersionRows ? static_cast<int64_t>(rows.size() - kMaxVersionRows) : 0;
  base::OrderedJson out = base::OrderedJson::array();
  for (size_t i = 0; i < rows.size() && i < kMaxVersionRows; ++i) {
    const auto& r = rows[i];
    out.push_back({{"model", r.model},
                   {"version", r.version},
                   {"n", r.n},
                   {"ofModel", static_cast<double>(r.n) / static_cast<double>(r.total)},
                   {"top", r.top},
                   {"topN", r.topN}});
  }
  return out;
}

base::OrderedJson repeatList(const cases::Index& ix, const std::vector<const Case*>& matched, people& pp,
                             chatTitles& titles) {
  std::set<std::string, std::less<>> barcodes;
  for (const Case* c : matched) {
    if (c->OnUnit >= 2 && !c->Fields.Barcode.empty()) barcodes.insert(c->Fields.Barcode);
  }
  if (barcodes.empty()) return base::OrderedJson::array();
  std::map<std::string, std::vector<const Case*>, std::less<>> on;
  for (const auto& c : ix.Cases) {
    if (barcodes.contains(c->Fields.Barcode)) on[c->Fields.Barcode].push_back(c.get());
  }
  struct rep {
    std::string barcode;
    std::vector<const Case*> cases;
  };
  std::vector<rep> reps;
  for (auto& [barcode, list] : on) {
    std::sort(list.begin(), list.end(), [](const Case* a, const Case* b) {
      if (a->Reported != b->Reported) return a->Reported < b->Reported;
      return a->Key < b->Key;
    });
    reps.push_back({barcode, list});
  }
  std::stable_sort(reps.begin(), reps.end(), [](const rep& a, const rep& b) {
    if (a.cases.size() != b.cases.size()) return a.cases.size() > b.cases.size();
    return a.cases.back()->Reported > b.cases.back()->Reported;
  });
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& r : reps) {
    base::OrderedJson rows = base::OrderedJson::array();
    for (const Case* c : r.cases) rows.push_back(rowOf(*c, pp, titles, false));
    out.push_back({{"barcode", r.barcode},
                   {"model", cases::modelName(*r.cases.front())},
                   {"cases", std::move(rows)},
                   {"last", r.cases.back()->Reported}});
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
    std::stable_sort(list.begin(), list.end(), [](const Case* a, const Case* b) {
      return a->Photos + a->Videos > b->Photos + b->Videos;
    });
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

}  // namespace

void Server::apiCases(Response& w, const Request& r) {
  auto got = caseIndex(r.ctx);
  if (!got) {
    failed(w, r, 500, kReadFailed, got.error());
    return;
  }
  const cases::Index& ix = **got;
  const cases::caseFilter f = cases::parseCaseFilter(r.query);
  const cases::checkTests checks = cases::checkFuncs();
  reader rd(DB, r.ctx);
  people pp(rd);
  chatTitles titles;
  const auto sel = cases::selectCases(ix, checks, f);

  counts types, reportedTypes, models, centers, experts, letters, soldMonths;
  std::map<std::string, counts, std::less<>> modelTypes, monthTypes, findings;
  std::map<std::string, std::array<int64_t, 7>, std::less<>> buckets;
  std::map<std::string, std::vector<int>, std::less<>> days;
  int64_t earliest = 0, latest = 0;
  bool any = false;
  std::optional<int> firstSale, lastSale;
  for (const Case* c : sel.counted) {
    const std::string t(cases::typeName(*c, f.by));
    const std::string m(cases::modelName(*c));
    types[t]++;
    reportedTypes[c->Type]++;
    models[m]++;
    modelTypes[m][t]++;
    if (c->UnitOK) letters[c->Unit.Letters]++;
    findings[c->Type][std::string(cases::findingName(*c))]++;
    centers[cases::centerOf(*c)]++;
    if (!c->Fields.ExpertID.empty()) experts[c->Fields.ExpertID]++;
    monthTypes[cases::monthOf(c->Reported)][t]++;
    if (c->Fields.Sold) {
      const std::string sm = cases::saleMonth(*c->Fields.Sold);
      soldMonths[sm]++;
      const int i = monthIndex(sm);
      firstSale = firstSale ? std::min(*firstSale, i) : i;
      lastSale = lastSale ? std::max(*lastSale, i) : i;
    }
    auto& b = buckets.try_emplace(t, std::array<int64_t, 7>{}).first->second;
    b[cases::bucketOf(c->Days)]++;
    if (c->Days >= 0) days[t].push_back(c->Days);
    earliest = any ? std::min(earliest, c->Reported) : c->Reported;
    latest = any ? std::max(latest, c->Reported) : c->Reported;
    any = true;
  }
  const auto nCounted = static_cast<int64_t>(sel.counted.size());

  base::OrderedJson out = base::OrderedJson::object();
  out["all"] = ix.Cases.size();
  out["selected"] = sel.matched.size();
  out["counted"] = nCounted;
  out["by"] = f.by;
  out["types"] = ranked(types, nCounted);
  out["reported"] = ranked(reportedTypes, nCounted);
  out["centers"] = ranked(centers, nCounted);
  out["experts"] = ranked(experts, nCounted);
  out["letters"] = ranked(letters, nCounted);

  base::OrderedJson modelList = base::OrderedJson::array();
  for (const auto& e : ranked(models, nCounted)) {
    const std::string name = e["name"];
    modelList.push_back({{"model", name}, {"n", e["n"]}, {"byType", tableOf(modelTypes[name])}});
  }
  out["models"] = std::move(modelList);

  if (any && earliest > 0) {
    out["months"] = monthRange(monthIndex(cases::monthOf(earliest)), monthIndex(cases::monthOf(latest)),
                               [&](const std::string& name) {
                                 auto it = monthTypes.find(name);
                                 if (it == monthTypes.end())
                                   return base::OrderedJson{{"month", name}, {"n", 0}, {"byType", nullptr}};
                                 int64_t n = 0;
                                 for (const auto& [k, v] : it->second) n += v;
                                 return base::OrderedJson{{"month", name}, {"n", n}, {"byType", tableOf(it->second)}};
                               });
  } else {
    out["months"] = base::OrderedJson::array();
  }
  if (firstSale) {
    out["sold"] = monthRange(*firstSale, *lastSale, [&](const std::string& name) {
      auto it = soldMonths.find(name);
      return base::OrderedJson{{"month", name}, {"n", it == soldMonths.end() ? 0 : it->second}};
    });
  } else {
    out["sold"] = base::OrderedJson::array();
  }

  base::OrderedJson service = base::OrderedJson::array();
  for (const auto& e : out["types"]) {
    const std::string t = e["name"];
    auto& list = days[t];
    std::sort(list.begin(), list.end());
    service.push_back({{"type", t},
                       {"buckets", buckets[t]},
                       {"median", list.empty() ? -1 : list[list.size() / 2]},
                       {"known", list.size()}});
  }
  out["service"] = std::move(service);
  base::OrderedJson findingTable = base::OrderedJson::object();
  for (const auto& [type, byFinding] : findings) findingTable[type] = tableOf(byFinding);
  out["findings"] = std::move(findingTable);
  base::OrderedJson bucketList = base::OrderedJson::array();
  for (const auto& b : cases::serviceBuckets()) bucketList.push_back({{"label", b.label}, {"upto", b.upto}});
  out["buckets"] = std::move(bucketList);
  int64_t versionsMore = 0;
  out["versions"] = versionRows(sel.counted, f.by, versionsMore);
  out["versionsMore"] = versionsMore;
  out["repeats"] = repeatList(ix, sel.matched, pp, titles);

  std::set<int> burstNumbers;
  int64_t inBursts = 0;
  for (const Case* c : sel.matched) {
    if (c->Burst == 0) continue;
    burstNumbers.insert(c->Burst);
    ++inBursts;
  }
  out["bursts"] = {{"groups", burstNumbers.size()}, {"cases", inBursts}};

  // Checks and statuses are each counted under the filter without their own key.
  {
    cases::caseFilter g = f;
    g.check.clear();
    std::vector<int64_t> n(cases::caseChecks().size());
    for (const auto& c : ix.Cases) {
      if (!g.match(*c, checks)) continue;
      for (size_t i = 0; i < n.size(); ++i) n[i] += cases::caseChecks()[i].test(*c) ? 1 : 0;
    }
    base::OrderedJson list = base::OrderedJson::array();
    for (size_t i = 0; i < n.size(); ++i)
      list.push_back({{"key", cases::caseChecks()[i].key}, {"text", cases::caseChecks()[i].text}, {"n", n[i]}});
    out["checks"] = std::move(list);
  }
  {
    cases::caseFilter g = f;
    g.status.clear();
    counts byStatus;
    for (const auto& c : ix.Cases) {
      if (!c->Status.empty() && g.match(*c, checks)) byStatus[c->Status]++;
    }
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& s : cases::Statuses()) list.push_back({{"key", s.Key}, {"label", s.Label}, {"n", byStatus[s.Key]}});
    out["statuses"] = std::move(list);
  }
  out["rising"] = cases::toJSON(cases::risingOf(ix, checks, sel.leads, f));

  // The page. Its first case is computed only for pages that exist, so no
  // page number can overflow the arithmetic.
  const int64_t matched = static_cast<int64_t>(sel.matched.size());
  const int64_t pages = std::max<int64_t>(1, (matched + kPerPage - 1) / kPerPage);
  const int64_t page = pageOf(r.Query("page"));
  base::OrderedJson list = base::OrderedJson::array();
  if (page <= pages) {
    const auto order = sorted(sel.matched, r.Query("sort"));
    for (int64_t i = (page - 1) * kPerPage; i < matched && i < page * kPerPage; ++i) {
      const Case* c = order[static_cast<size_t>(i)];
      list.push_back(rowOf(*c, pp, titles, false, sel.leads && !sel.leads->contains(c)));
    }
  }
  out["list"] = std::move(list);
  out["page"] = page;
  out["pages"] = pages;
  out["unread"] = ix.Unread.size();
  out["orphans"] = ix.Orphans.size();

  int64_t spanFrom = 0, spanTo = 0;
  for (size_t i = 0; i < ix.Cases.size(); ++i) {
    const int64_t t = ix.Cases[i]->Reported;
    spanFrom = i ? std::min(spanFrom, t) : t;
    spanTo = i ? std::max(spanTo, t) : t;
  }
  out["span"] = {{"from", spanFrom}, {"to", spanTo}};

  {
    base::OrderedJson typeNames = base::OrderedJson::array();
    for (const auto& t : ix.Types) typeNames.push_back(t.Name);
    typeNames.push_back(cases::kNotSorted);
    counts allModels, allCenters;
    std::map<std::string, int64_t> byChat;
    for (const auto& c : ix.Cases) {
      allModels[std::string(cases::modelName(*c))]++;
      allCenters[cases::centerOf(*c)]++;
      byChat[c->Chat]++;
    }
    const auto all = static_cast<int64_t>(ix.Cases.size());
    std::vector<std::pair<std::string, int64_t>> chats(byChat.begin(), byChat.end());
    std::stable_sort(chats.begin(), chats.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    base::OrderedJson chatList = base::OrderedJson::array();
    for (const auto& [id, n] : chats) chatList.push_back({{"id", id}, {"name", chatTitleOf(pp, titles, id)}, {"n", n}});
    out["choices"] = {{"types", std::move(typeNames)},
                      {"models", ranked(allModels, all)},
                      {"centers", ranked(allCenters, all)},
                      {"chats", std::move(chatList)}};
  }
  out["rules"] = {{"burstMinutes", 60}, {"burstMinimum", 3}};
  base::OrderedJson names = base::OrderedJson::object();
  for (const auto& [expert, name] : expertNames(ix, pp)) names[expert] = name;
  out["expertNames"] = std::move(names);
  base::OrderedJson ts = base::OrderedJson::object();
  for (const auto& [expert, posters] : expertTS(ix, pp)) ts[expert] = posters;
  out["expertTS"] = std::move(ts);
  out["sources"] = caseSources(*DB, ix, pp, titles);
  writeJSON(w, out);
}

void Server::apiCaseSummary(Response& w, const Request& r) {
  auto got = caseIndex(r.ctx);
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
  const int thisIndex = monthIndex(thisMonth);
  const std::string lastMonth = monthName(thisIndex - 1);

  int64_t inThis = 0, inLast = 0, unsorted = 0, doubtful = 0;
  counts top;
  for (const auto& c : ix.Cases) {
    if (!c->MaybeSame.empty() || (!c->Checked && (!c->Notes.empty() || !c->Conflicts.empty() || !c->AlsoTypes.empty())))
      ++doubtful;
    const std::string m = cases::monthOf(c->Reported);
    if (m == thisMonth) {
      ++inThis;
      top[c->Type]++;
    } else if (m == lastMonth) {
      ++inLast;
    }
    if (c->Type == cases::kNotSorted) ++unsorted;
  }
  base::OrderedJson topList = base::OrderedJson::array();
  for (const auto& e : ranked(top, inThis)) {
    if (topList.size() == 3) break;
    topList.push_back(e);
  }
  writeJSON(w, base::OrderedJson{{"all", ix.Cases.size()},
                                 {"month", thisMonth},
                                 {"thisMonth", inThis},
                                 {"lastMonth", inLast},
                                 {"top", std::move(topList)},
                                 {"unsorted", unsorted},
                                 {"day", tm.tm_mday},
                                 {"doubtful", doubtful},
                                 {"unread", ix.Unread.size()}});
}

}  // namespace pel::web

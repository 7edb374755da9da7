// The figures of the case list: one pass over the counted cases and one over
// the whole index, counting by names that point into the index.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/cases/cases.h"

namespace pel::cases {
namespace {

// Counts by names that point into the index (or into a kept memo), turned
// into a tally once at the end: the names are few, the cases many.
using viewTally = std::unordered_map<std::string_view, int64_t>;

tally tallyOf(const viewTally& v) {
  tally out;
  for (const auto& [k, n] : v) out.emplace(std::string(k), n);
  return out;
}

template <typename T>
std::map<std::string, T, std::less<>> byName(std::unordered_map<std::string_view, T>& v) {
  std::map<std::string, T, std::less<>> out;
  for (auto& [k, x] : v) out.emplace(std::string(k), std::move(x));
  return out;
}

struct viewPairHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    const size_t a = std::hash<std::string_view>()(p.first), b = std::hash<std::string_view>()(p.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

std::vector<versionRow> versionRows(const std::vector<const Case*>& counted, std::string_view by) {
  struct pairTally {
    int64_t n = 0;
    viewTally byType;
  };
  viewTally modelTotal;
  std::unordered_map<std::pair<std::string_view, std::string_view>, pairTally, viewPairHash> pairs;
  for (const Case* c : counted) {
    if (!c->UnitOK) continue;
    const std::string_view m = modelName(*c);
    modelTotal[m]++;
    auto& t = pairs[{m, c->Unit.Version}];
    t.n++;
    t.byType[typeName(*c, by)]++;
  }
  viewTally versionsOf;
  for (const auto& [key, t] : pairs) versionsOf[key.first]++;
  std::vector<versionRow> rows;
  for (const auto& [key, t] : pairs) {
    if (versionsOf[key.first] < 2) continue;
    versionRow r{std::string(key.first), std::string(key.second), t.n, modelTotal[key.first], "", 0};
    std::string_view top;
    for (const auto& [type, n] : t.byType) {  // of equal counts the smaller name
      if (n > r.topN || (n == r.topN && type < top)) top = type, r.topN = n;
    }
    r.top = std::string(top);
    rows.push_back(std::move(r));
  }
  std::sort(rows.begin(), rows.end(), [](const versionRow& a, const versionRow& b) {
    if (a.modelTotal != b.modelTotal) return a.modelTotal > b.modelTotal;
    if (a.model != b.model) return a.model < b.model;
    if (a.n != b.n) return a.n > b.n;
    return a.version < b.version;
  });
  return rows;
}

void oldestFirst(std::vector<const Case*>& list) {
  std::sort(list.begin(), list.end(), [](const Case* a, const Case* b) {
    if (a->Reported != b->Reported) return a->Reported < b->Reported;
    return a->Key < b->Key;
  });
}

std::vector<repeatGroup> repeatGroups(const Index& ix, const std::vector<const Case*>& matched) {
  std::unordered_map<std::string_view, std::vector<const Case*>> on;
  for (const Case* c : matched) {
    if (c->OnUnit >= 2 && !c->Fields.Barcode.empty()) on.try_emplace(c->Fields.Barcode);
  }
  if (on.empty()) return {};
  for (const auto& c : ix.Cases) {
    if (c->Fields.Barcode.empty()) continue;
    if (auto it = on.find(c->Fields.Barcode); it != on.end()) it->second.push_back(c.get());
  }
  std::vector<repeatGroup> groups;
  groups.reserve(on.size());
  for (auto& [barcode, list] : on) {
    oldestFirst(list);
    const int64_t last = list.back()->Reported;
    groups.push_back({std::string(barcode), std::move(list), last});
  }
  // Equal sizes and times by barcode, so the order never depends on the
  // table's. The groups are sorted by place, then moved once.
  std::vector<size_t> order(groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t i, size_t j) {
    const repeatGroup &a = groups[i], &b = groups[j];
    if (a.cases.size() != b.cases.size()) return a.cases.size() > b.cases.size();
    if (a.last != b.last) return a.last > b.last;
    return a.barcode < b.barcode;
  });
  std::vector<repeatGroup> out;
  out.reserve(groups.size());
  for (size_t i : order) out.push_back(std::move(groups[i]));
  return out;
}

}  // namespace

namespace {

// The posters of each Expert ID, counted case by case.
class posterTally {
 public:
  void add(const Case& c) {
    if (!c.Sender.empty() && !c.Fields.ExpertID.empty()) by_[c.Fields.ExpertID][c.Sender]++;
  }
  // Most cases first, equal counts by the smaller sender id.
  std::map<std::string, std::vector<std::pair<std::string, int64_t>>> result() const {
    std::map<std::string, std::vector<std::pair<std::string, int64_t>>> out;
    for (const auto& [expert, senders] : by_) {
      std::vector<std::pair<std::string_view, int64_t>> list(senders.begin(), senders.end());
      std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
      });
      auto& to = out[std::string(expert)];
      to.reserve(list.size());
      for (const auto& [sender, n] : list) to.emplace_back(std::string(sender), n);
    }
    return out;
  }

 private:
  std::unordered_map<std::string_view, viewTally> by_;  // by Expert ID, then sender
};

// The names worked out of a case's values (its centre, month and sales month),
// each worked out once per value met.
class names {
 public:
  std::string_view center(const Case& c) {
    auto it = centers_.find(c.Center);
    if (it == centers_.end()) it = centers_.emplace(c.Center, centerOf(c)).first;
    return it->second;
  }
  std::string_view month(int64_t ms) { return *months_.insert(monthOf(ms)).first; }
  std::string_view sale(std::chrono::sys_seconds sold) {
    auto it = sales_.find(sold.time_since_epoch().count());
    if (it == sales_.end()) it = sales_.emplace(sold.time_since_epoch().count(), saleMonth(sold)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string_view, std::string> centers_;  // by the case's Center
  std::unordered_set<std::string> months_;
  std::unordered_map<int64_t, std::string> sales_;  // by the sales time in seconds
};

}  // namespace

caseStats statsOf(const Index& ix, const checkTests& checks, const caseFilter& f) {
  caseStats s;
  s.sel = selectCases(ix, checks, f);
  names nm;
  viewTally types, reported, models, centers, experts, letters, soldMonths;
  std::unordered_map<std::string_view, viewTally> modelTypes, monthTypes, findings;
  std::unordered_map<std::string_view, serviceTally> service;
  std::string_view firstSale, lastSale;
  for (const Case* c : s.sel.counted) {
    const std::string_view t = typeName(*c, f.by), m = modelName(*c);
    types[t]++;
    reported[c->Type]++;
    models[m]++;
    modelTypes[m][t]++;
    if (c->UnitOK) letters[c->Unit.Letters]++;
    findings[c->Type][findingName(*c)]++;
    centers[nm.center(*c)]++;
    if (!c->Fields.ExpertID.empty()) experts[c->Fields.ExpertID]++;
    monthTypes[nm.month(c->Reported)][t]++;
    if (c->Fields.Sold) {
      const std::string_view sm = nm.sale(*c->Fields.Sold);
      if (firstSale.empty() || sm < firstSale) firstSale = sm;
      if (lastSale.empty() || sm > lastSale) lastSale = sm;
      soldMonths[sm]++;
    }
    auto& st = service[t];
    st.buckets[static_cast<size_t>(bucketOf(c->Days))]++;
    if (c->Days >= 0) st.days.push_back(c->Days);
    s.earliest = s.anyCounted ? std::min(s.earliest, c->Reported) : c->Reported;
    s.latest = s.anyCounted ? std::max(s.latest, c->Reported) : c->Reported;
    s.anyCounted = true;
  }
  s.types = tallyOf(types);
  s.reported = tallyOf(reported);
  s.models = tallyOf(models);
  s.centers = tallyOf(centers);
  s.experts = tallyOf(experts);
  s.letters = tallyOf(letters);
  s.soldMonths = tallyOf(soldMonths);
  for (const auto& [k, v] : modelTypes) s.modelTypes.emplace(std::string(k), tallyOf(v));
  for (const auto& [k, v] : monthTypes) s.monthTypes.emplace(std::string(k), tallyOf(v));
  for (const auto& [k, v] : findings) s.findings.emplace(std::string(k), tallyOf(v));
  for (auto& [t, st] : service) std::sort(st.days.begin(), st.days.end());
  s.service = byName(service);
  s.firstSale = std::string(firstSale);
  s.lastSale = std::string(lastSale);
  s.versions = versionRows(s.sel.counted, f.by);
  s.repeats = repeatGroups(ix, s.sel.matched);

  std::set<int> burstNumbers;
  for (const Case* c : s.sel.matched) {
    if (c->Burst == 0) continue;
    burstNumbers.insert(c->Burst);
    ++s.burstCases;
  }
  s.burstGroups = static_cast<int64_t>(burstNumbers.size());

  // One pass over the whole index: the checks and the statuses, each counted
  // under the filter without its own key, and the figures of every case.
  caseFilter noCheck = f, noStatus = f;
  noCheck.check.clear();
  noStatus.status.clear();
  const auto& allChecks = caseChecks();
  s.checks.assign(allChecks.size(), 0);
  viewTally byStatus, allModels, allCenters, byChat;
  posterTally posters;
  for (size_t i = 0; i < ix.Cases.size(); ++i) {
    const Case& c = *ix.Cases[i];
    if (noCheck.match(c, checks)) {
      for (size_t k = 0; k < allChecks.size(); ++k) s.checks[k] += allChecks[k].test(c) ? 1 : 0;
    }
    if (!c.Status.empty() && noStatus.match(c, checks)) byStatus[c.Status]++;
    s.spanFrom = i ? std::min(s.spanFrom, c.Reported) : c.Reported;
    s.spanTo = i ? std::max(s.spanTo, c.Reported) : c.Reported;
    allModels[modelName(c)]++;
    allCenters[nm.center(c)]++;
    byChat[c.Chat]++;
    posters.add(c);
  }
  for (const auto& st : Statuses()) {
    auto it = byStatus.find(st.Key);
    s.statuses.push_back(it == byStatus.end() ? 0 : it->second);
  }
  s.allModels = tallyOf(allModels);
  s.allCenters = tallyOf(allCenters);
  s.byChat = tallyOf(byChat);
  s.posters = posters.result();
  s.rising = risingOf(ix, checks, s.sel.leads, f);

  s.chats.assign(s.byChat.begin(), s.byChat.end());
  std::stable_sort(s.chats.begin(), s.chats.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return s;
}

std::optional<repeatGroup> repeatOf(const Index& ix, std::string_view barcode) {
  if (barcode.empty()) return std::nullopt;
  repeatGroup g{std::string(barcode), {}, 0};
  for (const auto& c : ix.Cases) {
    if (c->Fields.Barcode == barcode) g.cases.push_back(c.get());
  }
  if (g.cases.empty()) return std::nullopt;
  oldestFirst(g.cases);
  g.last = g.cases.back()->Reported;
  return g;
}

std::map<std::string, std::vector<std::pair<std::string, int64_t>>> expertPosters(const Index& ix) {
  posterTally by;
  for (const auto& c : ix.Cases) by.add(*c);
  return by.result();
}

}  // namespace pel::cases

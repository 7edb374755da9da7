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

void countBursts(caseStats& s) {
  std::set<int> burstNumbers;
  s.burstCases = 0;
  for (const Case* c : s.sel.matched) {
    if (c->Burst == 0) continue;
    burstNumbers.insert(c->Burst);
    ++s.burstCases;
  }
  s.burstGroups = static_cast<int64_t>(burstNumbers.size());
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
  std::string_view month(int64_t ms) { return months_.of(ms); }
  std::string_view sale(std::chrono::sys_seconds sold) {
    auto it = sales_.find(sold.time_since_epoch().count());
    if (it == sales_.end()) it = sales_.emplace(sold.time_since_epoch().count(), saleMonth(sold)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string_view, std::string> centers_;  // by the case's Center
  monthNames months_;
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

  countBursts(s);

  // One pass over the whole index: the checks and the statuses, each counted
  // under the filter without its own key, and the figures of every case.
  const auto& allChecks = caseChecks();
  s.checks.assign(allChecks.size(), 0);
  viewTally byStatus, allModels, allCenters, byChat;
  posterTally posters;
  for (size_t i = 0; i < ix.Cases.size(); ++i) {
    const Case& c = *ix.Cases[i];
    const bool rest = f.matchRest(c);
    if (rest && f.matchStatus(c)) {
      for (size_t k = 0; k < allChecks.size(); ++k) s.checks[k] += allChecks[k].test(c) ? 1 : 0;
    }
    if (rest && !c.Status.empty() && f.matchCheck(c, checks)) byStatus[c.Status]++;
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

namespace {

// Raises (d 1) or lowers (d -1) a count; a count that reaches 0 goes, as a
// name no case has is never listed.
void bump(tally& t, std::string_view key, int64_t d) {
  auto it = t.find(key);
  if (it == t.end()) it = t.emplace(std::string(key), 0).first;
  if ((it->second += d) == 0) t.erase(it);
}
void bump(std::map<std::string, tally, std::less<>>& t, std::string_view outer, std::string_view key, int64_t d) {
  auto it = t.find(outer);
  if (it == t.end()) it = t.emplace(std::string(outer), tally{}).first;
  bump(it->second, key, d);
  if (it->second.empty()) t.erase(it);
}

// Adds (d 1) or takes out (d -1) one counted case's share of the figures
// that are sums over the counted cases.
void countCase(caseStats& s, const Case& c, std::string_view by, int64_t d) {
  const std::string_view t = typeName(c, by), m = modelName(c);
  bump(s.types, t, d);
  bump(s.reported, c.Type, d);
  bump(s.models, m, d);
  bump(s.modelTypes, m, t, d);
  if (c.UnitOK) bump(s.letters, c.Unit.Letters, d);
  bump(s.findings, c.Type, findingName(c), d);
  bump(s.centers, centerOf(c), d);
  if (!c.Fields.ExpertID.empty()) bump(s.experts, c.Fields.ExpertID, d);
  bump(s.monthTypes, monthOf(c.Reported), t, d);
  if (c.Fields.Sold) bump(s.soldMonths, saleMonth(*c.Fields.Sold), d);
  auto it = s.service.find(t);
  if (it == s.service.end()) it = s.service.emplace(std::string(t), serviceTally{}).first;
  it->second.buckets[static_cast<size_t>(bucketOf(c.Days))] += d;
  if (c.Days >= 0) {
    auto& days = it->second.days;
    if (d > 0) {
      days.insert(std::upper_bound(days.begin(), days.end(), c.Days), c.Days);
    } else {
      days.erase(std::lower_bound(days.begin(), days.end(), c.Days));
    }
  }
  // A time-in-use entry for each type that has counted cases.
  if (!s.types.contains(t)) s.service.erase(it);
}

// Whether a decision left everything of the case alone that the figures read
// besides the user's choices (its type, finding, status, note and
// acknowledgement): the whole-index figures, the time figures, the repeat and
// batch groups stay as they were.
bool sameGround(const Case& a, const Case& b) {
  return a.Key == b.Key && a.Reported == b.Reported && a.Chat == b.Chat && a.Sender == b.Sender &&
         a.Fields.Barcode == b.Fields.Barcode && a.Fields.ExpertID == b.Fields.ExpertID &&
         a.Fields.Sold == b.Fields.Sold && a.Unit.Model == b.Unit.Model && a.Unit.Version == b.Unit.Version &&
         a.Unit.Letters == b.Unit.Letters && a.UnitOK == b.UnitOK && a.Center == b.Center && a.Burst == b.Burst &&
         a.OnUnit == b.OnUnit && a.Days == b.Days;
}

}  // namespace

std::optional<caseStats> statsAfter(const Index& ix, const checkTests& checks, const caseFilter& f, const Index& was,
                                    const caseStats& prev) {
  // With once on, a type changed in a batch moves the leads of the others.
  if (f.once || ix.Cases.size() != was.Cases.size()) return std::nullopt;
  // Past a few changed cases counting afresh costs less.
  const size_t most = std::max<size_t>(64, ix.Cases.size() / 16);
  std::vector<size_t> changed;
  for (size_t i = 0; i < ix.Cases.size(); ++i) {
    if (ix.Cases[i] == was.Cases[i]) continue;
    if (changed.size() == most || !sameGround(*was.Cases[i], *ix.Cases[i])) return std::nullopt;
    changed.push_back(i);
  }
  caseStats s = prev;
  const auto& allChecks = caseChecks();
  const auto& statuses = Statuses();
  // The checks and statuses are counted over the whole index, each under the
  // filter without its own key.
  auto wholeShare = [&](const Case& c, int64_t d) {
    const bool rest = f.matchRest(c);
    if (rest && f.matchStatus(c)) {
      for (size_t k = 0; k < allChecks.size(); ++k) s.checks[k] += allChecks[k].test(c) ? d : 0;
    }
    if (c.Status.empty() || !rest || !f.matchCheck(c, checks)) return;
    for (size_t k = 0; k < statuses.size(); ++k) {
      if (statuses[k].Key == c.Status) s.statuses[k] += d;
    }
  };
  std::vector<const Case*> matched;
  matched.reserve(prev.sel.matched.size() + changed.size());
  bool groupsMoved = false;
  size_t j = 0, k = 0;
  for (size_t i = 0; i < ix.Cases.size(); ++i) {
    const Case* old = was.Cases[i].get();
    const bool wasIn = j < prev.sel.matched.size() && prev.sel.matched[j] == old;
    if (wasIn) ++j;
    if (k == changed.size() || changed[k] != i) {
      if (wasIn) matched.push_back(old);
      continue;
    }
    ++k;
    const Case* now = ix.Cases[i].get();
    const bool isIn = f.match(*now, checks);
    if (wasIn) countCase(s, *old, f.by, -1);
    if (isIn) {
      countCase(s, *now, f.by, 1);
      matched.push_back(now);
    }
    if (wasIn != isIn && now->OnUnit >= 2 && !now->Fields.Barcode.empty()) groupsMoved = true;
    wholeShare(*old, -1);
    wholeShare(*now, 1);
  }
  // The figures given were not those of the index given.
  if (j != prev.sel.matched.size()) return std::nullopt;
  s.sel.matched = std::move(matched);
  s.sel.counted = s.sel.matched;
  s.anyCounted = !s.sel.counted.empty();
  s.earliest = s.latest = 0;
  for (size_t i = 0; i < s.sel.counted.size(); ++i) {
    const int64_t r = s.sel.counted[i]->Reported;
    s.earliest = i ? std::min(s.earliest, r) : r;
    s.latest = i ? std::max(s.latest, r) : r;
  }
  s.firstSale = s.soldMonths.empty() ? std::string() : s.soldMonths.begin()->first;
  s.lastSale = s.soldMonths.empty() ? std::string() : s.soldMonths.rbegin()->first;
  s.versions = versionRows(s.sel.counted, f.by);
  if (groupsMoved) {
    s.repeats = repeatGroups(ix, s.sel.matched);
  } else if (!changed.empty()) {
    // Each group holds every case of its barcode, matched or not.
    std::unordered_map<std::string_view, repeatGroup*> groups;
    for (auto& g : s.repeats) groups.emplace(g.barcode, &g);
    for (size_t i : changed) {
      auto it = groups.find(ix.Cases[i]->Fields.Barcode);
      if (it == groups.end()) continue;
      std::replace(it->second->cases.begin(), it->second->cases.end(), was.Cases[i].get(),
                   static_cast<const Case*>(ix.Cases[i].get()));
    }
  }
  countBursts(s);
  s.rising = risingOf(ix, checks, s.sel.leads, f);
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

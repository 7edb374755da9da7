// The figures of the case list: one pass over the counted cases, one over the
// whole index for each of the checks, the statuses and the choices.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "internal/cases/cases.h"

namespace pel::cases {
namespace {

std::vector<versionRow> versionRows(const std::vector<const Case*>& counted, std::string_view by) {
  struct pairTally {
    int64_t n = 0;
    tally byType;
  };
  std::map<std::string, int64_t, std::less<>> modelTotal;
  std::map<std::pair<std::string, std::string>, pairTally> pairs;
  for (const Case* c : counted) {
    if (!c->UnitOK) continue;
    const std::string m(modelName(*c));
    modelTotal[m]++;
    auto& t = pairs[{m, c->Unit.Version}];
    t.n++;
    t.byType[std::string(typeName(*c, by))]++;
  }
  std::map<std::string, int, std::less<>> versionsOf;
  for (const auto& [key, t] : pairs) versionsOf[key.first]++;
  std::vector<versionRow> rows;
  for (const auto& [key, t] : pairs) {
    if (versionsOf[key.first] < 2) continue;
    versionRow r{key.first, key.second, t.n, modelTotal[key.first], "", 0};
    for (const auto& [type, n] : t.byType) {  // by name: the smaller of equal counts stays
      if (n > r.topN) r.top = type, r.topN = n;
    }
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
  std::vector<repeatGroup> out;
  out.reserve(on.size());
  for (auto& [barcode, list] : on) {
    oldestFirst(list);
    out.push_back({std::string(barcode), std::move(list), 0});
    out.back().last = out.back().cases.back()->Reported;
  }
  // Equal sizes and times by barcode, so the order never depends on the
  // table's.
  std::sort(out.begin(), out.end(), [](const repeatGroup& a, const repeatGroup& b) {
    if (a.cases.size() != b.cases.size()) return a.cases.size() > b.cases.size();
    if (a.last != b.last) return a.last > b.last;
    return a.barcode < b.barcode;
  });
  return out;
}

}  // namespace

caseStats statsOf(const Index& ix, const checkTests& checks, const caseFilter& f) {
  caseStats s;
  s.sel = selectCases(ix, checks, f);
  for (const Case* c : s.sel.counted) {
    const std::string t(typeName(*c, f.by));
    const std::string m(modelName(*c));
    s.types[t]++;
    s.reported[c->Type]++;
    s.models[m]++;
    s.modelTypes[m][t]++;
    if (c->UnitOK) s.letters[c->Unit.Letters]++;
    s.findings[c->Type][std::string(findingName(*c))]++;
    s.centers[centerOf(*c)]++;
    if (!c->Fields.ExpertID.empty()) s.experts[c->Fields.ExpertID]++;
    s.monthTypes[monthOf(c->Reported)][t]++;
    if (c->Fields.Sold) {
      std::string sm = saleMonth(*c->Fields.Sold);
      if (s.firstSale.empty() || sm < s.firstSale) s.firstSale = sm;
      if (s.lastSale.empty() || sm > s.lastSale) s.lastSale = sm;
      s.soldMonths[std::move(sm)]++;
    }
    auto& service = s.service[t];
    service.buckets[static_cast<size_t>(bucketOf(c->Days))]++;
    if (c->Days >= 0) service.days.push_back(c->Days);
    s.earliest = s.anyCounted ? std::min(s.earliest, c->Reported) : c->Reported;
    s.latest = s.anyCounted ? std::max(s.latest, c->Reported) : c->Reported;
    s.anyCounted = true;
  }
  for (auto& [t, service] : s.service) std::sort(service.days.begin(), service.days.end());
  s.versions = versionRows(s.sel.counted, f.by);
  s.repeats = repeatGroups(ix, s.sel.matched);

  std::set<int> burstNumbers;
  for (const Case* c : s.sel.matched) {
    if (c->Burst == 0) continue;
    burstNumbers.insert(c->Burst);
    ++s.burstCases;
  }
  s.burstGroups = static_cast<int64_t>(burstNumbers.size());

  // Checks and statuses are each counted under the filter without their own key.
  {
    caseFilter g = f;
    g.check.clear();
    s.checks.assign(caseChecks().size(), 0);
    for (const auto& c : ix.Cases) {
      if (!g.match(*c, checks)) continue;
      for (size_t i = 0; i < s.checks.size(); ++i) s.checks[i] += caseChecks()[i].test(*c) ? 1 : 0;
    }
  }
  {
    caseFilter g = f;
    g.status.clear();
    tally byStatus;
    for (const auto& c : ix.Cases) {
      if (!c->Status.empty() && g.match(*c, checks)) byStatus[c->Status]++;
    }
    for (const auto& st : Statuses()) {
      auto it = byStatus.find(st.Key);
      s.statuses.push_back(it == byStatus.end() ? 0 : it->second);
    }
  }
  s.rising = risingOf(ix, checks, s.sel.leads, f);

  for (size_t i = 0; i < ix.Cases.size(); ++i) {
    const Case& c = *ix.Cases[i];
    s.spanFrom = i ? std::min(s.spanFrom, c.Reported) : c.Reported;
    s.spanTo = i ? std::max(s.spanTo, c.Reported) : c.Reported;
    s.allModels[std::string(modelName(c))]++;
    s.allCenters[centerOf(c)]++;
    s.byChat[c.Chat]++;
  }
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
  std::map<std::string, std::map<std::string, int64_t>, std::less<>> by;
  for (const auto& c : ix.Cases) {
    if (c->Sender.empty() || c->Fields.ExpertID.empty()) continue;
    by[c->Fields.ExpertID][c->Sender]++;
  }
  std::map<std::string, std::vector<std::pair<std::string, int64_t>>> out;
  for (const auto& [expert, senders] : by) {
    auto& list = out[expert];
    list.assign(senders.begin(), senders.end());
    // The map is in sender order, so equal counts stay by the smaller id.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  return out;
}

}  // namespace pel::cases

// The figures of the case list: one pass over the counted cases and one over
// the whole index, counting by small ids that each index keeps for its cases'
// values and shares with every filter.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <deque>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "internal/cases/cases.h"
#include "internal/cases/internal.h"
#include "internal/cases/keys.h"

namespace pel::cases {
namespace {

// Counts by names that point into the index, turned into a tally once at
// the end: the names are few, the cases many.
using viewTally = std::unordered_map<std::string_view, int64_t>;

tally tallyOf(const viewTally& v) {
  tally out;
  for (const auto& [k, n] : v) out.emplace(std::string(k), n);
  return out;
}

// By the model's total from highest, equal totals by model; within a model by
// cases from highest, then by version.
void sortVersions(std::vector<versionRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const versionRow& a, const versionRow& b) {
    if (a.modelTotal != b.modelTotal) return a.modelTotal > b.modelTotal;
    if (a.model != b.model) return a.model < b.model;
    if (a.n != b.n) return a.n > b.n;
    return a.version < b.version;
  });
}

void oldestFirst(std::vector<const Case*>& list) {
  std::sort(list.begin(), list.end(), [](const Case* a, const Case* b) {
    if (a->Reported != b->Reported) return a->Reported < b->Reported;
    return a->Key < b->Key;
  });
}

// Most cases first, then the newest last first; equal sizes and times by
// barcode, so the order never depends on a table's. The groups are sorted by
// place, then moved once.
void sortGroups(std::vector<repeatGroup>& groups) {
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
  groups = std::move(out);
}

void countBursts(caseStats& s) {
  std::vector<int> burstNumbers;
  for (const Case* c : s.sel.matched) {
    if (c->Burst != 0) burstNumbers.push_back(c->Burst);
  }
  s.burstCases = static_cast<int64_t>(burstNumbers.size());
  std::sort(burstNumbers.begin(), burstNumbers.end());
  s.burstGroups = std::unique(burstNumbers.begin(), burstNumbers.end()) - burstNumbers.begin();
}

}  // namespace

namespace {

using posterList = std::map<std::string, std::vector<std::pair<std::string, int64_t>>>;

// The posters of each Expert ID, most cases first, equal counts by the
// smaller sender id.
posterList postersOf(const std::map<std::string, tally, std::less<>>& by) {
  posterList out;
  for (const auto& [expert, senders] : by) {
    auto& to = out[expert];
    to.assign(senders.begin(), senders.end());
    std::stable_sort(to.begin(), to.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  return out;
}

// The posters of each Expert ID, counted case by case.
class posterTally {
 public:
  void add(const Case& c) {
    if (!c.Sender.empty() && !c.Fields.ExpertID.empty()) by_[c.Fields.ExpertID][c.Sender]++;
  }
  posterList result() const {
    std::map<std::string, tally, std::less<>> by;
    for (const auto& [expert, senders] : by_) by.emplace(std::string(expert), tallyOf(senders));
    return postersOf(by);
  }

 private:
  std::unordered_map<std::string_view, viewTally> by_;  // by Expert ID, then sender
};

}  // namespace

// ---- The small ids the figures count by ----

namespace {
// Counts by id, written out by name once at the end.
struct idTally {
  std::vector<int64_t> n;
  void add(uint32_t id) {
    if (id >= n.size()) n.resize(id + 1);
    ++n[id];
  }
  tally named(const dictionary& d) const {
    tally out;
    for (size_t i = 0; i < n.size(); ++i) {
      if (n[i]) out.emplace(d.names[i], n[i]);
    }
    return out;
  }
};

// Counts by a pair of ids, the first naming the outer table.
struct pairTally {
  std::unordered_map<uint64_t, int64_t> n;
  static uint64_t key(uint32_t a, uint32_t b) { return static_cast<uint64_t>(a) << 32 | b; }
  void add(uint32_t a, uint32_t b) { ++n[key(a, b)]; }
  std::map<std::string, tally, std::less<>> named(const dictionary& outer, const dictionary& inner) const {
    std::map<std::string, tally, std::less<>> out;
    for (const auto& [k, x] : n) out[outer.names[k >> 32]].emplace(inner.names[k & 0xffffffffu], x);
    return out;
  }
};

std::string zoneNow() {
  const char* tz = std::getenv("TZ");
  return tz ? std::string("=") + tz : std::string();
}

uint8_t statusOf(const Case& c) {
  if (c.Status.empty()) return 0xff;
  const auto& all = Statuses();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].Key == c.Status) return static_cast<uint8_t>(i);
  }
  return 0xff;
}
}  // namespace

caseKeys::caseKeys(const Index& ix) {
  auto gr = std::make_shared<ground>();
  gr->zone = zoneNow();
  cases.reserve(ix.Cases.size());
  at.reserve(ix.Cases.size());
  std::unordered_map<std::string_view, uint32_t> byCenter;  // by the case's Center
  std::unordered_map<int64_t, uint32_t> bySale;             // by the sales time in seconds
  monthNames nm;
  for (const auto& cp : ix.Cases) {
    const Case& c = *cp;
    const auto place = static_cast<uint32_t>(cases.size());
    cases.push_back(&c);
    ids k;
    choicesOf(c, k);
    k.model = gr->models.id(modelName(c));
    k.hasModel = !c.Unit.Model.empty();
    k.reported = c.Reported;
    if (c.UnitOK) k.version = gr->versions.id(c.Unit.Version), k.letters = gr->letters.id(c.Unit.Letters);
    auto ce = byCenter.find(c.Center);
    if (ce == byCenter.end()) ce = byCenter.emplace(c.Center, gr->centers.id(centerOf(c))).first;
    k.center = ce->second;
    k.month = gr->months.id(nm.of(c.Reported));
    if (c.Fields.Sold) {
      const int64_t sec = c.Fields.Sold->time_since_epoch().count();
      auto sa = bySale.find(sec);
      if (sa == bySale.end()) sa = bySale.emplace(sec, gr->sales.id(saleMonth(*c.Fields.Sold))).first;
      k.sale = sa->second;
    }
    if (!c.Fields.ExpertID.empty()) k.expert = gr->experts.id(c.Fields.ExpertID);
    if (!c.Fields.Barcode.empty()) {
      k.barcode = gr->barcodes.id(c.Fields.Barcode);
      if (k.barcode == gr->onBarcode.size()) gr->onBarcode.emplace_back();
      gr->onBarcode[k.barcode].push_back(place);
    }
    k.chat = gr->chats.id(c.Chat);
    if (!c.Sender.empty()) k.sender = gr->senders.id(c.Sender);
    at.push_back(k);
  }
  for (auto& list : gr->onBarcode) {
    if (list.size() < 2) continue;
    std::sort(list.begin(), list.end(), [&](uint32_t i, uint32_t j) {
      const Case *a = cases[i], *b = cases[j];
      if (a->Reported != b->Reported) return a->Reported < b->Reported;
      return a->Key < b->Key;
    });
  }
  idTally models, centers, chats;
  pairTally posters;  // by Expert ID, then sender
  for (size_t i = 0; i < at.size(); ++i) {
    const auto& k = at[i];
    const int64_t r = cases[i]->Reported;
    gr->spanFrom = i ? std::min(gr->spanFrom, r) : r;
    gr->spanTo = i ? std::max(gr->spanTo, r) : r;
    models.add(k.model);
    centers.add(k.center);
    chats.add(k.chat);
    if (k.expert != kNoId && k.sender != kNoId) posters.add(k.expert, k.sender);
  }
  gr->allModels = models.named(gr->models);
  gr->allCenters = centers.named(gr->centers);
  gr->byChat = chats.named(gr->chats);
  gr->posters = postersOf(posters.named(gr->experts, gr->senders));
  gr->chatList.assign(gr->byChat.begin(), gr->byChat.end());
  std::stable_sort(gr->chatList.begin(), gr->chatList.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  gr->rising = risingGroundOf(cases);
  g = std::move(gr);
}

caseKeys::caseKeys(const caseKeys& from, const Index& ix) : at(from.at), labels(from.labels), g(from.g) {
  cases.reserve(ix.Cases.size());
  for (size_t i = 0; i < ix.Cases.size(); ++i) {
    cases.push_back(ix.Cases[i].get());
    if (cases[i] != from.cases[i]) choicesOf(*cases[i], at[i]);
  }
}

void caseKeys::choicesOf(const Case& c, ids& k) {
  k.type = labels.id(c.Type);
  k.found = labels.id(typeName(c, "found"));
  k.finding = labels.id(findingName(c));
  const auto& all = caseChecks();
  k.checks = 0;
  for (size_t n = 0; n < all.size(); ++n) k.checks |= all[n].test(c) ? static_cast<uint16_t>(1u << n) : 0;
  k.status = statusOf(c);
}

bool caseKeys::fits(const Index& ix) const {
  if (ix.Cases.size() != cases.size() || g->zone != zoneNow()) return false;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (ix.Cases[i].get() != cases[i]) return false;
  }
  return true;
}

keysSlot& keysSlot::operator=(const keysSlot&) noexcept {
  std::lock_guard lock(mu_);
  keys_.reset();
  return *this;
}

std::shared_ptr<const caseKeys> keysSlot::of(const Index& ix) const {
  std::lock_guard lock(mu_);
  if (!keys_ || !keys_->fits(ix)) keys_ = std::make_shared<const caseKeys>(ix);
  return keys_;
}

namespace {

std::vector<versionRow> versionRowsOf(const caseKeys& keys, const std::vector<uint32_t>& counted, bool found) {
  idTally modelTotal;
  struct pair {
    int64_t n = 0;
    std::vector<int64_t> byType;
  };
  std::unordered_map<uint64_t, pair> pairs;
  for (uint32_t i : counted) {
    const auto& k = keys.at[i];
    if (k.version == kNoId) continue;
    modelTotal.add(k.model);
    auto& p = pairs[pairTally::key(k.model, k.version)];
    ++p.n;
    const uint32_t t = found ? k.found : k.type;
    if (t >= p.byType.size()) p.byType.resize(t + 1);
    ++p.byType[t];
  }
  std::unordered_map<uint32_t, int> versionsOf;
  for (const auto& [key, p] : pairs) versionsOf[static_cast<uint32_t>(key >> 32)]++;
  std::vector<versionRow> rows;
  for (const auto& [key, p] : pairs) {
    const auto m = static_cast<uint32_t>(key >> 32);
    if (versionsOf[m] < 2) continue;
    versionRow r{keys.g->models.names[m], keys.g->versions.names[key & 0xffffffffu], p.n, modelTotal.n[m], "", 0};
    const std::string* top = nullptr;
    for (size_t t = 0; t < p.byType.size(); ++t) {  // of equal counts the smaller name
      if (!p.byType[t]) continue;
      const std::string& name = keys.labels.names[t];
      if (p.byType[t] > r.topN || (p.byType[t] == r.topN && name < *top)) top = &name, r.topN = p.byType[t];
    }
    r.top = *top;
    rows.push_back(std::move(r));
  }
  sortVersions(rows);
  return rows;
}

repeatList repeatGroupsOf(const caseKeys& keys, const std::vector<uint32_t>& matched) {
  std::vector<uint32_t> on;
  std::vector<bool> seen(keys.g->onBarcode.size());
  for (uint32_t i : matched) {
    const uint32_t b = keys.at[i].barcode;
    if (b == kNoId || keys.cases[i]->OnUnit < 2 || seen[b]) continue;
    seen[b] = true;
    on.push_back(b);
  }
  std::vector<repeatGroup> groups;
  groups.reserve(on.size());
  for (uint32_t b : on) {
    std::vector<const Case*> list;
    list.reserve(keys.g->onBarcode[b].size());
    for (uint32_t i : keys.g->onBarcode[b]) list.push_back(keys.cases[i]);
    const int64_t last = list.back()->Reported;
    groups.push_back({keys.g->barcodes.names[b], std::move(list), last});
  }
  sortGroups(groups);
  repeatList out;
  out.reserve(groups.size());
  for (auto& g : groups) out.push_back(std::move(g));
  return out;
}

// The places in the index of a list of its cases given in the index's order.
std::vector<uint32_t> placesOf(const caseKeys& keys, const std::vector<const Case*>& list) {
  std::vector<uint32_t> out;
  out.reserve(list.size());
  for (uint32_t i = 0, j = 0; i < keys.cases.size() && j < list.size(); ++i) {
    if (keys.cases[i] == list[j]) out.push_back(i), ++j;
  }
  return out;
}

// Whether the rising panel's cases are the counted ones: it reads the filter
// without its dates.
bool undated(const caseFilter& f) { return !f.from && !f.to && f.month.empty(); }

// The checks and the statuses, each counted over the whole index under the
// filter without its own key. Without a check or status in the filter those
// are the matched cases.
void wholeFigures(caseStats& s, const caseKeys& keys, const std::vector<uint32_t>& matched, const checkTests& checks,
                  const caseFilter& f) {
  const size_t nChecks = caseChecks().size();
  s.checks.assign(nChecks, 0);
  s.statuses.assign(Statuses().size(), 0);
  auto add = [&](const caseKeys::ids& k, bool toChecks, bool toStatuses) {
    if (toChecks) {
      for (uint32_t m = k.checks; m; m &= m - 1) ++s.checks[static_cast<size_t>(std::countr_zero(m))];
    }
    if (toStatuses && k.status != 0xff) ++s.statuses[k.status];
  };
  if (f.check.empty() && f.status.empty()) {
    for (uint32_t i : matched) add(keys.at[i], true, true);
    return;
  }
  for (size_t i = 0; i < keys.cases.size(); ++i) {
    const Case& c = *keys.cases[i];
    const auto& k = keys.at[i];
    // The cheap tests first: a case with no check to count and no status
    // to count is passed over without the rest of the filter (its words).
    const bool toChecks = k.checks != 0 && f.matchStatus(c);
    const bool toStatuses = k.status != 0xff && f.matchCheck(c, checks);
    if ((!toChecks && !toStatuses) || !f.matchRest(c)) continue;
    add(k, toChecks, toStatuses);
  }
}

}  // namespace

void prepareFigures(const Index& ix) { (void)ix.Keys.of(ix); }

caseStats statsOf(const Index& ix, const checkTests& checks, const caseFilter& f) {
  caseStats s;
  s.sel = selectCases(ix, checks, f);
  const auto kp = ix.Keys.of(ix);
  const caseKeys& keys = *kp;
  const bool found = f.by == "found";
  const std::vector<uint32_t> counted = placesOf(keys, s.sel.counted);
  const std::vector<uint32_t> matched =
      s.sel.counted.size() == s.sel.matched.size() ? counted : placesOf(keys, s.sel.matched);
  idTally types, reported, models, centers, experts, letters, soldMonths;
  pairTally modelTypes, monthTypes, findings;
  std::vector<serviceTally> service;
  for (uint32_t i : counted) {
    const Case& c = *keys.cases[i];
    const auto& k = keys.at[i];
    const uint32_t t = found ? k.found : k.type;
    types.add(t);
    reported.add(k.type);
    models.add(k.model);
    modelTypes.add(k.model, t);
    if (k.letters != kNoId) letters.add(k.letters);
    findings.add(k.type, k.finding);
    centers.add(k.center);
    if (k.expert != kNoId) experts.add(k.expert);
    monthTypes.add(k.month, t);
    if (k.sale != kNoId) soldMonths.add(k.sale);
    if (t >= service.size()) service.resize(t + 1);
    auto& st = service[t];
    st.buckets[static_cast<size_t>(bucketOf(c.Days))]++;
    if (c.Days >= 0) st.days.push_back(c.Days);
    s.earliest = s.anyCounted ? std::min(s.earliest, c.Reported) : c.Reported;
    s.latest = s.anyCounted ? std::max(s.latest, c.Reported) : c.Reported;
    s.anyCounted = true;
  }
  s.types = types.named(keys.labels);
  s.reported = reported.named(keys.labels);
  s.models = models.named(keys.g->models);
  s.centers = centers.named(keys.g->centers);
  s.experts = experts.named(keys.g->experts);
  s.letters = letters.named(keys.g->letters);
  s.soldMonths = soldMonths.named(keys.g->sales);
  s.modelTypes = modelTypes.named(keys.g->models, keys.labels);
  s.monthTypes = monthTypes.named(keys.g->months, keys.labels);
  s.findings = findings.named(keys.labels, keys.labels);
  for (size_t t = 0; t < service.size(); ++t) {
    if (t >= types.n.size() || !types.n[t]) continue;
    std::sort(service[t].days.begin(), service[t].days.end());
    s.service.emplace(keys.labels.names[t], std::move(service[t]));
  }
  s.firstSale = s.soldMonths.empty() ? std::string() : s.soldMonths.begin()->first;
  s.lastSale = s.soldMonths.empty() ? std::string() : s.soldMonths.rbegin()->first;
  s.versions = versionRowsOf(keys, counted, found);
  s.repeats = repeatGroupsOf(keys, matched);

  countBursts(s);

  wholeFigures(s, keys, matched, checks, f);
  s.spanFrom = keys.g->spanFrom;
  s.spanTo = keys.g->spanTo;
  // The whole index's figures are its ids' own, shared rather than copied.
  auto whole = [&](const auto& part) {
    using T = std::remove_cvref_t<decltype(part)>;
    return shared<T>(std::shared_ptr<const T>(keys.g, &part));
  };
  s.allModels = whole(keys.g->allModels);
  s.allCenters = whole(keys.g->allCenters);
  s.byChat = whole(keys.g->byChat);
  s.chats = whole(keys.g->chatList);
  s.posters = whole(keys.g->posters);
  s.rising = undated(f) ? risingOf(keys, counted, found) : risingOf(ix, checks, s.sel.leads, f);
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

// Adds (d 1) or takes out (d -1) one counted case's share of the sums over
// the counted cases that read nothing a decision changes (sameGround).
void countGround(caseStats& s, const Case& c, int64_t d) {
  bump(s.models.edit(), modelName(c), d);
  if (c.UnitOK) bump(s.letters.edit(), c.Unit.Letters, d);
  bump(s.centers.edit(), centerOf(c), d);
  if (!c.Fields.ExpertID.empty()) bump(s.experts.edit(), c.Fields.ExpertID, d);
  if (c.Fields.Sold) bump(s.soldMonths.edit(), saleMonth(*c.Fields.Sold), d);
}

// The same for the sums that read the case's types and finding.
void countTyped(caseStats& s, const Case& c, std::string_view by, int64_t d) {
  const std::string_view t = typeName(c, by), m = modelName(c);
  bump(s.types, t, d);
  bump(s.reported, c.Type, d);
  bump(s.modelTypes, m, t, d);
  bump(s.findings, c.Type, findingName(c), d);
  bump(s.monthTypes, monthOf(c.Reported), t, d);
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
  // The selection is made anew below; the rest starts from prev's.
  caseStats s;
  static_cast<caseFigures&>(s) = prev;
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
  bool groupsMoved = false, burstsMoved = false;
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
    // A case counted before and after moves only what its types read.
    if (wasIn) countTyped(s, *old, f.by, -1);
    if (wasIn && !isIn) countGround(s, *old, -1);
    if (isIn) {
      countTyped(s, *now, f.by, 1);
      if (!wasIn) countGround(s, *now, 1);
      matched.push_back(now);
    }
    if (wasIn != isIn && now->OnUnit >= 2 && !now->Fields.Barcode.empty()) groupsMoved = true;
    if (wasIn != isIn && now->Burst != 0) burstsMoved = true;
    wholeShare(*old, -1);
    wholeShare(*now, 1);
  }
  // The figures given were not those of the index given.
  if (j != prev.sel.matched.size()) return std::nullopt;
  s.sel.matched = std::move(matched);
  s.sel.counted = s.sel.matched;
  s.firstSale = s.soldMonths.empty() ? std::string() : s.soldMonths.begin()->first;
  s.lastSale = s.soldMonths.empty() ? std::string() : s.soldMonths.rbegin()->first;
  // The ids the decision's index took from the one it was made from.
  const auto kp = ix.Keys.of(ix);
  const std::vector<uint32_t> counted = placesOf(*kp, s.sel.counted);
  s.anyCounted = !counted.empty();
  s.earliest = s.latest = 0;
  for (size_t i = 0; i < counted.size(); ++i) {
    const int64_t r = kp->at[counted[i]].reported;
    s.earliest = i ? std::min(s.earliest, r) : r;
    s.latest = i ? std::max(s.latest, r) : r;
  }
  s.versions = versionRowsOf(*kp, counted, f.by == "found");
  if (groupsMoved) {
    s.repeats = repeatGroupsOf(*kp, counted);  // matched and counted are one without once
  } else {
    // Each group holds every case of its barcode, matched or not: the
    // changed cases on a barcode of a group take their old copies' places.
    std::unordered_map<std::string_view, std::vector<size_t>> onBarcode;  // changed places by barcode
    for (size_t i : changed) {
      if (!ix.Cases[i]->Fields.Barcode.empty()) onBarcode[ix.Cases[i]->Fields.Barcode].push_back(i);
    }
    // Only those groups are copied; the others stay shared with prev's.
    for (size_t left = onBarcode.size(), g = 0; left > 0 && g < s.repeats.size(); ++g) {
      auto it = onBarcode.find(s.repeats[g].barcode);
      if (it == onBarcode.end()) continue;
      repeatGroup group = s.repeats[g];
      for (size_t i : it->second) {
        std::replace(group.cases.begin(), group.cases.end(), was.Cases[i].get(),
                     static_cast<const Case*>(ix.Cases[i].get()));
      }
      s.repeats.replace(g, std::move(group));
      --left;
    }
  }
  // The batches are the index's own: their figures move only with the cases
  // in them that come into or leave the filter.
  if (burstsMoved) countBursts(s);
  s.rising = undated(f) ? risingOf(*kp, counted, f.by == "found") : risingOf(ix, checks, s.sel.leads, f);
  return s;
}

void keysSlot::carry(const Index& from, const Index& to) const {
  std::shared_ptr<const caseKeys> was;
  {
    std::lock_guard lock(from.Keys.mu_);
    was = from.Keys.keys_;
  }
  if (!was || !was->fits(from) || from.Cases.size() != to.Cases.size()) return;
  for (size_t i = 0; i < to.Cases.size(); ++i) {
    if (from.Cases[i] != to.Cases[i] && !sameGround(*from.Cases[i], *to.Cases[i])) return;
  }
  auto now = std::make_shared<const caseKeys>(*was, to);
  std::lock_guard lock(mu_);
  keys_ = std::move(now);
}

void carryFigures(const Index& from, const Index& to) { to.Keys.carry(from, to); }

caseSummary summaryOf(const Index& ix, std::string_view thisMonth, std::string_view lastMonth) {
  const auto kp = ix.Keys.of(ix);
  const caseKeys& keys = *kp;
  auto idOf = [](const dictionary& d, std::string_view name) {
    for (size_t i = 0; i < d.names.size(); ++i) {
      if (d.names[i] == name) return static_cast<uint32_t>(i);
    }
    return kNoId;
  };
  const uint32_t inThis = idOf(keys.g->months, thisMonth), inLast = idOf(keys.g->months, lastMonth);
  const uint32_t unsorted = idOf(keys.labels, kNotSorted);
  // The checks that make a case doubtful: a possible twin, and the warnings
  // that the person's look silences.
  uint16_t doubts = 0;
  const auto& all = caseChecks();
  for (size_t n = 0; n < all.size(); ++n) {
    for (std::string_view k : {"conflict", "unsure", "severaltypes", "maybesame"}) {
      if (all[n].key == k) doubts |= static_cast<uint16_t>(1u << n);
    }
  }
  caseSummary s;
  idTally top;
  for (const auto& k : keys.at) {
    if (k.checks & doubts) ++s.doubtful;
    if (k.month == inThis) {
      ++s.thisMonth;
      top.add(k.type);
    } else if (k.month == inLast) {
      ++s.lastMonth;
    }
    if (k.type == unsorted) ++s.unsorted;
  }
  s.top = top.named(keys.labels);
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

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
// Counts by id, raised and lowered one case at a time, written out by name
// once at the end; an id whose count is 0 is left out.
struct idTally {
  std::vector<int64_t> n;
  void add(uint32_t id, int64_t d = 1) {
    if (id >= n.size()) n.resize(id + 1);
    n[id] += d;
  }
  int64_t of(uint32_t id) const { return id < n.size() ? n[id] : 0; }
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
  void add(uint32_t a, uint32_t b, int64_t d = 1) {
    auto it = n.try_emplace(key(a, b), 0).first;
    if ((it->second += d) == 0) n.erase(it);
  }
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

// Whether the ids of an index serve ix, made from it: the same number of
// cases in the same places, each one it changed with the same ground.
bool servesFor(const caseKeys& from, const Index& ix) {
  if (from.cases.size() != ix.Cases.size() || from.g->zone != zoneNow()) return false;
  for (size_t i = 0; i < from.cases.size(); ++i) {
    if (from.cases[i] != ix.Cases[i].get() && !sameGround(*from.cases[i], *ix.Cases[i])) return false;
  }
  return true;
}
}  // namespace

caseKeys::caseKeys(const Index& ix, const caseKeys* from)
    : labels(from != nullptr && servesFor(*from, ix) ? from->labels : dictionary()) {
  cases.reserve(ix.Cases.size());
  for (const auto& cp : ix.Cases) cases.push_back(cp.get());
  if (from != nullptr && servesFor(*from, ix)) {
    // The ground and the ids of the cases it shares with the index it was
    // made from; the choices of the others.
    g = from->g;
    at = from->at;
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i] != from->cases[i]) choicesOf(*cases[i], at[i]);
    }
    return;
  }
  auto gr = std::make_shared<ground>();
  gr->zone = zoneNow();
  at.reserve(ix.Cases.size());
  std::unordered_map<std::string_view, uint32_t> byCenter;  // by the case's Center
  std::unordered_map<int64_t, uint32_t> bySale;             // by the sales time in seconds
  monthNames nm;
  for (uint32_t place = 0; place < cases.size(); ++place) {
    const Case& c = *cases[place];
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
  std::stable_sort(gr->chatList.begin(), gr->chatList.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  gr->rising = risingGroundOf(cases);
  g = std::move(gr);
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

std::shared_ptr<const caseKeys> keysSlot::of(const Index& ix, const Index* from) const {
  std::shared_ptr<const caseKeys> was;
  if (from != nullptr && from != &ix) {
    std::lock_guard lock(from->Keys.mu_);
    was = from->Keys.keys_;
  }
  std::lock_guard lock(mu_);
  if (!keys_ || !keys_->fits(ix)) {
    keys_ = std::make_shared<const caseKeys>(ix, was && was->fits(*from) ? was.get() : nullptr);
  }
  return keys_;
}

namespace {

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

// How one case takes part in the figures of one filter.
struct share {
  bool matched = false;     // the selection's, the repeat groups' and the batches'
  bool counted = false;     // the sums over the counted cases
  bool toChecks = false;    // the checks, under the filter without its check
  bool toStatuses = false;  // the statuses, under the filter without its status
  bool any() const { return matched || counted || toChecks || toStatuses; }
};

// The share of a case the selection matched (or not) and counted (or not):
// the checks and statuses are counted over the whole index, each under the
// filter without its own key, which without a check or status in the filter
// are the matched cases.
share shareOf(const Case& c, const caseKeys::ids& k, bool matched, bool counted, const checkTests& checks,
              const caseFilter& f) {
  share s{matched, counted, matched, matched};
  if (f.check.empty() && f.status.empty()) return s;
  // The cheap tests first: a case with no check to count and no status to
  // count is passed over without the rest of the filter (its words).
  s.toChecks = k.checks != 0 && f.matchStatus(c);
  s.toStatuses = k.status != 0xff && f.matchCheck(c, checks);
  if ((s.toChecks || s.toStatuses) && !f.matchRest(c)) s.toChecks = s.toStatuses = false;
  return s;
}

}  // namespace

namespace {
// Whether two tallies hold the same counts (ids past the end of one count 0).
bool sameCounts(const idTally& a, const idTally& b) {
  const auto& x = a.n.size() <= b.n.size() ? a.n : b.n;
  const auto& y = a.n.size() <= b.n.size() ? b.n : a.n;
  return std::equal(x.begin(), x.end(), y.begin()) &&
         std::all_of(y.begin() + static_cast<std::ptrdiff_t>(x.size()), y.end(), [](int64_t v) { return v == 0; });
}
}  // namespace

// The sums every figure of one filter is made of, over the ids of one index:
// each case adds its share when it comes in and takes it out when it goes, so
// figures made from those of another index are counted as fresh ones are.
struct figureSums {
  std::shared_ptr<const caseKeys> keys;  // whose ids they count by
  bool found = false;                    // types by what was found
  struct service {
    std::array<int64_t, 7> buckets{};
    std::vector<int> days;  // lowest first
  };
  struct version {
    int64_t n = 0;
    std::vector<int64_t> byType;
  };
  idTally types, reported, models, centers, experts, letters, soldMonths, withVersion;
  pairTally modelTypes, monthTypes, findings;
  std::vector<service> byType;                     // by type id
  std::unordered_map<uint64_t, version> versions;  // by model and version
  idTally onBarcode;                               // matched cases of repeat groups, by barcode
  idTally bursts;                                  // matched cases by batch number
  std::vector<int64_t> checks, statuses;
  bool daysSorted = true;  // false while cases come in without sorting each type's days

  explicit figureSums(std::shared_ptr<const caseKeys> k, bool byFound)
      : keys(std::move(k)), found(byFound), checks(caseChecks().size()), statuses(Statuses().size()) {}

  // Adds (d 1) or takes out (d -1) the case at a place of keys.
  void count(const Case& c, const caseKeys::ids& k, const share& s, int64_t d) {
    if (s.counted) {
      const uint32_t t = found ? k.found : k.type;
      types.add(t, d);
      reported.add(k.type, d);
      models.add(k.model, d);
      modelTypes.add(k.model, t, d);
      if (k.letters != kNoId) letters.add(k.letters, d);
      findings.add(k.type, k.finding, d);
      centers.add(k.center, d);
      if (k.expert != kNoId) experts.add(k.expert, d);
      monthTypes.add(k.month, t, d);
      if (k.sale != kNoId) soldMonths.add(k.sale, d);
      if (t >= byType.size()) byType.resize(t + 1);
      auto& st = byType[t];
      st.buckets[static_cast<size_t>(bucketOf(c.Days))] += d;
      if (c.Days >= 0) {
        if (d > 0 && !daysSorted) {
          st.days.push_back(c.Days);
        } else if (d > 0) {
          st.days.insert(std::upper_bound(st.days.begin(), st.days.end(), c.Days), c.Days);
        } else {
          st.days.erase(std::lower_bound(st.days.begin(), st.days.end(), c.Days));
        }
      }
      if (k.version != kNoId) {
        withVersion.add(k.model, d);
        auto& v = versions[pairTally::key(k.model, k.version)];
        v.n += d;
        if (t >= v.byType.size()) v.byType.resize(t + 1);
        v.byType[t] += d;
      }
    }
    if (s.matched) {
      if (k.barcode != kNoId && c.OnUnit >= 2) onBarcode.add(k.barcode, d);
      if (c.Burst != 0) bursts.add(static_cast<uint32_t>(c.Burst), d);
    }
    if (s.toChecks) {
      for (uint32_t m = k.checks; m; m &= m - 1) checks[static_cast<size_t>(std::countr_zero(m))] += d;
    }
    if (s.toStatuses && k.status != 0xff) statuses[k.status] += d;
  }

  void sortDays() {
    if (daysSorted) return;
    for (auto& st : byType) std::sort(st.days.begin(), st.days.end());
    daysSorted = true;
  }

  // By the model's total from highest, equal totals by model; within a model
  // by cases from highest, then by version.
  std::vector<versionRow> versionRows() const {
    std::unordered_map<uint32_t, int> versionsOf;
    for (const auto& [key, v] : versions) {
      if (v.n) versionsOf[static_cast<uint32_t>(key >> 32)]++;
    }
    std::vector<versionRow> rows;
    for (const auto& [key, v] : versions) {
      const auto m = static_cast<uint32_t>(key >> 32);
      if (!v.n || versionsOf[m] < 2) continue;
      versionRow r{keys->g->models.names[m], keys->g->versions.names[key & 0xffffffffu], v.n, withVersion.of(m), "", 0};
      const std::string* top = nullptr;
      for (size_t t = 0; t < v.byType.size(); ++t) {  // of equal counts the smaller name
        if (!v.byType[t]) continue;
        const std::string& name = keys->labels.names[t];
        if (v.byType[t] > r.topN || (v.byType[t] == r.topN && name < *top)) top = &name, r.topN = v.byType[t];
      }
      r.top = *top;
      rows.push_back(std::move(r));
    }
    sortVersions(rows);
    return rows;
  }

  // The groups of the barcodes matched cases are repeats on, each with every
  // case of the index on that barcode.
  repeatList repeatGroups() const {
    std::vector<repeatGroup> groups;
    for (uint32_t b = 0; b < onBarcode.n.size(); ++b) {
      if (!onBarcode.n[b]) continue;
      std::vector<const Case*> list;
      list.reserve(keys->g->onBarcode[b].size());
      for (uint32_t i : keys->g->onBarcode[b]) list.push_back(keys->cases[i]);
      const int64_t last = list.back()->Reported;
      groups.push_back({keys->g->barcodes.names[b], std::move(list), last});
    }
    sortGroups(groups);
    repeatList out;
    out.reserve(groups.size());
    for (auto& g : groups) out.push_back(std::move(g));
    return out;
  }
};

void prepareFigures(const Index& ix, const Index* from) { (void)ix.Keys.of(ix, from); }

void carryFigures(const Index& from, const Index& to) { prepareFigures(to, &from); }

caseStats statsOf(const Index& ix, const checkTests& checks, const caseFilter& f, const Index* was,
                  const caseStats* prev) {
  caseStats s;
  const auto kp = ix.Keys.of(ix, was);
  const caseKeys& keys = *kp;
  const bool found = f.by == "found";
  // Counted on from the sums of the index before when this index's ids are
  // made from its own and few cases differ; past a few counting afresh costs
  // less.
  const figureSums* before = prev != nullptr && was != nullptr ? prev->sums.get() : nullptr;
  std::vector<uint32_t> changed;
  if (before != nullptr) {
    const caseKeys& old = *before->keys;
    if (before->found != found || old.g != keys.g || old.cases.size() != keys.cases.size() ||
        was->Cases.size() != keys.cases.size()) {
      before = nullptr;
    } else {
      const size_t most = std::max<size_t>(64, keys.cases.size() / 16);
      for (uint32_t i = 0; before != nullptr && i < keys.cases.size(); ++i) {
        if (old.cases[i] != was->Cases[i].get())
          before = nullptr;  // the sums were not those of was
        else if (keys.cases[i] != old.cases[i]) {
          if (changed.size() == most) before = nullptr;
          changed.push_back(i);
        }
      }
    }
  }
  auto sums = before != nullptr ? std::make_shared<figureSums>(*before) : std::make_shared<figureSums>(kp, found);
  sums->keys = kp;
  if (before == nullptr) {
    s.sel = selectCases(ix, checks, f);
    sums->daysSorted = false;
    for (uint32_t i = 0, m = 0, c = 0; i < keys.cases.size(); ++i) {
      const Case* cp = keys.cases[i];
      const bool matched = m < s.sel.matched.size() && s.sel.matched[m] == cp;
      const bool counted = c < s.sel.counted.size() && s.sel.counted[c] == cp;
      m += matched, c += counted;
      const share sh = shareOf(*cp, keys.at[i], matched, counted, checks, f);
      if (sh.any()) sums->count(*cp, keys.at[i], sh, 1);
    }
    sums->sortDays();
  } else {
    const caseKeys& old = *before->keys;
    const caseSelection& was_ = prev->sel;
    // Which cases the selection before matched and counted, by place.
    auto flags = [&](const std::vector<const Case*>& list, const caseKeys& of) {
      std::vector<char> out(of.cases.size(), 0);
      for (uint32_t i = 0, j = 0; i < of.cases.size() && j < list.size(); ++i) {
        if (of.cases[i] == list[j]) out[i] = 1, ++j;
      }
      return out;
    };
    std::vector<char> wasMatched = flags(was_.matched, old), wasCounted = flags(was_.counted, old);
    if (f.once) {
      // A case of a batch that comes in or goes moves the leads of the others:
      // the selection is made afresh, and every case whose part differs is
      // counted again.
      s.sel = selectCases(ix, checks, f);
      const std::vector<char> isMatched = flags(s.sel.matched, keys), isCounted = flags(s.sel.counted, keys);
      changed.clear();
      for (uint32_t i = 0; i < keys.cases.size(); ++i) {
        if (keys.cases[i] != old.cases[i] || wasMatched[i] != isMatched[i] || wasCounted[i] != isCounted[i])
          changed.push_back(i);
      }
      for (const uint32_t i : changed) {
        sums->count(*old.cases[i], old.at[i],
                    shareOf(*old.cases[i], old.at[i], wasMatched[i], wasCounted[i], checks, f), -1);
        sums->count(*keys.cases[i], keys.at[i],
                    shareOf(*keys.cases[i], keys.at[i], isMatched[i], isCounted[i], checks, f), 1);
      }
    } else {
      // Only the changed cases are matched again; the others keep their places.
      s.sel.matched.reserve(was_.matched.size() + changed.size());
      for (uint32_t i = 0, k = 0; i < keys.cases.size(); ++i) {
        const bool isChanged = k < changed.size() && changed[k] == i;
        if (!isChanged) {
          if (wasMatched[i]) s.sel.matched.push_back(keys.cases[i]);
          continue;
        }
        ++k;
        const Case& now = *keys.cases[i];
        const bool isIn = f.match(now, checks);
        sums->count(*old.cases[i], old.at[i],
                    shareOf(*old.cases[i], old.at[i], wasMatched[i], wasCounted[i], checks, f), -1);
        sums->count(now, keys.at[i], shareOf(now, keys.at[i], isIn, isIn, checks, f), 1);
        if (isIn) s.sel.matched.push_back(&now);
      }
      s.sel.counted = s.sel.matched;
    }
  }
  const figureSums& n = *sums;
  s.types = n.types.named(keys.labels);
  s.reported = n.reported.named(keys.labels);
  // A figure whose sums the cases that came and went left as they were is the
  // one counted before, shared (before counts by the same ids).
  auto named = [&](const idTally figureSums::*sum, const shared<tally> caseFigures::*kept, const dictionary& d) {
    if (before != nullptr && sameCounts(n.*sum, before->*sum)) return prev->*kept;
    return shared<tally>((n.*sum).named(d));
  };
  s.models = named(&figureSums::models, &caseFigures::models, keys.g->models);
  s.centers = named(&figureSums::centers, &caseFigures::centers, keys.g->centers);
  s.experts = named(&figureSums::experts, &caseFigures::experts, keys.g->experts);
  s.letters = named(&figureSums::letters, &caseFigures::letters, keys.g->letters);
  s.soldMonths = named(&figureSums::soldMonths, &caseFigures::soldMonths, keys.g->sales);
  s.modelTypes = n.modelTypes.named(keys.g->models, keys.labels);
  s.monthTypes = n.monthTypes.named(keys.g->months, keys.labels);
  s.findings = n.findings.named(keys.labels, keys.labels);
  for (size_t t = 0; t < n.byType.size(); ++t) {
    if (!n.types.of(static_cast<uint32_t>(t))) continue;
    s.service.emplace(keys.labels.names[t], serviceTally{n.byType[t].buckets, n.byType[t].days});
  }
  s.firstSale = s.soldMonths.empty() ? std::string() : s.soldMonths.begin()->first;
  s.lastSale = s.soldMonths.empty() ? std::string() : s.soldMonths.rbegin()->first;
  s.versions = n.versionRows();
  if (before != nullptr && sameCounts(n.onBarcode, before->onBarcode)) {
    // The same groups as before (a case that changed kept its barcode, as
    // the ids are shared): only those holding a changed case take its copy.
    std::unordered_map<const Case*, const Case*> now;
    for (const uint32_t i : changed) {
      if (keys.cases[i] != before->keys->cases[i]) now.emplace(before->keys->cases[i], keys.cases[i]);
    }
    s.repeats = prev->repeats;
    for (size_t g = 0; g < s.repeats.size() && !now.empty(); ++g) {
      const repeatGroup& group = s.repeats[g];
      if (std::none_of(group.cases.begin(), group.cases.end(), [&](const Case* c) { return now.contains(c); }))
        continue;
      repeatGroup copy = group;
      for (const Case*& c : copy.cases) {
        if (auto it = now.find(c); it != now.end()) c = it->second;
      }
      s.repeats.replace(g, std::move(copy));
    }
  } else {
    s.repeats = n.repeatGroups();
  }
  for (const int64_t b : n.bursts.n) {
    s.burstCases += b;
    s.burstGroups += b != 0;
  }
  s.checks = n.checks;
  s.statuses = n.statuses;
  const std::vector<uint32_t> counted = placesOf(keys, s.sel.counted);
  for (size_t i = 0; i < counted.size(); ++i) {
    const int64_t r = keys.at[counted[i]].reported;
    s.earliest = i ? std::min(s.earliest, r) : r;
    s.latest = i ? std::max(s.latest, r) : r;
  }
  s.anyCounted = !counted.empty();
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
  s.sums = std::move(sums);
  return s;
}

std::optional<caseStats> statsAfter(const Index& ix, const checkTests& checks, const caseFilter& f, const Index& was,
                                    const caseStats& prev) {
  return statsOf(ix, checks, f, &was, &prev);
}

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

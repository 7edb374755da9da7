// Failure types and models with clearly more complaints in the latest 30 days
// than in the windows of 30 days before.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "internal/cases/cases.h"
#include "internal/cases/internal.h"
#include "internal/cases/keys.h"

namespace pel::cases {
namespace {

constexpr int64_t kDayMS = 86'400'000;
constexpr int64_t kWindowMS = 30 * kDayMS;
constexpr int kMaxWindows = 6;
constexpr size_t kMaxItems = 6;

std::tm localTM(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string dateOf(int64_t ms) {
  std::tm tm = localTM(ms);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Local midnight of the day after the day of ms.
int64_t nextMidnight(int64_t ms) {
  std::tm tm = localTM(ms);
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

using series = std::array<int, kMaxWindows + 1>;

// Raises the series of id for a case in window w, the series made on first
// use.
void addTo(std::vector<series>& by, uint32_t id, uint32_t w) {
  if (id >= by.size()) by.resize(id + 1, series{});
  by[id][kMaxWindows - w]++;
}

// Adds the rising series of one kind to items.
void risingItems(std::string_view kind, const std::vector<series>& by, const dictionary& names, int windows,
                 std::vector<risingItem>& items) {
  for (size_t id = 0; id < by.size(); ++id) {
    const series& s = by[id];
    const int latest = s[kMaxWindows];
    if (latest < 3 || names.names[id] == kNotSorted) continue;
    int sum = 0;
    for (int i = kMaxWindows - windows; i < kMaxWindows; ++i) sum += s[i];
    const double mean = static_cast<double>(sum) / windows;
    if (1.5 * mean > latest || latest - mean < 2) continue;
    risingItem it{std::string(kind), names.names[id], latest, mean, {}};
    it.series.assign(s.begin() + (kMaxWindows - windows), s.end());
    items.push_back(std::move(it));
  }
}

}  // namespace

risingGround risingGroundOf(const std::vector<const Case*>& cases) {
  risingGround g;
  if (cases.empty()) return g;
  const int64_t newest = cases.front()->Reported;
  const int64_t oldest = cases.back()->Reported;
  const int64_t end = nextMidnight(newest);
  for (int i = kMaxWindows; i >= 1; --i) {
    if (oldest < end - i * kWindowMS) {
      g.windows = i;
      break;
    }
  }
  g.from = dateOf(end - kWindowMS);
  g.to = dateOf(newest);
  g.window.reserve(cases.size());
  for (const Case* c : cases) {
    const int64_t w = ((end - c->Reported - 1) / kDayMS) / 30;
    g.window.push_back(static_cast<uint8_t>(std::clamp<int64_t>(w, 0, 255)));
  }
  return g;
}

std::optional<rising> risingOf(const caseKeys& keys, const std::vector<uint32_t>& places, bool found) {
  if (keys.cases.empty()) return std::nullopt;
  const risingGround& g = keys.g->rising;
  rising out;
  out.windows = g.windows;
  out.from = g.from;
  out.to = g.to;
  if (out.windows < 2) return out;
  // Each series counts the windows oldest first, the latest in its last place.
  std::vector<series> types, models;  // by label id, by model id
  for (uint32_t i : places) {
    const uint32_t w = g.window[i];
    if (w > static_cast<uint32_t>(out.windows)) continue;
    const auto& k = keys.at[i];
    addTo(types, found ? k.found : k.type, w);
    if (k.hasModel) addTo(models, k.model, w);
  }
  risingItems("model", models, keys.g->models, out.windows, out.items);
  risingItems("type", types, keys.labels, out.windows, out.items);
  // Equal rises by name, then kind.
  std::sort(out.items.begin(), out.items.end(), [](const risingItem& a, const risingItem& b) {
    const double da = a.recent - a.usual, db = b.recent - b.usual;
    if (da != db) return da > db;
    if (a.name != b.name) return a.name < b.name;
    return a.kind < b.kind;
  });
  if (out.items.size() > kMaxItems) {
    out.more = static_cast<int>(out.items.size() - kMaxItems);
    out.items.resize(kMaxItems);
  }
  return out;
}

std::optional<rising> risingOf(const Index& ix, const checkTests& checks, const std::optional<caseSet>& leads,
                               const caseFilter& f) {
  if (ix.Cases.empty()) return std::nullopt;
  const auto kp = ix.Keys.of(ix);
  const caseKeys& keys = *kp;
  std::vector<uint32_t> places;
  if (keys.g->rising.windows >= 2) {
    caseFilter g = f;
    g.from.reset();
    g.to.reset();
    g.month.clear();
    const auto last = static_cast<uint8_t>(keys.g->rising.windows);
    for (uint32_t i = 0; i < keys.cases.size(); ++i) {
      if (keys.g->rising.window[i] > last) continue;
      const Case& c = *keys.cases[i];
      if (leads && !leads->contains(&c)) continue;
      if (g.match(c, checks)) places.push_back(i);
    }
  }
  return risingOf(keys, places, f.by == "found");
}

base::OrderedJson toJSON(const std::optional<rising>& r) {
  if (!r) return nullptr;
  base::OrderedJson items = base::OrderedJson::array();
  for (const auto& it : r->items) {
    items.push_back(
        {{"kind", it.kind}, {"name", it.name}, {"recent", it.recent}, {"usual", it.usual}, {"series", it.series}});
  }
  base::OrderedJson j = {{"from", r->from}, {"to", r->to}, {"windows", r->windows}, {"items", std::move(items)}};
  if (r->more > 0) j["more"] = r->more;
  return j;
}

}  // namespace pel::cases

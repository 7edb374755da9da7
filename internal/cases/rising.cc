// Failure types and models with clearly more complaints in the latest 30 days
// than in the windows of 30 days before.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "internal/cases/cases.h"
#include "internal/cases/internal.h"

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

}  // namespace

std::optional<rising> risingOf(const Index& ix, const checkTests& checks, const std::optional<caseSet>& leads,
                               const caseFilter& f) {
  if (ix.Cases.empty()) return std::nullopt;
  rising out;
  const int64_t newest = ix.Cases.front()->Reported;
  const int64_t oldest = ix.Cases.back()->Reported;
  const int64_t end = nextMidnight(newest);
  for (int i = kMaxWindows; i >= 1; --i) {
    if (oldest < end - i * kWindowMS) {
      out.windows = i;
      break;
    }
  }
  out.from = dateOf(end - kWindowMS);
  out.to = dateOf(newest);
  if (out.windows < 2) return out;

  caseFilter g = f;
  g.from.reset();
  g.to.reset();
  g.month.clear();
  // By kind, then name; each series counts the windows oldest first, the
  // latest in its last place.
  // Names point into the index.
  std::map<std::pair<std::string_view, std::string_view>, series> all;
  for (const auto& cp : ix.Cases) {
    const Case& c = *cp;
    const int64_t w = ((end - c.Reported - 1) / kDayMS) / 30;
    if (w > out.windows) continue;
    if (leads && !leads->contains(&c)) continue;
    if (!g.match(c, checks)) continue;
    all[{"type", typeName(c, g.by)}][kMaxWindows - w]++;
    if (!c.Unit.Model.empty()) all[{"model", c.Unit.Model}][kMaxWindows - w]++;
  }
  for (const auto& [key, s] : all) {
    if (key.second == kNotSorted) continue;
    const int latest = s[kMaxWindows];
    int sum = 0;
    for (int i = kMaxWindows - out.windows; i < kMaxWindows; ++i) sum += s[i];
    const double mean = static_cast<double>(sum) / out.windows;
    if (latest < 3 || 1.5 * mean > latest || latest - mean < 2) continue;
    risingItem it{std::string(key.first), std::string(key.second), latest, mean, {}};
    it.series.assign(s.begin() + (kMaxWindows - out.windows), s.end());
    out.items.push_back(std::move(it));
  }
  std::stable_sort(out.items.begin(), out.items.end(), [](const risingItem& a, const risingItem& b) {
    const double da = a.recent - a.usual, db = b.recent - b.usual;
    if (da != db) return da > db;
    return a.name < b.name;
  });
  if (out.items.size() > kMaxItems) {
    out.more = static_cast<int>(out.items.size() - kMaxItems);
    out.items.resize(kMaxItems);
  }
  return out;
}

base::OrderedJson toJSON(const std::optional<rising>& r) {
  if (!r) return nullptr;
  base::OrderedJson items = base::OrderedJson::array();
  for (const auto& it : r->items) {
    items.push_back({{"kind", it.kind}, {"name", it.name}, {"recent", it.recent}, {"usual", it.usual},
                     {"series", it.series}});
  }
  base::OrderedJson j = {{"from", r->from}, {"to", r->to}, {"windows", r->windows}, {"items", std::move(items)}};
  if (r->more > 0) j["more"] = r->more;
  return j;
}

}  // namespace pel::cases

#pragma once
// Test helpers of the case list routes: a case index made in memory and served
// through the whole handler, with cases written as a key, a time and changes.

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/cases/cases.h"
#include "internal/web/browse_testutil.h"
#include "internal/web/case_index.h"
#include "internal/web/impl.h"

namespace pel::web::testutil {

inline const std::string kG = "120363000000000001@g.us";
inline const std::string kH = "120363000000000002@g.us";

// A build that hands out a fixed index, or fails.
class FixedCases final : public Complaints {
 public:
  std::shared_ptr<const cases::Index> ix = std::make_shared<cases::Index>();
  bool fail = false;
  base::Result<std::shared_ptr<const cases::Index>> build(const base::Context&, store::DB&) override {
    if (fail) return base::Fail("case index: injected");
    return ix;
  }
};

// Milliseconds of a wall-clock time in the process's local zone.
inline int64_t At(int y, int mo, int d, int h = 12, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

// A sales date as the form reader gives it: midnight in the complaint zone.
inline std::chrono::sys_seconds SoldOn(int y, int mo, int d) {
  return cases::ComplaintZone().Midnight(std::chrono::year_month_day{
      std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)), std::chrono::day(static_cast<unsigned>(d))});
}

// A case in chat kG typed "Cooling", with an SR and no sales date, then changed.
inline std::shared_ptr<cases::Case> Case(std::string key, int64_t at,
                                         const std::function<void(cases::Case&)>& change = {}) {
  auto c = std::make_shared<cases::Case>();
  c->Key = std::move(key);
  c->Reported = at;
  c->Chat = kG;
  c->Type = "Cooling";
  c->Fields.SR = "SR-" + c->Key;
  c->Posts = {1};
  if (change) change(*c);
  return c;
}

// An index of the cases, newest first as the build leaves them (equal times
// in the given order).
inline std::shared_ptr<cases::Index> Index(std::vector<std::shared_ptr<cases::Case>> list) {
  auto ix = std::make_shared<cases::Index>();
  ix->Built = base::NowMS();
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->Reported > b->Reported; });
  for (auto& c : list) {
    ix->ByKey[c->Key] = c;
    ix->Cases.push_back(c);
  }
  return ix;
}

struct CaseRoutes : Browse {
  std::shared_ptr<FixedCases> cases_ = std::make_shared<FixedCases>();
  void SetUp() override { f.srv.Cases = cases_; }
  // Serves this index from now on.
  void Serve(std::shared_ptr<const cases::Index> ix) {
    cases_->ix = ix ? std::move(ix) : std::make_shared<cases::Index>();
    f.srv.impl().cases.forget();
  }
  // Karim and Rina, and the chats kG "Service team" and kH "Shop".
  static Table People() {
    Table fx;
    fx.people = {{"karim", "8801711000001", "Karim"}, {"rina", "8801711000002", "Rina"}};
    fx.chats = {{kG, "Service team"}, {kH, "Shop"}};
    return fx;
  }
};

}  // namespace pel::web::testutil

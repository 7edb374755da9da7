#pragma once
// Test helpers of the complaint pages: an archive with a complaint chat whose
// cases the real build reads, a clock that never lets the kept index go stale
// by itself (so a page sees a change only when its writer dropped the index),
// and POST requests as the program's window sends them.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "internal/base/clock.h"
#include "internal/cases/cases.h"
#include "internal/web/browse_testutil.h"
#include "internal/web/case_index.h"
#include "internal/web/impl.h"

namespace pel::web::testutil {

inline constexpr std::string_view kComplaints = "g@g.us";

// A complete form: SR, model and problem.
inline std::string Form(std::string_view sr, std::string_view problem = "noise", std::string_view extra = "") {
  std::string s = "SR: " + std::string(sr) + "\nModel: 250L\nProblem: " + std::string(problem);
  if (!extra.empty()) s += "\n" + std::string(extra);
  return s;
}

struct CaseSite : Browse {
  std::atomic<int64_t> now{1'800'000'000'000};
  base::ScopedClock clock{[this] { return now.load(); }};

  // The table, with every chat of it that the test names made a complaint chat.
  void Complaints(const Table& fx, std::vector<std::string> chats = {std::string(kComplaints)}) {
    Make(fx);
    for (const auto& c : chats) {
      Sql("INSERT OR REPLACE INTO chat_role(chat_id, role, set_at, set_by) VALUES('" + c +
          "', 'complaints', 1, 'you');");
    }
  }
  // Two people and the complaint chat, for tests that only add messages.
  Table Base() {
    return {.people = {{"karim", "8801711000001", "Karim"}, {"rahim", "8801711000002", "Rahim"}},
            .chats = {{std::string(kComplaints), "Complaints"}}};
  }
  Response Post(const std::string& target, const std::string& body) { return f.Do(Own("POST", target, body)); }
  // The kept index (built when none is kept).
  std::shared_ptr<const cases::Index> Index() {
    auto ix = f.srv.impl().cases.get(base::Context());
    EXPECT_TRUE(ix) << ix.error().Message();
    return ix ? *ix : nullptr;
  }
};

}  // namespace pel::web::testutil

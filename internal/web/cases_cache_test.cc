#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/web/browse_testutil.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers

// A build that can be held open until the test lets it finish.
class HeldCases final : public Complaints {
 public:
  std::atomic<int> builds{0};
  std::atomic<bool> fail{false};
  std::promise<void> started;
  std::shared_future<void> release;
  bool hold = false;

  base::Result<std::shared_ptr<const cases::Index>> build(const base::Context&, store::DB&) override {
    const int n = ++builds;
    if (hold && n == 1) {
      started.set_value();
      release.wait();
    }
    if (fail) return base::Fail("case index: injected");
    auto ix = std::make_shared<cases::Index>();
    ix->Built = base::NowMS();
    return std::shared_ptr<const cases::Index>(ix);
  }
};

struct CaseCache : Browse {
  std::atomic<int64_t> now{1'700'000'000'000};
  base::ScopedClock clock{[this] { return now.load(); }};
  std::shared_ptr<HeldCases> cases = std::make_shared<HeldCases>();
  void SetUp() override { f.srv.Cases = cases; }

  std::shared_ptr<const cases::Index> index() {
    auto ix = f.srv.caseIndex(base::Context());
    EXPECT_TRUE(ix) << ix.error().Message();
    return ix ? *ix : nullptr;
  }
  // Any committed write moves the archive's change generation.
  void change() { Sql("INSERT OR REPLACE INTO meta(key, value) VALUES('test_change', '" + std::to_string(now) + "');"); }
};

TEST_F(CaseCache, ManyCallersOneBuild) {
  std::vector<std::shared_ptr<const cases::Index>> got(32);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < got.size(); ++i) {
      callers.emplace_back([&, i] { got[i] = *f.srv.caseIndex(base::Context()); });
    }
  }
  EXPECT_EQ(cases->builds, 1);
  for (const auto& ix : got) EXPECT_EQ(ix, got.front());
}

TEST_F(CaseCache, GraceAfterAChange) {
  const auto first = index();
  EXPECT_EQ(index(), first);  // nothing changed
  change();
  now += 59'999;
  EXPECT_EQ(index(), first);  // changed, but young
  now += 1;
  const auto second = index();
  EXPECT_NE(second, first);
  EXPECT_EQ(cases->builds, 2);
  now += 120'000;
  EXPECT_EQ(index(), second);  // old, but nothing changed
  f.srv.forgetCases();
  EXPECT_NE(index(), second);  // dropped: built again at once
  EXPECT_EQ(cases->builds, 3);
}

TEST_F(CaseCache, AFailedBuildIsAnsweredAndTriedAgain) {
  const auto first = index();
  change();
  now += 60'000;
  cases->fail = true;
  auto failed = f.srv.caseIndex(base::Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "case index: injected");
  cases->fail = false;
  const auto again = index();
  EXPECT_NE(again, first);
  EXPECT_EQ(cases->builds, 3);
}

TEST_F(CaseCache, AChangeDuringABuildMakesItsIndexStale) {
  cases->hold = true;
  std::promise<void> go;
  cases->release = go.get_future().share();
  auto startedFuture = cases->started.get_future();
  std::shared_ptr<const cases::Index> first;
  std::jthread caller([&] { first = *f.srv.caseIndex(base::Context()); });
  startedFuture.wait();
  change();  // while the build reads
  go.set_value();
  caller.join();
  now += 60'000;
  EXPECT_NE(index(), first);
  EXPECT_EQ(cases->builds, 2);
}

TEST_F(CaseCache, ADropDuringABuildDropsItsResult) {
  cases->hold = true;
  std::promise<void> go;
  cases->release = go.get_future().share();
  auto startedFuture = cases->started.get_future();
  std::shared_ptr<const cases::Index> first;
  std::jthread caller([&] { first = *f.srv.caseIndex(base::Context()); });
  startedFuture.wait();
  std::jthread dropper([&] { f.srv.forgetCases(); });  // waits for the build
  go.set_value();
  caller.join();
  dropper.join();
  EXPECT_NE(index(), first);
  EXPECT_EQ(cases->builds, 2);
}

TEST_F(CaseCache, AnEndedRequestGetsItsErrorAndBuildsNothing) {
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  EXPECT_FALSE(f.srv.caseIndex(ctx));
  EXPECT_EQ(cases->builds, 0);
}

TEST_F(CaseCache, TheRealBuild) {
  f.srv.Cases = nullptr;
  Make({.people = {{"karim", "8801711000001", "Karim"}},
        .chats = {{"g@g.us", "Team"}},
        .msgs = {{"a", "g@g.us", "karim", 1000, "SR: 1234567\nModel: X\nProblem: noise"}}});
  Sql("INSERT INTO chat_role(chat_id, role, set_at, set_by) VALUES('g@g.us', 'complaints', 1, 'you');");
  const auto ix = index();
  ASSERT_EQ(ix->Cases.size(), 1u);
  EXPECT_EQ(ix->Cases[0]->Key, "sr:1234567");
  EXPECT_EQ(Get("/api/unit?value=1234567")["complaints"], 1);
}

TEST_F(CaseCache, NeverInsideAWrite) {
  EXPECT_DEBUG_DEATH(
      (void)f.srv.DB->Write(base::Context(),
                            [&](store::Tx&) -> base::Status {
                              f.srv.forgetCases();
                              return base::Ok();
                            }),
      "InWrite");
}

}  // namespace
}  // namespace pel::web

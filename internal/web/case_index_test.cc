#include "internal/web/case_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/cases/cases.h"
#include "internal/store/keep.h"
#include "internal/web/browse_testutil.h"
#include "internal/web/impl.h"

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
    auto ix = f.srv.impl().cases.get(base::Context());
    EXPECT_TRUE(ix) << ix.error().Message();
    return ix ? *ix : nullptr;
  }
  // Any committed write moves the archive's change generation.
  void change() {
    Sql("INSERT OR REPLACE INTO meta(key, value) VALUES('test_change', '" + std::to_string(now) + "');");
  }
};

TEST_F(CaseCache, ManyCallersOneBuild) {
  std::vector<std::shared_ptr<const cases::Index>> got(32);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < got.size(); ++i) {
      callers.emplace_back([&, i] { got[i] = *f.srv.impl().cases.get(base::Context()); });
    }
  }
  EXPECT_EQ(cases->builds, 1);
  for (const auto& ix : got) EXPECT_EQ(ix, got.front());
}

// Read ahead when serving begins, the index serves the first case page and
// the home page's summary: neither waits for a read of its own.
TEST_F(CaseCache, ReadAheadServesTheFirstPages) {
  // A start stopped before its read ahead began reads nothing: the read ends
  // with the program's work.
  auto [stopped, stop] = base::Context().WithCancel();
  stop();
  f.srv.PrepareCases(stopped);
  EXPECT_EQ(cases->builds, 0);
  f.srv.PrepareCases(base::Context());
  EXPECT_EQ(cases->builds, 1);
  for (const char* target : {"/api/cases", "/api/cases/summary"}) {
    SCOPED_TRACE(target);
    Response w = f.Do(Own("GET", target));
    EXPECT_EQ(w.status, 200) << w.body;
  }
  EXPECT_EQ(cases->builds, 1);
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
  f.srv.impl().cases.forget();
  EXPECT_NE(index(), second);  // dropped: built again at once
  EXPECT_EQ(cases->builds, 3);
}

TEST_F(CaseCache, AFailedBuildIsAnsweredAndTriedAgain) {
  const auto first = index();
  change();
  now += 60'000;
  cases->fail = true;
  auto failed = f.srv.impl().cases.get(base::Context());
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
  std::jthread caller([&] { first = *f.srv.impl().cases.get(base::Context()); });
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
  std::jthread caller([&] { first = *f.srv.impl().cases.get(base::Context()); });
  startedFuture.wait();
  std::jthread dropper([&] { f.srv.impl().cases.forget(); });  // waits for the build
  go.set_value();
  caller.join();
  dropper.join();
  EXPECT_NE(index(), first);
  EXPECT_EQ(cases->builds, 2);
}

TEST_F(CaseCache, AnEndedRequestGetsItsErrorAndBuildsNothing) {
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  EXPECT_FALSE(f.srv.impl().cases.get(ctx));
  EXPECT_EQ(cases->builds, 0);
}

// A case page that waits for a read connection holds the case index's lock
// meanwhile for no other: a drop (or another case page) goes ahead, and the
// waiting page ends with its request, building nothing.
TEST_F(CaseCache, AWaitForAConnectionHoldsNoOtherCasePage) {
  auto first = index();
  std::vector<sqlite::Pool::Lease> busy;
  {
    sqlite::NestedLeasesForTests fill;  // this thread holds every read connection
    for (int i = 0; i < store::DB::kReaders; ++i) {
      auto l = f.srv.DB->Read(base::Context());
      ASSERT_TRUE(l);
      busy.push_back(std::move(*l));
    }
  }
  auto [ctx, cancel] = base::Context().WithCancel();
  std::future<bool> waiting =
      std::async(std::launch::async, [&, c = ctx] { return static_cast<bool>(f.srv.impl().cases.get(c)); });
  while (f.srv.DB->ReadersWaiting() == 0) std::this_thread::yield();
  f.srv.impl().cases.forget();  // takes the lock the waiting page must not hold
  cancel();
  EXPECT_FALSE(waiting.get()) << "its request ended while it waited";
  busy.clear();
  EXPECT_EQ(cases->builds, 1);
  EXPECT_NE(index(), first) << "built again after the drop";
  EXPECT_EQ(cases->builds, 2);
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

// What the build reads besides the messages makes the kept index stale at
// once, with no writer dropping it and well inside the grace; other writes
// wait out the grace.
TEST_F(CaseCache, ItsOtherInputsMakeItStaleAtOnce) {
  f.srv.Cases = nullptr;
  Make({.people = {{"karim", "8801711000001", "Karim"}, {"rahim", "8801711000002", "Rahim"}},
        .chats = {{"g@g.us", "Team"}},
        .msgs = {{"a", "g@g.us", "karim", 1000, "SR: 1234567\nModel: X\nProblem: noise"}}});
  Sql("INSERT INTO chat_role(chat_id, role, set_at, set_by) VALUES('g@g.us', 'complaints', 1, 'you');"
      "INSERT OR REPLACE INTO chat_keep(chat_id, mode, set_at, set_by) VALUES('g@g.us', 'full', 1, 'you');");
  ASSERT_EQ(index()->Cases.size(), 1u);
  const base::Context ctx;
  struct step {
    const char* label;
    std::function<void()> change;
    bool stale;
    size_t cases;
  };
  const step steps[] = {
      {"a write of something else", [&] { change(); }, false, 1},
      {"a note", [&] { ASSERT_TRUE(cases::SetNote(ctx, *f.srv.DB, "sr:1234567", "", "closed", "seen")); }, true, 1},
      {"a pair decision", [&] { ASSERT_TRUE(cases::SetPair(ctx, *f.srv.DB, "sr:1|sr:2", "different")); }, true, 1},
      {"the chat kept latest only", [&] { ASSERT_TRUE(store::SetChatKeep(*f.srv.DB, ctx, "g@g.us", "latest", "you")); },
       true, 0},
      {"kept in full again", [&] { ASSERT_TRUE(store::SetChatKeep(*f.srv.DB, ctx, "g@g.us", "full", "you")); }, true,
       1},
      {"its role taken away", [&] { Sql("DELETE FROM chat_role WHERE chat_id='g@g.us';"); }, true, 0},
      {"its role given back",
       [&] { Sql("INSERT INTO chat_role(chat_id, role, set_at, set_by) VALUES('g@g.us', 'complaints', 2, 'you');"); },
       true, 1},
      {"two people merged",
       [&] {
         Sql("UPDATE identity SET merged_into='" + b.person.at("rahim") + "' WHERE identity_id='" +
             b.person.at("karim") + "';");
       },
       true, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    const auto before = index();
    s.change();
    now += 1000;
    const auto after = index();
    EXPECT_EQ(after != before, s.stale);
    EXPECT_EQ(after->Cases.size(), s.cases);
    if (!after->Cases.empty()) {
      EXPECT_EQ(after->Cases[0]->Status, s.label == std::string("a write of something else") ? "" : "closed");
    }
    EXPECT_EQ(index(), after) << "built once";
  }
}

// A decision saved through the pages is applied to the kept index in place:
// the next index shares the cases the decision didn't touch, shows it, and
// stays current. Another input changed meanwhile, or a decision that reaches
// further than its case, makes it build again; messages that came in
// meanwhile still wait out the grace.
TEST_F(CaseCache, DecisionsApplyToTheKeptIndexInPlace) {
  f.srv.Cases = nullptr;
  Make({.people = {{"karim", "8801711000001", "Karim"}},
        .chats = {{"g@g.us", "Team"}, {"h@g.us", "Tests"}},
        .msgs = {{"a", "g@g.us", "karim", 1000, "SR: 1234567\nModel: X\nProblem: noise"},
                 {"b", "g@g.us", "karim", 2000, "SR: 7654321\nModel: X\nProblem: door"}}});
  Sql("INSERT INTO chat_role(chat_id, role, set_at, set_by) VALUES('g@g.us', 'complaints', 1, 'you');"
      "INSERT OR REPLACE INTO chat_keep(chat_id, mode, set_at, set_by) VALUES('g@g.us', 'full', 1, 'you');");
  ASSERT_EQ(index()->Cases.size(), 2u);
  ASSERT_EQ(index()->Cases.size(), 2u) << "the first-run marking makes one more build";
  auto post = [&](const std::string& target, const base::Json& body) {
    Response w = f.Do(Own("POST", target, body.dump()));
    EXPECT_EQ(w.status, 200) << w.body;
  };
  auto note = [&](const std::string& status) {
    post("/api/case", {{"key", "sr:1234567"}, {"type", "Compressor"}, {"status", status}, {"note", "seen"}});
  };
  struct step {
    const char* label;
    std::function<void()> change;
    bool inPlace;
    std::string status;  // of sr:1234567 afterwards
    bool current;        // still the kept index once the grace is over
  };
  const step steps[] = {
      {"a note", [&] { note("closed"); }, true, "closed", true},
      {"a type chosen by hand",
       [&] {
         post("/api/case", {{"key", "sr:1234567"}, {"type", "Noise"}, {"status", "closed"}, {"note", ""}});
       },
       true, "closed", true},
      {"a chat marked as no complaint",
       [&] {
         post("/api/cases/review", {{"key", "chat:g@g.us"}});
       },
       true, "closed", true},
      {"a note after another chat's role changed",
       [&] {
         Sql("INSERT INTO chat_role(chat_id, role, set_at, set_by) VALUES('h@g.us', 'tests', 1, 'you');");
         note("unit-asked");
       },
       false, "unit-asked", true},
      {"a note after another write",
       [&] {
         change();
         note("with-ri");
       },
       true, "with-ri", false},
      {"a pair decision",
       [&] {
         post("/api/cases/review", {{"key", "pair:sr:1234567|sr:7654321"}, {"decision", "different"}});
       },
       false, "with-ri", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    f.srv.impl().cases.forget();
    const auto before = index();
    s.change();
    const auto after = index();
    ASSERT_NE(after, before);
    EXPECT_EQ(after->ByKey.at("sr:7654321") == before->ByKey.at("sr:7654321"), s.inPlace);
    EXPECT_EQ(after->ByKey.at("sr:1234567")->Status, s.status);
    EXPECT_EQ(index(), after) << "not stale";
    now += 60'000;
    EXPECT_EQ(index() == after, s.current);
  }
  const auto last = index();
  EXPECT_EQ(last->ByKey.at("sr:1234567")->Type, "Compressor");
  EXPECT_EQ(last->Unread.size(), 0u);
  post("/api/case", {{"key", "sr:7654321"}, {"type", ""}, {"status", ""}, {"note", ""}});
  EXPECT_EQ(index(), last) << "a save that changes nothing keeps the index";
  now += 60'000;
  EXPECT_EQ(index(), last) << "and it stays current";
}

// The list after a decision carries each filter's figures over from the
// index before; the answers equal those made afresh.
TEST_F(CaseCache, TheListAfterADecisionEqualsOneMadeAfresh) {
  f.srv.Cases = nullptr;
  Make({.people = {{"karim", "8801711000001", "Karim"}},
        .chats = {{"g@g.us", "Team"}},
        .msgs = {{"a", "g@g.us", "karim", 1000, "SR: 1234567\nModel: X\nProblem: noise"},
                 {"b", "g@g.us", "karim", 900'000'000, "SR: 7654321\nBarcode: 5150201AA1000\nModel: X\nProblem: door"},
                 {"c", "g@g.us", "karim", 1'800'000'000,
                  "SR: 7654322\nBarcode: 5150201AA1000\nModel: X\nProblem: noise, door"}}});
  Sql("INSERT INTO chat_role(chat_id, role, set_at, set_by) VALUES('g@g.us', 'complaints', 1, 'you');"
      "INSERT OR REPLACE INTO chat_keep(chat_id, mode, set_at, set_by) VALUES('g@g.us', 'full', 1, 'you');");
  ASSERT_EQ(index()->Cases.size(), 3u);
  const std::vector<std::string> lists = {"/api/cases", "/api/cases?status=open", "/api/cases?type=Noise&sort=oldest",
                                          "/api/cases?repeat=1", "/api/cases?once=1"};
  auto answers = [&] {
    std::vector<std::string> out;
    for (const auto& l : lists) out.push_back(Get(l).dump());
    return out;
  };
  const std::vector<base::Json> decisions = {
      {{"key", "sr:1234567"}, {"type", ""}, {"status", "closed"}, {"note", "called"}},
      {{"key", "sr:7654321"}, {"type", "Noise"}, {"status", ""}, {"note", ""}},
      {{"key", "sr:1234567"}, {"type", ""}, {"status", ""}, {"note", ""}},
  };
  for (const auto& d : decisions) {
    SCOPED_TRACE(d.dump());
    answers();  // each filter's figures of the index before
    const auto before = index();
    Response w = f.Do(Own("POST", "/api/case", d.dump()));
    ASSERT_EQ(w.status, 200) << w.body;
    ASSERT_NE(index(), before);
    ASSERT_EQ(index()->Cases.size(), before->Cases.size()) << "applied in place";
    const auto carried = answers();
    f.srv.impl().cases.forget();
    EXPECT_EQ(carried, answers());
  }
}

// A form post written by another process: the change log names it, and the
// kept reading takes it in once the grace has passed.
TEST_F(CaseCache, APostThroughASecondHandleIsSeenAfterTheGrace) {
  f.srv.Cases = nullptr;
  Make({.people = {{"karim", "8801711000001", "Karim"}},
        .chats = {{"g@g.us", "Team"}},
        .msgs = {{"a", "g@g.us", "karim", 1000, "SR: 1234567\nModel: X\nProblem: noise"}}});
  Sql("INSERT INTO chat_role(chat_id, role, set_at, set_by) VALUES('g@g.us', 'complaints', 1, 'you');");
  ASSERT_EQ(index()->Cases.size(), 1u);
  ASSERT_EQ(index()->Cases.size(), 1u) << "the first-run marking makes one more build";
  {
    auto other = store::Open(f.srv.DB->Dir);
    ASSERT_TRUE(other) << other.error().Message();
    ASSERT_TRUE(Build(**other, {.msgs = {{"b", "g@g.us", "karim", 2000, "SR: 7654321\nModel: X\nProblem: door"}}}, b));
    (*other)->Close();
  }
  EXPECT_EQ(index()->Cases.size(), 1u) << "within the grace";
  now += 60'000;
  const auto ix = index();
  ASSERT_EQ(ix->Cases.size(), 2u);
  EXPECT_EQ(ix->Cases[0]->Key, "sr:7654321");
}

// Writers, readers and droppers of the kept index at once, over the real
// build; run under ThreadSanitizer (the tsan preset) it checks the locking.
TEST_F(CaseCache, WritesReadsAndForgetsAtOnce) {
  f.srv.Cases = nullptr;
  Make({.people = {{"karim", "8801711000001", "Karim"}}, .chats = {{"g@g.us", "Team"}}});
  Sql("INSERT INTO chat_role(chat_id, role, set_at, set_by) VALUES('g@g.us', 'complaints', 1, 'you');");
  constexpr int kPosts = 40;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) {
        Table t{.msgs = {{"w" + std::to_string(i), "g@g.us", "karim", 10'000 + i,
                          "SR: " + std::to_string(5'000'000 + i) + "\nModel: X\nProblem: noise"}}};
        Built mine = b;
        if (!Build(*f.srv.DB, t, mine)) ++failures;
        f.srv.impl().cases.forget();
      }
    });
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i) {
          auto ix = f.srv.impl().cases.get(base::Context());
          if (!ix || (*ix)->Cases.size() > kPosts) ++failures;
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) f.srv.impl().cases.forget();
    });
  }
  EXPECT_EQ(failures, 0);
  f.srv.impl().cases.forget();
  EXPECT_EQ(index()->Cases.size(), static_cast<size_t>(kPosts));
}

TEST_F(CaseCache, NeverInsideAWrite) {
  // The child must not inherit a write that one of the archive's threads is in.
  f.srv.DB->Settle();
  EXPECT_DEBUG_DEATH((void)f.srv.DB->Write(base::Context(),
                                           [&](store::Tx&) -> base::Status {
                                             f.srv.impl().cases.forget();
                                             return base::Ok();
                                           }),
                     "InWrite");
}

}  // namespace
}  // namespace pel::web

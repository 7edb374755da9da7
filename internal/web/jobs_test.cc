#include "internal/web/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <latch>

#include "internal/web/impl.h"
#include "internal/web/testutil.h"

namespace pel::web {
namespace {

using testutil::Fixture;

TEST(Jobs, IdsAndTheFifteenMinuteEdge) {
  std::atomic<int64_t> now{10'000'000};
  base::ScopedClock clock([&] { return now.load(); });
  Fixture f;
  std::latch release(1);
  int64_t a = f.srv.impl().jobs.start("check", "Checking the archive", [](job&) { return base::Ok(); });
  int64_t b = f.srv.impl().jobs.start("check", "Checking the archive", [&](job&) {
    release.wait();
    return base::Ok();
  });
  int64_t c = f.srv.impl().jobs.start("check", "Checking the archive", [](job&) { return base::Ok(); });
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 3);
  // Wait for 1 and 3 to finish at the fixed time while 2 runs.
  for (;;) {
    auto l = f.srv.impl().jobs.list();
    if (l.size() == 3 && l[0].Done && l[2].Done) break;
    std::this_thread::yield();
  }
  now += 15 * 60 * 1000 - 1;
  auto listed = f.srv.impl().jobs.list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].ID, 3) << "newest first";
  now += 1;
  listed = f.srv.impl().jobs.list();
  ASSERT_EQ(listed.size(), 1u) << "finished exactly 15 minutes ago is no longer listed";
  EXPECT_EQ(listed[0].ID, 2) << "a running job is always listed";
  EXPECT_EQ(listed[0].Progress, "Starting");
  release.count_down();
  f.srv.impl().jobs.wait();
  EXPECT_EQ(f.srv.impl().jobs.start("check", "again", [](job&) { return base::Ok(); }), 4) << "ids are not reused";
}

TEST(Jobs, OutcomesRelinkAndTheLastFailure) {
  Fixture f;
  int relinks = 0;
  f.srv.Relink = [&](const base::Context&) { ++relinks; };
  auto run = [&](std::string kind, JobBody body) {
    int64_t id = f.srv.impl().jobs.start(kind, "Bringing in chat.zip", std::move(body));
    f.srv.impl().jobs.wait();
    for (const auto& j : f.srv.impl().jobs.list())
      if (j.ID == id) return j;
    ADD_FAILURE() << "job not listed";
    return job{};
  };
  auto lastFailed = [&] { return f.srv.DB->Meta("last_failed_job"); };

  job ok = run("export", [&](job& j) {
    f.srv.impl().jobs.setProgress(j, "Reading", 0.5);
    f.srv.impl().jobs.setResult(j, "Brought in 3 messages.");
    return base::Ok();
  });
  EXPECT_TRUE(ok.Done);
  EXPECT_EQ(ok.Progress, "");
  EXPECT_DOUBLE_EQ(ok.Pct, 0.98) << "the relink step's progress stays";
  EXPECT_EQ(ok.Result, "Brought in 3 messages.");
  EXPECT_EQ(relinks, 1);
  EXPECT_EQ(lastFailed(), "");
  base::OrderedJson rec = JobJSON(ok);
  EXPECT_FALSE(rec.contains("progress"));
  EXPECT_FALSE(rec.contains("error"));
  EXPECT_EQ(rec["result"], "Brought in 3 messages.");

  job bad = run("export", [](job&) { return base::Fail("That file isn't a chat export."); });
  EXPECT_EQ(bad.Err, "That file isn't a chat export.");
  EXPECT_FALSE(JobJSON(bad).contains("stopped")) << "a failure no one asked for is no stop";
  EXPECT_EQ(relinks, 1) << "no relink after a failure";
  EXPECT_THAT(lastFailed(), ::testing::StartsWith("{\"at\":"));
  EXPECT_THAT(lastFailed(), ::testing::HasSubstr("\"error\":\"That file isn't a chat export.\",\"title\":"));

  job check = run("check", [](job&) { return base::Fail("bad"); });
  EXPECT_EQ(check.Err, "bad");
  EXPECT_THAT(lastFailed(), ::testing::HasSubstr("chat export")) << "a check leaves the last failure";

  job thrown = run("export", [](job&) -> base::Status { throw std::runtime_error("boom <x>"); });
  EXPECT_EQ(thrown.Err, "something went wrong inside Pellistan (boom <x>); nothing was changed by the failed part");
  EXPECT_THAT(lastFailed(), ::testing::HasSubstr("boom \\u003cx\\u003e")) << "stored with HTML escaped";

  job backup = run("backup", [](job&) { return base::Ok(); });
  EXPECT_DOUBLE_EQ(backup.Pct, 0) << "a backup never shows the relink step";
  EXPECT_EQ(relinks, 1);
  EXPECT_EQ(lastFailed(), "") << "a later success clears it";
}

TEST(Jobs, ListedByTheJobsRoute) {
  Fixture f;
  f.srv.impl().jobs.start("check", "Checking the archive", [](job&) { return base::Ok(); });
  f.srv.impl().jobs.wait();
  Response w = f.Do(testutil::Own("GET", "/api/jobs"));
  EXPECT_THAT(w.body, ::testing::StartsWith("[{\"id\":1,\"kind\":\"check\",\"title\":\"Checking the archive\","
                                            "\"done\":true,\"started\":"));
}

// A running job asked to stop over POST /api/jobs/cancel sees its context end
// and finishes; asking again is told the job has ended, and an id no job ever
// had is told there is no such job.
TEST(Jobs, AJobAskedToStopEnds) {
  Fixture f;
  std::latch started(1);
  const int64_t id = f.srv.impl().jobs.start("export", "Bringing in chat.zip", [&](job& j) -> base::Status {
    const base::Context ctx = f.srv.impl().jobs.context(j);
    started.count_down();
    (void)ctx.SleepFor(std::chrono::hours(24));  // ends early only when asked to stop
    if (ctx.Done()) return base::Fail("Stopped.");
    return base::Ok();
  });
  started.wait();
  struct {
    const char* label;
    std::string body;
    int status;
    std::string answer;
  } asks[] = {
      {"an id of text", R"({"id":"1"})", 400, R"({"error":"Nothing to stop."})"},
      {"no id", "{}", 400, R"({"error":"Nothing to stop."})"},
      {"a job that never ran", R"({"id":99})", 404, R"({"error":"There's no such job."})"},
      {"the id after the last job's", R"({"id":)" + std::to_string(id + 1) + "}", 404,
       R"({"error":"There's no such job."})"},
      {"the running job", R"({"id":)" + std::to_string(id) + "}", 200, R"({"ok":true})"},
  };
  for (const auto& a : asks) {
    SCOPED_TRACE(a.label);
    Response w = f.Do(testutil::Own("POST", "/api/jobs/cancel", a.body));
    EXPECT_EQ(w.status, a.status);
    EXPECT_EQ(base::Json::parse(w.body), base::Json::parse(a.answer));
  }
  f.srv.impl().jobs.wait();
  const auto jobs = f.srv.impl().jobs.all();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].Done);
  EXPECT_EQ(jobs[0].Err, "Stopped.");
  EXPECT_TRUE(jobs[0].Stopped);
  EXPECT_EQ(JobJSON(jobs[0])["stopped"], true);
  EXPECT_EQ(f.srv.DB->Meta("last_failed_job"), "") << "a stop asked for is no failure to warn about";
  Response again = f.Do(testutil::Own("POST", "/api/jobs/cancel", R"({"id":)" + std::to_string(id) + "}"));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(base::Json::parse(again.body), base::Json::parse(R"({"error":"That job has already ended."})"));
}

// A job the server's end stops was not asked to stop by the user, who then
// learns of it only from the last failure: that is kept.
TEST(Jobs, AJobStoppedByTheServersEndIsAFailureToWarnAbout) {
  store::testutil::TempDir dir;
  auto db = store::testutil::MustOpen(dir.path());
  {
    auto srv = std::make_unique<Server>();
    srv->DB = db;
    std::latch started(1);
    srv->impl().jobs.start("export", "Bringing in chat.zip", [&](job& j) -> base::Status {
      const base::Context ctx = srv->impl().jobs.context(j);
      started.count_down();
      (void)ctx.SleepFor(std::chrono::hours(24));  // ends early only when asked to stop
      return base::Fail("Stopped before the end. Nothing of this export was kept.");
    });
    started.wait();
  }
  EXPECT_THAT(db->Meta("last_failed_job"),
              ::testing::HasSubstr("\"error\":\"Stopped before the end. Nothing of this export was kept.\""));
  db->Close();
}

// Anonymous memory of this process, in bytes.
int64_t anonBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("RssAnon:")) return std::stoll(line.substr(8)) * 1024;
  return 0;
}

// What a job's work freed goes back to the system when the job ends, also
// when something it made last (its result, a cache entry) is still held.
TEST(Jobs, TheMemoryAJobFreedGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators hold freed memory back on purpose (to catch
  // a use after free), so what reaches the system says nothing there.
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
#endif
  Fixture f;
  std::vector<std::string> kept;
  const int64_t before = anonBytes();
  f.srv.impl().jobs.start("check", "Checking the archive", [&](job&) {
    std::vector<std::string> work(400'000, std::string(200, 'x'));  // some 100 MB in small pieces
    kept.emplace_back(200, 'k');                                    // made after them, and kept
    return base::Ok();
  });
  f.srv.impl().jobs.wait();
  EXPECT_LT(anonBytes() - before, int64_t{24} << 20);
}

}  // namespace
}  // namespace pel::web

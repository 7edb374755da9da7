#include <gtest/gtest.h>

#include "internal/listener/workers_testutil.h"

namespace pel::listener {
namespace {

using testutil::kMin;
using testutil::kT0;

TEST(SizeWordsTest, Table) {
  struct Row {
    uint64_t n;
    const char* want;
  } rows[] = {{0, "0 MB"},
              {524'287'999, "499 MB"},
              {419'430'400, "400 MB"},
              {1'073'741'823, "1023 MB"},
              {1'073'741'824, "1.0 GB"},
              {1'610'612'736, "1.5 GB"}};
  for (const auto& r : rows) EXPECT_EQ(sizeWords(r.n), r.want) << r.n;
}

TEST(DurationTextTest, Table) {
  struct Row {
    int64_t ms;
    const char* want;
  } rows[] = {{0, "0s"}, {45'000, "45s"}, {180'000, "3m0s"}, {3'600'000, "1h0m0s"}, {5'430'000, "1h30m30s"}};
  for (const auto& r : rows) EXPECT_EQ(durationText(r.ms), r.want) << r.ms;
  EXPECT_EQ(rfc3339UTC(1'738'361'109'123), "2025-01-31T22:05:09Z");
}

class SuperviseTest : public testutil::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    start();
    m().diskFree = [this](const std::filesystem::path&) -> base::Result<store::DiskSpace> {
      if (free_ == 0) return base::Fail("statvfs failed");
      return store::DiskSpace{free_, 100'000'000'000};
    };
    free_ = 50'000'000'000;
  }
  void tick() {
    advance(testutil::kSuperviseTickMS);
    superviseTick(m(), sv_);
  }
  size_t linesWith(std::string_view needle) {
    auto text = base::ReadFile(dir_.path() / "logs" / "listener.log");
    size_t n = 0;
    for (size_t at = 0; (at = text->find(needle, at)) != std::string::npos; at += needle.size()) n++;
    return n;
  }

  std::atomic<uint64_t> free_{0};
  Supervision sv_;
};

// The course of a low-disk pause: it pauses once, holds the link down between
// the thresholds however long that lasts, and resumes at 1 GiB.
TEST_F(SuperviseTest, LowDiskPausesHoldsAndResumes) {
  constexpr uint64_t MiB = 1'048'576;
  struct Step {
    const char* label;
    uint64_t free;
    int ticks;
    State state;
    const char* hold;
    size_t disconnects, connects;
  } steps[] = {
      {"plenty", 50'000 * MiB, 1, State::Connected, "", 0, 0},
      {"400 MiB", 400 * MiB, 1, State::Paused, "disk", 1, 0},
      {"still low", 400 * MiB, 5, State::Paused, "disk", 1, 0},
      {"between the thresholds", 700 * MiB, 20, State::Paused, "disk", 1, 0},
      {"room again", 1024 * MiB, 1, State::Connected, "", 1, 1},
  };
  const size_t connects0 = calls("Connect");
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    free_ = s.free;
    for (int i = 0; i < s.ticks; i++) tick();
    EXPECT_EQ(l_->Status().State, s.state);
    EXPECT_EQ(l_->HeldBack(), s.hold);
    EXPECT_EQ(calls("Disconnect"), s.disconnects);
    EXPECT_EQ(calls("Connect") - connects0, s.connects);
    EXPECT_EQ(l_->Status().DiskFree, s.free);
    if (s.state == State::Paused) {
      EXPECT_NE(l_->Status().LastError.find("The drive is almost full (400 MB left)."), std::string::npos);
    }
  }
  EXPECT_EQ(linesWith("pausing the link:"), 1u);
  EXPECT_EQ(linesWith("resuming the link: there's room on the drive again"), 1u);
}

TEST_F(SuperviseTest, ResumeShowsConnectedWhenTheClientIsStillConnected) {
  {
    std::lock_guard lock(m().mu);
    m().hold = "disk";
  }
  m().update([](listener::Status& s) { s.State = State::Paused; });
  ASSERT_TRUE(client()->IsConnected());
  free_ = 2'000'000'000;
  tick();
  EXPECT_EQ(l_->Status().State, State::Connected);
  EXPECT_EQ(l_->HeldBack(), "");
}

TEST_F(SuperviseTest, UnreadableDiskEndsADiskPause) {
  free_ = 100;
  tick();
  ASSERT_EQ(l_->HeldBack(), "disk");
  free_ = 0;  // the measurement fails
  tick();
  EXPECT_EQ(l_->HeldBack(), "");
  EXPECT_EQ(l_->Status().DiskFree, 100u);  // left as it was
}

// Probes of a write pause: the first tick, then 120 s, 240 s and 480 s later,
// then every 600 s, each on the 30-second tick; a good probe resumes, and the
// next write pause starts its back-off afresh.
TEST_F(SuperviseTest, WriteProbeBackOff) {
  exec(
      "CREATE TRIGGER no_probe BEFORE INSERT ON meta WHEN NEW.key = 'last_write_probe' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  pauseLink(m(), "write", "The archive can't be written.");
  const int64_t start = now();
  std::vector<int64_t> probes;
  for (int i = 0; i < 80; i++) {
    const int64_t before = sv_.nextAttempt;
    tick();
    if (sv_.nextAttempt != before) probes.push_back((now() - start) / 1000);
  }
  EXPECT_EQ(probes, (std::vector<int64_t>{30, 150, 390, 870, 1470, 2070}));
  EXPECT_EQ(l_->HeldBack(), "write");
  exec("DROP TRIGGER no_probe;");
  for (int i = 0; i < 20 && l_->HeldBack() == "write"; i++) tick();
  EXPECT_EQ(l_->HeldBack(), "");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'last_write_probe'"), rfc3339UTC(now()));
  EXPECT_EQ(sv_.backoff, 60'000);

  exec(
      "CREATE TRIGGER no_probe BEFORE INSERT ON meta WHEN NEW.key = 'last_write_probe' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  pauseLink(m(), "write", "The archive can't be written.");
  tick();
  EXPECT_EQ(sv_.backoff, 120'000);
}

// How long a link that is down waits, by state, before it is connected again.
TEST_F(SuperviseTest, ReconnectWaitsByState) {
  struct Row {
    const char* label;
    State state;
    int64_t banFor;     // ms from the first tick, 0 for none
    bool newerVersion;  // the version lookup finds a newer WhatsApp Web
    int64_t want;       // minutes down at the reconnect; -1: never within 70 min
  } rows[] = {
      {"disconnected", State::Disconnected, 0, false, 3},
      {"connecting", State::Connecting, 0, false, 3},
      {"stream replaced", State::StreamReplaced, 0, false, 15},
      {"client outdated", State::ClientOutdated, 0, false, 30},
      {"client outdated, newer version", State::ClientOutdated, 0, true, 0},
      {"banned for an hour", State::TemporarilyBanned, 60 * kMin, false, 60},
      {"logged out", State::LoggedOut, 0, false, -1},
      {"needs pairing", State::NeedsPairing, 0, false, -1},
      {"qr expired", State::QRExpired, 0, false, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    client()->Disconnect();
    sv_ = Supervision{};
    sv_.lastRelease = now();
    {
      std::lock_guard lock(m().mu);
      m().downSince = 0;
      m().versionChecked = 0;
      m().banUntil = r.banFor ? now() + testutil::kSuperviseTickMS + r.banFor : 0;
    }
    wa::SetVersionLookup(r.newerVersion ? wa::VersionLookup([](const base::Context&) -> base::Result<wa::WAVersion> {
      return wa::WAVersion{9, 0, 0};
    })
                                        : nullptr);
    m().update([&](listener::Status& s) { s.State = r.state; });
    const size_t before = calls("Connect");
    int64_t first = 0, got = -1;
    for (int i = 0; i <= 140 && got < 0; i++) {
      tick();
      if (first == 0) first = now();
      if (calls("Connect") > before) got = (now() - first) / kMin;
    }
    EXPECT_EQ(got, r.want);
    wa::SetWAVersion(wa::WAVersion{2, 3000, 9});
  }
  wa::SetVersionLookup(nullptr);
}

TEST_F(SuperviseTest, FailedReconnectsAreRetriedEveryWait) {
  client()->Disconnect();
  m().update([](listener::Status& s) { s.State = State::Disconnected; });
  client()->FailConnects({base::Error("no route"), base::Error("no route")});
  const size_t before = calls("Connect");
  std::vector<int64_t> at;
  const int64_t start = now();
  for (int i = 0; i < 24; i++) {
    const size_t n = calls("Connect");
    tick();
    if (calls("Connect") > n) at.push_back((now() - start) / 1000);
  }
  EXPECT_EQ(calls("Connect") - before, 3u);
  EXPECT_EQ(at, (std::vector<int64_t>{210, 390, 570}));
  EXPECT_EQ(l_->Status().State, State::Connected);  // the third succeeded
}

}  // namespace
}  // namespace pel::listener

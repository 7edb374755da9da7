#include <gtest/gtest.h>

#include "internal/listener/workers_testutil.h"

namespace pel::listener {
namespace {

using testutil::kDay;
using testutil::kHour;
using testutil::kMin;
using testutil::kT0;

// kT0 is 10:00 UTC; midnight of that day:
constexpr int64_t kMidnight = kT0 - 10 * kHour;

class PolicyTest : public testutil::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    start();
  }
  void backfillSetting(bool on) {
    m().update([&](listener::Status& s) { s.BackfillOn = on; });
  }
};

TEST_F(PolicyTest, ModeByHourTable) {
  struct Row {
    const char* mode;
    int64_t t;
    bool history, phone;
  } rows[] = {
      {"any", kMidnight + 14 * kHour, true, true},
      {"night", kMidnight + 14 * kHour, false, false},
      {"night", kMidnight + kHour - 1000, false, false},  // 00:59:59
      {"night", kMidnight + kHour, true, true},
      {"night", kMidnight + 6 * kHour - 1000, true, true},  // 05:59:59
      {"night", kMidnight + 6 * kHour, false, false},
      {"off", kMidnight + 3 * kHour, false, true},
      {"off", kMidnight + 12 * kHour, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " at " + std::to_string((r.t - kMidnight) / 1000));
    setMode(r.mode);
    EXPECT_EQ(mayAskForHistory(m(), r.t), r.history);
    EXPECT_EQ(mayAskPhone(m(), r.t), r.phone);
    EXPECT_EQ(nextAskAt(m(), r.t), r.phone ? r.t : nextNight(r.t));
  }
}

TEST_F(PolicyTest, NextNight) {
  struct Row {
    int64_t t, want;
  } rows[] = {
      {kMidnight + kHour - 1000, kMidnight + kHour},
      {kMidnight + 5 * kHour + 59 * kMin, kMidnight + 5 * kHour + 59 * kMin},
      {kMidnight + 6 * kHour, kMidnight + kDay + kHour},
      {kMidnight + 23 * kHour, kMidnight + kDay + kHour},
      {kMidnight, kMidnight + kHour},
  };
  for (const auto& r : rows) EXPECT_EQ(nextNight(r.t), r.want) << (r.t - kMidnight) / 1000;
  // The window is the local one: 19:00 UTC is 01:00 six hours east.
  ::setenv("TZ", "<+06>-6", 1);
  ::tzset();
  EXPECT_EQ(localHour(kMidnight + 19 * kHour), 1);
  EXPECT_EQ(nextNight(kMidnight + 12 * kHour), kMidnight + 19 * kHour);
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
}

TEST_F(PolicyTest, ModeDefaultsAndChoices) {
  backfillSetting(true);
  EXPECT_EQ(l_->PhoneRequests(), "night");
  backfillSetting(false);
  EXPECT_EQ(l_->PhoneRequests(), "off");
  exec("INSERT INTO meta(key, value) VALUES ('phone_requests', 'sometimes');");
  EXPECT_EQ(l_->PhoneRequests(), "off");  // not a mode: the setting decides

  struct Row {
    const char* given;
    const char* stored;
    bool backfillOn;
  } rows[] = {{"any", "any", true}, {"off", "off", false}, {"", "night", true}, {"always", "night", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.given);
    ASSERT_TRUE(l_->SetPhoneRequests(r.given).has_value());
    EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'phone_requests'"), r.stored);
    EXPECT_EQ(l_->PhoneRequests(), r.stored);
    EXPECT_EQ(l_->Status().BackfillOn, r.backfillOn);
  }
  ASSERT_TRUE(l_->SetPhoneRequests("any").has_value());
  backfillSetting(false);
  EXPECT_EQ(l_->PhoneRequests(), "any");  // a stored mode wins over the setting
}

TEST_F(PolicyTest, SetPhoneRequestsFailureChangesNothing) {
  ASSERT_TRUE(l_->SetPhoneRequests("off").has_value());
  exec(
      "CREATE TRIGGER no_mode BEFORE UPDATE ON meta WHEN NEW.key = 'phone_requests' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;"
      "CREATE TRIGGER no_mode2 BEFORE INSERT ON meta WHEN NEW.key = 'phone_requests' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  EXPECT_FALSE(l_->SetPhoneRequests("any").has_value());
  EXPECT_EQ(l_->PhoneRequests(), "off");
  EXPECT_FALSE(l_->Status().BackfillOn);
}

}  // namespace
}  // namespace pel::listener

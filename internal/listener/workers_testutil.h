#pragma once
// A started listener whose periodic tasks are not running, a clock the test
// sets, and the process's time zone fixed to UTC, so that each worker's tick
// can be run at chosen times.

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "internal/listener/testutil.h"
#include "internal/listener/workers.h"
#include "internal/store/keep.h"

namespace pel::listener::testutil {

inline constexpr int64_t kMin = 60'000;
inline constexpr int64_t kHour = 3'600'000;
inline constexpr int64_t kDay = 24 * kHour;
inline constexpr int64_t kSuperviseTickMS = kSuperviseTick;
// 2024-01-10 10:00:00 UTC
inline constexpr int64_t kT0 = 1'704'880'800'000;

class WorkerTest : public LiveTest {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    now_ = kT0;
    clock_.emplace([this] { return now_.load(); });
    LiveTest::SetUp();
  }
  void TearDown() override {
    LiveTest::TearDown();
    clock_.reset();
  }

  Listener::Impl& m() { return l_->impl(); }
  void at(int64_t t) { now_ = t; }
  void advance(int64_t d) { now_ += d; }
  int64_t now() const { return now_.load(); }

  // Calls of one method the fake recorded.
  size_t calls(std::string_view method) {
    size_t n = 0;
    for (const auto& c : client()->Calls()) n += c.Method == method;
    return n;
  }
  void setMode(std::string_view mode) { ASSERT_TRUE(l_->SetPhoneRequests(mode).has_value()); }
  void keepFull(std::string_view chat) {
    ASSERT_TRUE(store::SetChatKeep(*db_, base::Context::Background(), chat, "full", "you").has_value());
  }
  // Delivers a live message to the handler and expects it accepted.
  void deliver(const wa::MessageEvent& ev) { ASSERT_TRUE(client()->Deliver(ev)); }
  std::string text(std::string_view sql) { return store::testutil::RowOf(*db_, sql); }
  void exec(std::string_view sql) { store::testutil::MustExec(*db_, sql); }

  std::string log() { return base::ReadFile(dir_.path() / "logs" / "listener.log").value_or(""); }

  std::atomic<int64_t> now_{kT0};
  std::optional<base::ScopedClock> clock_;
};

}  // namespace pel::listener::testutil

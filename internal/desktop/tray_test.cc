#include "internal/desktop/tray.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

namespace pel::desktop {
namespace {

using namespace std::chrono_literals;

TEST(Debouncer, PassesOnlyAfterTheGapSinceTheLastPassedEvent) {
  struct Case {
    const char* label;
    std::vector<int> at_ms;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"a double click opens once", {0, 300}, {true, false}},
      {"0 s, 1 s, 2 s: dropped clicks don't move the window", {0, 1000, 2000}, {true, false, true}},
      {"exactly the gap passes", {0, 1500}, {true, true}},
      {"just under the gap", {0, 1499, 2999}, {true, false, true}},
      {"an event at the clock's zero counts as passed", {0, 1}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    debouncer d(1500ms);
    for (size_t i = 0; i < c.at_ms.size(); i++) {
      SCOPED_TRACE(c.at_ms[i]);
      EXPECT_EQ(d.allow(trayClock::time_point(std::chrono::milliseconds(c.at_ms[i]))), c.want[i]);
    }
  }
}

// An icon module that records the menu and lets the test click it.
class fakeTray : public trayModule {
 public:
  enum class mode { until_quit, ends_by_itself, never_returns };
  explicit fakeTray(mode m) : mode_(m) {}

  void Run(std::function<void()> ready, std::function<void()> exit) override {
    {
      std::lock_guard lock(mu);
      runs++;
    }
    ready();
    {
      std::unique_lock lock(mu);
      ready_done = true;
      cv.notify_all();
      if (mode_ == mode::until_quit) cv.wait(lock, [&] { return quit_asked; });
      if (mode_ == mode::never_returns) cv.wait(lock, [&] { return released; });
    }
    exit();
    std::lock_guard lock(mu);
    run_over = true;
    cv.notify_all();
  }
  void Quit() override {
    std::lock_guard lock(mu);
    quit_asked = true;
    cv.notify_all();
  }
  void SetIcon(std::string_view svg) override { icon = svg; }
  void SetTooltip(const std::string& text) override { tooltip = text; }
  int AddItem(const std::string& title, std::function<void()> clicked) override {
    std::lock_guard lock(mu);
    int id = next++;
    titles[id] = title;
    clicks[id] = std::move(clicked);
    return id;
  }
  void Disable(int item) override {
    std::lock_guard lock(mu);
    disabled.insert(item);
  }
  void SetTitle(int item, const std::string& title) override {
    std::lock_guard lock(mu);
    titles[item] = title;
    cv.notify_all();
  }
  void AddSeparator() override {
    std::lock_guard lock(mu);
    titles[next++] = "---";
  }
  void SetLeftClick(std::function<void()> clicked) override { left = std::move(clicked); }

  void click(const std::string& title) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      for (auto& [id, t] : titles) {
        if (t == title) fn = clicks[id];
      }
    }
    ASSERT_TRUE(fn) << title;
    fn();
  }
  void waitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    cv.wait(lock, pred);
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::string> titles;
  std::map<int, std::function<void()>> clicks;
  std::set<int> disabled;
  std::string icon, tooltip;
  std::function<void()> left;
  int next = 0, runs = 0;
  bool ready_done = false, quit_asked = false, released = false, run_over = false;

 private:
  mode mode_;
};

// Counts calls of the open and quit functions, which run on threads of their
// own.
struct calls {
  std::mutex mu;
  std::condition_variable cv;
  int opens = 0, quits = 0;
  std::function<void()> open() {
    return [this] { add(&calls::opens); };
  }
  std::function<void()> quit() {
    return [this] { add(&calls::quits); };
  }
  void add(int calls::*n) {
    std::lock_guard lock(mu);
    this->*n += 1;
    cv.notify_all();
  }
  void waitFor(int calls::*n, int want) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return this->*n >= want; });
  }
};

// A timer whose clock the test sets and whose grace wait never waits.
struct fakeTimer {
  std::atomic<int64_t> now_ms{0};
  std::vector<trayClock::duration> graces;
  trayTimer timer() {
    return {[this] { return trayClock::time_point(std::chrono::milliseconds(now_ms.load())); },
            [this](const std::function<bool()>& ended, std::condition_variable&, std::unique_lock<std::mutex>&,
                   trayClock::duration grace) {
              graces.push_back(grace);
              return ended();
            }};
  }
};

TEST(RunTray, MenuStatusLineAndClicks) {
  auto tray = std::make_shared<fakeTray>(fakeTray::mode::until_quit);
  auto status = std::make_shared<StatusQueue>();
  calls c;
  fakeTimer t;
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread run([&, ctx = ctx] { EXPECT_TRUE(runTray(ctx, tray, c.open(), c.quit(), status, t.timer())); });
  tray->waitFor([&] { return tray->ready_done; });
  {
    std::lock_guard lock(tray->mu);
    EXPECT_EQ(tray->titles,
              (std::map<int, std::string>{{0, "Open Pellistan"}, {1, "Starting…"}, {2, "---"}, {3, "Quit"}}));
    EXPECT_EQ(tray->disabled, std::set<int>{1});
    EXPECT_EQ(tray->tooltip, "Pellistan");
    EXPECT_EQ(tray->icon, kTrayIcon);
  }

  status->Send("Linked to WhatsApp");
  tray->waitFor([&] { return tray->titles[1] == "Linked to WhatsApp"; });

  SCOPED_TRACE("menu clicks are not debounced");
  tray->click("Open Pellistan");
  tray->click("Open Pellistan");
  c.waitFor(&calls::opens, 2);

  SCOPED_TRACE("left clicks are: 0 s, 1 s, 2 s open twice");
  for (int64_t at : {0, 1000, 2000}) {
    t.now_ms = at;
    tray->left();
  }
  c.waitFor(&calls::opens, 4);

  SCOPED_TRACE("a closed status queue keeps the last text and the menu works on");
  status->Close();
  status->Send("ignored");
  tray->click("Quit");
  c.waitFor(&calls::quits, 1);

  cancel();
  run.join();
  EXPECT_TRUE(tray->quit_asked);
  tray->waitFor([&] { return tray->run_over; });
  std::lock_guard lock(c.mu);
  EXPECT_EQ(c.opens, 4);
  EXPECT_EQ(c.quits, 1) << "asked to end, the tray doesn't call quit itself";
  EXPECT_EQ(tray->titles[1], "Linked to WhatsApp");
  EXPECT_TRUE(t.graces.empty() || t.graces == std::vector<trayClock::duration>{2s});
}

TEST(RunTray, TheIconEndingByItselfCallsQuitOnce) {
  auto tray = std::make_shared<fakeTray>(fakeTray::mode::ends_by_itself);
  calls c;
  fakeTimer t;
  EXPECT_TRUE(runTray(base::Context(), tray, c.open(), c.quit(), std::make_shared<StatusQueue>(), t.timer()));
  tray->waitFor([&] { return tray->run_over; });
  std::lock_guard lock(c.mu);
  EXPECT_EQ(c.quits, 1);
  EXPECT_FALSE(tray->quit_asked);
}

TEST(RunTray, AModuleThatNeverEndsIsLeftAfterTheGrace) {
  auto tray = std::make_shared<fakeTray>(fakeTray::mode::never_returns);
  calls c;
  fakeTimer t;
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread run([&, ctx = ctx] { EXPECT_TRUE(runTray(ctx, tray, c.open(), c.quit(), nullptr, t.timer())); });
  tray->waitFor([&] { return tray->ready_done; });
  cancel();
  run.join();
  EXPECT_TRUE(tray->quit_asked);
  EXPECT_EQ(t.graces, std::vector<trayClock::duration>{2s});
  EXPECT_FALSE(tray->run_over);

  tray->release();  // the loop ends late: quit isn't called, the end was asked for
  tray->waitFor([&] { return tray->run_over; });
  std::lock_guard lock(c.mu);
  EXPECT_EQ(c.quits, 0);
}

TEST(RunTray, AnEndedContextShowsNothing) {
  auto tray = std::make_shared<fakeTray>(fakeTray::mode::until_quit);
  calls c;
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  EXPECT_TRUE(runTray(ctx, tray, c.open(), c.quit(), nullptr, realTrayTimer()));
  EXPECT_EQ(tray->runs, 0);
}

TEST(RunTray, WithoutATrayHostTheIconNeverEndsByItself) {
  auto status = std::make_shared<StatusQueue>();
  status->Send("Linked to WhatsApp");
  std::atomic<int> quits{0};
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread stop([&, cancel = cancel] { cancel(); });
  EXPECT_TRUE(RunTray(
      ctx, [] {}, [&] { quits++; }, status));
  stop.join();
  EXPECT_EQ(quits, 0);
}

TEST(StatusQueue, HoldsTheNewestTextUntilTaken) {
  StatusQueue q;
  int wakes = 0;
  q.OnChange([&] { wakes++; });
  EXPECT_EQ(q.Take(), std::nullopt);
  q.Send("one");
  q.Send("two");
  EXPECT_EQ(q.Take(), "two");
  EXPECT_EQ(q.Take(), std::nullopt);
  q.Close();
  q.Send("three");
  EXPECT_TRUE(q.Closed());
  EXPECT_EQ(q.Take(), std::nullopt);
  EXPECT_EQ(wakes, 3);
}

}  // namespace
}  // namespace pel::desktop

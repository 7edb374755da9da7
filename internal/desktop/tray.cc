#include "internal/desktop/tray.h"

#include <atomic>
#include <thread>
#include <utility>

#include "internal/desktop/wait.h"

namespace pel::desktop {

bool debouncer::allow(trayClock::time_point now) {
  std::lock_guard lock(mu_);
  if (last_ && now - *last_ < gap_) return false;
  last_ = now;
  return true;
}

void StatusQueue::Send(std::string text) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    text_ = std::move(text);
    wake = wake_;
  }
  if (wake) wake();
}

void StatusQueue::Close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

std::optional<std::string> StatusQueue::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(text_, std::nullopt);
}

bool StatusQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void StatusQueue::OnChange(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

trayTimer realTrayTimer() {
  return {[] { return trayClock::now(); },
          [](const std::function<bool()>& ended, std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
             trayClock::duration grace) { return cv.wait_for(lock, grace, ended); }};
}

namespace {

// One RunTray: shared with the icon's thread, which may outlive RunTray when
// the module never ends its loop.
struct trayRun {
  std::mutex mu;  // guards everything below but quitting
  std::condition_variable cv;
  bool done = false;      // the icon's loop has returned
  bool ended = false;     // RunTray is leaving: its context ended, or the loop did
  bool finished = false;  // RunTray has collected the menu loop
  int opens = 0;
  int quits = 0;
  bool status_changed = false;
  std::thread menu;
  std::atomic<bool> quitting{false};  // read on the icon's thread
};

void menuLoop(std::shared_ptr<trayRun> r, std::shared_ptr<trayModule> module, std::function<void()> open,
              std::function<void()> quit, std::shared_ptr<StatusQueue> status, int status_item) {
  for (;;) {
    std::unique_lock lock(r->mu);
    r->cv.wait(lock, [&] { return r->done || r->ended || r->opens || r->quits || r->status_changed; });
    if (r->done || r->ended) return;
    int opens = std::exchange(r->opens, 0), quits = std::exchange(r->quits, 0);
    bool changed = std::exchange(r->status_changed, false);
    lock.unlock();
    if (changed && status) {
      if (auto text = status->Take()) module->SetTitle(status_item, *text);
    }
    for (int i = 0; i < opens; i++) std::thread(open).detach();
    for (int i = 0; i < quits; i++) std::thread(quit).detach();
  }
}

void bump(const std::shared_ptr<trayRun>& r, int trayRun::*counter) {
  std::lock_guard lock(r->mu);
  (r.get()->*counter)++;
  r->cv.notify_all();
}

}  // namespace

base::Status runTray(const base::Context& ctx, std::shared_ptr<trayModule> module, std::function<void()> open,
                     std::function<void()> quit, std::shared_ptr<StatusQueue> status, trayTimer timer) {
  if (ctx.Done()) return {};
  auto r = std::make_shared<trayRun>();
  auto clicks = std::make_shared<debouncer>(std::chrono::milliseconds(1500));

  module->SetLeftClick([clicks, open, now = timer.now] {
    if (clicks->allow(now())) std::thread(open).detach();
  });
  if (status) {
    std::weak_ptr<trayRun> weak = r;
    status->OnChange([weak] {
      if (auto run = weak.lock()) {
        std::lock_guard lock(run->mu);
        run->status_changed = true;
        run->cv.notify_all();
      }
    });
    r->status_changed = true;  // a text sent before the tray started
  }
  auto ready = [r, module, open, quit, status] {
    module->SetIcon(kTrayIcon);
    module->SetTooltip("Pellistan");
    module->AddItem("Open Pellistan", [r] { bump(r, &trayRun::opens); });
    int status_item = module->AddItem("Starting…", nullptr);
    module->Disable(status_item);
    module->AddSeparator();
    module->AddItem("Quit", [r] { bump(r, &trayRun::quits); });
    std::lock_guard lock(r->mu);
    if (!r->finished) r->menu = std::thread(menuLoop, r, module, open, quit, status, status_item);
  };
  // The icon went away without being asked: the program stops.
  auto exit = [r, quit] {
    if (!r->quitting) quit();
  };
  std::thread([module, r, ready, exit] {
    module->Run(ready, exit);
    std::lock_guard lock(r->mu);
    r->done = true;
    r->cv.notify_all();
  }).detach();

  std::unique_lock lock(r->mu);
  if (!waitUnlessEnded(ctx, lock, r->cv, [&] { return r->done; })) {
    r->ended = true;
    r->quitting = true;
    r->cv.notify_all();
    lock.unlock();
    module->Quit();
    lock.lock();
    timer.wait([&] { return r->done; }, r->cv, lock, std::chrono::seconds(2));
  }
  r->ended = true;
  r->finished = true;
  r->cv.notify_all();
  std::thread menu = std::move(r->menu);
  lock.unlock();
  if (menu.joinable()) menu.join();
  if (status) status->OnChange(nullptr);
  return {};
}

base::Status RunTray(const base::Context& ctx, std::function<void()> open, std::function<void()> quit,
                     std::shared_ptr<StatusQueue> status) {
  if (ctx.Done()) return {};
  return runTray(ctx, systemTray(), std::move(open), std::move(quit), std::move(status), realTrayTimer());
}

}  // namespace pel::desktop

#pragma once
// The tray icon's logic over a replaceable icon module, and the click
// debouncer.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/base.h"
#include "internal/desktop/desktop.h"

namespace pel::desktop {

using trayClock = std::chrono::steady_clock;

// Lets an event pass when none passed within gap before it; dropped events
// don't move the window.
class debouncer {
 public:
  explicit debouncer(trayClock::duration gap) : gap_(gap) {}
  bool allow(trayClock::time_point now);

 private:
  trayClock::duration gap_;
  std::mutex mu_;  // guards last_
  std::optional<trayClock::time_point> last_;
};

// A notification-area icon with a menu. Run, the ready and exit callbacks and
// the left-click callback belong to the icon's thread; the other calls may
// come from any thread once ready has been called.
class trayModule {
 public:
  virtual ~trayModule() = default;
  // Runs the icon's loop: ready once the icon can be built, exit when the loop
  // has ended; returns after that.
  virtual void Run(std::function<void()> ready, std::function<void()> exit) = 0;
  // Asks the loop to end; safe to ask more than once.
  virtual void Quit() = 0;
  virtual void SetIcon(std::string_view svg) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // Adds an item; clicked runs on the icon's thread and must not block.
  virtual int AddItem(const std::string& title, std::function<void()> clicked) = 0;
  virtual void Disable(int item) = 0;
  virtual void SetTitle(int item, const std::string& title) = 0;
  virtual void AddSeparator() = 0;
  virtual void SetLeftClick(std::function<void()> clicked) = 0;
};

// What RunTray needs of time: the clock for the left-click debouncer, and the
// wait of up to grace for the icon's loop to end once asked to quit (true when
// it ended). Tests replace both.
struct trayTimer {
  std::function<trayClock::time_point()> now;
  std::function<bool(const std::function<bool()>& ended, std::condition_variable& cv,
                     std::unique_lock<std::mutex>& lock, trayClock::duration grace)>
      wait;
};
trayTimer realTrayTimer();

// RunTray over its seams.
[[nodiscard]] base::Status runTray(const base::Context& ctx, std::shared_ptr<trayModule> module,
                                   std::function<void()> open, std::function<void()> quit,
                                   std::shared_ptr<StatusQueue> status, trayTimer timer);

// The icon module this session offers: the StatusNotifier icon when there are
// a display, a session bus and a tray host; else a stand-in that shows nothing.
std::shared_ptr<trayModule> systemTray();
// The StatusNotifier icon itself, whatever the session offers; only after
// gui::Start succeeded. Its left click is the tray host's Activate call.
std::shared_ptr<trayModule> statusNotifierTray();
// The built-in icon.
extern const std::string_view kTrayIcon;

}  // namespace pel::desktop

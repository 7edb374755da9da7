#pragma once
// The one GUI thread: GTK is started there on first use and its main loop runs
// there for the rest of the process. The own window and the tray icon live on
// it; every other thread hands it work.

#include <functional>

#include "internal/base/base.h"

namespace pel::desktop::gui {

// Starts the thread on the first successful call. Fails when there is no
// display or GTK can't start on it ("no display to show a window on"); a
// failure is not kept, so a later call looks again.
[[nodiscard]] base::Status Start();
// Whether the caller is the GUI thread.
bool OnThread();
// Runs fn on the GUI thread and waits for it (inline when called there).
// Only after Start succeeded.
void Run(const std::function<void()>& fn);
// Hands fn to the GUI thread without waiting (inline when called there).
void Post(std::function<void()> fn);

}  // namespace pel::desktop::gui

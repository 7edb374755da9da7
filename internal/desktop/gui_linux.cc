#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "internal/desktop/gui.h"
#include "internal/desktop/process.h"

namespace pel::desktop::gui {
namespace {

std::mutex start_mu;   // guards running
bool running = false;  // the GUI thread is up; only a success is kept
std::atomic<std::thread::id> gui_id;

gboolean runPosted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

base::Status Start() {
  std::lock_guard lock(start_mu);
  if (running) return {};
  // A failure is not kept: a display that comes later (or a test that sets
  // one up) is found by the next call.
  if (!hasDisplay()) return base::Fail("no display to show a window on");
  std::promise<bool> up;
  auto answer = up.get_future();
  // The thread lives as long as the process: GTK can't be started twice.
  std::thread([&up] {
    if (!gtk_init_check(nullptr, nullptr)) {
      up.set_value(false);
      return;
    }
    gui_id = std::this_thread::get_id();
    up.set_value(true);
    gtk_main();
  }).detach();
  if (!answer.get()) return base::Fail("no display to show a window on: GTK couldn't open it");
  running = true;
  return {};
}

bool OnThread() { return std::this_thread::get_id() == gui_id; }

void Post(std::function<void()> fn) {
  if (OnThread()) {
    fn();
    return;
  }
  // An idle source on the default context is always run by the GUI thread's
  // loop, whoever happens to hold the context when it is attached.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runPosted, new std::function<void()>(std::move(fn)), freePosted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void Run(const std::function<void()>& fn) {
  if (OnThread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  Post([&] {
    fn();
    done.set_value();
  });
  finished.wait();
}

}  // namespace pel::desktop::gui

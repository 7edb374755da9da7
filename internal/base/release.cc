#include "internal/base/release.h"

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace pel::base {
namespace {

// The threads that let go of objects, joined when the program ends. Never
// destroyed: a thread still at work while the program ends (a linked
// client's, say) may ask for a release after the join has begun.
struct Reapers {
  std::mutex mu;  // guards threads and ended
  std::vector<std::thread> threads;
  bool ended = false;  // the program is ending: threads started now are not joined
};

void joinAll();

Reapers& reapers() {
  static Reapers* r = [] {
    auto* made = new Reapers;
    std::atexit(joinAll);
    return made;
  }();
  return *r;
}

void joinAll() {
  Reapers& r = reapers();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(r.mu);
    r.ended = true;
    threads.swap(r.threads);
  }
  for (auto& t : threads) t.join();
}

}  // namespace

void ReleaseElsewhere(std::shared_ptr<void> p) {
  if (!p) return;
  Reapers& r = reapers();
  std::lock_guard lock(r.mu);
  std::thread t([p = std::move(p)]() mutable { p.reset(); });
  // Once the program is ending nothing is left to join it: it ends with the
  // program, as every thread does then.
  if (r.ended) {
    t.detach();
  } else {
    r.threads.push_back(std::move(t));
  }
}

}  // namespace pel::base

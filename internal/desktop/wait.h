#pragma once
// Waiting for whichever comes first: a condition, or the caller's context
// ending (cancelled or past its deadline).

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "internal/base/base.h"

namespace pel::desktop {

// Waits on cv (notified under mu) until done() holds or ctx ends; with the
// lock held again on return, answers done().
inline bool waitUnlessEnded(const base::Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            const std::function<bool()>& done) {
  bool ended = false;
  std::mutex& mu = *lock.mutex();
  lock.unlock();
  {
    std::stop_callback on_stop(ctx.Token(), [&] {
      std::lock_guard guard(mu);
      ended = true;
      cv.notify_all();
    });
    lock.lock();
    auto over = [&] { return ended || done(); };
    if (auto deadline = ctx.Deadline()) {
      cv.wait_until(lock, *deadline, over);
    } else {
      cv.wait(lock, over);
    }
    lock.unlock();  // the callback takes mu while it is being unregistered
  }
  lock.lock();
  return done();
}

}  // namespace pel::desktop

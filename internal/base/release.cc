#include "internal/base/release.h"

#include <mutex>
#include <thread>
#include <vector>

namespace pel::base {

void ReleaseElsewhere(std::shared_ptr<void> p) {
  struct Reapers {
    std::mutex mu;  // guards threads
    std::vector<std::thread> threads;
    ~Reapers() {
      std::lock_guard lock(mu);
      for (auto& t : threads) t.join();
    }
  };
  static Reapers reapers;
  if (!p) return;
  std::lock_guard lock(reapers.mu);
  reapers.threads.emplace_back([p = std::move(p)]() mutable { p.reset(); });
}

}  // namespace pel::base

#include "internal/base/clock.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace pel::base {
namespace {

// Guards the two replacement functions; empty means the real source.
std::mutex seamMu;
std::function<int64_t()> clockSeam;
std::function<std::string(size_t)> randomSeam;

}  // namespace

int64_t NowMS() {
  {
    std::lock_guard lock(seamMu);
    if (clockSeam) return clockSeam();
  }
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string RandomBytes(size_t n) {
  {
    std::lock_guard lock(seamMu);
    if (randomSeam) return randomSeam(n);
  }
  // The kernel's source, read straight: it keeps no state in the thread
  // that asks, so a worker ending at any moment leaves nothing behind.
  std::string out(n, '\0');
  for (size_t got = 0; got < n;) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("secure random source failed");
    got += static_cast<size_t>(r);
  }
  return out;
}

ScopedClock::ScopedClock(std::function<int64_t()> now) {
  std::lock_guard lock(seamMu);
  clockSeam = std::move(now);
}
ScopedClock::~ScopedClock() {
  std::lock_guard lock(seamMu);
  clockSeam = nullptr;
}
ScopedRandom::ScopedRandom(std::function<std::string(size_t)> bytes) {
  std::lock_guard lock(seamMu);
  randomSeam = std::move(bytes);
}
ScopedRandom::~ScopedRandom() {
  std::lock_guard lock(seamMu);
  randomSeam = nullptr;
}

}  // namespace pel::base

#include "internal/base/clock.h"

#include <openssl/rand.h>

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
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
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

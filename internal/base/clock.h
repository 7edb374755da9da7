#pragma once
// The wall clock and the random source, both replaceable by tests so that times,
// identity ids and hashes can be fixed.

#include <cstdint>
#include <functional>
#include <string>

namespace pel::base {

// Milliseconds since the Unix epoch.
int64_t NowMS();
// n bytes from the secure random source.
std::string RandomBytes(size_t n);

// Test seams: replace the clock or the random source until the returned guard
// goes out of scope. Not for concurrent use with other replacements.
class ScopedClock {
 public:
  explicit ScopedClock(std::function<int64_t()> now);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};
class ScopedRandom {
 public:
  explicit ScopedRandom(std::function<std::string(size_t)> bytes);
  ~ScopedRandom();
  ScopedRandom(const ScopedRandom&) = delete;
  ScopedRandom& operator=(const ScopedRandom&) = delete;
};

}  // namespace pel::base

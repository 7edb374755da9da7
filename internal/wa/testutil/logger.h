#pragma once
// Test helper: a logger that keeps every line, for tests that wait for a line.

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/wa/wa.h"

namespace pel::wa::testutil {

// Keeps every line; a test waits for the line it expects.
class CaptureLogger final : public Logger, public std::enable_shared_from_this<CaptureLogger> {
 public:
  void Write(Level, std::string_view msg) override {
    if (::getenv("WA_E2E_DEBUG")) std::fprintf(stderr, "log: %.*s\n", static_cast<int>(msg.size()), msg.data());
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(msg);
    }
    cv_.notify_all();
  }
  bool DebugOn() const override { return true; }
  std::shared_ptr<Logger> Sub(std::string_view) override { return shared_from_this(); }

  // Waits until n lines hold part.
  void WaitFor(std::string_view part, size_t n = 1) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      size_t seen = 0;
      for (const auto& l : lines_) seen += l.find(part) != std::string::npos;
      return seen >= n;
    });
  }
  // Waits until a line holds one of the parts; answers the first part held.
  std::string WaitForAny(const std::vector<std::string>& parts) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait(lock, [&] {
      for (const auto& l : lines_) {
        for (const auto& p : parts) {
          if (l.find(p) != std::string::npos) {
            found = p;
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace pel::wa::testutil

#pragma once
// Test helper: a logger that keeps every line, for tests that wait for a line.

#include <algorithm>
#include <condition_variable>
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
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(msg);
    }
    cv_.notify_all();
  }
  bool DebugOn() const override { return true; }
  std::shared_ptr<Logger> Sub(std::string_view) override { return shared_from_this(); }

  void WaitFor(std::string_view part) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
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

#pragma once
// Cancellation handed from caller to callee: a stop signal plus an optional
// deadline. Copies share state; a child made by WithCancel/WithDeadline ends when
// its parent ends. Safe to use from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "internal/base/error.h"

namespace pel::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never ends.
  Context();
  static Context Background() { return Context(); }
  // Ends when the token is stopped (a std::jthread body's token, say).
  static Context FromToken(std::stop_token token);

  // A child that also ends at the deadline.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }
  // A child and the function that ends it (and its own children).
  std::pair<Context, std::function<void()>> WithCancel() const;

  // kCancelled or kDeadline once ended, else success.
  Status Err() const;
  bool Done() const { return !Err().has_value(); }
  std::optional<Clock::time_point> Deadline() const;

  // Waits d or until the context ends; true when the full time passed and the
  // context is still live. The body of a background loop: while (ctx.SleepFor(15s)) …
  bool SleepFor(Clock::duration d) const;

  // A token stopped when this context is cancelled (not at its deadline).
  std::stop_token Token() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace pel::base

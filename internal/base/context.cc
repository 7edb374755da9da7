#include "internal/base/context.h"

#include <condition_variable>
#include <mutex>

namespace pel::base {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // kept alive so its stop reaches us
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::FromToken(std::stop_token token) {
  auto s = std::make_shared<State>();
  std::weak_ptr<State> weak = s;
  s->link.emplace(std::move(token), [weak] {
    if (auto p = weak.lock()) p->source.request_stop();
  });
  return Context(std::move(s));
}

static std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  std::weak_ptr<Context::State> weak = s;
  s->link.emplace(parent->source.get_token(), [weak] {
    if (auto p = weak.lock()) p->source.request_stop();
  });
  return s;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = child(s_);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  return Context(std::move(s));
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto s = child(s_);
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto p = weak.lock()) p->source.request_stop();
          }};
}

Status Context::Err() const {
  if (s_->source.stop_requested()) return Fail(kCancelled);
  if (s_->deadline && Clock::now() >= *s_->deadline) return Fail(kDeadline);
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::stop_token Context::Token() const { return s_->source.get_token(); }

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto token = s_->source.get_token();
  cv.wait_until(lock, token, until, [] { return false; });
  return !Done();
}

}  // namespace pel::base

#pragma once
// Test helper: sets (or, given nullopt, unsets) an environment variable until
// it goes out of scope, and re-reads the time zone. Not for tests run in threads.

#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

namespace pel::cmd::testing {

struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    set(value);
  }
  ~ScopedEnv() { set(old); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
    ::tzset();
  }
};

}  // namespace pel::cmd::testing

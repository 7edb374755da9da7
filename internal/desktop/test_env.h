#pragma once
// Test helper: an environment variable set (or, given nullopt, unset) for one
// test, the process's own value back when the guard goes out of scope. Not for
// tests that run threads of their own meanwhile.

#include <stdlib.h>

#include <optional>
#include <string>

namespace pel::desktop::testutil {

class ScopedVar {
 public:
  ScopedVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    set(value);
  }
  ~ScopedVar() { set(old_); }
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace pel::desktop::testutil

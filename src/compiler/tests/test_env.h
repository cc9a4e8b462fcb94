// Scoped environment changes for the compiler tests: each guard sets or
// unsets one variable and restores its previous state when it goes out of
// scope, so table-driven cases do not leak switches into each other.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace quenlor::compiler::testing {

class ScopedEnv {
 public:
  // value nothing: the variable is unset for the guard's lifetime.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (previous_) {
      setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace quenlor::compiler::testing

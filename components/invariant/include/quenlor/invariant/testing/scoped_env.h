// For tests only: sets (or, given no value, unsets) an environment variable
// for one scope and puts back what was there before; `ScopedEnvs` does the
// same for several.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenlor::test_support {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A null value unsets.
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name), value == nullptr ? std::nullopt : std::optional<std::string>(value)) {}
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Several variables for one scope, set in order and put back in reverse, so
// that a name set twice ends as it was before the first.
class ScopedEnvs {
 public:
  ScopedEnvs() = default;
  ScopedEnvs(std::initializer_list<std::pair<const char*, const char*>> variables) {
    for (const auto& [name, value] : variables) set(name, value);
  }
  // A null value (or no value) unsets.
  template <typename Value>
  void set(std::string name, Value&& value) {
    held_.push_back(std::make_unique<ScopedEnv>(std::move(name), std::forward<Value>(value)));
  }
  ~ScopedEnvs() {
    while (!held_.empty()) held_.pop_back();
  }
  ScopedEnvs(const ScopedEnvs&) = delete;
  ScopedEnvs& operator=(const ScopedEnvs&) = delete;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> held_;
};

}  // namespace quenlor::test_support

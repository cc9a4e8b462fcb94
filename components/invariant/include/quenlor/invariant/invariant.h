// Aborts for conditions that cannot be handled where they are detected.
//
// A broken internal rule (`InternalInvariantViolation`) or an exhausted work
// budget (`CompilationResourceLimit`) unwinds the whole computation as a C++
// exception carrying one message; destructors release everything on the way.
// Compile entry points catch them and return ordinary errors; nothing is ever
// printed and the process never aborts. oneTBB rethrows a task's exception,
// with its type, on the joining thread, so an abort raised on a pool worker
// reaches the same catch as one raised on the calling thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quenlor/invariant/expected.h"

namespace quenlor {

// Common base so that code which must let aborts pass (for example a catch of
// std::exception around user callbacks) can rethrow them by type.
class Abort : public std::exception {
 public:
  explicit Abort(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  std::string take_message() noexcept { return std::move(message_); }

 private:
  std::string message_;
};

class InternalInvariantViolation final : public Abort {
 public:
  using Abort::Abort;
};

// The `QUENLOR_...` names a text quotes, each once, in the order they first
// appear.
std::vector<std::string> quoted_variable_names(std::string_view text);

// A limit also carries the environment variables that set it, so that a
// caller can tell a default bound from one the user chose without reading
// the prose. Raised with the message alone, the variables are those the
// message quotes.
class CompilationResourceLimit final : public Abort {
 public:
  explicit CompilationResourceLimit(std::string message)
      : Abort(std::move(message)), variables_(quoted_variable_names(this->message())) {}
  CompilationResourceLimit(std::string message, std::vector<std::string> variables)
      : Abort(std::move(message)), variables_(std::move(variables)) {}
  const std::vector<std::string>& variables() const noexcept { return variables_; }
  std::vector<std::string> take_variables() noexcept { return std::move(variables_); }

 private:
  std::vector<std::string> variables_;
};

// Never return; the message is carried unchanged (an empty one stays empty).
[[noreturn]] void fail_internal_invariant(std::string message);
// Takes the message by value: borrowed text is copied, owned text moved.
[[noreturn]] void fail_compilation_resource_limit(std::string message);
[[noreturn]] void fail_compilation_resource_limit(std::string message, std::vector<std::string> variables);

// Runs `work` on the calling thread. Returns its value, or the message of a
// resource limit raised while it ran. Every other exception passes through.
template <typename F>
auto catch_compilation_resource_limit(F&& work)
    -> Expected<std::invoke_result_t<F>, std::string> {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(work)();
      return {};
    } else {
      return std::forward<F>(work)();
    }
  } catch (CompilationResourceLimit& limit) {
    return Unexpected<std::string>(limit.take_message());
  }
}

}  // namespace quenlor

// Checks an internal rule; a failure raises InternalInvariantViolation. The
// message expression is only evaluated when the check fails.
#define QUENLOR_INVARIANT(cond, message)                  \
  do {                                                    \
    if (!(cond)) [[unlikely]] {                           \
      ::quenlor::fail_internal_invariant((message));      \
    }                                                     \
  } while (0)

// The library error and the capture of raised compile failures.
//
// Every fallible public operation returns its value or an `Error`: a kind and
// an owned message. The Python layer raises ValueError with `display()`, so
// the display texts are part of the user-visible contract. Deep compile code
// raises `InternalInvariantViolation` or `CompilationResourceLimit` instead,
// or `raise_error` for an error met where no `Result` can carry it;
// `catch_internal_invariant` turns those into errors at the compile entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/memory_reserve.h"

namespace quenlor {

enum class ErrorKind : std::uint8_t {
  GrammarParse,
  Compilation,
  InternalInvariant,
  Serialization,
  State,
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error grammar_parse(std::string message) { return {ErrorKind::GrammarParse, std::move(message)}; }
  static Error compilation(std::string message) { return {ErrorKind::Compilation, std::move(message)}; }
  static Error internal_invariant(std::string message) {
    return {ErrorKind::InternalInvariant, std::move(message)};
  }
  static Error serialization(std::string message) { return {ErrorKind::Serialization, std::move(message)}; }
  static Error state(std::string message) { return {ErrorKind::State, std::move(message)}; }
  // A Compilation error "resource limit exceeded: {message}" that carries the
  // environment variables setting the limit (possibly none).
  static Error resource_limit(std::string message, std::vector<std::string> variables) {
    Error error(ErrorKind::Compilation, "resource limit exceeded: " + message);
    error.resource_limit_ = true;
    error.limit_variables_ = std::move(variables);
    return error;
  }

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // Whether a resource limit refused the work, and the variables that set it.
  bool is_resource_limit() const noexcept { return resource_limit_; }
  const std::vector<std::string>& limit_variables() const noexcept { return limit_variables_; }

  // "Compilation error: {message}" and the like; nothing quoted or escaped.
  std::string display() const;
  // Kind name and the message as an escaped, double-quoted string, e.g.
  // Compilation("bad \"x\""); used in texts of failed internal checks.
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_;
  std::string message_;
  bool resource_limit_ = false;
  std::vector<std::string> limit_variables_;
};

template <typename T>
using Result = Expected<T, Error>;

namespace detail {
template <typename R>
struct AsResult {
  using type = Result<R>;
};
template <typename T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

// An error met by compile work that returns no `Result`, raised whole so
// that the entry hands it back with its kind and message.
class RaisedError final : public Abort {
 public:
  explicit RaisedError(Error error) : Abort(error.display()), error_(std::move(error)) {}
  Error take_error() noexcept { return std::move(error_); }

 private:
  Error error_;
};

// Raises `error`: a resource limit as the limit itself (with its variables),
// which AUTO answers on another road and budgets catch by type; any other
// error as a `RaisedError`.
[[noreturn]] inline void raise_error(Error error) {
  if (error.is_resource_limit()) {
    constexpr std::string_view prefix = "resource limit exceeded: ";
    std::string message = error.message();
    if (message.starts_with(prefix)) message.erase(0, prefix.size());
    throw CompilationResourceLimit(std::move(message), error.limit_variables());
  }
  throw RaisedError(std::move(error));
}

// Runs compile work on the calling thread. A spent allocation reserve (see
// memory_reserve.h) stops it before it starts, with std::bad_alloc. A raised
// invariant violation
// becomes an InternalInvariant error with its message, a raised resource
// limit a Compilation error "resource limit exceeded: {message}" carrying its
// variables, a raised error that error. An error
// the work returns itself passes unchanged, and any other exception
// propagates. Whatever the interrupted work had built is discarded.
template <typename F>
auto catch_internal_invariant(F&& work) -> typename detail::AsResult<std::invoke_result_t<F>>::type {
  try {
    memory::throw_if_memory_exhausted();
    return std::forward<F>(work)();
  } catch (InternalInvariantViolation& violation) {
    return Unexpected(Error::internal_invariant(violation.take_message()));
  } catch (CompilationResourceLimit& limit) {
    std::vector<std::string> variables = limit.take_variables();
    return Unexpected(Error::resource_limit(limit.take_message(), std::move(variables)));
  } catch (RaisedError& raised) {
    return Unexpected(raised.take_error());
  }
}

// A usage failure of the library's own API (not a library Error and not a
// broken invariant): the caller asked for something that is refused. The
// Python layer reports it as ValueError.
class UsageError : public std::exception {
 public:
  explicit UsageError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace quenlor

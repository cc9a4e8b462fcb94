// For tests only: the message of the exception a piece of work raises, so a
// case table can hold the expected text next to the input.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace quenlor::test_support {

// The what() of the `E` that `work` raises, or `otherwise` when it returns.
// An exception of another type passes through.
template <typename E = std::exception, typename Work>
std::string thrown_message(Work&& work, std::string otherwise = "<no exception>") {
  try {
    std::forward<Work>(work)();
  } catch (const E& e) {
    return e.what();
  }
  return otherwise;
}

}  // namespace quenlor::test_support

// For tests only: the message of the internal invariant violation a piece of
// work raises, or `none` when the work runs through.
#pragma once

#include <string>
#include <utility>

#include "quenlor/invariant/invariant.h"

namespace quenlor::test_support {

template <typename Work>
std::string violation_text(Work&& work, std::string none = "") {
  try {
    std::forward<Work>(work)();
  } catch (const InternalInvariantViolation& e) {
    return e.message();
  }
  return none;
}

}  // namespace quenlor::test_support

// For tests only: the message of the internal invariant violation a piece of
// work raises, or `none` when the work runs through.
#pragma once

#include <string>
#include <utility>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/thrown_message.h"

namespace quenlor::test_support {

template <typename Work>
std::string violation_text(Work&& work, std::string none = "") {
  return thrown_message<InternalInvariantViolation>(std::forward<Work>(work), std::move(none));
}

}  // namespace quenlor::test_support

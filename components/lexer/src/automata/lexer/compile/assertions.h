// Equality checks of the compile pipeline whose failure names both sides.
//
// The text is "assertion `left == right` failed: {message}" followed by the
// two values on lines of their own; it is raised as an internal invariant
// violation, so the compile entry points report it like every broken rule.
#pragma once

#include <cstdint>
#include <string>

#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {

template <typename T>
void check_equal(const T& left, const T& right, const char* message) {
  if (left == right) [[likely]] return;
  fail_internal_invariant(std::string("assertion `left == right` failed: ") + message + "\n  left: " +
                          std::to_string(left) + "\n right: " + std::to_string(right));
}

}  // namespace quenlor::lexer

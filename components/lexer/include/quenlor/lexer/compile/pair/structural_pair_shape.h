// Whether a full and a synthesized expression of one terminal have the same
// product shape, so that a structural pair can be planned for them: both
// plan into one visible group with the same number of base components and
// the same group relations. Only the two exclusion plans are built (nested
// group ops compiled away, as every plan does); nothing else is compiled.
#pragma once

#include <cstdint>
#include <optional>

#include "quenlor/lexer/expr.h"

namespace quenlor::lexer {

// The shared base component count of the two plans (a single nested
// intersection lifted first on each side); none when the shapes differ or
// the count is 0.
std::optional<std::uint64_t> structural_pair_component_count(const Expr& full, const Expr& synthesized);

}  // namespace quenlor::lexer

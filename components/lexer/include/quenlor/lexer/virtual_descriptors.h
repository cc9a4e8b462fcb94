// Recognisers for terminals that a virtual tokenizer runtime would serve
// instead of an unrolled automaton: repeats of a byte class with a finite
// maximum below 2^31, and any repeat whose maximum is 4096 or more. Pure
// functions over a borrowed expression; a shape they do not accept answers
// none or false, never an error.
#pragma once

#include <cstdint>
#include <optional>

#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/u8set.h"

namespace quenlor::lexer {

struct UnitRepeatDescriptor {
  U8Set body;
  std::uint64_t min;
  std::uint64_t max;
  bool operator==(const UnitRepeatDescriptor&) const = default;
};

// Through `Shared`: a `Repeat` with 1 <= max <= 2147483647, min <= max, whose
// body is exactly a nonempty set of one-byte strings.
std::optional<UnitRepeatDescriptor> virtual_unit_repeat_descriptor(const Expr& expr);
// A `Repeat` with a finite maximum of 4096 or more occurs anywhere (through
// `Shared`, sequences, choices, both sides of group ops and repeat bodies).
bool expression_contains_large_bounded_repeat(const Expr& expr);

}  // namespace quenlor::lexer

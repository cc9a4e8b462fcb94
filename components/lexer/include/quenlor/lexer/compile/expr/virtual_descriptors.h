// Recognisers for terminals that a virtual tokenizer runtime serves instead
// of an unrolled automaton: repeats of a byte class with a finite maximum
// below 2^31 (counter states), repeats whose maximum is 4096 or more and
// intersections holding one (lazy product states). Pure functions over a
// borrowed expression; a shape they do not accept answers none or false,
// never an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/settings_fwd.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/base/u8set.h"

namespace quenlor::lexer {

struct UnitRepeatDescriptor {
  base::U8Set body;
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

// One operand of a repeat product: body{min,max} with the body as a repeat
// base (one group; state 0 non-accepting and entered by no transition, so
// body state 0 always means "at the start of a word").
struct VirtualBoundedRepeatSpec {
  std::shared_ptr<const DFA> base_dfa;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

// The two operands of an intersection (the same spec twice for a single
// large repeat) and the bytes both can read.
struct VirtualBinaryRepeatIntersectionDescriptor {
  VirtualBoundedRepeatSpec left;
  VirtualBoundedRepeatSpec right;
  base::U8Set byte_support;
};

// Through `Shared`: a `Repeat` with a finite max of at least
// `minimum_max` and at least its min, both below 2^32, whose body holds no
// large repeat and compiles to a repeat base.
std::optional<VirtualBoundedRepeatSpec> virtual_bounded_repeat_spec_with_minimum(const Expr& expr,
                                                                                std::uint64_t minimum_max,
                                                                                const AutomatonSettings& settings);
// The two descriptors below read the automaton settings once, for callers
// outside a lexer build (a dynamic compile, a restore).
// A single repeat with max of 4096 or more, run as the intersection of its
// spec with itself (its min may be nonzero); the byte set must be nonempty.
std::optional<VirtualBinaryRepeatIntersectionDescriptor> virtual_large_bounded_repeat_descriptor(const Expr& expr);
// Intersect(left, right) with at least one side a repeat of max 4096 or
// more; both sides give zero-min specs and share a byte.
std::optional<VirtualBinaryRepeatIntersectionDescriptor> virtual_binary_bounded_repeat_intersection_descriptor(
    const Expr& expr);

// A one-terminal, one-state tokenizer running the only expression as a
// unit-repeat runtime; none for any other list or shape.
std::optional<Tokenizer> build_virtual_unit_repeat_tokenizer(std::span<const Expr> exprs);

}  // namespace quenlor::lexer

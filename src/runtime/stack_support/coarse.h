// A coarse certificate of the stacks a parser program can reach: for every
// stack symbol, which symbols may lie directly below it, closed under every
// effect in any order (terminals, guards and lookahead ignored), checked,
// and packed as a domain that accepts, top first, a superset of the stacks
// the effects build from an initial word. Pure pops need no effect of their
// own: the stacks they expose have adjacent pairs that already occur.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/stack_support/domain.h"
#include "runtime/stack_support/effects.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/parser_dwa/finite_programs/read_support.h"

namespace quenlor::compiler::boundary_stack_support {

inline constexpr std::uint64_t kCoarsePropagationBudget = 100'000'000;
inline constexpr std::uint64_t kCoarseDomainEdgeBudget = 4'000'000;
inline constexpr std::size_t kCoarseMaxBelow = 1024;

// The symbols that may lie below one symbol; the value `states` (one past
// the last symbol) marks the bottom of the stack. With `any`, every symbol
// and the bottom, and `values` is empty.
struct Pred {
  std::vector<std::uint32_t> values;  // ascending, distinct
  bool any = false;
  bool contains(std::uint32_t x) const;
};

struct Certificate {
  StackDomain domain;  // start 0, alphabet = states
  // The domain's read support, or nothing past its limits (4,096 nodes).
  std::optional<parser_dwa::finite_programs::FiniteParserReadSupport> native_context() const;
};

// `initial` top first. Errors: "coarse alphabet budget", "invalid initial
// word", "effect outside alphabet", "coarse propagation budget", the four
// verification texts ("internal push certificate failed", "zero-pop
// certificate failed", "one-pop certificate failed", "deep-pop conservative
// certificate failed"), "coarse domain edge budget", a domain validation
// message, "initial stack omitted".
Expected<Certificate, std::string> certify(std::span<const std::uint32_t> initial, std::span<const Effect> effects,
                                           std::uint32_t states);

}  // namespace quenlor::compiler::boundary_stack_support

// The reference advance: plain GLR semantics, stack by stack, against which
// every road of the step engine is checked.
//
// Stacks are enumerated (at most 4096; beyond that the check raises
// InternalInvariantViolation "stack enumeration exceeded explicit limit"),
// each is advanced on its own with a queue of concrete stacks, and the
// successors are rebuilt into a graph. Graphs are compared in normal form:
// their stacks, equal stacks merged, sorted by values. The checks run after
// an advance only when switched on (advance_assertion_flags in step.h) and
// raise InternalInvariantViolation on a mismatch.
//
// Ownership: everything here borrows its arguments; results are new values.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/glr/parser/step.h"

namespace quenlor::glr {

using ConcreteStack = std::vector<std::uint32_t>;  // bottom first
using ConcretePathMap = std::map<ConcreteStack, DisallowAlternatives>;
using NormalForm = std::vector<std::pair<ConcreteStack, DisallowAlternatives>>;

// The stacks in enumeration order; more than 4096 raise the message above.
NormalForm enumerate_concrete_stacks(const ParserGss& stacks);
NormalForm normalized_concrete_stacks(const ParserGss& stacks);
// Same stacks, and accumulators with the same members.
bool normal_forms_equal(const NormalForm& a, const NormalForm& b);
// [([0, 3], {(1, 2)}), ...]; a stack with several records is listed once per
// record.
std::string normal_form_debug_string(const NormalForm& form);

// The successor the step must produce, computed stack by stack.
ParserGss concrete_reference_advance(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal);
void assert_advance_matches_concrete_reference(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal,
                                               const ParserGss& result);
// The union of the one-stack advances must equal the result (inputs of at
// least two stacks).
void assert_advance_distributes_over_concrete_paths(const GLRTable& table, const ParserGss& stacks,
                                                    std::uint32_t terminal, const ParserGss& result);

// The stack without its `pop` top values, then `pushes`; none when it holds
// fewer than `pop` values.
std::optional<ConcreteStack> apply_concrete_stack_effect(std::span<const std::uint32_t> stack, std::uint32_t pop,
                                                         std::span<const std::uint32_t> pushes);
// Adds or joins the stack's accumulator; true when the map changed.
bool merge_concrete_path_accumulator(ConcretePathMap& map, ConcreteStack stack, DisallowAlternatives acc);
// One reduction of one concrete stack; a new or grown entry of `map` is
// queued at the back of `queue`.
void enqueue_concrete_reduction(const std::vector<GotoRow>& gotos, std::span<const std::uint32_t> stack,
                                const DisallowAlternatives& acc, std::uint32_t lhs_nt, std::uint32_t pop_len,
                                ConcretePathMap& map, std::deque<ConcreteStack>& queue);

}  // namespace quenlor::glr

// The graph steps and the work budget that the plain parser step and the
// provider step (provider_traversal.h) share. A graph taken by value is
// consumed, one taken by reference is borrowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "quenlor/glr/gss/virtual_stack.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/glr/table/action.h"

namespace quenlor::glr {

// One stack's top run held flat (gss/virtual_stack.h).
using ParserVStack = VirtualStack<DisallowAlternatives>;

// Unites `other` into `target`; an empty side costs nothing.
void merge_into(ParserGss& target, ParserGss other);

// Unites many graphs into `target`, giving the stacks and nodes that
// `merge_into` of each in turn gives. Folding one by one copies the
// target's top node at every union, so n stacks under n distinct top states
// cost n^2 time, and the union caches keep the copies alive. Interfaces of
// one accumulator (the target's, if it has stacks) have one canonical union
// however they are grouped, so they are united in pairs of equal counts, n
// log n in all; any other graph first hands the held ones over, keeping the
// fold's order. The held graphs reach the target at `finish` (or at such a
// graph); QUENLOR_DISABLE_NONDET_PAIRWISE_UNIONS folds one by one.
class GssUnion {
 public:
  explicit GssUnion(ParserGss& target);
  void add(ParserGss other);
  void finish();

 private:
  bool joins(const ParserGss& other) const;

  ParserGss& target_;
  bool pairwise_;
  // Partial unions with the number of graphs in each, the counts falling.
  absl::InlinedVector<std::pair<ParserGss, std::size_t>, 8> runs_;
};
// Pushes the states in order; the last ends on top.
ParserGss push_states(ParserGss stacks, std::span<const std::uint32_t> states);
// The stacks of at least n values, each without its n top values. Shorter
// stacks cannot make the pop and drop out.
ParserGss pop_exactly(const ParserGss& stacks, std::uint32_t n);

// The stacks a guarded shift pushes onto: each guard pops down to its depth
// and keeps the stacks `keep(stacks, guard)` returns (the tops it allows);
// then the shift pops to its own depth. None when a guard lies above the
// one before it or the shift, or leaves no stack.
template <typename Keep>
std::optional<ParserGss> guarded_shift_base(ParserGss current, const GuardedStackShift& shift, Keep&& keep) {
  std::uint32_t depth = 0;
  for (const StackShiftGuard& guard : shift.guards) {
    if (guard.pop < depth) return std::nullopt;
    current = current.popn(guard.pop - depth);
    if (!current.is_empty()) current = keep(current, guard);
    if (current.is_empty()) return std::nullopt;
    depth = guard.pop;
  }
  if (shift.pop < depth) return std::nullopt;
  return pop_exactly(current, shift.pop - depth);
}

using ReduceSources = absl::InlinedVector<std::pair<std::uint32_t, ParserGss>, 4>;
// The stacks left after popping `pop_len`, one entry per exposed state.
ReduceSources reduce_sources_from_isolated(const ParserGss& stacks, std::uint32_t pop_len);

// A counter per loop; `spend` raises CompilationResourceLimit once the
// limit (QUENLOR_GLR_MAX_ADVANCE_STEPS or QUENLOR_GLR_MAX_ADMISSION_STEPS)
// is passed.
enum class BudgetKind : std::uint8_t { Advance, Admission };
// Adds to parser_work_counters().wave_steps.
void count_wave_steps(std::uint64_t steps);
class WorkBudget {
 public:
  explicit WorkBudget(BudgetKind kind);
  void spend() {
    if (++used_ > limit_) [[unlikely]] exhausted();
  }
  // n steps at once: fails exactly when n single steps would, having
  // charged (to the process-wide counters) only the steps up to the failing one.
  void spend(std::uint64_t n) {
    if (n > limit_ - used_) [[unlikely]] {
      used_ = limit_ + 1;
      exhausted();
    }
    used_ += n;
  }
  // Steps spent so far (the wave counter).
  std::uint64_t used() const { return used_; }
  // Steps that may still be spent without a refusal.
  std::uint64_t left() const { return used_ < limit_ ? limit_ - used_ : 0; }
  ~WorkBudget();

 private:
  [[noreturn]] void exhausted() const;
  BudgetKind kind_;
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

}  // namespace quenlor::glr

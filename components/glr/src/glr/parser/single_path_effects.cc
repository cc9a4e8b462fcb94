// Stack effects on a graph that is one stack of bounded depth, worked on a
// plain copy of its values. This is the last short road of stack shifts and
// guarded shifts: it serves the single stacks that are not a flat run, such
// as a stack left alone under branch nodes once pruning by accumulator has
// removed its siblings (pruning does not promote), where the flat roads see
// no virtual stack. A stack too short for an effect's pop does not take it.
#include <algorithm>

#include "glr/parser/engine.h"

namespace quenlor::glr {
namespace {

// `outcome(values, entry)` gives the entry's pop count when it applies to
// the stack (values bottom first), none when it does not.
template <typename Entry, typename Outcome>
std::optional<ParserGss> apply_to_single_stack(const ParserGss& stacks, std::span<const Entry> entries,
                                               std::size_t max_depth, Outcome&& outcome) {
  auto single = stacks.try_single_stack_bounded(max_depth);
  if (!single) return std::nullopt;
  const std::vector<std::uint32_t>& values = single->first;
  std::vector<std::vector<std::uint32_t>> results;
  // One step per entry (each copies at most `max_depth` values), counted
  // against the advance budget like every loop of the step.
  WorkBudget budget(BudgetKind::Advance);
  for (const Entry& entry : entries) {
    budget.spend();
    const std::optional<std::uint32_t> pop = outcome(values, entry);
    if (!pop || *pop > values.size()) continue;
    std::vector<std::uint32_t> next;
    next.reserve(values.size() - *pop + entry.pushes.size());
    next.insert(next.end(), values.begin(), values.end() - *pop);
    next.insert(next.end(), entry.pushes.begin(), entry.pushes.end());
    // Equal outcomes are one stack; the accumulator is the same for all.
    if (std::find(results.begin(), results.end(), next) == results.end()) results.push_back(std::move(next));
  }
  if (results.empty()) return ParserGss();
  if (results.size() == 1) return ParserGss::from_single_stack(std::move(results.front()), single->second);
  std::vector<ParserGss::Stack> out;
  out.reserve(results.size());
  for (auto& r : results) out.emplace_back(std::move(r), single->second);
  return ParserGss::from_stacks(out);
}

}  // namespace

std::optional<ParserGss> apply_stack_shifts_to_single_stack(const ParserGss& stacks, std::span<const StackShift> shifts,
                                                            std::size_t max_depth) {
  return apply_to_single_stack(stacks, shifts, max_depth,
                               [](const std::vector<std::uint32_t>&, const StackShift& s) { return std::optional(s.pop); });
}

std::optional<ParserGss> apply_guarded_stack_shifts_to_single_stack(const ParserGss& stacks,
                                                                    std::span<const GuardedStackShift> shifts,
                                                                    std::size_t max_depth) {
  return apply_to_single_stack(
      stacks, shifts, max_depth,
      [](const std::vector<std::uint32_t>& values, const GuardedStackShift& entry) -> std::optional<std::uint32_t> {
        auto value_at = [&](std::uint32_t depth) -> std::optional<std::uint32_t> {
          if (depth >= values.size()) return std::nullopt;
          return values[values.size() - 1 - depth];
        };
        if (!guarded_entry_holds(entry, value_at)) return std::nullopt;
        return entry.pop;
      });
}

}  // namespace quenlor::glr

// Stack-shift actions: table cells that rewrite stacks directly, each entry
// standing for a shift followed by a fixed chain of reductions.
//
// A `StackShifts` entry pops `pop` values and pushes `pushes`; a
// `ReplaceShifts` target pops one value and pushes the target. The successor
// is the union over the entries. Entries are grouped by pop count so that
// each distinct count pops the graph once, and alternative push sequences
// that end alike build their shared top part once above the union of their
// different prefixes. A stack too short for an entry's pop does not take it.
#include <algorithm>

#include "glr/parser/engine.h"

namespace quenlor::glr {

ParserGss apply_stack_shifts(ParserGss stacks, std::span<const StackShift> shifts) {
  struct Group {
    std::uint32_t pop = 0;
    absl::InlinedVector<std::span<const std::uint32_t>, 4> sequences;
  };
  absl::InlinedVector<Group, 4> groups;
  for (const StackShift& shift : shifts) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.pop == shift.pop; });
    if (it == groups.end()) {
      it = &groups.emplace_back();
      it->pop = shift.pop;
    }
    it->sequences.push_back(shift.pushes);
  }
  ParserGss result;
  for (const Group& group : groups) {
    merge_into(result, apply_push_sequences(pop_exactly(stacks, group.pop), group.sequences));
  }
  return result;
}

ParserGss apply_push_sequences(ParserGss stacks, std::span<const std::span<const std::uint32_t>> sequences) {
  if (sequences.empty()) return ParserGss();
  if (sequences.size() == 1) return push_states(std::move(stacks), sequences.front());
  // Length of the suffix every sequence shares.
  std::size_t shared = 0;
  const auto first = sequences.front();
  auto all_share = [&](std::size_t k) {
    const std::uint32_t value = first[first.size() - 1 - k];
    return std::all_of(sequences.begin() + 1, sequences.end(),
                       [&](const auto& seq) { return seq.size() > k && seq[seq.size() - 1 - k] == value; });
  };
  while (shared < first.size() && all_share(shared)) ++shared;
  ParserGss result;
  for (const auto& seq : sequences) merge_into(result, push_states(stacks, seq.first(seq.size() - shared)));
  return push_states(std::move(result), first.last(shared));
}

ParserGss apply_replace_shifts(ParserGss stacks, std::span<const std::uint32_t> targets) {
  if (targets.empty()) return ParserGss();
  const ParserGss popped = pop_exactly(stacks, 1);
  ParserGss result;
  for (std::uint32_t target : targets) merge_into(result, popped.push(target));
  return result;
}

}  // namespace quenlor::glr

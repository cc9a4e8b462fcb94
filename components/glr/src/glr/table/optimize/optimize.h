// Internal interfaces of the table optimisation passes implemented so far:
// target remapping through state maps, row comparison and fingerprints, row
// merging by bisimulation, same-core merging of LR(1) states and
// unreachable-state pruning. Every pass keeps state 0 as state 0 and the
// surviving states in their old relative order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "glr/table/build/builders.h"
#include "quenlor/glr/table/glr_table.h"

namespace quenlor::glr::optimize {

// Entry s: the id that stands for old state s.
using StateMap = std::vector<std::uint32_t>;

// A copy of `a` with every target state mapped (and the lists that are sets
// normalised: stack shifts sorted and deduplicated, guard states and
// replace-shift states sorted and deduplicated).
Action remap_action_targets(const Action& a, const StateMap& map);
void remap_action_targets_in_place(Action& a, const StateMap& map);
// The row becomes sparse.
void remap_action_row_targets_in_place(ActionRow& row, const StateMap& map);
void remap_goto_row_targets_in_place(GotoRow& row, const StateMap& map);

bool rows_equal(const ActionRow& action_a, const GotoRow& goto_a, const base::BitSet* advance_a,
                const ActionRow& action_b, const GotoRow& goto_b, const base::BitSet* advance_b);
bool rows_equal_after_remap(const ActionRow& action_a, const GotoRow& goto_a, const base::BitSet* advance_a,
                            const ActionRow& action_b, const GotoRow& goto_b, const base::BitSet* advance_b,
                            const StateMap& map);
// Order-independent fingerprints consistent with the two comparisons.
std::uint64_t row_fingerprint(const ActionRow& action, const GotoRow& gotos, const base::BitSet* advance);
std::uint64_t remapped_row_fingerprint(const ActionRow& action, const GotoRow& gotos, const base::BitSet* advance,
                                       const StateMap& map);

// Keeps the states of `keep` (ascending) and renumbers every target by `map`.
void apply_merge(GLRTable& table, const std::vector<std::uint32_t>& keep, const StateMap& map, bool with_advance);
// For `rep[s]`, a state standing for itself that stands for s: the states
// that stand for themselves (ascending) and each state's new id, that of its
// representative among them.
struct Renumbering {
  std::vector<std::uint32_t> keep;
  StateMap map;
};
Renumbering renumber_representatives(const StateMap& rep);
// Merges each state s into `rep[s]`: keeps the representatives in order and
// renumbers every target.
void merge_into_representatives(GLRTable& table, const StateMap& rep, bool with_advance);

// Merges states whose rows agree once targets are replaced by classes.
void merge_identical_rows(GLRTable& table, const Settings& settings);
void merge_identical_rows_by_partition_refinement(GLRTable& table, const Settings& settings);
void merge_identical_rows_iterative(GLRTable& table, const Settings& settings);
// The incremental form after a full merge: compares only the listed (dirty)
// states, then the predecessors of absorbed states, within their fingerprint
// buckets. True when something merged; otherwise the table is untouched.
bool merge_identical_rows_from_dirty(GLRTable& table, const std::vector<std::uint32_t>& dirty,
                                     const Settings& settings);
// Replaces groups of stack-shift alternatives that differ only in what they
// push by one push of a suffix state, outside `excepted` terminals; then
// prunes and merges when anything changed.
void quotient_recognizer_stack_suffixes_except(GLRTable& table, const base::BitSet& excepted,
                                               const Settings& settings);
// Appends the states an action refers to (guard states included).
void collect_action_targets(const Action& a, std::vector<std::uint32_t>& out);

// Merges canonical LR(1) states of equal core where their rows agree modulo
// the refined partition; returns the input unchanged when nothing merges.
GLRTable merge_same_core_lr1_states(GLRTable table, const std::vector<std::vector<build::Item>>& core_keys,
                                    const Settings& settings);

// Removes states unreachable from state 0; with `want_map`, returns the old
// -> new map (u32::MAX for removed states).
std::optional<std::vector<std::uint32_t>> prune_unreachable_states_impl(GLRTable& table, bool want_map);

}  // namespace quenlor::glr::optimize

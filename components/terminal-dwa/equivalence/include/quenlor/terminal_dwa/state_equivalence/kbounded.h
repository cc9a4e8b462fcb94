// Bounded state equivalence over a flat view: which states no byte string
// of at most k representative bytes tells apart. A state shows its matched
// groups, its still-possible groups (both through an optional group filter)
// and whether any of its 256 entries leaves it; a missing transition equals
// only itself.
//
// Each refinement iteration signs a state by its initial label and the
// current labels of its targets on the representative bytes, so after t
// iterations two states share a label exactly when they agree along every
// string of at most t such bytes. The sorted and the interned iteration
// give the same partition (they number it differently); which one runs is
// the settings' refine_mode, read where each entry starts. Every collection keeps state order and every sort is
// total, so results do not depend on the thread count.
//
// The stable max-length pass runs the same iterations to their fixpoint
// over the raw tokenizer's table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/state_equivalence/switches.h"
#include "quenlor/terminal_dwa/state_equivalence/state_maps.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"

namespace quenlor::terminal_dwa {

// states x width targets on the representative bytes; 0xFFFFFFFF none.
struct ActiveTransitionTable {
  std::vector<std::uint32_t> targets;
  std::size_t width = 0;
};

struct LabelPartition {
  std::vector<std::uint32_t> labels;
  std::size_t block_count = 0;
};

// Buffers of the iterations, allocated once per driver call.
struct RefinementScratch {
  RefinementScratch(std::size_t states, std::size_t width);
  std::vector<std::uint32_t> signature_rows;  // states x (width + 1)
  std::vector<std::uint64_t> hashes;
  std::vector<std::size_t> order;  // the sorted iteration starts from the previous order
};

ActiveTransitionTable build_active_transition_table(const TokenizerView& view, std::span<const std::uint8_t> bytes);
ActiveTransitionTable build_active_transition_table(const lexer::Tokenizer& tokenizer,
                                                    std::span<const std::uint8_t> bytes);

LabelPartition refine_once_sorted(const ActiveTransitionTable& table, std::span<const std::uint32_t> initial,
                                  const LabelPartition& current, RefinementScratch& scratch);
LabelPartition refine_once_interned(std::span<const std::uint32_t> initial, const LabelPartition& current,
                                    const ActiveTransitionTable& table, std::vector<std::uint64_t>& hashes);
// The sorted iteration leaving blocks of one state alone; the second value
// tells whether the partition is unchanged.
std::pair<LabelPartition, bool> refine_once_sorted_monotone(const ActiveTransitionTable& table,
                                                            std::span<const std::uint32_t> initial,
                                                            const LabelPartition& current,
                                                            std::span<const std::uint32_t> block_sizes,
                                                            RefinementScratch& scratch);

// Equal lengths and counts, and a bijection of labels.
bool same_partition(const LabelPartition& a, const LabelPartition& b);

// Dense labels of (matched, future, any) in the order of those keys.
LabelPartition initial_label_partition(const std::vector<std::vector<std::size_t>>& finalizers,
                                       const std::vector<std::vector<std::size_t>>& futures,
                                       const std::vector<std::uint8_t>& any);

// Per query position the smallest query state whose label equals its own.
std::vector<std::size_t> build_subset_mapping(std::span<const std::size_t> query_states,
                                              std::span<const std::uint32_t> labels);

// What a bounded equivalence reads besides the view and the query states.
struct KBoundedQuery {
  std::size_t k = 0;
  std::optional<TerminalMask> group_filter;
  const BytePresence* active_bytes = nullptr;  // null: every byte
  const ByteClasses* byte_classes = nullptr;   // null: every byte its own class
  std::string_view mode_label;                 // of the profile line
};

// Per query state (in query order) the smallest query state no string of at
// most k representative bytes (one per class of `byte_classes` holding a
// byte `active_bytes` marks) tells apart. Prints the
// "[quenlor/profile][max_length_equiv]" line under the compile profile.
std::vector<std::size_t> find_state_equivalence_classes_kbounded(const TokenizerView& view,
                                                                 std::span<const std::size_t> query_states,
                                                                 const KBoundedQuery& query);

using SharedStateMap = std::shared_ptr<const std::vector<std::uint32_t>>;

// For every depth 0..max_depth the canonical map (each state to the
// smallest state of its block) of the partition after that many iterations
// from `labels`; depths past the fixpoint share one array. An empty view
// gives one empty map. The settings' max_length_singleton_pruning (read at
// each call) lets large views skip singleton blocks.
std::vector<SharedStateMap> find_canonical_state_maps_by_depth_from_labels(const TokenizerView& view,
                                                                           std::size_t max_depth,
                                                                           std::span<const std::uint32_t> labels,
                                                                           const BytePresence* active_bytes,
                                                                           const ByteClasses* byte_classes);

}  // namespace quenlor::terminal_dwa

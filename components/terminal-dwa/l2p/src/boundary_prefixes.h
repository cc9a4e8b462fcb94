// The prefix trie of the exact boundary tests and its population: for every
// prefix of the tokens, the candidate terminals that can end exactly after
// it (read from the start states) and the union of their allowed
// followers. Two scanners read the tokenizer: the raw one over its own
// states (no epsilon transitions; per child byte the cheapest of three
// steps), and the view one over a bounded analysis view's configurations.
// Shared by the L2P routing's exact test and the terminal-path reference.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/bounded_analysis_view.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"

namespace quenlor::terminal_dwa::boundary_prefixes {

// A \ D(h); an absent or empty entry gives A.
base::BitSet allowed_followers(const base::BitSet& active, const DisallowedFollows& disallowed, std::uint32_t h);

// One node of the trie below; its children, end terminals and followers sit
// in the trie's flat arrays, so a trie of many nodes costs a few buffers.
struct PrefixNode {
  std::uint32_t first_child = 0;  // into PrefixTrie::edges
  std::uint32_t child_count = 0;
  std::uint32_t first_end = 0;  // into PrefixTrie::end_terminals
  std::uint32_t end_count = 0;
  std::uint32_t followers = NO_FOLLOWERS;  // into PrefixTrie::follower_sets
  static constexpr std::uint32_t NO_FOLLOWERS = 0xFFFFFFFFu;
};

struct PopulateCounters {
  std::uint64_t states_scanned = 0;
  std::uint64_t reached_states = 0;
  std::uint64_t finalizer_terminals_scanned = 0;
};

// Follower groups: group 0 is A; an active terminal with a non-empty D(t)
// belongs to the group of that set (A \ D(t)), groups deduplicated by
// content in order of first appearance.
struct FollowerGroups {
  std::vector<base::BitSet> sets;
  std::vector<std::uint32_t> group_of;  // per terminal; NO_TRANSITION when inactive
};
FollowerGroups follower_groups(const base::BitSet& active, const DisallowedFollows& disallowed,
                               std::uint32_t num_terminals);

// The trie over the first L - 1 bytes of every token (L >= 2), each node's
// children in the order they were made, and per token the node of each prefix of
// length 1 .. L - 1 (token i's run starts at offsets[i]). The end terminals
// and follower sets are empty until populate_exact_boundary_prefixes fills
// them; nodes with equal hit follower groups share one follower set.
struct PrefixTrie {
  std::vector<PrefixNode> nodes;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> edges;  // (byte, child), grouped by parent
  std::vector<std::uint32_t> prefix_nodes;
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> end_terminals;
  std::vector<base::BitSet> follower_sets;

  std::span<const std::pair<std::uint8_t, std::uint32_t>> children(std::uint32_t node) const {
    return {edges.data() + nodes[node].first_child, nodes[node].child_count};
  }
  std::span<const std::uint32_t> ends(const PrefixNode& node) const {
    return {end_terminals.data() + node.first_end, node.end_count};
  }
  const base::BitSet* followers(const PrefixNode& node) const {
    return node.followers == PrefixNode::NO_FOLLOWERS ? nullptr : &follower_sets[node.followers];
  }
};
PrefixTrie build_prefix_trie(std::span<const std::string_view> tokens);
// The same prefixes in one pass, without a child lookup, from each token's
// rank in ascending byte order (distinct, e.g. its sorted position in the
// vocabulary): nodes in pre-order, children in ascending byte order.
PrefixTrie build_prefix_trie_ranked(std::span<const std::string_view> tokens, std::span<const std::uint32_t> ranks);

// Fills every reached node's end terminals and followers from the root
// with `start_states`: over the bounded view when `view` is given (its
// states and finalizer lists), else over the tokenizer's own states
// (`flat`, and the byte-major tables of `bytesets` when present).
PopulateCounters populate_exact_boundary_prefixes(const lexer::Tokenizer& tokenizer,
                                                  const SharedClassifyBytesets& bytesets,
                                                  std::span<const std::uint32_t> flat, const BoundedAnalysisView* view,
                                                  const base::BitSet& active, const FollowerGroups& groups,
                                                  PrefixTrie& trie,
                                                  std::span<const std::uint32_t> start_states);

// The start states mapped into `view`, ascending and unique; a start
// outside its map stops the compile.
std::vector<std::uint32_t> view_start_states(const BoundedAnalysisView& view,
                                             std::span<const std::uint32_t> raw_starts);

}  // namespace quenlor::terminal_dwa::boundary_prefixes

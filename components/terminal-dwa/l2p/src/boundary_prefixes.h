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
#include "quenlor/lexer/tokenizer.h"
#include "quenlor/terminal_dwa/bounded_analysis_view.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"

namespace quenlor::terminal_dwa::boundary_prefixes {

// A \ D(h); an absent or empty entry gives A.
base::BitSet allowed_followers(const base::BitSet& active, const DisallowedFollows& disallowed, std::uint32_t h);

struct PrefixNode {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> children;  // insertion order
  std::vector<std::uint32_t> end_terminals;
  std::optional<base::BitSet> followers;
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

// The trie over the first L - 1 bytes of every token (L >= 2), children in
// insertion order, and per token the node of each prefix of length
// 1 .. L - 1 (token i's run starts at offsets[i]).
struct PrefixTrie {
  std::vector<PrefixNode> nodes;
  std::vector<std::uint32_t> prefix_nodes;
  std::vector<std::size_t> offsets;
};
PrefixTrie build_prefix_trie(std::span<const std::string_view> tokens);

// Fills every reached node's end terminals and followers from the root
// with `start_states`: over the bounded view when `view` is given (its
// states and finalizer lists), else over the tokenizer's own states
// (`flat`, and the byte-major tables of `bytesets` when present).
PopulateCounters populate_exact_boundary_prefixes(const lexer::Tokenizer& tokenizer,
                                                  const SharedClassifyBytesets& bytesets,
                                                  std::span<const std::uint32_t> flat, const BoundedAnalysisView* view,
                                                  const base::BitSet& active, const FollowerGroups& groups,
                                                  std::vector<PrefixNode>& nodes,
                                                  std::span<const std::uint32_t> start_states);

// The start states mapped into `view`, ascending and unique; a start
// outside its map stops the compile.
std::vector<std::uint32_t> view_start_states(const BoundedAnalysisView& view,
                                             std::span<const std::uint32_t> raw_starts);

}  // namespace quenlor::terminal_dwa::boundary_prefixes

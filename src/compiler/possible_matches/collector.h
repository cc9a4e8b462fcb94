// The interval-trie class collector: walks the vocabulary prefix tree with
// the list of states the root states can be in at each node, partitions
// each node's states into classes by what they complete on every child
// edge and which child class they continue in, and builds one interval
// map per class from the children's maps. The top levels may build their
// children on the data-parallel pool; classes and maps do not depend on the
// thread count.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "compiler/possible_matches/collect.h"
#include "quenlor/vocab/prefix_tree.h"

namespace quenlor::compiler::possible_matches {

struct CollectorTables {
  std::uint32_t num_states = 0;
  std::vector<std::vector<std::uint32_t>> matched_terminals;  // per state, ascending
  std::vector<std::uint8_t> end_flags;                        // no future terminal
  std::vector<std::uint32_t> transitions;                     // state * 256 + byte
  std::vector<vocab::PrefixTreeByteSet> self_loop_bytes;

  static CollectorTables from_tokenizer(const lexer::Tokenizer& tokenizer);
};

// Whether every byte below a node keeps the state where it is.
bool loops_on_all_bytes_below(const vocab::PrefixTreeByteSet& below, const vocab::PrefixTreeByteSet& loops);
// The node's token ranks as ascending, merged inclusive ranges (cut to u32).
std::vector<RankRange> node_rank_ranges(const vocab::VocabPrefixTreeNode& node);

// The class assignment of `root_states` (their order numbers the classes).
// The settings give the parallel depth, the fewest active states of a
// parallel node, and the rows: sparse rows (the default) keep, per child
// edge, only the rows that match something on it or go on below it, and sign
// rows by those alone, so a node's cost follows its live (row, edge) pairs
// rather than rows times children; a one-byte edge is a table lookup. The
// dense rows give the same classes.
ClassAssignment collect_interval_trie_classes(const CollectorTables& tables, const vocab::VocabPrefixTree& tree,
                                              const std::vector<std::uint32_t>& root_states,
                                              const PossibleMatchesSettings& settings);

}  // namespace quenlor::compiler::possible_matches

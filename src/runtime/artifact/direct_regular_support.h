// The terminal support of a direct-regular automaton: for every state, the
// terminals on which it, or a state it reaches by epsilon moves, has a
// transition. The direct-regular runtime reads it to prune its walks to the
// states that can shift a terminal and to answer which terminals a frontier
// admits.
//
// Sets are binary trees over 64-bit words of terminal bits (terminal t is
// bit t % 64 of word t / 64), hash-consed per level: two sets are equal
// exactly when their node ids are, equal subtrees are stored once, and a
// query touches only the non-empty words. A node also keeps its terminal
// count and, for at most four terminals, their listing, so most supports
// are read without walking the tree.
//
// Built once by the runtime-cache rebuild and installed on the dynamic-mask
// vocabulary, then shared read-only; queries allocate nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/grammar/grammar_def.h"
#include "quenlor/base/bitset.h"

namespace quenlor::runtime::artifact {

struct DirectRegularSupportNode {
  enum class Kind : std::uint8_t { Leaf, Branch };
  Kind kind = Kind::Leaf;
  std::uint64_t word = 0;  // a leaf's terminal bits
  std::uint32_t left = 0;  // a branch's children; the left covers the lower half
  std::uint32_t right = 0;
};

// The terminals of a node of at most four, in ascending order and counted
// from the first terminal the node covers; `len` 255 when they cannot be
// listed (more than four, or positions past 16 bits).
struct DirectRegularSmallSupport {
  static constexpr std::uint8_t kUnlisted = 255;
  std::uint8_t len = kUnlisted;
  std::array<std::uint16_t, 4> terminals{};
};

struct DirectRegularTerminalSupport {
  std::vector<std::uint32_t> roots;  // per automaton state, its set at level `levels`
  std::vector<DirectRegularSupportNode> nodes;
  std::vector<std::uint16_t> node_counts;  // saturating at 65,535
  std::vector<DirectRegularSmallSupport> node_small_support;
  // Per start state, its support as plain words.
  absl::flat_hash_map<std::uint32_t, std::shared_ptr<const std::vector<std::uint64_t>>> dense_state_rows;
  std::vector<std::uint32_t> zero;  // the empty node of each level 0 ..= levels
  std::uint8_t levels = 0;
  std::size_t num_terminals = 0;

  // The support of every state over terminals 0 .. n - 1 (keys at or above n
  // are left out); the empty support when n is 0, the automaton has no
  // states or its epsilon moves form a cycle. Epsilon targets must be states.
  static DirectRegularTerminalSupport build(const grammar::DirectRegularAutomaton& automaton, std::size_t n);

  // No support data: the runtime then takes its frontier cache.
  bool empty() const { return roots.empty(); }
  std::size_t word_count() const { return (num_terminals + 63) / 64; }
  // Whether state `state` supports terminal `terminal`; false out of range.
  bool contains(std::uint32_t state, std::uint32_t terminal) const;
  // ORs the state's support into the first `count` of `words` (its dense
  // row for a start state); nothing for a state out of range.
  void or_state_into(std::uint32_t state, std::uint64_t* words, std::size_t count) const;
  // ORs the subtree `node` of level `level` covering words from `offset`.
  void or_node(std::uint32_t node, std::uint32_t level, std::size_t offset, std::uint64_t* words,
               std::size_t count) const;
  // Sets the state's support in `out` (of `num_terminals` bits): from its
  // listing when it has one, else from its words.
  void add_state_to(std::uint32_t state, std::vector<std::uint64_t>& words) const;
};

// The interning tables of one build; discarded after it.
class DirectRegularTerminalSupportBuilder {
 public:
  // Interns `zero` of every level 0 ..= levels.
  explicit DirectRegularTerminalSupportBuilder(std::uint8_t levels);

  std::uint32_t intern_leaf(std::uint64_t word);
  std::uint32_t intern_branch(std::uint32_t level, std::uint32_t left, std::uint32_t right);
  std::uint32_t union_nodes(std::uint32_t level, std::uint32_t a, std::uint32_t b);
  // The set of terminal `terminal` alone, at level `levels`.
  std::uint32_t singleton(std::uint32_t terminal);

  std::uint32_t zero(std::uint32_t level) const { return out_.zero[level]; }
  // Hands the nodes over (roots, rows and counts are the caller's).
  DirectRegularTerminalSupport finish() && { return std::move(out_); }

 private:
  std::uint32_t append(DirectRegularSupportNode node, std::uint16_t count, DirectRegularSmallSupport small);

  DirectRegularTerminalSupport out_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> leaves_;
  std::vector<absl::flat_hash_map<std::uint64_t, std::uint32_t>> branches_;  // per level
  std::vector<absl::flat_hash_map<std::uint64_t, std::uint32_t>> unions_;    // per level
};

}  // namespace quenlor::runtime::artifact

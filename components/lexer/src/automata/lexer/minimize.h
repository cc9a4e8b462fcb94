// Partition machinery of DFA minimization, shared by the minimization entry
// points (DFA methods in dfa.h) and the tokenizer analysis.
//
// A StatePartition puts every state in exactly one non-empty block. Hopcroft
// refinement splits blocks until two states share a block exactly when the
// same byte strings can be followed from both and lead to states with equal
// finalizer sets; epsilon edges are ignored. Block ids and the order of
// states inside blocks follow fixed rules, because rebuilds number new states
// by block order and take a block's first state as its representative.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {

struct StatePartition {
  std::vector<std::uint32_t> state_to_block;
  StateBlocks blocks;
};

// Predecessor index of a DFA's byte transitions: the entries of target t sit
// at offsets[t]..offsets[t+1], by ascending source and then byte. Up to
// kPackedMaxStates states an entry is one word (source in bits 0-23, byte in
// bits 24-31); beyond, a (byte, source) pair.
class InverseTransitions {
 public:
  static constexpr std::size_t kPackedMaxStates = 16777215;
  struct WideEntry {
    std::uint8_t byte;
    std::uint32_t source;
  };

  static InverseTransitions build(std::span<const DFAState> states);
  static InverseTransitions build(const DFA& dfa) { return build(dfa.states()); }
  // Builds the given form whatever the state count (the packed form needs
  // sources below 2^24).
  static InverseTransitions build_in_form(std::span<const DFAState> states, bool packed);

  bool is_packed() const { return packed_; }
  std::span<const std::uint32_t> offsets() const { return offsets_; }
  // Calls f(byte, source) for every entry of the target's row, in row order.
  template <typename F>
  void for_each_predecessor(std::uint32_t target, F&& f) const {
    const std::uint32_t first = offsets_[target], last = offsets_[target + 1];
    if (packed_) {
      for (std::uint32_t i = first; i < last; ++i) {
        f(static_cast<std::uint8_t>(packed_entries_[i] >> 24), packed_entries_[i] & 0xFFFFFFu);
      }
    } else {
      for (std::uint32_t i = first; i < last; ++i) f(wide_entries_[i].byte, wide_entries_[i].source);
    }
  }

 private:
  bool packed_ = true;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> packed_entries_;
  std::vector<WideEntry> wide_entries_;
};

// Blocks of equal finalizer sets, numbered by first appearance in ascending
// state order; each block lists its states ascending.
StatePartition partition_by_finalizers(const DFA& dfa);

// Refines the partition by Hopcroft's algorithm; returns the blocks.
StateBlocks hopcroft_refine_partition(const DFA& dfa, StatePartition partition);
// The refinement worker over n states and a prebuilt predecessor index.
StateBlocks hopcroft_refine_partition_impl_for_state_count(std::size_t n, std::vector<std::uint32_t> state_to_block,
                                                           StateBlocks blocks, const InverseTransitions& inverse);
// The same refinement keeping each state's position in its block, so that a
// marked part leaves its block by swap-removal. Ends with the same set of
// blocks; ids and the order inside blocks may differ, so callers
// canonicalize.
StateBlocks hopcroft_refine_partition_by_positions_for_state_count(std::size_t n,
                                                                   std::vector<std::uint32_t> state_to_block,
                                                                   StateBlocks blocks,
                                                                   const InverseTransitions& inverse);

// Sorts every block ascending, then the blocks by their smallest state
// (empty blocks last).
void canonicalize_partition_blocks(StateBlocks& blocks);

// One class number per state, numbered from 1: the coarsest refinement of the
// partition by the observation byte of each state that no byte splits.
std::vector<std::uint32_t> hopcroft_projected_observation_partition(std::span<const DFAState> states,
                                                                    std::span<const std::uint8_t> observation);

// ---- Topological pre-partitions: cheap bottom-up classifications of the
// states along the byte transition graph.

// The distinct byte-transition targets of every state, ascending, in one
// array: state s's row is targets[offsets[s], offsets[s + 1]).
struct FlatAdjacency {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> targets;
  std::span<const std::uint32_t> row(std::uint32_t s) const {
    return std::span<const std::uint32_t>(targets).subspan(offsets[s], offsets[s + 1] - offsets[s]);
  }
};
FlatAdjacency flat_dedup_adjacency(std::span<const DFAState> states);

// Every state in a block of its own, blocks in depth-first post-order; the
// DFA has no byte self-loop.
struct TopologyFinal {
  StateBlocks blocks;
};
// Every state in a block of its own, but the DFA has a byte self-loop.
struct TopologyDeclined {};
using TopologyPrerefinement = std::variant<StatePartition, TopologyFinal, TopologyDeclined>;

// Classifies states by their finalizer block and transitions, in post-order
// over the strongly connected components: a target in the state's own
// component counts by its finalizer block, any other by its class. Exact
// for acyclic DFAs; in cyclic ones it may keep equivalent states apart.
TopologyPrerefinement topology_prerefine_partition(const DFA& dfa, std::span<const std::uint32_t> finalizer_blocks);
// The blocks of `Final` when the pre-partition comes out discrete on a DFA
// without a byte self-loop; none otherwise, given up at the first two
// states it puts together. Minimization wants nothing else from it.
std::optional<StateBlocks> topology_final_blocks(const DFA& dfa, std::span<const std::uint32_t> finalizer_blocks);

struct AcyclicSingleGroupPartition {
  std::vector<std::uint32_t> state_to_block;   // classes numbered by smallest member
  std::vector<std::uint32_t> representatives;  // smallest member per class, ascending
  std::vector<bool> live;                      // an accepting state is reachable (itself included)
};

// Exact state classes of a single-group DFA without cycles (unreachable
// parts included); none as soon as a cycle shows. The caller guarantees one
// group, no epsilon edges and no byte self-loop.
std::optional<AcyclicSingleGroupPartition> acyclic_single_group_partition(const DFA& dfa);

}  // namespace quenlor::lexer

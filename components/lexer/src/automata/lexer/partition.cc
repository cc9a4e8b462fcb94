// Partition refinement of DFA states: the finalizer partition, the
// predecessor index and Hopcroft's algorithm.
//
// All initial blocks start on the work queue, the largest included; that is
// what keeps the smaller-half rule correct for partial transition functions,
// where a missing transition leads to an implicit dead state that is never a
// splitter. A split always gives the new block id to the smaller part (the
// marked part on a tie) and every split appends one block, so ids follow the
// order of splits. Only what a byte marks is reset between bytes and
// splitters; no array is cleared whole inside the loop, and a split costs the
// size of its marked part, not of its block (a chain of n states, as a long
// literal gives, splits n times).
#include <algorithm>
#include <array>
#include <span>

#include <absl/container/flat_hash_map.h>

#include "automata/lexer/minimize.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {

StatePartition partition_by_finalizers(const DFA& dfa) {
  StatePartition partition;
  std::span<const DFAState> states = dfa.states();
  partition.state_to_block.resize(states.size());
  absl::flat_hash_map<base::BitSet, std::uint32_t> block_of;
  for (std::size_t s = 0; s < states.size(); ++s) {
    auto [it, inserted] = block_of.try_emplace(states[s].finalizers, static_cast<std::uint32_t>(partition.blocks.size()));
    if (inserted) partition.blocks.emplace_back();
    partition.state_to_block[s] = it->second;
    partition.blocks[it->second].push_back(static_cast<std::uint32_t>(s));
  }
  return partition;
}

InverseTransitions InverseTransitions::build(std::span<const DFAState> states) {
  return build_in_form(states, states.size() <= kPackedMaxStates);
}

InverseTransitions InverseTransitions::build_in_form(std::span<const DFAState> states, bool packed) {
  const std::size_t n = states.size();
  InverseTransitions index;
  index.packed_ = packed;
  index.offsets_.assign(n + 1, 0);
  for (const DFAState& state : states) {
    for (const CharTransition& t : state.transitions) {
      QUENLOR_INVARIANT(t.target < n, "transition target out of range");
      ++index.offsets_[t.target + 1];
    }
  }
  for (std::size_t i = 0; i < n; ++i) index.offsets_[i + 1] += index.offsets_[i];
  std::vector<std::uint32_t> cursor(index.offsets_.begin(), index.offsets_.end() - 1);
  if (packed) {
    QUENLOR_INVARIANT(n <= kPackedMaxStates + 1, "packed predecessor index needs sources below 2^24");
    index.packed_entries_.resize(index.offsets_[n]);
  } else {
    index.wide_entries_.resize(index.offsets_[n]);
  }
  for (std::size_t s = 0; s < n; ++s) {
    for (const CharTransition& t : states[s].transitions) {
      std::uint32_t slot = cursor[t.target]++;
      if (packed) {
        index.packed_entries_[slot] = static_cast<std::uint32_t>(s) | (std::uint32_t{t.byte} << 24);
      } else {
        index.wide_entries_[slot] = {t.byte, static_cast<std::uint32_t>(s)};
      }
    }
  }
  return index;
}

StateBlocks hopcroft_refine_partition(const DFA& dfa, StatePartition partition) {
  InverseTransitions inverse = InverseTransitions::build(dfa);
  return hopcroft_refine_partition_impl_for_state_count(dfa.num_states(), std::move(partition.state_to_block),
                                                        std::move(partition.blocks), inverse);
}

namespace {

// Blocks as ordered, intrusive doubly linked lists over the states, so that a
// split costs the size of its marked part: unlinking marked states keeps the
// order of the rest without walking it. Orders match those of plain vectors
// rebuilt on every split (the result's numbering depends on them).
class LinkedBlocks {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  LinkedBlocks(std::size_t n, const StateBlocks& blocks) : next_(n, kNone), prev_(n, kNone) {
    for (const auto& block : blocks) {
      add_block();
      for (std::uint32_t s : block) append(static_cast<std::uint32_t>(head_.size() - 1), s);
    }
  }

  std::size_t block_count() const { return head_.size(); }
  std::size_t size(std::uint32_t b) const { return size_[b]; }
  std::uint32_t head(std::uint32_t b) const { return head_[b]; }
  std::uint32_t next(std::uint32_t s) const { return next_[s]; }

  std::uint32_t add_block() {
    head_.push_back(kNone);
    tail_.push_back(kNone);
    size_.push_back(0);
    return static_cast<std::uint32_t>(head_.size() - 1);
  }
  void append(std::uint32_t b, std::uint32_t s) {
    prev_[s] = tail_[b];
    next_[s] = kNone;
    (tail_[b] == kNone ? head_[b] : next_[tail_[b]]) = s;
    tail_[b] = s;
    ++size_[b];
  }
  void unlink(std::uint32_t b, std::uint32_t s) {
    (prev_[s] == kNone ? head_[b] : next_[prev_[s]]) = next_[s];
    (next_[s] == kNone ? tail_[b] : prev_[next_[s]]) = prev_[s];
    --size_[b];
  }
  // Gives block `to` (empty) the list of block `from` and leaves `from` empty.
  void move_list(std::uint32_t from, std::uint32_t to) {
    head_[to] = head_[from];
    tail_[to] = tail_[from];
    size_[to] = size_[from];
    head_[from] = tail_[from] = kNone;
    size_[from] = 0;
  }

  StateBlocks to_blocks() const {
    StateBlocks blocks(head_.size());
    for (std::size_t b = 0; b < head_.size(); ++b) {
      blocks[b].reserve(size_[b]);
      for (std::uint32_t s = head_[b]; s != kNone; s = next_[s]) blocks[b].push_back(s);
    }
    return blocks;
  }

 private:
  std::vector<std::uint32_t> next_, prev_;
  std::vector<std::uint32_t> head_, tail_, size_;
};

}  // namespace

StateBlocks hopcroft_refine_partition_impl_for_state_count(std::size_t n, std::vector<std::uint32_t> state_to_block,
                                                           StateBlocks initial_blocks, const InverseTransitions& inverse) {
  LinkedBlocks blocks(n, initial_blocks);
  initial_blocks = StateBlocks();
  // Flat buffers only, each allocated once: the queue never shrinks (every
  // block enters it at most once per split), a splitter's predecessors are
  // grouped by byte with a counting sort, and a byte's marked states by
  // block with another, so per-byte and per-block lists keep their
  // encounter order without a vector each.
  std::vector<std::uint32_t> queue;
  queue.reserve(2 * blocks.block_count() + 16);
  std::size_t queue_head = 0;
  std::vector<std::uint8_t> in_queue(blocks.block_count(), 1);
  for (std::size_t b = 0; b < blocks.block_count(); ++b) queue.push_back(static_cast<std::uint32_t>(b));
  std::vector<std::uint8_t> marked(n, 0);
  std::vector<std::uint32_t> marked_list;
  marked_list.reserve(std::min<std::size_t>(n, 10000));
  std::vector<std::uint32_t> touched_list;
  touched_list.reserve(1024);
  // Per block: its marked states this byte, and where they start in members.
  std::vector<std::uint32_t> split_count(blocks.block_count(), 0);
  std::vector<std::uint32_t> split_start(blocks.block_count(), 0);
  std::vector<std::uint32_t> members;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> predecessors;
  std::vector<std::uint32_t> by_byte;
  std::array<std::uint32_t, 256> byte_count{};
  std::array<std::uint32_t, 256> byte_start{};
  std::vector<std::uint8_t> byte_order;
  byte_order.reserve(64);

  while (queue_head < queue.size()) {
    const std::uint32_t splitter = queue[queue_head++];
    in_queue[splitter] = 0;
    predecessors.clear();
    for (std::uint32_t q = blocks.head(splitter); q != LinkedBlocks::kNone; q = blocks.next(q)) {
      inverse.for_each_predecessor(q, [&](std::uint8_t c, std::uint32_t p) {
        if (byte_count[c]++ == 0) byte_order.push_back(c);
        predecessors.emplace_back(c, p);
      });
    }
    std::uint32_t offset = 0;
    for (std::uint8_t c : byte_order) {
      byte_start[c] = offset;
      offset += byte_count[c];
    }
    by_byte.resize(predecessors.size());
    for (const auto& [c, p] : predecessors) by_byte[byte_start[c]++] = p;
    std::uint32_t range_begin = 0;
    for (std::uint8_t c : byte_order) {
      const std::uint32_t range_end = range_begin + byte_count[c];
      byte_count[c] = 0;
      marked_list.clear();
      for (std::uint32_t i = range_begin; i < range_end; ++i) {
        const std::uint32_t p = by_byte[i];
        if (marked[p]) continue;
        marked[p] = 1;
        marked_list.push_back(p);
        const std::uint32_t b = state_to_block[p];
        if (split_count[b]++ == 0) touched_list.push_back(b);
      }
      range_begin = range_end;
      std::uint32_t start = 0;
      for (std::uint32_t b : touched_list) {
        split_start[b] = start;
        start += split_count[b];
      }
      members.resize(marked_list.size());
      for (std::uint32_t p : marked_list) members[split_start[state_to_block[p]]++] = p;
      for (std::uint32_t b : touched_list) {
        const std::size_t size = blocks.size(b), m = split_count[b];
        if (size < 2 || m == 0 || m == size) continue;
        const std::span<const std::uint32_t> split(members.data() + split_start[b] - m, m);
        // The smaller part moves to the new block: the unmarked rest (in block
        // order) when it is smaller, else the marked states (in marking order).
        // Either way the marked states are unlinked and relinked, O(m).
        const bool unmarked_moves = size - m < m;
        const std::uint32_t fresh = blocks.add_block();
        for (std::uint32_t s : split) blocks.unlink(b, s);
        if (unmarked_moves) {
          blocks.move_list(b, fresh);
          for (std::uint32_t s = blocks.head(fresh); s != LinkedBlocks::kNone; s = blocks.next(s)) {
            state_to_block[s] = fresh;
          }
          for (std::uint32_t s : split) blocks.append(b, s);
        } else {
          for (std::uint32_t s : split) {
            blocks.append(fresh, s);
            state_to_block[s] = fresh;
          }
        }
        const std::size_t moved_size = blocks.size(fresh);
        in_queue.push_back(0);
        split_count.push_back(0);
        split_start.push_back(0);
        if (in_queue[b] || moved_size < blocks.size(b)) {
          in_queue[fresh] = 1;
          queue.push_back(fresh);
        } else {
          in_queue[b] = 1;
          queue.push_back(b);
        }
      }
      for (std::uint32_t p : marked_list) marked[p] = 0;
      for (std::uint32_t b : touched_list) split_count[b] = 0;
      touched_list.clear();
    }
    byte_order.clear();
  }
  return blocks.to_blocks();
}

std::vector<std::uint32_t> hopcroft_projected_observation_partition(std::span<const DFAState> states,
                                                                    std::span<const std::uint8_t> observation) {
  const std::size_t n = states.size();
  QUENLOR_INVARIANT(observation.size() == n, "one observation is required per state");
  std::vector<std::uint32_t> state_to_block(n);
  StateBlocks blocks;
  std::array<std::uint32_t, 256> block_of_value;
  block_of_value.fill(0xFFFFFFFF);
  for (std::size_t s = 0; s < n; ++s) {
    std::uint32_t& block = block_of_value[observation[s]];
    if (block == 0xFFFFFFFF) {
      block = static_cast<std::uint32_t>(blocks.size());
      blocks.emplace_back();
    }
    state_to_block[s] = block;
    blocks[block].push_back(static_cast<std::uint32_t>(s));
  }
  const InverseTransitions inverse = InverseTransitions::build(states);
  const StateBlocks refined =
      hopcroft_refine_partition_impl_for_state_count(n, std::move(state_to_block), std::move(blocks), inverse);
  std::vector<std::uint32_t> classes(n, 0);
  for (std::size_t i = 0; i < refined.size(); ++i) {
    for (std::uint32_t s : refined[i]) classes[s] = static_cast<std::uint32_t>(i + 1);
  }
  return classes;
}

void canonicalize_partition_blocks(StateBlocks& blocks) {
  for (auto& block : blocks) std::sort(block.begin(), block.end());
  std::stable_sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) {
    if (a.empty() || b.empty()) return !a.empty() && b.empty();
    return a.front() < b.front();
  });
}

}  // namespace quenlor::lexer

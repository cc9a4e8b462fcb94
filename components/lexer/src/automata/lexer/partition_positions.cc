// Hopcroft refinement that tracks each state's position inside its block.
//
// Queue, gathering, byte order, touched-block order, skip rules and the
// choice of which part takes the new id follow the marking worker in
// partition.cc, so both end with the same set of blocks; only the order of
// states inside blocks (and so ids once canonicalized away) may differ. A
// DFA state has at most one transition per byte, so a source occurs at most
// once in a byte's list and needs no mark. A marked part that is not larger
// than the rest leaves its block by swap-removal in O(m); only a smaller
// unmarked part is filtered out of the block, with the scratch flags.
#include <array>
#include <deque>

#include "automata/lexer/minimize.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {

StateBlocks hopcroft_refine_partition_by_positions_for_state_count(std::size_t n,
                                                                   std::vector<std::uint32_t> state_to_block,
                                                                   StateBlocks blocks,
                                                                   const InverseTransitions& inverse) {
  QUENLOR_INVARIANT(state_to_block.size() == n, "one block id is required per state");
  std::vector<std::uint32_t> position(n, 0);
  for (const auto& block : blocks) {
    for (std::size_t i = 0; i < block.size(); ++i) position[block[i]] = static_cast<std::uint32_t>(i);
  }
  std::vector<bool> scratch(n, false);
  std::deque<std::uint32_t> queue;
  std::vector<bool> in_queue(blocks.size(), true);
  for (std::size_t b = 0; b < blocks.size(); ++b) queue.push_back(static_cast<std::uint32_t>(b));
  std::vector<bool> touched(blocks.size(), false);
  std::vector<std::uint32_t> touched_list;
  touched_list.reserve(1024);
  std::vector<std::vector<std::uint32_t>> split_members(blocks.size());
  std::array<std::vector<std::uint32_t>, 256> byte_lists;
  std::vector<std::uint8_t> byte_order;
  byte_order.reserve(64);
  std::vector<std::uint32_t> moved;

  while (!queue.empty()) {
    const std::uint32_t splitter = queue.front();
    queue.pop_front();
    in_queue[splitter] = false;
    for (std::uint32_t q : blocks[splitter]) {
      inverse.for_each_predecessor(q, [&](std::uint8_t c, std::uint32_t p) {
        if (byte_lists[c].empty()) byte_order.push_back(c);
        byte_lists[c].push_back(p);
      });
    }
    for (std::uint8_t c : byte_order) {
      for (std::uint32_t p : byte_lists[c]) {
        const std::uint32_t b = state_to_block[p];
        if (!touched[b]) {
          touched[b] = true;
          touched_list.push_back(b);
        }
        split_members[b].push_back(p);
      }
      byte_lists[c].clear();
      for (std::uint32_t b : touched_list) {
        const std::size_t size = blocks[b].size(), m = split_members[b].size();
        if (size < 2 || m == 0 || m == size) continue;
        const auto fresh = static_cast<std::uint32_t>(blocks.size());
        moved.clear();
        if (size - m < m) {
          // The unmarked rest is smaller: filter it out in block order; the
          // block keeps the marked states in marking order.
          for (std::uint32_t s : split_members[b]) scratch[s] = true;
          for (std::uint32_t s : blocks[b]) {
            if (!scratch[s]) moved.push_back(s);
          }
          for (std::uint32_t s : split_members[b]) scratch[s] = false;
          blocks[b].assign(split_members[b].begin(), split_members[b].end());
          for (std::size_t i = 0; i < blocks[b].size(); ++i) position[blocks[b][i]] = static_cast<std::uint32_t>(i);
        } else {
          std::vector<std::uint32_t>& block = blocks[b];
          for (std::uint32_t s : split_members[b]) {
            const std::uint32_t at = position[s];
            const std::uint32_t last = block.back();
            block[at] = last;
            position[last] = at;
            block.pop_back();
          }
          moved.assign(split_members[b].begin(), split_members[b].end());
        }
        for (std::size_t i = 0; i < moved.size(); ++i) {
          state_to_block[moved[i]] = fresh;
          position[moved[i]] = static_cast<std::uint32_t>(i);
        }
        const std::size_t moved_size = moved.size();
        blocks.emplace_back(moved.begin(), moved.end());
        in_queue.push_back(false);
        touched.push_back(false);
        split_members.emplace_back();
        if (in_queue[b] || moved_size < blocks[b].size()) {
          in_queue[fresh] = true;
          queue.push_back(fresh);
        } else {
          in_queue[b] = true;
          queue.push_back(b);
        }
      }
      for (std::uint32_t b : touched_list) {
        touched[b] = false;
        split_members[b].clear();
      }
      touched_list.clear();
    }
    byte_order.clear();
  }
  return blocks;
}

}  // namespace quenlor::lexer

// The steps both hot lanes share (the dense walk's, full_walk_dense/
// hot_lane.h, and the configuration walk's, full_walk/config_hot_lane.h):
// reading the op stream edge by edge, jumping over the subtree of a dead
// branch, and taking the token marker of an edge's child.
//
// A hot lane walks the trie's op stream front to back with one small branch
// set per trie depth. When the set of an edge dies, every token below the
// edge is rejected at once: the lane jumps the op cursor past the edge's
// subtree and the marker cursor past its tokens. The jump comes from the
// vocabulary's packed dead-subtree table when that was built for the walked
// trie, else from the trie's own edge records; both name the same tokens
// and the same resume points. Everything here is per call and prints
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/token_markers.h"

namespace quenlor::runtime::dynamic_mask {

#define QUENLOR_HOT_LANE_STEP [[gnu::always_inline]] inline

// The subtree below the edge that full-walk op `i` belongs to: the edge's
// child, the marker position past its tokens and the op its subtree ends
// before (unchecked; callers bound it). Markers skip the root's own token
// (the empty string). The output scope's subtree skips and the dense
// walk's prunes, root-group jumps and subtree shortcuts use it too.
struct TrieEdgeSubtree {
  std::uint32_t child = 0;
  std::size_t marker_end = 0;
  std::size_t op_end = 0;
};
QUENLOR_HOT_LANE_STEP TrieEdgeSubtree trie_edge_subtree(const artifact::DynamicMaskTrie& trie, std::size_t i,
                                                        bool root_has_token) {
  QUENLOR_INVARIANT(i < trie.full_walk_op_edges.size(), "full-walk op outside the op stream");
  const std::uint32_t e = trie.full_walk_op_edges[i];
  QUENLOR_INVARIANT(e < trie.walk_edges.size(), "full-walk op names no walk edge");
  const artifact::DynamicMaskTrieWalkEdge& edge = trie.walk_edges[e];
  QUENLOR_INVARIANT(edge.child < trie.nodes.size(), "walk edge child outside the trie");
  QUENLOR_INVARIANT(edge.subtree_end < trie.full_walk_edge_op_starts.size(), "walk edge outside the op starts");
  const std::uint32_t end = trie.nodes[edge.child].subtree_token_end;
  return {edge.child, root_has_token ? (end == 0 ? 0 : end - std::size_t{1}) : end,
          trie.full_walk_edge_op_starts[edge.subtree_end]};
}

// Where a lane resumes after a dead edge: the original tokens below it (to
// clear or count), the marker cursor and the op cursor past its subtree.
struct HotLaneSubtreeJump {
  std::span<const std::uint32_t> tokens;
  std::size_t marker = 0;
  std::size_t op = 0;
};

// The jumps over dead subtrees of one trie, fixed for one lane call.
class HotLaneSubtreeSkips {
 public:
  HotLaneSubtreeSkips(const artifact::DynamicMaskVocab& vocab, const artifact::DynamicMaskTrie& trie)
      : vocab_(vocab),
        trie_(trie),
        skips_(vocab.dead_subtree_skips().span()),
        originals_(vocab.subtree_original_tokens().span()),
        op_count_(trie.full_walk_ops.size()),
        root_has_token_(!trie.nodes.empty() && trie.nodes[0].token_id.has_value()),
        packed_(&trie == vocab.trie().get() && skips_.size() == trie.walk_edges.size() &&
                trie.full_walk_op_edges.size() == op_count_) {}

  // Whether the jumps come from the vocabulary's packed table.
  bool packed() const noexcept { return packed_; }

  // The jump over the subtree of the edge op `i` belongs to.
  QUENLOR_HOT_LANE_STEP HotLaneSubtreeJump past(std::size_t i) const {
    if (packed_) {
      QUENLOR_INVARIANT(i < trie_.full_walk_op_edges.size(), "full-walk op outside the op stream");
      const std::uint32_t e = trie_.full_walk_op_edges[i];
      QUENLOR_INVARIANT(e < skips_.size(), "full-walk op names no walk edge");
      const artifact::DeadSubtreeSkip& skip = skips_[e];
      QUENLOR_INVARIANT(skip.resume_op > i && skip.resume_op <= op_count_ &&
                            skip.original_start <= skip.original_end && skip.original_end <= originals_.size(),
                        "dead-subtree skip outside the op stream or the subtree list");
      return {originals_.subspan(skip.original_start, skip.original_end - skip.original_start), skip.marker_end,
              skip.resume_op};
    }
    const TrieEdgeSubtree sub = trie_edge_subtree(trie_, i, root_has_token_);
    QUENLOR_INVARIANT(sub.op_end <= op_count_ && sub.op_end > i, "full-walk subtree end outside the op stream");
    return {vocab_.subtree_original_tokens(sub.child), sub.marker_end, sub.op_end};
  }

 private:
  const artifact::DynamicMaskVocab& vocab_;
  const artifact::DynamicMaskTrie& trie_;
  std::span<const artifact::DeadSubtreeSkip> skips_;
  std::span<const std::uint32_t> originals_;
  std::size_t op_count_;
  bool root_has_token_;
  bool packed_;
};

// The marker of the next token end, moving the cursor.
QUENLOR_HOT_LANE_STEP std::uint64_t hot_lane_next_marker(std::span<const std::uint64_t> markers,
                                                         std::size_t& cursor) {
  QUENLOR_INVARIANT(cursor < markers.size(), "full-walk token marker outside the marker list");
  return markers[cursor++];
}

// Clears `tokens` from `mask`.
QUENLOR_HOT_LANE_STEP void hot_lane_clear_tokens(std::span<std::uint32_t> mask,
                                                 std::span<const std::uint32_t> tokens) {
  for (const std::uint32_t token : tokens) full_walk_detail::clear_token(mask, token);
}

}  // namespace quenlor::runtime::dynamic_mask

// Output-scope subtree skipping: a caller that settles some tokens itself
// (the output scope, u32 words in the token-mask layout) lets the dense walk
// jump over every trie subtree whose tokens all lie in the scope. No bit is
// written for a skipped subtree's tokens, and a token outside the scope is
// never in one.
//
// The test is armed only from the 1024th op of a walk, so short walks pay
// nothing, and only the first op of a byte-carrying edge is tested. It
// checks the markers from the jump position (the end of the last subtree
// the walk jumped over) to the subtree's end: a little more than the
// subtree, never less. A marker found outside the scope is remembered, so
// later tests whose jump position has not fallen below the memo's base
// answer from the memo instead of scanning again. Malformed markers only
// block a skip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/hot_lane_steps.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// Ops of a walk before the first subtree test.
inline constexpr std::uint64_t kOutputScopeArmOps = 1024;

class FullWalkOutputScopeSkip {
 public:
  FullWalkOutputScopeSkip(const artifact::DynamicMaskVocab& vocab, const artifact::DynamicMaskTrie& trie,
                          std::span<const std::uint64_t> markers, std::span<const std::uint32_t> scope)
      : vocab_(&vocab), trie_(&trie), markers_(markers), scope_(scope),
        root_has_token_(!trie.nodes.empty() && trie.nodes[0].token_id.has_value()) {}

  // Called for every op the walk processes at its head (after a first op
  // has restored its frontier). When the op's subtree lies in the scope,
  // answers the op to continue with and moves `jump_position` to the
  // subtree's end marker position; the ops in between are not visited.
  std::optional<std::size_t> skip(std::size_t k, const artifact::DynamicMaskTrieFullWalkOp op,
                                  std::size_t& jump_position) {
    ++visited_;
    if (visited_ >= kOutputScopeArmOps) armed_ = true;
    if (!armed_ || !op.first_of_edge() || !op.consumes_byte()) return std::nullopt;
    return test(k, jump_position);
  }

  std::uint64_t visited() const noexcept { return visited_; }
  std::uint64_t skips() const noexcept { return skips_; }
  std::uint64_t saved_ops() const noexcept { return saved_ops_; }

  // Whether the marker's model tokens all lie in the scope.
  bool marker_in_scope(std::uint64_t marker) const {
    if ((marker & artifact::kMarkerPairsFlag) == 0) {
      const std::uint64_t w = (marker >> 32) & 0x7FFFFFFFu;
      const auto bits = static_cast<std::uint32_t>(marker);
      return w < scope_.size() && (scope_[w] & bits) == bits;
    }
    const std::uint64_t v = marker & ~artifact::kMarkerPairsFlag;
    if (v == 0 || v > (std::uint64_t{1} << 32)) return false;
    const std::uint64_t c = v - 1;
    const auto& offsets = vocab_->canonical_original_token_offsets();
    if (c + 1 >= offsets.size()) return false;
    const std::uint32_t first = offsets[c];
    const std::uint32_t end = offsets[c + 1];
    const auto& originals = vocab_->canonical_original_tokens();
    QUENLOR_INVARIANT(first <= end && end <= originals.size(), "canonical token offsets outside their list");
    if (first == end) return false;
    for (std::uint32_t i = first; i < end; ++i) {
      const std::uint32_t id = originals[i];
      if (id / 32 >= scope_.size() || (scope_[id / 32] & (std::uint32_t{1} << (id % 32))) == 0) return false;
    }
    return true;
  }

 private:
  std::optional<std::size_t> test(std::size_t k, std::size_t& jump_position) {
    const TrieEdgeSubtree sub = trie_edge_subtree(*trie_, k, root_has_token_);
    const std::uint64_t end = sub.marker_end;
    const std::uint64_t start = jump_position;
    if (start > end || end > markers_.size()) return std::nullopt;

    const bool stale = start < memo_base_;
    const std::uint64_t verified = stale ? 0 : verified_end_;
    const bool known = stale ? false : miss_known_;
    const std::size_t resume = sub.op_end;
    if (start == end) {
      miss_known_ = known;
      verified_end_ = verified;
      return jump(k, resume, start, end, jump_position);
    }
    if (known && first_miss_ >= start) {
      miss_known_ = true;
      verified_end_ = verified;
      if (first_miss_ >= end) return jump(k, resume, start, end, jump_position);
      memo_base_ = start;
      return std::nullopt;
    }
    const std::uint64_t from = start > verified ? start : verified;
    for (std::uint64_t p = from; p < end; ++p) {
      if (!marker_in_scope(markers_[p])) {
        miss_known_ = true;
        memo_base_ = start;
        first_miss_ = p;
        verified_end_ = p;
        return std::nullopt;
      }
    }
    miss_known_ = false;
    verified_end_ = verified > end ? verified : end;
    return jump(k, resume, start, end, jump_position);
  }

  std::size_t jump(std::size_t k, std::size_t resume, std::uint64_t start, std::uint64_t end,
                   std::size_t& jump_position) {
    QUENLOR_INVARIANT(resume <= trie_->full_walk_ops.size() && resume > k, "skipped subtree outside the op stream");
    ++skips_;
    saved_ops_ += resume - k;
    memo_base_ = start;
    jump_position = static_cast<std::size_t>(end);
    return resume;
  }

  const artifact::DynamicMaskVocab* vocab_;
  const artifact::DynamicMaskTrie* trie_;
  std::span<const std::uint64_t> markers_;
  std::span<const std::uint32_t> scope_;
  bool root_has_token_;
  std::uint64_t visited_ = 0;
  std::uint64_t skips_ = 0;
  std::uint64_t saved_ops_ = 0;
  bool armed_ = false;
  std::uint64_t memo_base_ = 0;
  std::uint64_t verified_end_ = 0;
  std::uint64_t first_miss_ = 0;
  bool miss_known_ = false;
};

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense

// The hot scalar lane: the whole trie walk of one unguarded root, run front
// to back over the op stream with at most two branches per trie depth held
// in plain per-depth registers.
//
// Hot lexer coordinates step through their one-byte rows inside the table's
// `cell`; everything else (terminal ends, two branches) takes the same steps
// as the general kernel and keeps their answer when it fits the registers:
// nothing, one guard-free branch, or two. An answer that does not fit (a
// branch with prune memory, three or more branches) makes the lane decline,
// and the kernel restores the mask and runs its general walk. The lane only
// clears bits: the tokens of every subtree whose branch dies and of every
// token end the parser node cannot take.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/flat_table.h"
#include "runtime/dynamic_mask/hot_lane_steps.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/full_walk/walk_steps.h"

namespace quenlor::runtime::dynamic_mask {

// Prefix probes of the lane: after each plain step of a single branch, the
// new (lexer, node) pair is tested for a possible token end; a dead pair
// prunes its subtree (`dead_skip`) or kills the branch. `budget` bounds the
// run of probes since the last one that removed tokens.
struct FullWalkHotLaneProbes {
  bool on = false;
  bool dead_skip = false;
  std::optional<std::uint32_t> budget;
};

namespace hot_lane_detail {

inline constexpr std::uint32_t kPairApart = 0xFFFFFFFC;
inline constexpr std::uint32_t kPairOneNode = 0xFFFFFFFD;
inline constexpr std::uint32_t kMany = 0xFFFFFFFE;
inline constexpr std::uint32_t kDead = 0xFFFFFFFF;

inline std::uint32_t saturating_increment(std::uint32_t n) { return n == 0xFFFFFFFF ? n : n + 1; }

// What one byte leaves of an edge's branch set: still live, dead (the
// edge's subtree is cleared), dead by a prefix probe (the same, and the
// probe budget learns how many tokens it removed), or more than the lane
// carries.
enum class LaneStep { kLive, kDead, kProbeDead, kDeclined };

// The lane's registers for one call. Per trie depth a code holds one
// guard-free branch's lexer state (with its node), a pair code (with both
// branches), or kDead; the edge being walked keeps the same in `code_`,
// `node_` and `pair_`.
template <typename Table, FullWalkConstraint C>
class ConfigHotLane {
 public:
  ConfigHotLane(const C& constraint, std::size_t bound, std::uint32_t root_lexer, std::uint32_t root_parser,
                std::uint32_t reset_state, FullWalkParserCache<C>& cache, Table& table,
                const FullWalkHotLaneProbes& probes)
      : constraint_(constraint),
        reset_state_(reset_state),
        cache_(cache),
        table_(table),
        probes_(probes),
        depth_code_(bound, kDead),
        depth_node_(bound, 0),
        depth_pair_(bound, {0, 0, 0, 0}) {
    depth_code_[0] = root_lexer;
    depth_node_[0] = root_parser;
  }

  // Enters an edge below depth `d`; false: the depth holds no branch set
  // the lane carries.
  QUENLOR_HOT_LANE_STEP bool load(std::uint32_t d) {
    code_ = depth_code_[d];
    if (code_ == kMany || code_ == kDead) return false;
    if (code_ < kPairApart) {
      node_ = depth_node_[d];
    } else {
      pair_ = depth_pair_[d];
    }
    return true;
  }

  // One byte of the edge.
  QUENLOR_HOT_LANE_STEP LaneStep step_byte(std::uint8_t byte) {
    if (code_ == kDead) return LaneStep::kDead;
    return code_ < kPairApart ? step_single(byte) : step_pair(byte);
  }

  // Whether a token may end where the edge's branch set stands; the last
  // two answers of one branch are kept, most recent first.
  QUENLOR_HOT_LANE_STEP bool token_allowed() {
    if (code_ == kDead) return false;
    if (code_ >= kPairApart) return passes(pair_[0], pair_[1]) || passes(pair_[2], pair_[3]);
    const std::uint64_t key = (std::uint64_t{node_} << 32) | code_;
    if (key == memo_key_[0]) return memo_answer_[0];
    if (key == memo_key_[1]) {
      std::swap(memo_key_[0], memo_key_[1]);
      std::swap(memo_answer_[0], memo_answer_[1]);
      return memo_answer_[0];
    }
    const bool allowed = passes(code_, node_);
    memo_key_[1] = memo_key_[0];
    memo_answer_[1] = memo_answer_[0];
    memo_key_[0] = key;
    memo_answer_[0] = allowed;
    return allowed;
  }

  bool dead() const noexcept { return code_ == kDead; }

  // Leaves the edge's branch set at depth `d` for its child edges.
  QUENLOR_HOT_LANE_STEP void save(std::size_t d) {
    depth_code_[d] = code_;
    if (code_ < kPairApart) {
      depth_node_[d] = node_;
    } else {
      depth_pair_[d] = pair_;
    }
  }

  // A probe's prune cleared `tokens` tokens: a prune that removed some
  // restarts the run of probes.
  void probe_pruned(std::size_t tokens) { probe_count_ = tokens > 0 ? 0 : saturating_increment(probe_count_); }

 private:
  QUENLOR_HOT_LANE_STEP bool passes(std::uint32_t lexer, std::uint32_t parser) {
    return lexer == reset_state_ || cache_.boundary_allowed(constraint_, table_, parser, lexer);
  }

  // A single branch: a plain step (then the prefix probe when it is on and
  // within its budget), or the finalizer's branches when they fit.
  QUENLOR_HOT_LANE_STEP LaneStep step_single(std::uint8_t byte) {
    const FullWalkCell cell = table_.cell(code_, byte);
    if (cell.none()) return LaneStep::kDead;
    if (cell.finalizing) return finalize(cell.target);
    code_ = cell.target;
    if (probes_.on && !(probes_.budget.has_value() && probe_count_ >= *probes_.budget)) {
      if (passes(code_, node_)) {
        probe_count_ = saturating_increment(probe_count_);
      } else if (probes_.dead_skip) {
        return LaneStep::kProbeDead;
      } else {
        code_ = kDead;
      }
    }
    return LaneStep::kLive;
  }

  QUENLOR_HOT_LANE_STEP LaneStep finalize(std::uint32_t target) {
    FullWalkFinalizerBranches result =
        full_walk_scalar_finalizer(table_, target, node_, reset_state_, cache_, constraint_);
    if (auto* one = std::get_if<FullWalkFinalizerBranches::One>(&result.value)) {
      if (!one->branch.guard_free()) return LaneStep::kDeclined;
      code_ = one->branch.lexer;
      node_ = one->branch.parser;
      return LaneStep::kLive;
    }
    if (auto* two = std::get_if<FullWalkFinalizerBranches::Two>(&result.value)) {
      if (!two->first.guard_free() || !two->second.guard_free()) return LaneStep::kDeclined;
      set_pair({two->first.lexer, two->first.parser}, {two->second.lexer, two->second.parser});
      return LaneStep::kLive;
    }
    const FullWalkBranches& many = std::get<FullWalkFinalizerBranches::Many>(result.value).branches;
    if (many.size() != 2 || !many[0].guard_free() || !many[1].guard_free()) return LaneStep::kDeclined;
    set_pair({many[0].lexer, many[0].parser}, {many[1].lexer, many[1].parser});
    return LaneStep::kLive;
  }

  // Two branches: plain steps of both, or the general kernel's finalizing
  // pair step.
  QUENLOR_HOT_LANE_STEP LaneStep step_pair(std::uint8_t byte) {
    const FullWalkLexerParser first{pair_[0], pair_[1]};
    const FullWalkLexerParser second{pair_[2], pair_[3]};
    const FullWalkCell c1 = table_.cell(first.lexer, byte);
    const FullWalkCell c2 = table_.cell(second.lexer, byte);
    if (!c1.none() && !c2.none() && !c1.finalizing && !c2.finalizing) {
      set_pair({c1.target, first.parser}, {c2.target, second.parser});
      return LaneStep::kLive;
    }
    FullWalkStepTwoResult result =
        full_walk_step_two_finalizing(first, second, c1, c2, reset_state_, table_, cache_, constraint_);
    if (std::holds_alternative<FullWalkStepTwoResult::Dead>(result.value)) return LaneStep::kDead;
    if (auto* scalar = std::get_if<FullWalkStepTwoResult::Scalar>(&result.value)) {
      code_ = scalar->branch.lexer;
      node_ = scalar->branch.parser;
      return LaneStep::kLive;
    }
    if (auto* two = std::get_if<FullWalkStepTwoResult::Pair>(&result.value)) {
      set_pair(two->first, two->second);
      return LaneStep::kLive;
    }
    return LaneStep::kDeclined;
  }

  // Two branches into the registers: one when they are equal or their
  // states merge on one node, else a pair.
  QUENLOR_HOT_LANE_STEP void set_pair(const FullWalkLexerParser& a, const FullWalkLexerParser& b) {
    if (a.lexer == b.lexer && a.parser == b.parser) {
      code_ = a.lexer;
      node_ = a.parser;
      return;
    }
    if (a.parser == b.parser) {
      if (const std::optional<std::uint32_t> u = full_walk_projection_union_two(table_, memos_, a.lexer, b.lexer)) {
        code_ = *u;
        node_ = a.parser;
        return;
      }
      code_ = kPairOneNode;
    } else {
      code_ = kPairApart;
    }
    pair_ = {a.lexer, a.parser, b.lexer, b.parser};
  }

  const C& constraint_;
  const std::uint32_t reset_state_;
  FullWalkParserCache<C>& cache_;
  Table& table_;
  const FullWalkHotLaneProbes& probes_;
  std::vector<std::uint32_t> depth_code_;
  std::vector<std::uint32_t> depth_node_;
  std::vector<std::array<std::uint32_t, 4>> depth_pair_;
  FullWalkUnionMemos memos_;
  std::uint32_t code_ = kDead;
  std::uint32_t node_ = 0;
  std::array<std::uint32_t, 4> pair_{0, 0, 0, 0};
  std::uint32_t probe_count_ = 0;
  std::uint64_t memo_key_[2] = {~std::uint64_t{0}, ~std::uint64_t{0}};
  bool memo_answer_[2] = {false, false};
};

// The edge at op `i`, stepped byte by byte from depth `d`'s set; `i` is
// left on the edge's last op, or on the op where its set died. A stream
// that ends inside an edge declines.
template <typename Table, FullWalkConstraint C>
QUENLOR_HOT_LANE_STEP LaneStep walk_edge(ConfigHotLane<Table, C>& lane,
                                         std::span<const artifact::DynamicMaskTrieFullWalkOp> ops, std::uint32_t d,
                                         std::size_t& i) {
  if (!lane.load(d)) return LaneStep::kDeclined;
  for (;;) {
    const artifact::DynamicMaskTrieFullWalkOp op = ops[i];
    const LaneStep step = lane.step_byte(op.byte());
    if (step != LaneStep::kLive || op.last_of_edge()) return step;
    if (i + 1 == ops.size()) return LaneStep::kDeclined;
    ++i;
  }
}

// A dead edge clears its whole subtree at once and both cursors move past
// it; a prefix probe's prune tells the probe budget how many tokens it
// removed.
template <typename Table, FullWalkConstraint C>
QUENLOR_HOT_LANE_STEP void reject_subtree(ConfigHotLane<Table, C>& lane, const HotLaneSubtreeSkips& skips,
                                          std::span<std::uint32_t> mask, LaneStep step, std::size_t& i,
                                          std::size_t& marker_cursor) {
  const HotLaneSubtreeJump jump = skips.past(i);
  hot_lane_clear_tokens(mask, jump.tokens);
  marker_cursor = jump.marker;
  i = jump.op;
  if (step == LaneStep::kProbeDead) lane.probe_pruned(jump.tokens.size());
}

}  // namespace hot_lane_detail

// Runs the lane into `mask`, which holds the walk's starting words. True:
// the mask is complete; none: declined (the mask may be partly cleared and
// the caller restores it).
template <typename Table, FullWalkConstraint C, typename ClearMarker>
std::optional<bool> try_full_walk_hot_scalar_edges(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                                   const artifact::DynamicMaskTrie& trie, std::uint32_t root_lexer,
                                                   std::uint32_t root_parser, std::uint32_t reset_state,
                                                   FullWalkParserCache<C>& cache, Table& table,
                                                   std::span<std::uint32_t> mask, const FullWalkHotLaneProbes& probes,
                                                   const ClearMarker& clear_marker) {
  using hot_lane_detail::LaneStep;
  const std::span<const artifact::DynamicMaskTrieFullWalkOp> ops = trie.full_walk_ops.span();
  if (ops.size() != trie.edge_bytes.size()) return std::nullopt;
  if (ops.empty()) return true;
  const std::span<const std::uint64_t> markers = vocab.full_walk_token_markers().span();
  const std::size_t bound = std::size_t{trie.full_walk_max_parent_depth} + 2;
  hot_lane_detail::ConfigHotLane<Table, C> lane(constraint, bound, root_lexer, root_parser, reset_state, cache, table,
                                                probes);
  const HotLaneSubtreeSkips skips(vocab, trie);
  std::size_t marker_cursor = 0;

  // Edge by edge: its bytes step the parent depth's branch set; a set that
  // dies clears the edge's subtree; else the child's token is decided and
  // the set saved for the child's edges.
  for (std::size_t i = 0; i < ops.size();) {
    const std::uint32_t d = ops[i].parent_depth();
    QUENLOR_INVARIANT(d + 1 < bound, "full-walk op deeper than the trie bound");
    const LaneStep step = hot_lane_detail::walk_edge(lane, ops, d, i);
    if (step == LaneStep::kDeclined) return std::nullopt;
    if (step != LaneStep::kLive) {
      hot_lane_detail::reject_subtree(lane, skips, mask, step, i, marker_cursor);
      continue;
    }
    if (ops[i].child_has_token()) {
      const std::uint64_t marker = hot_lane_next_marker(markers, marker_cursor);
      if (!lane.token_allowed()) clear_marker(marker);
    }
    if (lane.dead()) return std::nullopt;
    lane.save(std::size_t{ops[i].parent_depth()} + 1);
    ++i;
  }
  return true;
}

}  // namespace quenlor::runtime::dynamic_mask

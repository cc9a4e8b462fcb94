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

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/flat_table.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/walk_steps.h"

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
  using namespace hot_lane_detail;
  const std::span<const artifact::DynamicMaskTrieFullWalkOp> ops = trie.full_walk_ops.span();
  if (ops.size() != trie.edge_bytes.size()) return std::nullopt;
  if (ops.empty()) return true;
  const std::span<const std::uint64_t> markers = vocab.full_walk_token_markers().span();
  const bool root_has_token = !trie.nodes.empty() && trie.nodes[0].token_id.has_value();

  const std::size_t bound = std::size_t{trie.full_walk_max_parent_depth} + 2;
  std::vector<std::uint32_t> depth_code(bound, kDead);
  std::vector<std::uint32_t> depth_node(bound, 0);
  std::vector<std::array<std::uint32_t, 4>> depth_pair(bound, {0, 0, 0, 0});
  depth_code[0] = root_lexer;
  depth_node[0] = root_parser;
  FullWalkUnionMemos memos;

  std::uint32_t code = kDead;
  std::uint32_t node = 0;
  std::array<std::uint32_t, 4> pair{0, 0, 0, 0};
  std::size_t marker_cursor = 0;
  std::uint32_t probe_count = 0;
  // The last two token-end answers, most recent first.
  std::uint64_t memo_key[2] = {~std::uint64_t{0}, ~std::uint64_t{0}};
  bool memo_answer[2] = {false, false};

  const auto passes = [&](std::uint32_t lexer, std::uint32_t parser) {
    return lexer == reset_state || cache.boundary_allowed(constraint, table, lexer, parser);
  };
  // Two branches; false when they do not fit the registers.
  const auto set_pair = [&](const FullWalkLexerParser& a, const FullWalkLexerParser& b) {
    if (a.lexer == b.lexer && a.parser == b.parser) {
      code = a.lexer;
      node = a.parser;
      return;
    }
    if (a.parser == b.parser) {
      if (const std::optional<std::uint32_t> u = full_walk_projection_union_two(table, memos, a.lexer, b.lexer)) {
        code = *u;
        node = a.parser;
        return;
      }
      code = kPairOneNode;
    } else {
      code = kPairApart;
    }
    pair = {a.lexer, a.parser, b.lexer, b.parser};
  };
  // Clears the subtree below op `j`'s edge and moves the op cursor past
  // it; answers the number of tokens cleared.
  std::size_t i = 0;
  const auto prune = [&](std::size_t j) {
    const artifact::DynamicMaskTrieWalkEdge& e = trie.walk_edges[trie.full_walk_op_edges[j]];
    const std::span<const std::uint32_t> tokens = vocab.subtree_original_tokens(e.child);
    for (const std::uint32_t token : tokens) {
      QUENLOR_INVARIANT(token / 32 < mask.size(), "subtree token outside the mask");
      mask[token / 32] &= ~(std::uint32_t{1} << (token % 32));
    }
    const std::uint64_t end_tokens = trie.nodes[e.child].subtree_token_end;
    marker_cursor = root_has_token ? (end_tokens == 0 ? 0 : end_tokens - 1) : end_tokens;
    const std::size_t next = trie.full_walk_edge_op_starts[e.subtree_end];
    QUENLOR_INVARIANT(next <= ops.size() && next > j, "full-walk subtree end outside the op stream");
    i = next;
    return tokens.size();
  };

  while (i < ops.size()) {
    const std::uint32_t d = ops[i].parent_depth();
    QUENLOR_INVARIANT(d + 1 < bound, "full-walk op deeper than the trie bound");
    code = depth_code[d];
    if (code == kMany || code == kDead) return std::nullopt;
    if (code < kPairApart) {
      node = depth_node[d];
    } else {
      pair = depth_pair[d];
    }
    // One edge, op by op; `pruned` ends it early with the cursor moved.
    bool pruned = false;
    while (true) {
      const artifact::DynamicMaskTrieFullWalkOp op = ops[i];
      const std::uint8_t byte = op.byte();
      if (code == kDead) {
        prune(i);
        pruned = true;
        break;
      }
      if (code < kPairApart) {
        const FullWalkCell cell = table.cell(code, byte);
        if (cell.none()) {
          prune(i);
          pruned = true;
          break;
        }
        if (!cell.finalizing) {
          code = cell.target;
          if (probes.on && !(probes.budget.has_value() && probe_count >= *probes.budget)) {
            if (code == reset_state || cache.boundary_allowed(constraint, table, code, node)) {
              probe_count = saturating_increment(probe_count);
            } else if (probes.dead_skip) {
              probe_count = prune(i) > 0 ? 0 : saturating_increment(probe_count);
              pruned = true;
              break;
            } else {
              code = kDead;
            }
          }
        } else {
          FullWalkFinalizerBranches result =
              full_walk_scalar_finalizer(table, cell.target, node, reset_state, cache, constraint);
          if (auto* one = std::get_if<FullWalkFinalizerBranches::One>(&result.value)) {
            if (!one->branch.guard_free()) return std::nullopt;
            code = one->branch.lexer_state;
            node = one->branch.parser_node;
          } else if (auto* two = std::get_if<FullWalkFinalizerBranches::Two>(&result.value)) {
            if (!two->first.guard_free() || !two->second.guard_free()) return std::nullopt;
            set_pair({two->first.lexer_state, two->first.parser_node},
                     {two->second.lexer_state, two->second.parser_node});
          } else {
            const FullWalkBranches& many = std::get<FullWalkFinalizerBranches::Many>(result.value).branches;
            if (many.size() != 2 || !many[0].guard_free() || !many[1].guard_free()) return std::nullopt;
            set_pair({many[0].lexer_state, many[0].parser_node}, {many[1].lexer_state, many[1].parser_node});
          }
        }
      } else {
        const FullWalkLexerParser first{pair[0], pair[1]};
        const FullWalkLexerParser second{pair[2], pair[3]};
        const FullWalkCell c1 = table.cell(first.lexer, byte);
        const FullWalkCell c2 = table.cell(second.lexer, byte);
        if (!c1.none() && !c2.none() && !c1.finalizing && !c2.finalizing) {
          set_pair({c1.target, first.parser}, {c2.target, second.parser});
        } else {
          FullWalkStepTwoResult result =
              full_walk_step_two_finalizing(first, second, c1, c2, reset_state, table, cache, constraint);
          if (std::holds_alternative<FullWalkStepTwoResult::Dead>(result.value)) {
            prune(i);
            pruned = true;
            break;
          }
          if (auto* scalar = std::get_if<FullWalkStepTwoResult::Scalar>(&result.value)) {
            code = scalar->branch.lexer;
            node = scalar->branch.parser;
          } else if (auto* two = std::get_if<FullWalkStepTwoResult::Pair>(&result.value)) {
            set_pair(two->first, two->second);
          } else {
            return std::nullopt;
          }
        }
      }
      if (op.last_of_edge()) break;
      if (i + 1 == ops.size()) return std::nullopt;
      ++i;
    }
    if (pruned) continue;

    const artifact::DynamicMaskTrieFullWalkOp op = ops[i];
    if (op.child_has_token()) {
      QUENLOR_INVARIANT(marker_cursor < markers.size(), "full-walk token marker outside the marker list");
      const std::uint64_t marker = markers[marker_cursor++];
      bool allowed = false;
      if (code < kPairApart) {
        const std::uint64_t key = (std::uint64_t{node} << 32) | code;
        if (key == memo_key[0]) {
          allowed = memo_answer[0];
        } else if (key == memo_key[1]) {
          allowed = memo_answer[1];
          std::swap(memo_key[0], memo_key[1]);
          std::swap(memo_answer[0], memo_answer[1]);
        } else {
          allowed = passes(code, node);
          memo_key[1] = memo_key[0];
          memo_answer[1] = memo_answer[0];
          memo_key[0] = key;
          memo_answer[0] = allowed;
        }
      } else if (code != kDead) {
        allowed = passes(pair[0], pair[1]) || passes(pair[2], pair[3]);
      }
      if (!allowed) clear_marker(marker);
    }
    if (code == kDead) return std::nullopt;
    const std::size_t child_depth = std::size_t{ops[i].parent_depth()} + 1;
    depth_code[child_depth] = code;
    if (code < kPairApart) {
      depth_node[child_depth] = node;
    } else {
      depth_pair[child_depth] = pair;
    }
    ++i;
  }
  return true;
}

}  // namespace quenlor::runtime::dynamic_mask

// The dense walk's hot scalar-edge lane: a one-branch walk of the trie's op
// stream in which the lexer state is a one-byte hot id and every trie byte
// is one load from that id's 256-byte hot row.
//
// The lane keeps one slot per trie depth: a hot id with its parser node, or
// a pair of guard-free branches. A row entry that is not a plain hot state
// (the byte matches a terminal, or the hot cache is full) or a pair slot
// goes through an escape that performs the dense walk's own step for that
// byte and reduces its result to no branch, one or two guard-free branches;
// anything else (a pending guard, three branches, a full hot cache) makes
// the lane decline, and the caller resets the mask and runs the general
// walk. Because the escapes are the general walk's steps and the token
// verdicts are its `passes` rule, a completed lane writes the same mask.
//
// Everything here lives for one mask computation on the caller's thread;
// the lane reads no environment and prints nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/full_walk_dense/dense_types.h"
#include "runtime/dynamic_mask/full_walk_dense/many_branch.h"
#include "runtime/dynamic_mask/full_walk_dense/output.h"
#include "runtime/dynamic_mask/full_walk_dense/parser_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/step_kernels.h"
#include "runtime/dynamic_mask/hot_lane_steps.h"
#include "runtime/dynamic_mask/hot_scalar_cache.h"
#include "runtime/dynamic_mask/token_markers.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// Fills the entry of (hot id, byte) from the table and returns it: dead
// without a transition, slow when the target matches a terminal or cannot
// get a hot id, else the target's hot id.
template <DenseWalkTable T>
[[gnu::noinline]] std::uint8_t dense_hot_transition_miss(FullWalkHotScalarCache& hot, T& table, std::uint8_t id,
                                                         std::uint8_t byte) {
  const std::uint32_t cell = table.cell(hot.state(id), byte);
  std::uint8_t code = FullWalkHotScalarCache::kNoTransition;
  if (cell != kNoCell) {
    code = FullWalkHotScalarCache::kNotHot;
    if (!cell_accepting(cell)) {
      if (const std::optional<std::uint8_t> target = hot.intern(cell_target(cell))) code = *target;
    }
  }
  ++hot.misses;
  if (code == FullWalkHotScalarCache::kNotHot) ++hot.slow;
  hot.set_entry(id, byte, code);
  return code;
}

// What an escape leaves: no branch, one or two guard-free branches, or
// something the lane cannot carry.
struct HotEscapeDead {};
struct HotEscapeDeclined {};
using HotEscapeResult = std::variant<HotEscapeDead, FullWalkSingle, FullWalkTwo, HotEscapeDeclined>;

namespace hot_detail {

// Two guard-free branches, merged into one when they share a parser node
// and the table has their union, as the general walk merges them.
template <DenseWalkTable T>
HotEscapeResult two(T& table, FullWalkUnionPairMemo& memo, FullWalkSingle a, FullWalkSingle b) {
  if (a.parser == b.parser) {
    if (a.lexer == b.lexer) return a;
    FullWalkNoMaskProjection projection;
    if (const std::optional<FullWalkSingle> u = full_walk_merge_two_same_parser(table, projection, memo, a, b)) {
      return *u;
    }
  }
  return FullWalkTwo{a, b};
}

template <DenseWalkTable T>
HotEscapeResult from_branches(T& table, FullWalkUnionPairMemo& memo, const FullWalkBranchVec& branches) {
  if (branches.empty()) return HotEscapeDead{};
  if (branches.size() == 1 && !branches[0].guard) return FullWalkSingle{branches[0].lexer, branches[0].parser};
  if (branches.size() == 2 && !branches[0].guard && !branches[1].guard) {
    return two(table, memo, {branches[0].lexer, branches[0].parser}, {branches[1].lexer, branches[1].parser});
  }
  return HotEscapeDeclined{};
}

}  // namespace hot_detail

// One byte of a single branch (`lexer`, `parser`) that the hot row cannot
// carry: the plain step, or the token ends of a matching target.
template <DenseWalkTable T, DenseWalkConstraint C>
HotEscapeResult dense_hot_scalar_escape(std::uint32_t lexer, std::uint8_t byte, std::uint32_t parser,
                                        std::uint32_t root, T& table, FullWalkParserCache<C>& cache,
                                        const C& constraint, FullWalkUnionPairMemo& memo) {
  const std::uint32_t cell = table.cell(lexer, byte);
  if (cell == kNoCell) return HotEscapeDead{};
  const std::uint32_t to = cell_target(cell);
  if (!cell_accepting(cell)) return FullWalkSingle{to, parser};
  FullWalkFinalizerOutcome f = full_walk_scalar_finalizer(to, parser, root, table, cache, constraint);
  if (const auto* one = std::get_if<FullWalkBranch>(&f)) {
    if (one->guard) return HotEscapeDeclined{};
    // No token ended: the branch dies where nothing it can still match is
    // taken, as the general walk's single step has it.
    if (one->lexer != root && !cache.boundary_allowed(constraint, table, one->parser, one->lexer)) {
      return HotEscapeDead{};
    }
    return FullWalkSingle{one->lexer, one->parser};
  }
  if (const auto* pair = std::get_if<FullWalkBranchPair>(&f)) {
    if (pair->token_end.guard || pair->continuing.guard) return HotEscapeDeclined{};
    return hot_detail::two(table, memo, {pair->token_end.lexer, pair->token_end.parser},
                           {pair->continuing.lexer, pair->continuing.parser});
  }
  return hot_detail::from_branches(table, memo, std::get<FullWalkBranchVec>(f));
}

// One byte of two guard-free branches, exactly as the general walk steps
// its pair frontier.
template <DenseWalkTable T, DenseWalkConstraint C>
HotEscapeResult dense_hot_two_escape(const FullWalkTwo& lanes, std::uint8_t byte, std::uint32_t root, T& table,
                                     FullWalkParserCache<C>& cache, const C& constraint,
                                     FullWalkUnionPairMemo& memo) {
  const std::uint32_t c0 = table.cell(lanes.first.lexer, byte);
  const std::uint32_t c1 = table.cell(lanes.second.lexer, byte);
  // kNoCell carries the accepting bit: one test sends dead and matching
  // cells to the finalizing step.
  if (((c0 | c1) & kAcceptingBit) == 0) {
    const FullWalkSingle a{cell_target(c0), lanes.first.parser};
    const FullWalkSingle b{cell_target(c1), lanes.second.parser};
    const bool live_a = a.lexer == root || cache.boundary_allowed(constraint, table, a.parser, a.lexer);
    const bool live_b = b.lexer == root || cache.boundary_allowed(constraint, table, b.parser, b.lexer);
    if (live_a && live_b) return hot_detail::two(table, memo, a, b);
    if (live_a) return a;
    if (live_b) return b;
    return HotEscapeDead{};
  }
  FullWalkLaneOutcome r = full_walk_step_two_finalizing(lanes, c0, c1, root, table, cache, constraint);
  if (std::holds_alternative<FullWalkDead>(r)) return HotEscapeDead{};
  if (const auto* one = std::get_if<FullWalkSingle>(&r)) return *one;
  if (const auto* pair = std::get_if<FullWalkTwo>(&r)) return hot_detail::two(table, memo, pair->first, pair->second);
  return hot_detail::from_branches(table, memo, std::get<FullWalkBranchVec>(r));
}

// Whether more than 255 vocabulary tokens start with a root byte whose
// target already has no token boundary under `parser`: then the pruning
// lane pays. Fills the root's hot-row entries and boundary answers the lane
// reuses. `root_byte` limits the probe to that first byte.
template <DenseWalkTable T, DenseWalkConstraint C>
bool dense_hot_root_probe(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                          const artifact::DynamicMaskTrie& trie, std::uint32_t lexer, std::uint32_t parser, T& table,
                          FullWalkParserCache<C>& cache, FullWalkHotScalarCache& hot,
                          std::optional<std::uint8_t> root_byte) {
  if (!trie.full_walk_root_byte_op_starts) return true;
  const std::optional<std::uint8_t> r = hot.intern(lexer);
  if (!r) return true;
  std::uint64_t dead_tokens = 0;
  const unsigned first = root_byte ? *root_byte : 0;
  const unsigned last = root_byte ? *root_byte : 255;
  for (unsigned b = first; b <= last; ++b) {
    const std::uint32_t op = (*trie.full_walk_root_byte_op_starts)[b];
    if (op == artifact::kNoRootOp) continue;
    QUENLOR_INVARIANT(op < trie.full_walk_op_edges.size(), "root byte op outside the op stream");
    const std::uint32_t e = trie.full_walk_op_edges[op];
    QUENLOR_INVARIANT(e < trie.walk_edges.size(), "root byte op names no walk edge");
    const std::size_t n = vocab.subtree_original_tokens(trie.walk_edges[e].child).size();
    std::uint8_t code = hot.entry(*r, static_cast<std::uint8_t>(b));
    if (code == FullWalkHotScalarCache::kUnknown) {
      code = dense_hot_transition_miss(hot, table, *r, static_cast<std::uint8_t>(b));
    }
    if (code >= FullWalkHotScalarCache::kNotHot) continue;
    if (!cache.boundary_allowed(constraint, table, parser, hot.state(code))) {
      dead_tokens += n;
      if (dead_tokens > 255) return true;
    }
  }
  return false;
}

// The op range of the one root edge a root lexer can take, and the marker
// position of its first token.
struct HotLaneRootRange {
  bool present = false;
  std::uint32_t op_start = 0;
  std::uint32_t op_end = 0;
  std::uint64_t marker_start = 0;
};

enum class HotLaneOutcome { kCompleted, kDeclined };

// What an observing lane measured: original tokens under dead subtrees.
struct HotLaneObservation {
  std::uint64_t rejected_tokens = 0;
};

// Output hints a lazy-union store keeps per root lexer state: how the next
// unpruned lane from that state writes its mask.
inline constexpr std::uint8_t kHotHintPositiveSparse = 1;
inline constexpr std::uint8_t kHotHintNegativeFull = 2;

// Clearing pays when at most 5 % of the trie's original tokens fell in dead
// subtrees; otherwise setting the allowed ones does.
inline std::uint8_t dense_hot_output_hint(const HotLaneObservation& seen, std::uint64_t root_tokens) noexcept {
  const auto times = [](std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
  };
  if (root_tokens == 0 || times(seen.rejected_tokens, 100) > times(root_tokens, 5)) return kHotHintPositiveSparse;
  return kHotHintNegativeFull;
}

namespace hot_detail {

inline constexpr std::uint8_t kLanePair = 253;
inline constexpr std::uint8_t kLanePairShared = 254;
inline constexpr std::uint8_t kLaneNone = 255;

// What one byte leaves of an edge's branch set: still live, dead (the
// edge's subtree is rejected), or more than the lane carries.
enum class HotStep { kLive, kDead, kDeclined };

// The lane's registers and memos for one call. Per trie depth a slot holds
// a hot id with its parser node, or (codes kLanePair, kLanePairShared) a
// pair of guard-free branches; the edge being walked keeps the same in
// `code_`, `node_` and `pair_`. `live_` holds the boundary answers of the
// hot ids under `current_parser_` (0 unknown, 1 no, 2 yes); the root state
// always passes, since a token may end there.
template <bool PRUNE, DenseWalkTable T, DenseWalkConstraint C>
class DenseHotLane {
 public:
  // Takes the lane's cache to byte rows, which is all it reads.
  DenseHotLane(const C& constraint, T& table, FullWalkParserCache<C>& cache, FullWalkHotScalarCache& hot,
               std::uint32_t root, std::uint8_t root_id, std::uint8_t start_id, std::uint32_t parser)
      : constraint_(constraint), table_(table), cache_(cache), hot_(hot), root_(root), root_id_(root_id) {
    slot_codes_.fill(kLaneNone);
    slot_codes_[0] = start_id;
    slot_parsers_[0] = parser;
    cache_.expand_boundary_direct();
    refresh(parser);
  }

  // Enters an edge below depth `d` with that depth's slot; false: the slot
  // holds nothing the lane can walk.
  QUENLOR_HOT_LANE_STEP bool load(std::uint32_t d) {
    code_ = slot_codes_[d];
    node_ = 0;
    pair_ = {};
    if (code_ < FullWalkHotScalarCache::kCapacity) {
      node_ = slot_parsers_[d];
      if (node_ != current_parser_) refresh(node_);
    } else if (code_ == kLaneNone) {
      return false;
    } else {
      pair_ = slot_pairs_[d];
    }
    return true;
  }

  // One byte of the edge: a hot id takes its row entry (a missing entry is
  // filled from the table); a slow entry or a pair takes its escape.
  QUENLOR_HOT_LANE_STEP HotStep step_byte(std::uint8_t byte) {
    if (code_ >= FullWalkHotScalarCache::kCapacity) {
      return take(dense_hot_two_escape(pair_, byte, root_, table_, cache_, constraint_, escape_memo_));
    }
    std::uint8_t e = hot_.entry(code_, byte);
    if (e == FullWalkHotScalarCache::kUnknown) e = dense_hot_transition_miss(hot_, table_, code_, byte);
    if (e < FullWalkHotScalarCache::kCapacity) {
      if constexpr (PRUNE) {
        if (!liveness(e)) return HotStep::kDead;
      }
      code_ = e;
      return HotStep::kLive;
    }
    if (e == FullWalkHotScalarCache::kNoTransition) return HotStep::kDead;
    return take(dense_hot_scalar_escape(hot_.state(code_), byte, node_, root_, table_, cache_, constraint_,
                                        escape_memo_));
  }

  // Whether a token may end where the edge's branch set stands: the
  // general walk's `passes` rule.
  QUENLOR_HOT_LANE_STEP bool token_allowed() {
    if (code_ < FullWalkHotScalarCache::kCapacity) return liveness(code_);
    return pair_.first.lexer == root_ ||
           cache_.boundary_allowed(constraint_, table_, pair_.first.parser, pair_.first.lexer) ||
           pair_.second.lexer == root_ ||
           cache_.boundary_allowed(constraint_, table_, pair_.second.parser, pair_.second.lexer);
  }

  // Leaves the edge's branch set in depth `d`'s slot for its child edges.
  QUENLOR_HOT_LANE_STEP void save(std::uint32_t d) {
    slot_codes_[d] = code_;
    if (code_ < FullWalkHotScalarCache::kCapacity) {
      slot_parsers_[d] = node_;
    } else {
      slot_pairs_[d] = pair_;
    }
  }

 private:
  // An escape's answer into the registers.
  QUENLOR_HOT_LANE_STEP HotStep take(const HotEscapeResult& escape) {
    if (std::holds_alternative<HotEscapeDead>(escape)) return HotStep::kDead;
    if (const auto* one = std::get_if<FullWalkSingle>(&escape)) {
      const std::optional<std::uint8_t> id = hot_.intern(one->lexer);
      if (!id) return HotStep::kDeclined;
      code_ = *id;
      node_ = one->parser;
      if (node_ != current_parser_) refresh(node_);
      return HotStep::kLive;
    }
    if (const auto* two = std::get_if<FullWalkTwo>(&escape)) {
      pair_ = *two;
      code_ = pair_.first.parser == pair_.second.parser ? kLanePairShared : kLanePair;
      return HotStep::kLive;
    }
    return HotStep::kDeclined;
  }

  QUENLOR_HOT_LANE_STEP void refresh(std::uint32_t p) {
    current_parser_ = p;
    const std::span<const std::uint32_t> states = hot_.states();
    for (std::size_t k = 0; k < states.size(); ++k) live_[k] = cache_.boundary_answer(p, states[k]);
    live_[root_id_] = 2;
  }

  QUENLOR_HOT_LANE_STEP bool liveness(std::uint8_t id) {
    std::uint8_t answer = live_[id];
    if (answer == 0) {
      answer = cache_.boundary_allowed(constraint_, table_, current_parser_, hot_.state(id)) ? 2 : 1;
      live_[id] = answer;
    }
    return answer == 2;
  }

  const C& constraint_;
  T& table_;
  FullWalkParserCache<C>& cache_;
  FullWalkHotScalarCache& hot_;
  const std::uint32_t root_;
  const std::uint8_t root_id_;
  std::array<std::uint8_t, 256> slot_codes_;
  std::array<std::uint32_t, 256> slot_parsers_{};
  std::array<FullWalkTwo, 256> slot_pairs_{};
  std::array<std::uint8_t, FullWalkHotScalarCache::kCapacity> live_{};
  std::uint32_t current_parser_ = 0;
  FullWalkUnionPairMemo escape_memo_;
  std::uint8_t code_ = kLaneNone;
  std::uint32_t node_ = 0;
  FullWalkTwo pair_{};
};

// The lane's steps around the branch-set registers: admission, the op
// span, one edge's bytes, a dead subtree and a token verdict.

// The hot ids of the reset and the start state, when the lane can take the
// trie at all: every op consumes a byte and the trie fits the 256 depth
// slots. Interns both states, the reset state first, as the lane's rows
// expect.
struct HotLaneIds {
  std::uint8_t root = 0;
  std::uint8_t start = 0;
};
inline std::optional<HotLaneIds> admit(const artifact::DynamicMaskTrie& trie, FullWalkHotScalarCache& hot,
                                       std::uint32_t root, std::uint32_t lexer) {
  if (trie.full_walk_ops.size() != trie.edge_bytes.size() || trie.full_walk_max_parent_depth > 254) {
    return std::nullopt;
  }
  const std::optional<std::uint8_t> root_id = hot.intern(root);
  if (!root_id) return std::nullopt;
  const std::optional<std::uint8_t> start_id = hot.intern(lexer);
  if (!start_id) return std::nullopt;
  return HotLaneIds{*root_id, *start_id};
}

// The ops the lane walks and the marker cursor it starts at: the whole
// stream, or the bounded root edge's range (nothing when that is empty).
struct HotLaneSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t token = 0;
};
template <bool BOUNDED>
QUENLOR_HOT_LANE_STEP HotLaneSpan lane_span(const HotLaneRootRange& range, std::size_t ops) {
  if constexpr (BOUNDED) {
    if (range.op_start >= range.op_end || range.op_start == ops) return {};
    return {range.op_start, std::min<std::size_t>(range.op_end, ops), range.marker_start};
  }
  return {0, ops, 0};
}

// The edge that starts at op `i`, stepped byte by byte from its parent
// depth's slot; `i` is left on the edge's last op, or on the op where its
// set died. An op stream that is not a plain run of byte edges declines,
// since only the general walk reads the other ops.
template <bool PRUNE, DenseWalkTable T, DenseWalkConstraint C>
QUENLOR_HOT_LANE_STEP HotStep walk_edge(DenseHotLane<PRUNE, T, C>& lane,
                                        std::span<const artifact::DynamicMaskTrieFullWalkOp> ops, std::size_t& i) {
  artifact::DynamicMaskTrieFullWalkOp op = ops[i];
  if (!op.consumes_byte() || !op.first_of_edge()) return HotStep::kDeclined;
  if (!lane.load(op.parent_depth())) return HotStep::kDeclined;
  for (;;) {
    const HotStep step = lane.step_byte(op.byte());
    if (step != HotStep::kLive || op.last_of_edge()) return step;
    if (++i >= ops.size()) return HotStep::kDeclined;
    op = ops[i];
    if (!op.consumes_byte() || op.first_of_edge()) return HotStep::kDeclined;
  }
}

// A dead edge rejects its whole subtree at once: the negative lane clears
// its tokens (the positive one never set them), an observing lane counts
// them, and both cursors move past it.
template <bool POSITIVE, bool OBSERVE>
QUENLOR_HOT_LANE_STEP void reject_subtree(const HotLaneSubtreeSkips& skips, std::span<std::uint32_t> mask,
                                          HotLaneObservation* observation, std::size_t& i, std::size_t& token) {
  const HotLaneSubtreeJump jump = skips.past(i);
  if constexpr (!POSITIVE) hot_lane_clear_tokens(mask, jump.tokens);
  if constexpr (OBSERVE) {
    observation->rejected_tokens = saturating_add(observation->rejected_tokens, jump.tokens.size());
  }
  token = jump.marker;
  i = jump.op;
}

// A token's verdict in the lane's mask form: set when allowed, or clear
// when rejected.
template <bool POSITIVE>
QUENLOR_HOT_LANE_STEP void write_token(const artifact::DynamicMaskVocab& vocab, std::span<std::uint32_t> mask,
                                       std::uint64_t marker, bool allowed) {
  if constexpr (POSITIVE) {
    if (allowed) full_walk_detail::set_marker(vocab, mask, marker);
  } else {
    if (!allowed) full_walk_detail::clear_marker(vocab, mask, marker);
  }
}

}  // namespace hot_detail

// The lane. POSITIVE: the mask arrives zero and allowed tokens are set;
// otherwise it arrives holding every original token and rejected tokens and
// dead subtrees are cleared. PRUNE: a direct step to a state without a token
// boundary kills its subtree at once (else only dead transitions do).
// OBSERVE: count the original tokens of dead subtrees into `observation`.
// BOUNDED: walk only `range`. `hot` should hold `root` already; the trie
// must be the vocabulary's own.
template <bool POSITIVE, bool PRUNE, bool OBSERVE, bool BOUNDED, DenseWalkTable T, DenseWalkConstraint C>
HotLaneOutcome try_dense_hot_scalar_edges(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                          const artifact::DynamicMaskTrie& trie, std::uint32_t lexer,
                                          std::uint32_t parser, std::uint32_t root, T& table,
                                          FullWalkParserCache<C>& cache, FullWalkHotScalarCache& hot,
                                          HotLaneRootRange range, std::span<std::uint32_t> mask,
                                          HotLaneObservation* observation = nullptr) {
  using hot_detail::HotStep;
  const std::span<const artifact::DynamicMaskTrieFullWalkOp> ops = trie.full_walk_ops.span();
  const std::optional<hot_detail::HotLaneIds> ids = hot_detail::admit(trie, hot, root, lexer);
  if (!ids) return HotLaneOutcome::kDeclined;
  if constexpr (BOUNDED) {
    if (!range.present) return HotLaneOutcome::kDeclined;
    QUENLOR_INVARIANT(range.op_start <= ops.size(), "hot lane root range starts past the op stream");
  }
  hot_detail::DenseHotLane<PRUNE, T, C> lane(constraint, table, cache, hot, root, ids->root, ids->start, parser);
  const std::span<const std::uint64_t> markers = vocab.full_walk_token_markers().span();
  const HotLaneSubtreeSkips skips(vocab, trie);
  const hot_detail::HotLaneSpan span = hot_detail::lane_span<BOUNDED>(range, ops.size());
  std::size_t token = span.token;

  // Edge by edge: its bytes step the parent depth's branch set; a set that
  // dies rejects the edge's subtree; else the child's token is decided and
  // the set saved for the child's edges.
  for (std::size_t i = span.begin; i < span.end;) {
    const std::uint32_t d = ops[i].parent_depth();
    const HotStep step = hot_detail::walk_edge(lane, ops, i);
    if (step == HotStep::kDeclined) return HotLaneOutcome::kDeclined;
    if (step == HotStep::kDead) {
      hot_detail::reject_subtree<POSITIVE, OBSERVE>(skips, mask, observation, i, token);
      continue;
    }
    if (ops[i].child_has_token()) {
      const std::uint64_t marker = hot_lane_next_marker(markers, token);
      hot_detail::write_token<POSITIVE>(vocab, mask, marker, lane.token_allowed());
    }
    lane.save(d + 1);
    ++i;
  }
  return HotLaneOutcome::kCompleted;
}

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense

// The steps of the dense full-walk kernel (kernel.h): the branch-set forms
// of a trie level and the byte step of each, the subtree shortcuts at an
// edge end, the dead-subtree prune and the walk's counters.
//
// `DenseWalk` holds everything one walk keeps between ops: the 256-level
// lexer stack (one frontier code per level, with its node, pair or
// many-branch entry), the registers of the current frontier, the trie
// cursors and the memos the steps learn. The kernel's loop reads an op,
// restores the level's frontier at the first op of an edge, steps the
// frontier on the op's byte and, at the edge's last op, tries the subtree
// shortcuts, records the child's token and saves the child's level. Every
// step function keeps the decisions of the single loop they were cut from,
// in the same order. Everything the loop calls is forced inline, so it
// compiles as the one body it was; only the seeding, the live witness and
// the profiling counters stay calls.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/full_walk_dense/dense_types.h"
#include "runtime/dynamic_mask/full_walk_dense/identity.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union_view.h"
#include "runtime/dynamic_mask/full_walk_dense/many_branch.h"
#include "runtime/dynamic_mask/full_walk_dense/master.h"
#include "runtime/dynamic_mask/full_walk_dense/output.h"
#include "runtime/dynamic_mask/full_walk_dense/output_scope.h"
#include "runtime/dynamic_mask/full_walk_dense/parser_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/prune_guard.h"
#include "runtime/dynamic_mask/full_walk_dense/step_kernels.h"
#include "runtime/dynamic_mask/hot_lane_steps.h"

#define QUENLOR_DENSE_STEP [[gnu::always_inline]] inline

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// Frontier codes of a lexer-stack level; anything below is one branch on
// that lexer state.
inline constexpr std::uint32_t kFrontierPairSplit = 0xFFFFFFFB;
inline constexpr std::uint32_t kFrontierPairShared = 0xFFFFFFFC;
inline constexpr std::uint32_t kFrontierGuardedPair = 0xFFFFFFFD;
inline constexpr std::uint32_t kFrontierMany = 0xFFFFFFFE;
inline constexpr std::uint32_t kFrontierDead = 0xFFFFFFFF;

inline constexpr std::size_t kDenseLexerStackLevels = 256;

// Subtree shortcut thresholds: ops below the node and tokens decided.
inline constexpr std::uint64_t kIdentityMinOps = 8;
inline constexpr std::uint64_t kIdentityMinTokens = 4;
inline constexpr std::uint64_t kWitnessMinOps = 64;
inline constexpr std::uint64_t kWitnessMinTokens = 16;

// Counters of one walk. The memo and shortcut ones are always kept; the
// volume ones only while the dynamic-mask profile is on.
struct FullWalkDenseCounters {
  std::uint64_t memo_lookups = 0;
  std::uint64_t memo_hits = 0;
  std::uint64_t outer_hits = 0;
  std::uint64_t identity_subtrees = 0;
  std::uint64_t identity_ops = 0;
  std::uint64_t identity_tokens = 0;
  std::uint64_t witness_subtrees = 0;
  std::uint64_t ops = 0;
  std::uint64_t byte_ops = 0;
  std::uint64_t token_endpoints = 0;
  std::uint64_t finalizing_bytes = 0;
  std::uint64_t scalar_lane_bytes = 0;
  std::uint64_t two_distinct_lane_bytes = 0;
  std::uint64_t two_same_lane_bytes = 0;
  std::uint64_t multi_lane_bytes = 0;
  std::uint64_t multi_three_same_bytes = 0;
  // Before the first byte on the path at which some branch's cell matched
  // a terminal (the first effect), and the frontiers where that happened.
  std::uint64_t pre_effect_byte_ops = 0;
  std::uint64_t pre_effect_token_endpoints = 0;
  std::uint64_t first_effect_frontiers = 0;
  // Shapes of the general frontiers stepped: branch counts (a triple counts
  // as three), and for two branches their parser nodes and guards.
  std::uint64_t multi_branches_2 = 0;
  std::uint64_t multi_branches_3 = 0;
  std::uint64_t multi_branches_4plus = 0;
  std::uint64_t multi_two_same_parser = 0;
  std::uint64_t multi_two_both_passed = 0;
  std::uint64_t multi_two_one_pending = 0;
  std::uint64_t multi_two_both_pending = 0;
  std::uint64_t multi_two_pending_mem1 = 0;
  std::uint64_t multi_two_pending_mem2 = 0;
  std::uint64_t multi_two_pending_mem3plus = 0;
  std::uint64_t multi_two_guard_eq_passed_lexer = 0;
  std::uint64_t multi_two_pending_lexer_is_initial = 0;
};

namespace kernel_detail {

inline bool byte_set_within(const artifact::DynamicMaskByteSet& bytes, const artifact::DynamicMaskByteSet& set) {
  for (int k = 0; k < 4; ++k) {
    if ((bytes.words[k] & ~set.words[k]) != 0) return false;
  }
  return true;
}

inline void add_u8set(artifact::DynamicMaskByteSet& into, const base::U8Set& bytes) {
  for (int k = 0; k < 4; ++k) into.words[k] |= bytes.word(k);
}

}  // namespace kernel_detail

// The trie a walk goes over and the tables that jump over its subtrees.
struct DenseWalkTrie {
  const artifact::DynamicMaskTrie& trie;
  std::span<const std::uint64_t> markers;
  // Dead subtrees skip through the packed table of the trie's owner (one
  // entry per walk edge); empty when it has none for exactly this trie.
  std::span<const artifact::DeadSubtreeSkip> skips;
  std::span<const std::uint32_t> skip_originals;
  // Root-group gate of a master walk: the safe-character class of every
  // root group, empty when the walk has no gate.
  std::span<const std::uint16_t> group_classes;
};

// The switches of one walk, read once by the kernel before it starts.
struct DenseWalkSwitches {
  bool profiling = false;
  bool acceleration = false;
  bool guarded_pairs = false;
  bool witness = false;
};

template <DenseWalkTable T, DenseWalkConstraint C>
class DenseWalk {
 public:
  using Cache = FullWalkParserCache<C>;

  DenseWalk(const C& constraint, T& table, Cache& cache, FullWalkOutput& out, const DenseWalkTrie& walked,
            std::uint32_t reset_state, const DenseWalkSwitches& sw, std::optional<MasterDecision> decision,
            std::optional<std::uint16_t> envelope)
      : constraint_(constraint),
        table_(table),
        cache_(cache),
        out_(out),
        trie_(walked.trie),
        markers_(walked.markers),
        ops_(walked.trie.full_walk_ops.span()),
        skips_(walked.skips),
        skip_originals_(walked.skip_originals),
        group_classes_(walked.group_classes),
        root_has_token_(walked.trie.nodes[0].token_id.has_value()),
        reset_state_(reset_state),
        sw_(sw),
        decision_(decision),
        envelope_(envelope),
        memo_(FullWalkManyTransitionMemo::for_acceleration(sw.acceleration)) {
    level_code_.fill(kFrontierDead);
  }

  // ---- Root frontier: the roots as one branch set at level 0.
  void seed(std::span<const DynamicBranch<typename C::Stack>> roots) {
    if (roots.size() == 1 && !roots[0].guarded()) {
      set_single(roots[0].lexer_state, cache_.root_nodes()[0]);
    } else if (roots.size() == 2 && !roots[0].guarded() && !roots[1].guarded()) {
      set_two({roots[0].lexer_state, cache_.root_nodes()[0]}, {roots[1].lexer_state, cache_.root_nodes()[1]}, true);
    } else {
      FullWalkBranchVec branches;
      for (std::size_t j = 0; j < roots.size(); ++j) {
        std::optional<FullWalkPruneGuard> guard;
        if (roots[j].initial_guards) guard = full_walk_prune_guard_from_initial(*roots[j].initial_guards);
        full_walk_push_unique(branches,
                              FullWalkBranch{roots[j].lexer_state, cache_.root_nodes()[j], std::move(guard)});
      }
      set_branches(std::move(branches), /*pair_rule=*/false, sw_.guarded_pairs);
    }
    level_code_[0] = code_;
    effect_ = false;
    level_node_[0] = node_;
    level_pair_[0] = pair_;
    if (code_ == kFrontierMany) many_stack_.save(0, many_);
  }

  // ---- Trie cursors.
  bool done() const { return cursor_ >= ops_.size(); }
  std::size_t cursor() const { return cursor_; }
  artifact::DynamicMaskTrieFullWalkOp next_op() { return ops_[cursor_++]; }
  // The output scope's skip: true when the op's subtree holds only tokens
  // the caller settles, which then keep their bits and are jumped over.
  QUENLOR_DENSE_STEP bool scope_jump(FullWalkOutputScopeSkip& scope, std::size_t op_index, artifact::DynamicMaskTrieFullWalkOp op) {
    const std::optional<std::size_t> next = scope.skip(op_index, op, jump_position_);
    if (!next) return false;
    token_cursor_ = jump_position_;
    cursor_ = *next;
    return true;
  }

  // The lexeme memo's jump: true when op `op_index` opens an edge the
  // memo settles (`starts` ascending; `next` moves on with the walk's
  // ascending ops), whose subtree is then jumped over unwritten.
  QUENLOR_DENSE_STEP bool pure_jump(std::span<const std::uint32_t> starts, std::size_t& next, std::size_t op_index) {
    while (next < starts.size() && starts[next] < op_index) ++next;
    if (next == starts.size() || starts[next] != op_index) return false;
    const TrieEdgeSubtree sub = trie_edge_subtree(trie_, op_index, root_has_token_);
    token_cursor_ = sub.marker_end;
    jump_position_ = token_cursor_;
    cursor_ = resume_of(sub, op_index);
    return true;
  }

  // A new op: no plain step has found its branch live yet.
  QUENLOR_DENSE_STEP void begin_op() {
    if (sw_.profiling) ++counters_.ops;
    passed_ = false;
  }

  // Root-group gate of a master walk: true when the master row settles the
  // group that `op` heads (its safe-character class at or below the
  // radius, or flagged whitespace with the whitespace flag, or longer than
  // the safe envelope), which then keeps the row's bits and is jumped over.
  // Class 0x7FFF also holds tokens longer than any row, so it is always
  // walked.
  QUENLOR_DENSE_STEP bool skip_root_group(std::size_t op_index, artifact::DynamicMaskTrieFullWalkOp op) {
    if (op.parent_depth() != 0 || op.consumes_byte() || group_classes_.empty()) return false;
    const std::size_t k = root_group_++;
    if (k >= group_classes_.size() || group_walked(group_classes_[k])) return false;
    const TrieEdgeSubtree sub = trie_edge_subtree(trie_, op_index, root_has_token_);
    token_cursor_ = sub.marker_end;
    jump_position_ = token_cursor_;
    cursor_ = resume_of(sub, op_index);
    return true;
  }

  // The first op of an edge restarts from its parent level's frontier;
  // false: that frontier is dead.
  QUENLOR_DENSE_STEP bool restore_level(std::uint32_t d) {
    code_ = level_code_[d];
    effect_ = level_effect_[d] != 0;
    if (code_ == kFrontierDead) return false;
    if (code_ < kFrontierPairSplit) {
      node_ = level_node_[d];
    } else if (code_ == kFrontierMany) {
      many_ = many_stack_.saved(d);
    } else {
      pair_ = level_pair_[d];
    }
    return true;
  }

  // ---- Byte steps: false means the frontier died on `byte` and the
  // edge's subtree is to be pruned.
  QUENLOR_DENSE_STEP bool step_byte(std::uint8_t byte) {
    if (sw_.profiling) count_byte(byte);
    if (code_ < kFrontierPairSplit) return step_single(byte);
    if (code_ == kFrontierPairSplit || code_ == kFrontierPairShared) return step_two(byte);
    if (code_ == kFrontierGuardedPair) return step_guarded_pair(byte);
    return step_many(byte);
  }

  // The dead frontier's subtree: its tokens are rejected and the cursors
  // jump past it.
  QUENLOR_DENSE_STEP void prune(std::size_t op_index) {
    if (!skips_.empty()) {
      const std::uint32_t e = trie_.full_walk_op_edges[op_index];
      QUENLOR_INVARIANT(e < skips_.size(), "full-walk op names no walk edge");
      const artifact::DeadSubtreeSkip& skip = skips_[e];
      QUENLOR_INVARIANT(skip.resume_op > op_index && skip.resume_op <= ops_.size() &&
                            skip.original_start <= skip.original_end && skip.original_end <= skip_originals_.size(),
                        "dead-subtree skip outside the op stream or the subtree list");
      out_.record_dead_tokens(skip_originals_.subspan(skip.original_start, skip.original_end - skip.original_start));
      token_cursor_ = skip.marker_end;
      jump_position_ = token_cursor_;
      cursor_ = skip.resume_op;
      code_ = kFrontierDead;
      return;
    }
    const TrieEdgeSubtree sub = trie_edge_subtree(trie_, op_index, root_has_token_);
    out_.record_dead_subtree(sub.child);
    token_cursor_ = sub.marker_end;
    jump_position_ = token_cursor_;
    cursor_ = resume_of(sub, op_index);
    code_ = kFrontierDead;
  }

  // ---- Edge end.
  // Subtree shortcuts: true when the child's whole subtree was decided in
  // one piece (the cursors then stand past it). The edge and its child are
  // read only here: a plain edge end touches neither.
  QUENLOR_DENSE_STEP bool decide_subtree(std::size_t op_index) {
    if (!cache_.shortcut() || code_ == kFrontierDead) return false;
    return decide_subtree_slow(op_index);
  }

  // The child's token (when it has one) and the child's level.
  QUENLOR_DENSE_STEP void end_edge(artifact::DynamicMaskTrieFullWalkOp op) {
    if (op.child_has_token()) {
      QUENLOR_INVARIANT(token_cursor_ < markers_.size(), "full-walk token marker outside the marker list");
      if (sw_.profiling) {
        ++counters_.token_endpoints;
        if (!effect_) ++counters_.pre_effect_token_endpoints;
      }
      out_.record_token(markers_[token_cursor_++], code_ != kFrontierDead && verdict());
    }
    const std::size_t level = std::size_t{op.parent_depth()} + 1;
    level_code_[level] = code_;
    level_effect_[level] = effect_ ? 1 : 0;
    if (code_ < kFrontierPairSplit) {
      level_node_[level] = node_;
    } else if (code_ == kFrontierMany) {
      many_stack_.save(level, many_);
    } else if (code_ != kFrontierDead) {
      level_pair_[level] = pair_;
    }
  }

  // ---- What the closing profile lines read.
  const FullWalkDenseCounters& counters() const { return counters_; }
  std::size_t memo_size() const { return memo_.size(); }
  std::size_t proof_rows() const { return proofs_.size(); }
  std::size_t op_count() const { return ops_.size(); }
  std::size_t marker_count() const { return markers_.size(); }

 private:
  struct SingleLoop {
    bool valid = false;
    std::uint32_t lexer = 0;
    std::uint32_t parser = 0;
    artifact::DynamicMaskByteSet bytes;
    bool proof_merged = false;
  };
  struct GuardedLoop {
    bool valid = false;
    FullWalkGuardedPair pair;
    artifact::DynamicMaskByteSet bytes;
    bool proof_merged = false;
  };

  // The op past the subtree of op `op_index`'s edge, bounded by this walk's
  // op stream.
  QUENLOR_DENSE_STEP std::size_t resume_of(const TrieEdgeSubtree& sub, std::size_t op_index) const {
    QUENLOR_INVARIANT(sub.op_end <= ops_.size() && sub.op_end > op_index, "full-walk subtree end outside the op stream");
    return sub.op_end;
  }
  QUENLOR_DENSE_STEP bool group_walked(std::uint16_t entry) const {
    const std::uint16_t c = entry & 0x7FFF;
    if (decision_->whitespace && (entry & 0x8000) != 0) return false;
    if (c == 0 || c == 0x7FFF) return true;
    return c > decision_->radius && !(envelope_ && c > *envelope_);
  }

  // ---- Branch-set forms: a step's answer becomes the current frontier.
  QUENLOR_DENSE_STEP bool passes(std::uint32_t lexer, std::uint32_t parser) {
    return lexer == reset_state_ || cache_.boundary_allowed(constraint_, table_, parser, lexer);
  }
  QUENLOR_DENSE_STEP void set_single(std::uint32_t lexer, std::uint32_t parser) {
    code_ = lexer;
    node_ = parser;
  }
  QUENLOR_DENSE_STEP void set_many(FullWalkManyState state) {
    code_ = kFrontierMany;
    many_ = memo_.hold(std::move(state));
  }
  // Two guard-free branches: one branch over their union when they share a
  // parser node and the table has one.
  QUENLOR_DENSE_STEP void set_two(FullWalkSingle a, FullWalkSingle b, bool try_union) {
    if (a.parser != b.parser) {
      code_ = kFrontierPairSplit;
    } else if (a.lexer == b.lexer) {
      set_single(a.lexer, a.parser);
      return;
    } else if (try_union) {
      if (const std::optional<FullWalkSingle> u =
              full_walk_merge_two_same_parser(table_, projection_, unions_.pairs, a, b)) {
        set_single(u->lexer, u->parser);
        return;
      }
      code_ = kFrontierPairShared;
    } else {
      code_ = kFrontierPairShared;
    }
    pair_ = {a.lexer, a.parser, b.lexer, b.parser};
  }
  // A step's branch vector as a frontier. `pair_rule`: two guard-free
  // branches may become a pair form; `guarded_rule`: the guarded-pair shape
  // is recognised.
  QUENLOR_DENSE_STEP void set_branches(FullWalkBranchVec branches, bool pair_rule, bool guarded_rule) {
    if (branches.empty()) {
      code_ = kFrontierDead;
      return;
    }
    if (branches.size() == 1 && !branches[0].guard) {
      set_single(branches[0].lexer, branches[0].parser);
      return;
    }
    if (pair_rule && branches.size() == 2 && !branches[0].guard && !branches[1].guard) {
      set_two({branches[0].lexer, branches[0].parser}, {branches[1].lexer, branches[1].parser}, true);
      return;
    }
    if (guarded_rule && branches.size() == 2 && (!branches[0].guard) != (!branches[1].guard)) {
      const FullWalkBranch& free = branches[0].guard ? branches[1] : branches[0];
      const FullWalkBranch& held = branches[0].guard ? branches[0] : branches[1];
      if (held.guard->size() == 1 && held.lexer == reset_state_ && (*held.guard)[0].state == free.lexer) {
        code_ = kFrontierGuardedPair;
        pair_ = {free.lexer, free.parser, held.parser, (*held.guard)[0].terminal};
        return;
      }
    }
    if (const std::optional<FullWalkSingle> u =
            full_walk_merge_branches_same_parser(table_, projection_, unions_, branches)) {
      set_single(u->lexer, u->parser);
      return;
    }
    set_many(full_walk_many_state_from_branches(std::move(branches)));
  }
  // Any step kernel's result as the frontier; `union_two` lets two
  // guard-free branches on one parser node merge (the guarded-pair step has
  // tried that already).
  template <typename Outcome>
  QUENLOR_DENSE_STEP void set_outcome(Outcome outcome, bool union_two) {
    std::visit(
        [&](auto&& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, FullWalkDead>) {
            code_ = kFrontierDead;
          } else if constexpr (std::is_same_v<V, FullWalkSingle>) {
            set_single(v.lexer, v.parser);
          } else if constexpr (std::is_same_v<V, FullWalkTwo>) {
            set_two(v.first, v.second, union_two);
          } else if constexpr (std::is_same_v<V, FullWalkGuardedPair>) {
            code_ = kFrontierGuardedPair;
            pair_ = {v.lexer, v.parser, v.pending_parser, v.terminal};
          } else if constexpr (std::is_same_v<V, FullWalkBranchVec>) {
            set_branches(std::move(v), true, sw_.guarded_pairs);
          } else if constexpr (std::is_same_v<V, FullWalkBranch>) {
            FullWalkBranchVec one;
            one.push_back(std::move(v));
            set_branches(std::move(one), true, sw_.guarded_pairs);
          } else if constexpr (std::is_same_v<V, FullWalkBranchPair>) {
            FullWalkBranchVec two;
            two.push_back(std::move(v.token_end));
            two.push_back(std::move(v.continuing));
            set_branches(std::move(two), true, sw_.guarded_pairs);
          } else if (auto* branches = std::get_if<FullWalkBranchVec>(&v)) {
            set_branches(std::move(*branches), true, sw_.guarded_pairs);
          } else {
            set_many(std::move(v));
          }
        },
        std::move(outcome));
  }
  QUENLOR_DENSE_STEP FullWalkManyState cursor_state(const FullWalkManyCursor& cursor) const {
    if (const auto* id = std::get_if<FullWalkMemoId>(&cursor)) return memo_.state(id->id);
    if (const auto* triple = std::get_if<FullWalkTriple>(&cursor)) return *triple;
    return std::get<FullWalkBranchVec>(cursor);
  }
  QUENLOR_DENSE_STEP bool many_passes(const FullWalkManyState& state) {
    if (const auto* triple = std::get_if<FullWalkTriple>(&state)) {
      for (const std::uint32_t lexer : triple->lexer) {
        if (passes(lexer, triple->parser)) return true;
      }
      return false;
    }
    for (const FullWalkBranch& b : std::get<FullWalkBranchVec>(state)) {
      if (passes(b.lexer, b.parser)) return true;
    }
    return false;
  }
  // The current frontier's token verdict (guards are not consulted: a
  // guard only forbids longer matches, and a token end is no match).
  QUENLOR_DENSE_STEP bool verdict() {
    if (code_ < kFrontierPairSplit) return passed_ || passes(code_, node_);
    switch (code_) {
      case kFrontierPairSplit:
      case kFrontierPairShared:
        return passes(pair_[0], pair_[1]) || passes(pair_[2], pair_[3]);
      case kFrontierGuardedPair:
        return true;
      case kFrontierMany:
        if (const auto* id = std::get_if<FullWalkMemoId>(&many_)) return many_passes(memo_.state(id->id));
        if (const auto* triple = std::get_if<FullWalkTriple>(&many_)) return many_passes(FullWalkManyState{*triple});
        return many_passes(FullWalkManyState{std::get<FullWalkBranchVec>(many_)});
      default:
        return false;
    }
  }

  // ---- The step of each form.
  // One branch: a plain cell stays one branch when its boundary passes; a
  // matching cell goes through the scalar finalizer.
  QUENLOR_DENSE_STEP bool step_single(std::uint8_t byte) {
    if (sw_.profiling) ++counters_.scalar_lane_bytes;
    const std::uint32_t from = code_;
    const std::uint32_t cell = table_.cell(from, byte);
    if (cell == kNoCell) return false;
    const std::uint32_t to = cell_target(cell);
    if (cell_accepting(cell)) {
      if (sw_.profiling) ++counters_.finalizing_bytes;
      FullWalkFinalizerOutcome outcome = full_walk_scalar_finalizer(to, node_, reset_state_, table_, cache_, constraint_);
      // No token ended here (the node takes none of the matched terminals):
      // the branch goes on as a plain one, so it dies as a plain one does
      // when nothing it can still match is taken. Else a lexeme the node
      // refuses (a value's bytes where only a name may start) walks its
      // whole subtree, matching and refused at every byte.
      if (const auto* one = std::get_if<FullWalkBranch>(&outcome); one != nullptr && !one->guard && !passes(to, node_)) {
        return false;
      }
      set_outcome(std::move(outcome), true);
      return true;
    }
    // Runs of bytes inside one token mostly stay on one state: the last
    // branch found live answers again without the memo. The profiled walk
    // asks the memo every time so its call count holds.
    if ((sw_.profiling || to != live_lexer_ || node_ != live_node_) && !passes(to, node_)) return false;
    live_lexer_ = to;
    live_node_ = node_;
    code_ = to;
    passed_ = true;
    if (cache_.shortcut() && to == from) learn_single_loop(from, byte);
    return true;
  }
  // A self-loop of the single branch; the table's identity proof of the
  // state adds the bytes it proves once per loop.
  QUENLOR_DENSE_STEP void learn_single_loop(std::uint32_t from, std::uint8_t byte) {
    if (!single_loop_.valid || single_loop_.lexer != from || single_loop_.parser != node_) {
      single_loop_ = SingleLoop{true, from, node_, {}, false};
    }
    single_loop_.bytes.insert(byte);
    if (!single_loop_.proof_merged) {
      single_loop_.proof_merged = true;
      if (const std::optional<FullWalkIdentityByteClasses> classes = proofs_.get(table_, from)) {
        kernel_detail::add_u8set(single_loop_.bytes, classes->plain);
      }
    }
  }
  // Two guard-free branches: both plain cells keep the pair (or the one
  // that passes); any matching or dead cell goes through the finalizing
  // step.
  QUENLOR_DENSE_STEP bool step_two(std::uint8_t byte) {
    if (sw_.profiling) {
      ++(code_ == kFrontierPairSplit ? counters_.two_distinct_lane_bytes : counters_.two_same_lane_bytes);
    }
    const FullWalkTwo lanes{{pair_[0], pair_[1]}, {pair_[2], pair_[3]}};
    const std::uint32_t c0 = table_.cell(lanes.first.lexer, byte);
    const std::uint32_t c1 = table_.cell(lanes.second.lexer, byte);
    // kNoCell carries the accepting bit, so one test sends both the dead
    // and the matching cells to the finalizing step.
    if (((c0 | c1) & kAcceptingBit) != 0) {
      set_outcome(full_walk_step_two_finalizing(lanes, c0, c1, reset_state_, table_, cache_, constraint_), true);
      return code_ != kFrontierDead;
    }
    const FullWalkSingle a{cell_target(c0), lanes.first.parser};
    const FullWalkSingle b{cell_target(c1), lanes.second.parser};
    const bool live_a = passes(a.lexer, a.parser);
    const bool live_b = passes(b.lexer, b.parser);
    if (live_a && live_b) {
      set_two(a, b, true);
    } else if (live_a || live_b) {
      set_single(live_a ? a.lexer : b.lexer, live_a ? a.parser : b.parser);
      passed_ = true;
    } else {
      return false;
    }
    return true;
  }
  // A free branch and a branch pending on its terminal: a byte of the
  // pair's learned self-loop keeps it without a step.
  QUENLOR_DENSE_STEP bool step_guarded_pair(std::uint8_t byte) {
    if (sw_.profiling) ++counters_.multi_lane_bytes;
    const FullWalkGuardedPair current{pair_[0], pair_[1], pair_[2], pair_[3]};
    if (sw_.acceleration && guarded_loop_.valid && guarded_loop_.pair == current && guarded_loop_.bytes.contains(byte)) {
      ++counters_.outer_hits;
      return true;
    }
    FullWalkGuardedPairStep r = full_walk_step_guarded_pair_bound(current, byte, reset_state_, table_, cache_,
                                                                  constraint_, projection_, unions_, certified_,
                                                                  sw_.guarded_pairs);
    const auto* next = std::get_if<FullWalkGuardedPair>(&r);
    const bool self_loop = next != nullptr && *next == current;
    set_outcome(std::move(r), false);
    if (code_ == kFrontierDead) return false;
    if (sw_.acceleration && self_loop) learn_guarded_loop(current, byte);
    return true;
  }
  QUENLOR_DENSE_STEP void learn_guarded_loop(const FullWalkGuardedPair& current, std::uint8_t byte) {
    if (!guarded_loop_.valid || !(guarded_loop_.pair == current)) {
      guarded_loop_ = GuardedLoop{true, current, {}, false};
    }
    guarded_loop_.bytes.insert(byte);
    if (cache_.shortcut() && !guarded_loop_.proof_merged && table_.finalizer_code(current.lexer) == current.terminal &&
        table_.single_finalizer_continues(current.lexer)) {
      guarded_loop_.proof_merged = true;
      if (const std::optional<FullWalkIdentityByteClasses> classes = proofs_.get(table_, current.lexer)) {
        kernel_detail::add_u8set(guarded_loop_.bytes, classes->flagged);
      }
    }
  }
  // A general set: a memo id answers from the transition memo, anything
  // else is stepped and, when it started as a memo id, recorded.
  QUENLOR_DENSE_STEP bool step_many(std::uint8_t byte) {
    if (sw_.profiling) {
      ++(std::holds_alternative<FullWalkTriple>(many_) ? counters_.multi_three_same_bytes
                                                       : counters_.multi_lane_bytes);
    }
    const FullWalkMemoId* from_id = std::get_if<FullWalkMemoId>(&many_);
    const std::optional<std::uint16_t> from =
        from_id != nullptr ? std::optional<std::uint16_t>(from_id->id) : std::nullopt;
    std::uint16_t hit = FullWalkManyTransitionMemo::kUnknown;
    if (from) {
      ++counters_.memo_lookups;
      hit = memo_.next(*from, byte);
    }
    if (hit != FullWalkManyTransitionMemo::kUnknown) {
      ++counters_.memo_hits;
      many_ = FullWalkMemoId{hit};
      return true;
    }
    FullWalkManyState next = full_walk_step_many_state(cursor_state(many_), byte, reset_state_, table_, cache_,
                                                       constraint_);
    if (auto* v = std::get_if<FullWalkBranchVec>(&next)) {
      if (v->empty()) return false;
      set_branches(std::move(*v), true, sw_.guarded_pairs && sw_.acceleration);
    } else if (const std::optional<FullWalkSingle> u = full_walk_merge_branches_same_parser(
                   table_, projection_, unions_, full_walk_many_state_branches(next))) {
      set_single(u->lexer, u->parser);
    } else {
      set_many(std::move(next));
    }
    if (from && code_ == kFrontierMany) {
      if (const auto* to_id = std::get_if<FullWalkMemoId>(&many_)) memo_.record(*from, byte, to_id->id);
    }
    return true;
  }

  // ---- Subtree shortcuts.
  // Identity: every byte below the child stays in a self-loop the walk
  // learned, so all its tokens share the current verdict. Witness: some
  // guard-free branch loops on them all and can end a token, so all are
  // allowed.
  QUENLOR_DENSE_STEP bool decide_subtree_slow(std::size_t op_index) {
    const TrieEdgeSubtree sub = trie_edge_subtree(trie_, op_index, root_has_token_);
    const artifact::DynamicMaskTrieNode& child = trie_.nodes[sub.child];
    const std::size_t resume = resume_of(sub, op_index);
    const std::uint64_t n = resume - (op_index + 1);
    const std::size_t end = sub.marker_end;
    QUENLOR_INVARIANT(end >= token_cursor_ && end <= markers_.size(), "decided subtree outside the marker list");
    const std::uint64_t m = end - token_cursor_;
    const artifact::DynamicMaskByteSet* loop = learned_loop();
    bool decided = false;
    if (loop != nullptr && n >= kIdentityMinOps && m >= kIdentityMinTokens &&
        kernel_detail::byte_set_within(child.subtree_bytes, *loop)) {
      out_.record_decided_range(markers_, token_cursor_, end, verdict());
      decided = true;
    } else if (sw_.witness && n >= kWitnessMinOps && m >= kWitnessMinTokens && live_witness(child.subtree_bytes)) {
      out_.record_decided_range(markers_, token_cursor_, end, true);
      ++counters_.witness_subtrees;
      decided = true;
    }
    if (!decided) return false;
    ++counters_.identity_subtrees;
    counters_.identity_ops += n;
    counters_.identity_tokens += m;
    token_cursor_ = end;
    jump_position_ = end;
    cursor_ = resume;
    return true;
  }
  // The self-loop bytes learned for the current frontier, if any.
  QUENLOR_DENSE_STEP const artifact::DynamicMaskByteSet* learned_loop() {
    if (code_ < kFrontierPairSplit) {
      if (single_loop_.valid && single_loop_.lexer == code_ && single_loop_.parser == node_) return &single_loop_.bytes;
    } else if (code_ == kFrontierGuardedPair) {
      if (guarded_loop_.valid && guarded_loop_.pair == FullWalkGuardedPair{pair_[0], pair_[1], pair_[2], pair_[3]}) {
        return &guarded_loop_.bytes;
      }
    } else if (code_ == kFrontierMany) {
      if (const auto* id = std::get_if<FullWalkMemoId>(&many_)) return &memo_.self_loop_bytes(id->id);
    }
    return nullptr;
  }
  bool live_witness(const artifact::DynamicMaskByteSet& bytes) {
    if (code_ < kFrontierPairSplit) {
      return full_walk_frontier_live_witness(FullWalkSingle{code_, node_}, bytes, proofs_, cache_, constraint_, table_);
    }
    if (code_ == kFrontierPairSplit || code_ == kFrontierPairShared) {
      return full_walk_frontier_live_witness(FullWalkTwo{{pair_[0], pair_[1]}, {pair_[2], pair_[3]}}, bytes, proofs_,
                                             cache_, constraint_, table_);
    }
    if (code_ == kFrontierGuardedPair) {
      return full_walk_frontier_live_witness(FullWalkSingle{pair_[0], pair_[1]}, bytes, proofs_, cache_, constraint_,
                                             table_);
    }
    const FullWalkManyState state = cursor_state(many_);
    return full_walk_frontier_live_witness(std::cref(state), bytes, proofs_, cache_, constraint_, table_);
  }

  // ---- Counters (profiling only).
  void count_byte(std::uint8_t byte) {
    ++counters_.byte_ops;
    if (!effect_) {
      ++counters_.pre_effect_byte_ops;
      if (frontier_matches(byte)) {
        effect_ = true;
        ++counters_.first_effect_frontiers;
      }
    }
    if (code_ == kFrontierMany) count_many_shape();
  }
  // Whether some branch's cell on `byte` matches a terminal.
  bool frontier_matches(std::uint8_t byte) {
    const auto matches = [&](std::uint32_t lexer) {
      const std::uint32_t cell = table_.cell(lexer, byte);
      return cell != kNoCell && cell_accepting(cell);
    };
    if (code_ < kFrontierPairSplit) return matches(code_);
    if (code_ == kFrontierDead) return false;
    if (code_ != kFrontierMany) return matches(pair_[0]) || (code_ != kFrontierGuardedPair && matches(pair_[2]));
    const FullWalkManyState state = cursor_state(many_);
    for (const FullWalkBranch& b : full_walk_many_state_branches(state)) {
      if (matches(b.lexer)) return true;
    }
    return false;
  }
  void count_many_shape() {
    const FullWalkBranchVec branches = full_walk_many_state_branches(cursor_state(many_));
    if (branches.size() >= 4) ++counters_.multi_branches_4plus;
    if (branches.size() == 3) ++counters_.multi_branches_3;
    if (branches.size() != 2) return;
    ++counters_.multi_branches_2;
    const FullWalkBranch& a = branches[0];
    const FullWalkBranch& b = branches[1];
    if (a.parser == b.parser) ++counters_.multi_two_same_parser;
    const auto count_memory = [&](const FullWalkBranch& pending) {
      const std::size_t n = pending.guard->size();
      ++(n <= 1 ? counters_.multi_two_pending_mem1 : n == 2 ? counters_.multi_two_pending_mem2
                                                             : counters_.multi_two_pending_mem3plus);
      if (pending.lexer == reset_state_) ++counters_.multi_two_pending_lexer_is_initial;
    };
    if (!a.guard && !b.guard) {
      ++counters_.multi_two_both_passed;
    } else if (a.guard && b.guard) {
      ++counters_.multi_two_both_pending;
      count_memory(a);
      count_memory(b);
    } else {
      ++counters_.multi_two_one_pending;
      const FullWalkBranch& pending = a.guard ? a : b;
      const FullWalkBranch& free = a.guard ? b : a;
      QUENLOR_INVARIANT(pending.guard.has_value(), "one-pending profile state must have a pending guard");
      count_memory(pending);
      for (const FullWalkGuardPair& g : *pending.guard) {
        if (g.state == free.lexer) {
          ++counters_.multi_two_guard_eq_passed_lexer;
          break;
        }
      }
    }
  }

  // Borrowed for the walk.
  const C& constraint_;
  T& table_;
  Cache& cache_;
  FullWalkOutput& out_;
  const artifact::DynamicMaskTrie& trie_;
  const std::span<const std::uint64_t> markers_;
  const std::span<const artifact::DynamicMaskTrieFullWalkOp> ops_;
  const std::span<const artifact::DeadSubtreeSkip> skips_;
  const std::span<const std::uint32_t> skip_originals_;
  const std::span<const std::uint16_t> group_classes_;
  const bool root_has_token_;
  const std::uint32_t reset_state_;
  const DenseWalkSwitches sw_;
  const std::optional<MasterDecision> decision_;
  const std::optional<std::uint16_t> envelope_;

  // The lexer stack: one frontier per trie level.
  std::array<std::uint32_t, kDenseLexerStackLevels> level_code_;
  std::array<std::uint32_t, kDenseLexerStackLevels> level_node_{};
  std::array<std::array<std::uint32_t, 4>, kDenseLexerStackLevels> level_pair_{};
  // Profiling only: the path to the level has had its first effect.
  std::array<std::uint8_t, kDenseLexerStackLevels> level_effect_{};
  FullWalkManyStack many_stack_;

  // Memos the steps learn.
  FullWalkManyTransitionMemo memo_;
  FullWalkNoMaskProjection projection_;
  FullWalkUnionMemos unions_;
  FullWalkCertified certified_;
  FullWalkIdentityProofCache proofs_;
  FullWalkDenseCounters counters_;
  SingleLoop single_loop_;
  GuardedLoop guarded_loop_;

  // Registers of the current frontier.
  std::uint32_t code_ = kFrontierDead;
  std::uint32_t node_ = 0;
  std::array<std::uint32_t, 4> pair_{0, 0, 0, 0};
  FullWalkManyCursor many_ = FullWalkBranchVec{};
  bool effect_ = false;
  // The current op's plain step already found the single branch live.
  bool passed_ = false;
  // The last single branch a plain step found live (boundary answers do not
  // change within a walk).
  std::uint32_t live_lexer_ = kFrontierDead;
  std::uint32_t live_node_ = 0;

  // Trie cursors: the next op, the next token marker, the token position
  // past the last subtree the walk jumped over, the next root group.
  std::size_t cursor_ = 0;
  std::size_t token_cursor_ = 0;
  std::size_t jump_position_ = 0;
  std::size_t root_group_ = 0;
};

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense

#undef QUENLOR_DENSE_STEP

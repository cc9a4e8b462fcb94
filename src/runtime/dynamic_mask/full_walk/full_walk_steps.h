// The steps of the full-walk kernel (full_walk.h): the branch-set forms of
// a trie depth and the byte step of each, the prefix probes of the single
// branch, the token verdict at an edge end, the subtree prune, and the
// writer that turns verdicts into mask words.
//
// `FullWalk` holds what one walk keeps between ops: the per-depth slots a
// sibling edge restarts from (a code per depth, with its node, pair or
// owned many-branch slot), the registers of the current position, the op
// and marker cursors (over the whole op stream, or over the few root
// ranges of a single-byte root walk) and the union memos. Every step keeps
// the decisions of the single loop it was cut from, in the same order.
// Everything the loop calls is forced inline, so it compiles as the one
// body it was; only the seeding and the profiling counters stay calls.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/token_aliases.h"
#include "runtime/dynamic_mask/full_walk/first_match_lane.h"
#include "runtime/dynamic_mask/full_walk/many_transition_cache.h"
#include "runtime/dynamic_mask/full_walk/master_proofs.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/full_walk/walk_branches.h"
#include "runtime/dynamic_mask/full_walk/walk_steps.h"
#include "runtime/dynamic_mask/token_markers.h"

#define QUENLOR_FULL_WALK_STEP [[gnu::always_inline]] inline

namespace quenlor::runtime::dynamic_mask {

// Branch-set codes of a trie depth: a value below kTwoBranchesApart is one
// guard-free branch on that lexer state.
inline constexpr std::uint32_t kTwoBranchesApart = 0xFFFFFFFC;   // two parser nodes
inline constexpr std::uint32_t kTwoBranchesOneNode = 0xFFFFFFFD; // one node, states do not merge
inline constexpr std::uint32_t kManyBranches = 0xFFFFFFFE;
inline constexpr std::uint32_t kDeadBranches = 0xFFFFFFFF;

// The generic walk's work, counted while profiling configuration
// transitions.
struct FullWalkWork {
  std::uint64_t byte_ops = 0;
  std::uint64_t scalar_byte_ops = 0;
  std::uint64_t two_byte_ops = 0;
  std::uint64_t multi_byte_ops = 0;
  std::uint64_t dead_byte_ops = 0;
  std::uint64_t token_endpoints = 0;
  std::uint64_t allowed_endpoints = 0;
  std::uint64_t blocked_endpoints = 0;
  std::uint64_t blocked_dead_endpoints = 0;
  std::uint64_t blocked_original_tokens = 0;
  std::uint64_t dead_subtree_original_tokens = 0;
  std::uint64_t first_match_direct_bytes = 0;
  std::uint64_t first_match_direct_finalizers = 0;
  std::uint64_t first_match_direct_endpoints = 0;

  // Prints the closing line with the parser cache's counters.
  template <typename CacheWork>
  void print(const diag::Sink& lines, const CacheWork& cache, std::size_t parser_nodes) const {
    using ull = unsigned long long;
    lines.line("[quenlor/profile][generic_walk_work] byte_ops=%llu scalar_byte_ops=%llu two_byte_ops=%llu "
               "multi_byte_ops=%llu dead_byte_ops=%llu token_endpoints=%llu allowed_endpoints=%llu "
               "blocked_endpoints=%llu blocked_dead_endpoints=%llu blocked_original_tokens=%llu "
               "dead_subtree_original_tokens=%llu admitted_subtree_original_tokens=0 boundary_calls=%llu "
               "boundary_hits=%llu boundary_misses=%llu admitted_builds=%llu parser_nodes=%zu "
               "first_match_direct_bytes=%llu first_match_direct_finalizers=%llu first_match_direct_endpoints=%llu",
               static_cast<ull>(byte_ops), static_cast<ull>(scalar_byte_ops), static_cast<ull>(two_byte_ops),
               static_cast<ull>(multi_byte_ops), static_cast<ull>(dead_byte_ops), static_cast<ull>(token_endpoints),
               static_cast<ull>(allowed_endpoints), static_cast<ull>(blocked_endpoints),
               static_cast<ull>(blocked_dead_endpoints), static_cast<ull>(blocked_original_tokens),
               static_cast<ull>(dead_subtree_original_tokens), static_cast<ull>(cache.boundary_calls),
               static_cast<ull>(cache.boundary_hits), static_cast<ull>(cache.boundary_misses),
               static_cast<ull>(cache.admitted_builds), parser_nodes, static_cast<ull>(first_match_direct_bytes),
               static_cast<ull>(first_match_direct_finalizers), static_cast<ull>(first_match_direct_endpoints));
  }
};

// The walk's verdicts as mask words, in one of three forms: directly
// (start from every token, clear the rejected), positively (start from
// none, set the accepted: the single-byte root walk), or deferred (for
// quotiented vocabularies: collected, and written at the end in the cheaper
// of the positive and negative forms).
class FullWalkMaskWriter {
 public:
  FullWalkMaskWriter(const artifact::DynamicMaskVocab& vocab, std::span<std::uint32_t> mask,
                     const artifact::DynamicMaskSliceTrie* master, const artifact::DynamicMaskTrie& trie,
                     bool deferred)
      : vocab_(vocab), mask_(mask), master_(master), trie_(trie), deferred_(deferred) {}

  // Collects the verdicts from here on and writes the cheaper form at
  // `finish`; only before any verdict, and only where every token the walk
  // does not reach is rejected (no kept class group, no positive start).
  // The rejected side is then not counted: it is every other token, so a
  // pruned subtree costs no lookup of its size. Once a quarter of the
  // tokens are accepted the positive form cannot pay much any more: the
  // verdicts so far are written in the direct form, which the walk then
  // keeps.
  void defer() {
    deferred_ = true;
    rejected_from_total_ = true;
    total_bits_ = vocab_.subtree_original_tokens(0).size();
  }

  // The positive form: the mask starts from no token.
  void start_positive() {
    positive_direct_ = true;
    std::fill(mask_.begin(), mask_.end(), 0u);
  }

  // The original ids below a node of the walked trie.
  QUENLOR_FULL_WALK_STEP std::span<const std::uint32_t> subtree_tokens(std::uint32_t n) const {
    if (master_ == nullptr) return vocab_.subtree_original_tokens(n);
    const artifact::DynamicMaskTrieNode& node = trie_.nodes[n];
    const auto& offsets = master_->subtree_original_token_offsets;
    QUENLOR_INVARIANT(node.subtree_token_end < offsets.size() && node.subtree_token_start <= node.subtree_token_end,
                      "master subtree token range out of range");
    const std::uint32_t from = offsets[node.subtree_token_start];
    const std::uint32_t to = offsets[node.subtree_token_end];
    QUENLOR_INVARIANT(from <= to && to <= master_->subtree_original_tokens.size(),
                      "master subtree offsets run past the originals");
    return master_->subtree_original_tokens.span().subspan(from, to - from);
  }

  // One token end's verdict.
  QUENLOR_FULL_WALK_STEP void decide(std::uint64_t marker, bool accepted) {
    if (deferred_) {
      (accepted ? accepted_markers_ : rejected_markers_).push_back(marker);
      if (accepted || !rejected_from_total_) {
        (accepted ? accepted_bits_ : rejected_bits_) += full_walk_detail::marker_bit_count(vocab_, marker);
      }
      if (accepted && rejected_from_total_ && accepted_bits_ > total_bits_ / 4) write_direct();
    } else if (positive_direct_) {
      if (accepted) full_walk_detail::set_marker(vocab_, mask_, marker);
    } else if (!accepted) {
      full_walk_detail::clear_marker(vocab_, mask_, marker);
    }
  }

  // Every token below `child` is rejected.
  QUENLOR_FULL_WALK_STEP void reject_subtree(std::uint32_t child) {
    if (deferred_) {
      rejected_nodes_.push_back(child);
      if (!rejected_from_total_) rejected_bits_ += subtree_tokens(child).size();
    } else if (!positive_direct_) {
      for (const std::uint32_t token : subtree_tokens(child)) full_walk_detail::clear_token(mask_, token);
    }
  }

  // The verdicts so far in the direct form, which later ones then take.
  void write_direct() {
    full_walk_detail::copy_start_words(vocab_, mask_);
    for (const std::uint32_t n : rejected_nodes_) {
      for (const std::uint32_t token : subtree_tokens(n)) full_walk_detail::clear_token(mask_, token);
    }
    for (const std::uint64_t marker : rejected_markers_) full_walk_detail::clear_marker(vocab_, mask_, marker);
    rejected_nodes_.clear();
    rejected_markers_.clear();
    accepted_markers_.clear();
    deferred_ = false;
  }

  void print_deferred(const diag::Sink& lines, std::uint64_t generation) const {
    if (!deferred_) return;
    lines.line("[quenlor/profile][generic_adaptive_output] generation=%llu positive_work=%llu negative_work=%llu",
               static_cast<unsigned long long>(generation), static_cast<unsigned long long>(accepted_bits_),
               static_cast<unsigned long long>(rejected_work()));
  }

  // The deferred decisions in their cheaper form; the root's own token is
  // then added back.
  void finish() {
    if (!deferred_) return;
    if (accepted_bits_ > rejected_work()) {
      full_walk_detail::copy_start_words(vocab_, mask_);
      for (const std::uint32_t n : rejected_nodes_) {
        for (const std::uint32_t token : vocab_.subtree_original_tokens(n)) full_walk_detail::clear_token(mask_, token);
      }
      for (const std::uint64_t marker : rejected_markers_) full_walk_detail::clear_marker(vocab_, mask_, marker);
    } else {
      std::fill(mask_.begin(), mask_.end(), 0u);
      for (const std::uint64_t marker : accepted_markers_) full_walk_detail::set_marker(vocab_, mask_, marker);
    }
    if (trie_.nodes[0].token_id.has_value()) {
      const std::uint32_t t = *trie_.nodes[0].token_id;
      const auto& offsets = vocab_.canonical_original_word_offsets();
      if (std::size_t{t} + 1 < offsets.size()) {
        for (std::uint32_t k = offsets[t]; k < offsets[t + 1]; ++k) {
          const artifact::WordBits& wb = vocab_.canonical_original_word_masks()[k];
          if (wb.word < mask_.size()) mask_[wb.word] |= wb.bits;
        }
      }
    }
  }

 private:
  // The rejected side's bits: counted, or every token not accepted.
  std::uint64_t rejected_work() const {
    if (!rejected_from_total_) return rejected_bits_;
    return total_bits_ > accepted_bits_ ? total_bits_ - accepted_bits_ : 0;
  }

  const artifact::DynamicMaskVocab& vocab_;
  const std::span<std::uint32_t> mask_;
  const artifact::DynamicMaskSliceTrie* const master_;
  const artifact::DynamicMaskTrie& trie_;
  bool deferred_;
  bool positive_direct_ = false;
  bool rejected_from_total_ = false;
  std::uint64_t total_bits_ = 0;
  std::vector<std::uint64_t> accepted_markers_;
  std::vector<std::uint64_t> rejected_markers_;
  std::vector<std::uint32_t> rejected_nodes_;
  std::uint64_t accepted_bits_ = 0;
  std::uint64_t rejected_bits_ = 0;
};

// A root edge's op range for the single-byte root walk, with the marker
// position its subtree starts at.
struct FullWalkRootOpRange {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  std::uint64_t marker_cursor = 0;
};
using FullWalkRootOpRanges = absl::InlinedVector<FullWalkRootOpRange, 8>;

// Prefix probes of the general walk: a plain step of the single branch
// checks that its pair can still end a token, within a budget.
struct FullWalkProbes {
  bool skip = true;
  bool dead_skip = false;
  std::optional<std::uint32_t> budget;
};

// What a byte step left: the frontier goes on, it died here (the caller
// prunes the subtree), the step jumped past the subtree itself, or the walk
// failed (`FullWalk::failure`).
enum class FullWalkStep : std::uint8_t { kGo, kDied, kJumped, kFailed };

// Where the first-match lane starts, for the walk's single root.
struct FirstMatchStart {
  FirstMatchEntry entry = FirstMatchEntry::kNone;
  std::uint32_t terminal = 0;
  FirstMatchCoordinate coordinate;
};

template <bool ONE_ROOT, typename Table, FullWalkConstraint C>
class FullWalk {
 public:
  using Cache = FullWalkParserCache<C>;

  FullWalk(const C& constraint, const artifact::DynamicMaskVocab& vocab, Table& table, Cache& cache,
           FullWalkMaskWriter& out, const artifact::DynamicMaskTrie& trie, std::span<const std::uint64_t> markers, std::uint32_t reset_state,
           std::optional<MasterDecision> decision, const FullWalkProbes& probes, FullWalkWork* work)
      : constraint_(constraint),
        vocab_(vocab),
        table_(table),
        cache_(cache),
        out_(out),
        trie_(trie),
        markers_(markers),
        ops_(trie.full_walk_ops.span()),
        root_has_token_(trie.nodes[0].token_id.has_value()),
        bound_(std::size_t{trie.full_walk_max_parent_depth} + 2),
        reset_state_(reset_state),
        decision_(decision),
        probes_(probes),
        work_(work),
        depth_code_(bound_, kDeadBranches),
        depth_node_(bound_, 0),
        depth_pair_(bound_, {0, 0, 0, 0}),
        depth_suppress_(bound_, 0),
        op_end_(ops_.size()) {
    if constexpr (FullWalkManyMemoTable<Table>) {
      memo_.emplace(Table::kManyTransitionMemo, work != nullptr);
      depth_handle_.assign(bound_, FullWalkManyTransitionCache::kNoHandle);
    }
  }

  // ---- Root seeding at depth 0; an error names a root guard the table
  // cannot hold.
  std::optional<std::string> seed(std::span<const DynamicBranch<typename C::Stack>> roots) {
    if (roots.size() == 1 && !roots[0].guarded()) {
      depth_code_[0] = roots[0].lexer_state;
      depth_node_[0] = cache_.root_node(0);
      depth_suppress_[0] = roots[0].futures_admitted ? 1 : 0;
    } else if (roots.size() == 2 && !roots[0].guarded() && !roots[1].guarded()) {
      const FullWalkLexerParser a{roots[0].lexer_state, cache_.root_node(0)};
      const FullWalkLexerParser b{roots[1].lexer_state, cache_.root_node(1)};
      pair_rule(a, b);
      depth_code_[0] = code_;
      depth_node_[0] = node_;
      depth_pair_[0] = pair_;
    } else {
      FullWalkBranches branches;
      for (std::size_t j = 0; j < roots.size(); ++j) {
        Expected<std::optional<FullWalkPruneGuard>, std::string> guard =
            full_walk_prune_guard_from_initial(table_, roots[j].initial_guards);
        if (!guard) return std::move(guard).error();
        full_walk_push_unique(branches, FullWalkBranch{roots[j].lexer_state, cache_.root_node(j), std::move(*guard)});
      }
      if (std::optional<FullWalkLexerParser> merged = full_walk_merge_branches_same_parser(table_, memos_, branches)) {
        depth_code_[0] = merged->lexer;
        depth_node_[0] = merged->parser;
      } else {
        depth_code_[0] = kManyBranches;
        full_walk_owned_many_slot(slots_, 0, bound_) = full_walk_many_state_from_branches(std::move(branches));
      }
    }
    return std::nullopt;
  }
  // The root's code after seeding.
  std::uint32_t root_code() const { return depth_code_[0]; }

  // Starts the first-match lane at depth 0 (single-root walks only).
  // `defer`: a first match builds its branches beside the lane; otherwise a
  // virtual lane turns back into the tokenizer state it stood for.
  void start_lane(const lexer::Tokenizer& tokenizer, FirstMatchStart start, bool defer) {
    static_assert(ONE_ROOT, "the first-match lane needs a single root");
    lane_tokenizer_ = &tokenizer;
    lane_entry_ = start.entry;
    lane_terminal_ = start.terminal;
    lane_defers_ = defer || start.entry == FirstMatchEntry::kPhysical;
    lane_node_ = cache_.root_node(0);
    if (const auto* v = std::get_if<VirtualResidualDirectCoordinate>(&start.coordinate)) {
      lane_stepper_ = VirtualLaneStepper::of(tokenizer, v->runtime_index);
    }
    depth_lane_.assign(bound_, std::nullopt);
    depth_side_.assign(bound_, std::nullopt);
    depth_lane_[0] = std::move(start.coordinate);
  }
  // The text of a failed walk (after a kFailed step).
  std::string failure() && { return std::move(failure_); }

  // ---- Cursors. With root ranges the walk covers only those op ranges,
  // one after the other.
  void walk_ranges(const FullWalkRootOpRanges& ranges) {
    ranges_ = &ranges;
    cursor_ = ranges[0].first;
    op_end_ = ranges[0].end;
    marker_cursor_ = ranges[0].marker_cursor;
  }
  // False when every op (or every range) is walked.
  QUENLOR_FULL_WALK_STEP bool next() {
    if (ranges_ != nullptr && cursor_ >= op_end_) {
      if (++range_ >= ranges_->size()) return false;
      cursor_ = (*ranges_)[range_].first;
      op_end_ = (*ranges_)[range_].end;
      marker_cursor_ = (*ranges_)[range_].marker_cursor;
    }
    return cursor_ < ops_.size();
  }
  std::size_t cursor() const { return cursor_; }
  artifact::DynamicMaskTrieFullWalkOp next_op() { return ops_[cursor_++]; }
  std::size_t bound() const { return bound_; }

  // A byte-less root edge heads a class group of the master trie; a group
  // the decision covers keeps its tokens and is jumped over.
  QUENLOR_FULL_WALK_STEP bool skip_class_group(std::size_t op_index, artifact::DynamicMaskTrieFullWalkOp op) {
    if (op.parent_depth() != 0 || op.consumes_byte()) return false;
    const std::size_t group = root_group_++;
    if (!decision_.has_value() || group >= trie_.root_layout_classes.size() ||
        !decision_->covers(trie_.root_layout_classes[group])) {
      return false;
    }
    prune(op_index, false, false);
    return true;
  }

  // The first op of an edge restarts from its parent depth's slots; false:
  // that set is dead.
  QUENLOR_FULL_WALK_STEP bool restore(std::uint32_t d) {
    if constexpr (FullWalkManyMemoTable<Table>) handle_ = FullWalkManyTransitionCache::kNoHandle;
    code_ = depth_code_[d];
    suppress_ = depth_suppress_[d];
    if constexpr (ONE_ROOT) {
      if (lane_entry_ != FirstMatchEntry::kNone) {
        lane_ = depth_lane_[d];
        side_ = lane_.has_value() ? depth_side_[d] : std::nullopt;
        if (lane_.has_value()) return true;
      }
    }
    if (code_ < kTwoBranchesApart) {
      node_ = depth_node_[d];
    } else if (code_ == kTwoBranchesApart || code_ == kTwoBranchesOneNode) {
      pair_ = depth_pair_[d];
    } else if (code_ == kManyBranches) {
      if constexpr (FullWalkManyMemoTable<Table>) {
        handle_ = depth_handle_[d];
        if (handle_ != FullWalkManyTransitionCache::kNoHandle) return true;
      }
      many_ = *full_walk_owned_many_slot(slots_, d, bound_);
    } else {
      return false;
    }
    return true;
  }

  // ---- Byte steps.
  QUENLOR_FULL_WALK_STEP FullWalkStep step_byte(std::size_t op_index, std::uint8_t byte) {
    if (work_ != nullptr) count_byte();
    if constexpr (ONE_ROOT) {
      if (lane_.has_value()) return step_lane(op_index, byte);
    }
    if (code_ == kDeadBranches) return FullWalkStep::kDied;
    if constexpr (FullWalkManyMemoTable<Table>) {
      if (code_ == kManyBranches) return step_many_memo(byte);
      handle_ = FullWalkManyTransitionCache::kNoHandle;
    }
    if (code_ < kTwoBranchesApart) return step_single(op_index, byte);
    if (code_ == kTwoBranchesApart || code_ == kTwoBranchesOneNode) return step_two(byte);
    return step_many(byte);
  }

  // Cuts the subtree below the op's edge and moves the cursors past it;
  // returns the edge's child node. `died`: the walk state
  // died here (a dead prefix probe's cut is not counted as one). `clear`:
  // the subtree's tokens are rejected (a covered class group keeps them
  // allowed).
  QUENLOR_FULL_WALK_STEP std::uint32_t prune(std::size_t op_index, bool died = true, bool clear = true) {
    QUENLOR_INVARIANT(op_index < trie_.full_walk_op_edges.size(), "full-walk op outside the op stream");
    const artifact::DynamicMaskTrieWalkEdge& e = trie_.walk_edges[trie_.full_walk_op_edges[op_index]];
    const artifact::DynamicMaskTrieNode& child = trie_.nodes[e.child];
    if (clear) out_.reject_subtree(e.child);
    const std::uint64_t end_tokens = child.subtree_token_end;
    marker_cursor_ = root_has_token_ ? (end_tokens == 0 ? 0 : end_tokens - 1) : end_tokens;
    const std::size_t next = trie_.full_walk_edge_op_starts[e.subtree_end];
    QUENLOR_INVARIANT(next <= ops_.size() && next > op_index, "full-walk subtree end outside the op stream");
    cursor_ = next;
    code_ = kDeadBranches;
    lane_.reset();
    side_.reset();
    if (work_ != nullptr && died && clear) work_->dead_subtree_original_tokens += out_.subtree_tokens(e.child).size();
    return e.child;
  }

  // Whether every original token below the op's edge is set in `words`
  // (a token past the words is unset; no token counts as all set).
  bool subtree_already_set(std::size_t op_index, std::optional<std::span<const std::uint32_t>> words) const {
    if (!words.has_value()) return false;
    const artifact::DynamicMaskTrieWalkEdge& e = trie_.walk_edges[trie_.full_walk_op_edges[op_index]];
    for (const std::uint32_t token : out_.subtree_tokens(e.child)) {
      const std::size_t w = token / 32;
      if (w >= words->size() || ((*words)[w] >> (token % 32) & 1u) == 0) return false;
    }
    return true;
  }

  // ---- Edge end: the child's token verdict, and the child's slots.
  QUENLOR_FULL_WALK_STEP void end_edge(artifact::DynamicMaskTrieFullWalkOp op) {
    if (op.child_has_token()) decide_token();
    const std::size_t child_depth = std::size_t{op.parent_depth()} + 1;
    depth_code_[child_depth] = code_;
    if constexpr (ONE_ROOT) {
      if (lane_entry_ != FirstMatchEntry::kNone) {
        depth_lane_[child_depth] = lane_;
        if (lane_.has_value()) {
          depth_side_[child_depth] = side_;
          return;
        }
      }
    }
    if (code_ < kTwoBranchesApart) {
      depth_node_[child_depth] = node_;
    } else if (code_ == kTwoBranchesApart || code_ == kTwoBranchesOneNode) {
      depth_pair_[child_depth] = pair_;
    } else if (code_ == kManyBranches) {
      if constexpr (FullWalkManyMemoTable<Table>) {
        depth_handle_[child_depth] = handle_;
        if (handle_ != FullWalkManyTransitionCache::kNoHandle) return;
      }
      // The next op starts an edge and reloads the register from a slot,
      // so the set moves instead of being copied.
      full_walk_owned_many_slot(slots_, child_depth, bound_) = std::move(many_);
    }
  }

 private:
  QUENLOR_FULL_WALK_STEP bool passes(std::uint32_t lexer, std::uint32_t parser) {
    if constexpr (ScopedWalkTable<Table, C>) {
      return table_.token_boundary_allowed(cache_, constraint_, lexer, parser);
    } else {
      return lexer == reset_state_ || cache_.boundary_allowed(constraint_, table_, parser, lexer);
    }
  }

  // ---- Branch-set forms: a step's answer becomes the current position.
  QUENLOR_FULL_WALK_STEP void set_single(std::uint32_t lexer, std::uint32_t parser) {
    code_ = lexer;
    node_ = parser;
  }
  QUENLOR_FULL_WALK_STEP void pair_rule(FullWalkLexerParser a, FullWalkLexerParser b) {
    if (a.parser != b.parser) {
      code_ = kTwoBranchesApart;
      pair_ = {a.lexer, a.parser, b.lexer, b.parser};
      return;
    }
    if (std::optional<std::uint32_t> u = full_walk_projection_union_two(table_, memos_, a.lexer, b.lexer)) {
      set_single(*u, a.parser);
      return;
    }
    code_ = kTwoBranchesOneNode;
    pair_ = {a.lexer, a.parser, b.lexer, b.parser};
  }
  QUENLOR_FULL_WALK_STEP void vector_rule(FullWalkBranches branches) {
    if (std::optional<FullWalkLexerParser> merged = full_walk_merge_branches_same_parser(table_, memos_, branches)) {
      set_single(merged->lexer, merged->parser);
      return;
    }
    code_ = kManyBranches;
    many_ = full_walk_many_state_from_branches(std::move(branches));
  }
  QUENLOR_FULL_WALK_STEP void many_rule(FullWalkManyState next) {
    if (next.is_three()) {
      const FullWalkManyState::Three& three = next.three();
      if (std::optional<std::uint32_t> u = full_walk_projection_union_three(
              table_, memos_, three.lexer[0], three.lexer[1], three.lexer[2])) {
        set_single(*u, three.parser);
        return;
      }
      code_ = kManyBranches;
      many_ = std::move(next);
      return;
    }
    FullWalkBranches& branches = next.branches();
    if (branches.empty()) {
      code_ = kDeadBranches;
    } else if (branches.size() == 1 && branches[0].guard_free()) {
      set_single(branches[0].lexer, branches[0].parser);
    } else if (branches.size() == 1) {
      code_ = kManyBranches;
      many_ = std::move(next);
    } else if (branches.size() == 2 && branches[0].guard_free() && branches[1].guard_free()) {
      pair_rule({branches[0].lexer, branches[0].parser}, {branches[1].lexer, branches[1].parser});
    } else {
      vector_rule(std::move(branches));
    }
  }
  // Two branches a finalizer left, as a pair form or a general set.
  QUENLOR_FULL_WALK_STEP void two_branches(FullWalkBranch first, FullWalkBranch second) {
    if (first.guard_free() && second.guard_free()) {
      pair_rule({first.lexer, first.parser}, {second.lexer, second.parser});
      return;
    }
    FullWalkBranches branches;
    branches.push_back(std::move(first));
    branches.push_back(std::move(second));
    code_ = kManyBranches;
    many_ = full_walk_many_state_from_branches(std::move(branches));
  }

  // ---- The step of each form.
  // One branch: a plain cell moves it (with a prefix probe while the
  // probes run), a matching cell ends a terminal.
  QUENLOR_FULL_WALK_STEP FullWalkStep step_single(std::size_t op_index, std::uint8_t byte) {
    const FullWalkCell cell = table_.cell(code_, byte);
    if (cell.none()) return FullWalkStep::kDied;
    if (!cell.finalizing) {
      code_ = cell.target;
      if (!probes_.skip && suppress_ == 0 && !(probes_.budget.has_value() && probe_count_ >= *probes_.budget)) {
        return probe(op_index);
      }
      return FullWalkStep::kGo;
    }
    step_single_finalizer(cell);
    return FullWalkStep::kGo;
  }
  // A plain step whose pair can end no token any more kills the branch;
  // with dead skip its subtree is cut at once.
  QUENLOR_FULL_WALK_STEP FullWalkStep probe(std::size_t op_index) {
    if (passes(code_, node_)) {
      probe_count_ = probe_count_ == 0xFFFFFFFF ? probe_count_ : probe_count_ + 1;
      return FullWalkStep::kGo;
    }
    if (probes_.dead_skip) {
      const std::size_t cut = out_.subtree_tokens(prune(op_index, false)).size();
      probe_count_ = cut > 0 ? 0 : (probe_count_ == 0xFFFFFFFF ? probe_count_ : probe_count_ + 1);
      suppress_ = 0;
      return FullWalkStep::kJumped;
    }
    code_ = kDeadBranches;
    suppress_ = 0;
    return FullWalkStep::kGo;
  }
  QUENLOR_FULL_WALK_STEP void step_single_finalizer(const FullWalkCell& cell) {
    const std::uint32_t t = ONE_ROOT ? table_.finalizer_code(cell.target) : kManyFinalizerCode;
    suppress_ = 0;
    if (!ScopedWalkTable<Table, C> && t != kManyFinalizerCode && t != kNoFinalizerCode) {
      // One terminal ends: the scalar finalizer's answer without its
      // successor list.
      const std::optional<std::uint32_t> child = cache_.advance(constraint_, node_, t);
      if (!child.has_value()) {
        set_single(cell.target, node_);
        return;
      }
      const std::uint32_t restart = cache_.initial_lexer(constraint_, table_, reset_state_, *child);
      std::optional<FullWalkPruneGuard> guards;
      if (table_.single_finalizer_continues(cell.target)) {
        guards = full_walk_remember_terminal_match(std::nullopt, table_, cell.target, t);
      }
      if (!guards.has_value() && restart == cell.target && *child == node_) {
        set_single(cell.target, node_);
      } else if (!guards.has_value()) {
        pair_rule({restart, *child}, {cell.target, node_});
      } else {
        FullWalkBranches branches;
        branches.push_back(FullWalkBranch{restart, *child, std::move(guards)});
        branches.push_back(FullWalkBranch{cell.target, node_, std::nullopt});
        code_ = kManyBranches;
        many_ = full_walk_many_state_from_branches(std::move(branches));
      }
      return;
    }
    FullWalkFinalizerBranches result =
        full_walk_scalar_finalizer(table_, cell.target, node_, reset_state_, cache_, constraint_);
    if (auto* one = std::get_if<FullWalkFinalizerBranches::One>(&result.value)) {
      set_single(one->branch.lexer, one->branch.parser);
    } else if (auto* two = std::get_if<FullWalkFinalizerBranches::Two>(&result.value)) {
      two_branches(std::move(two->first), std::move(two->second));
    } else {
      vector_rule(std::move(std::get<FullWalkFinalizerBranches::Many>(result.value).branches));
    }
  }
  // Two guard-free branches: plain cells keep a pair (or one branch when
  // they meet); any matching or dead cell goes through the finalizing step.
  QUENLOR_FULL_WALK_STEP FullWalkStep step_two(std::uint8_t byte) {
    const FullWalkLexerParser first{pair_[0], pair_[1]};
    const FullWalkLexerParser second{pair_[2], pair_[3]};
    const FullWalkCell c1 = table_.cell(first.lexer, byte);
    const FullWalkCell c2 = table_.cell(second.lexer, byte);
    if (!c1.none() && !c2.none() && !c1.finalizing && !c2.finalizing) {
      if (c1.target == c2.target && first.parser == second.parser) {
        set_single(c1.target, first.parser);
      } else {
        pair_rule({c1.target, first.parser}, {c2.target, second.parser});
      }
      return FullWalkStep::kGo;
    }
    FullWalkStepTwoResult result =
        full_walk_step_two_finalizing(first, second, c1, c2, reset_state_, table_, cache_, constraint_);
    if (std::holds_alternative<FullWalkStepTwoResult::Dead>(result.value)) return FullWalkStep::kDied;
    if (auto* scalar = std::get_if<FullWalkStepTwoResult::Scalar>(&result.value)) {
      set_single(scalar->branch.lexer, scalar->branch.parser);
    } else if (auto* two = std::get_if<FullWalkStepTwoResult::Pair>(&result.value)) {
      pair_rule(two->first, two->second);
    } else {
      vector_rule(std::move(std::get<FullWalkStepTwoResult::Many>(result.value).branches));
    }
    return FullWalkStep::kGo;
  }
  // A general set named by a memo handle (or held by value while it has
  // none): a stored successor that stays a general set is taken at once;
  // otherwise the memo steps it and the successor is decoded into the
  // smaller forms where it collapses.
  QUENLOR_FULL_WALK_STEP FullWalkStep step_many_memo(std::uint8_t byte) {
    constexpr std::uint32_t kNoHandle = FullWalkManyTransitionCache::kNoHandle;
    if (handle_ != kNoHandle) {
      const std::uint32_t next = memo_->stored_many_successor(handle_, byte);
      if (next != kNoHandle) {
        handle_ = next;
        return FullWalkStep::kGo;
      }
    }
    FullWalkManyState out{FullWalkBranches{}};
    const std::uint32_t r =
        memo_->step_handle(handle_, many_, byte, reset_state_, table_, cache_, constraint_, out, !probes_.skip,
                           [this](std::uint32_t lexer, std::uint32_t parser) { return passes(lexer, parser); });
    if (r == FullWalkManyTransitionCache::kDead) return FullWalkStep::kDied;
    if (r != kNoHandle) {
      handle_ = leave_many(memo_->state(r)) ? kNoHandle : r;
      return FullWalkStep::kGo;
    }
    handle_ = kNoHandle;
    if (!leave_many(out)) many_ = std::move(out);
    return FullWalkStep::kGo;
  }
  // Sets the position from `next` when it collapses into the dead, one- or
  // two-branch form; false (nothing set but the code) when it stays a
  // general set.
  QUENLOR_FULL_WALK_STEP bool leave_many(const FullWalkManyState& next) {
    if (next.is_three()) {
      const FullWalkManyState::Three& three = next.three();
      const std::optional<std::uint32_t> u = full_walk_projection_union_three(
          table_, memos_, three.lexer[0], three.lexer[1], three.lexer[2]);
      if (u.has_value() && *u != kManyBranches) {
        set_single(*u, three.parser);
        return true;
      }
      code_ = kManyBranches;
      return false;
    }
    const FullWalkBranches& branches = next.branches();
    if (branches.empty()) {
      code_ = kDeadBranches;
      return true;
    }
    if (branches.size() == 1 && branches[0].guard_free()) {
      set_single(branches[0].lexer, branches[0].parser);
      return true;
    }
    if (branches.size() == 2 && branches[0].guard_free() && branches[1].guard_free()) {
      pair_rule({branches[0].lexer, branches[0].parser}, {branches[1].lexer, branches[1].parser});
      return true;
    }
    if (branches.size() >= 2) {
      const std::optional<FullWalkLexerParser> merged = full_walk_merge_branches_same_parser(table_, memos_, branches);
      if (merged.has_value() && merged->lexer != kManyBranches) {
        set_single(merged->lexer, merged->parser);
        return true;
      }
    }
    code_ = kManyBranches;
    return false;
  }
  // A general set.
  QUENLOR_FULL_WALK_STEP FullWalkStep step_many(std::uint8_t byte) {
    FullWalkManyState next = full_walk_step_many_state(many_, byte, reset_state_, table_, cache_, constraint_);
    if (!next.is_three() && next.branches().empty()) return FullWalkStep::kDied;
    many_rule(std::move(next));
    return FullWalkStep::kGo;
  }

  // ---- The first-match lane: the coordinate's byte step, with the side
  // set of branches its first matches left stepped before it.
  FullWalkStep step_lane(std::size_t op_index, std::uint8_t byte) {
    if (work_ != nullptr) ++work_->first_match_direct_bytes;
    if (side_.has_value()) {
      FullWalkManyState next = full_walk_step_many_state(*side_, byte, reset_state_, table_, cache_, constraint_);
      if (!next.is_three() && next.branches().empty()) {
        side_.reset();
      } else {
        side_ = std::move(next);
      }
    }
    FirstMatchStep step = first_match_lane_step(*lane_tokenizer_, lane_stepper_, *lane_, byte);
    if (step.kind == FirstMatchStep::kContinue) {
      lane_ = std::move(step.next);
      return FullWalkStep::kGo;
    }
    if (step.kind == FirstMatchStep::kDead) {
      lane_.reset();
      if (!side_.has_value()) return FullWalkStep::kDied;
      FullWalkManyState side = std::move(*side_);
      side_.reset();
      many_rule(std::move(side));
      return FullWalkStep::kGo;
    }
    if (work_ != nullptr) ++work_->first_match_direct_finalizers;
    if (!lane_defers_) return materialize_lane(op_index, byte);
    defer_first_match(step.next);
    lane_ = std::move(step.next);
    return FullWalkStep::kGo;
  }
  // The branch that ended the terminal, kept beside the lane: the parser
  // takes the terminal, the lexer restarts, guarded while the terminal can
  // still grow from `next`.
  void defer_first_match(const FirstMatchCoordinate& next) {
    const std::optional<std::uint32_t> child = cache_.advance(constraint_, lane_node_, lane_terminal_);
    if (!child.has_value()) return;
    std::optional<FullWalkPruneGuard> guard;
    if (first_match_has_future(*lane_tokenizer_, next) == 1) {
      FullWalkPruneMemory memory =
          std::holds_alternative<VirtualResidualDirectCoordinate>(next)
              ? FullWalkPruneMemory{FullWalkPruneMemory::VirtualResidual{
                    std::get<VirtualResidualDirectCoordinate>(next), lane_terminal_}}
              : FullWalkPruneMemory{
                    FullWalkPruneMemory::TerminalResidual{std::get<TerminalResidualCoordinate>(next), lane_terminal_}};
      guard = FullWalkPruneGuard{std::move(memory)};
    }
    const std::uint32_t restart = cache_.initial_lexer(constraint_, table_, reset_state_, *child);
    full_walk_many_state_push_branch(side_, FullWalkBranch{restart, *child, std::move(guard)});
  }
  // A virtual lane's first match without the deferred finalizer: the lane
  // becomes the single branch on the state its coordinate stood for before
  // the byte, which then steps the byte as any branch does.
  FullWalkStep materialize_lane(std::size_t op_index, std::uint8_t byte) {
    const std::optional<std::uint32_t> source = lexer::virtual_residual_state_for_direct_coordinate(
        *lane_tokenizer_, std::get<VirtualResidualDirectCoordinate>(*lane_));
    if (!source.has_value()) {
      failure_ = "direct first-match coordinate could not materialize its source state";
      return FullWalkStep::kFailed;
    }
    Expected<std::uint32_t, std::string> id = table_.root_state(*source);
    if (!id) {
      failure_ = std::move(id).error();
      return FullWalkStep::kFailed;
    }
    lane_.reset();
    side_.reset();
    set_single(*id, lane_node_);
    return step_single(op_index, byte);
  }
  // A token end inside the lane: the coordinate can still complete the
  // terminal, or a side branch may end a token here.
  QUENLOR_FULL_WALK_STEP bool lane_accepted() {
    if (work_ != nullptr) ++work_->first_match_direct_endpoints;
    bool admitted = lane_memo_.live(*lane_tokenizer_, *lane_);
    if (side_.has_value() && !admitted) {
      for (const FullWalkBranch& b : full_walk_branches_of(*side_)) {
        if (passes(b.lexer, b.parser)) {
          admitted = true;
          break;
        }
      }
    }
    return admitted;
  }

  // ---- Token verdict: some branch may end a token here (guards are never
  // consulted at a token end; a suppressed root's futures are admitted).
  QUENLOR_FULL_WALK_STEP bool accepted() {
    if constexpr (ONE_ROOT) {
      if (lane_.has_value()) return lane_accepted();
    }
    if (code_ < kTwoBranchesApart) return suppress_ != 0 || passes(code_, node_);
    if (code_ == kTwoBranchesApart || code_ == kTwoBranchesOneNode) {
      return passes(pair_[0], pair_[1]) || passes(pair_[2], pair_[3]);
    }
    if (code_ != kManyBranches) return false;
    const auto branch_passes = [this](std::uint32_t lexer, std::uint32_t parser) { return passes(lexer, parser); };
    if constexpr (FullWalkManyMemoTable<Table>) {
      if (handle_ != FullWalkManyTransitionCache::kNoHandle) return memo_->token_boundary_allowed(handle_, branch_passes);
    }
    return FullWalkManyTransitionCache::any_branch_passes(many_, branch_passes);
  }
  QUENLOR_FULL_WALK_STEP void decide_token() {
    QUENLOR_INVARIANT(marker_cursor_ < markers_.size(), "full-walk token marker outside the marker list");
    const std::uint64_t marker = markers_[marker_cursor_++];
    const bool verdict = accepted();
    out_.decide(marker, verdict);
    if (work_ != nullptr) count_token(marker, verdict);
  }

  // ---- Counters (profiling only).
  void count_byte() {
    ++work_->byte_ops;
    ++(code_ < kTwoBranchesApart                                    ? work_->scalar_byte_ops
       : code_ == kTwoBranchesApart || code_ == kTwoBranchesOneNode ? work_->two_byte_ops
       : code_ == kManyBranches                                      ? work_->multi_byte_ops
                                                                     : work_->dead_byte_ops);
  }
  void count_token(std::uint64_t marker, bool verdict) {
    ++work_->token_endpoints;
    ++(verdict ? work_->allowed_endpoints : work_->blocked_endpoints);
    if (!verdict) {
      work_->blocked_dead_endpoints += code_ == kDeadBranches ? 1 : 0;
      work_->blocked_original_tokens += full_walk_detail::marker_bit_count(vocab_, marker);
    }
  }

  // Borrowed for the walk.
  const C& constraint_;
  const artifact::DynamicMaskVocab& vocab_;
  Table& table_;
  Cache& cache_;
  FullWalkMaskWriter& out_;
  const artifact::DynamicMaskTrie& trie_;
  const std::span<const std::uint64_t> markers_;
  const std::span<const artifact::DynamicMaskTrieFullWalkOp> ops_;
  const bool root_has_token_;
  const std::size_t bound_;
  const std::uint32_t reset_state_;
  const std::optional<MasterDecision> decision_;
  const FullWalkProbes probes_;
  FullWalkWork* const work_;

  // Slots per trie depth.
  std::vector<std::uint32_t> depth_code_;
  std::vector<std::uint32_t> depth_node_;
  std::vector<std::array<std::uint32_t, 4>> depth_pair_;
  std::vector<std::uint8_t> depth_suppress_;
  FullWalkOwnedSlots slots_;
  FullWalkUnionMemos memos_;
  // Tables that name memo options: the many-branch memo, the handle saved
  // per depth, and the current set's handle.
  std::optional<FullWalkManyTransitionCache> memo_;
  std::vector<std::uint32_t> depth_handle_;
  std::uint32_t handle_ = FullWalkManyTransitionCache::kNoHandle;

  // Registers of the current position.
  std::uint32_t code_ = kDeadBranches;
  std::uint32_t node_ = 0;
  std::array<std::uint32_t, 4> pair_{0, 0, 0, 0};
  FullWalkManyState many_;
  std::uint8_t suppress_ = 0;
  std::uint32_t probe_count_ = 0;

  // The first-match lane (single-root walks that entered it): how it
  // started, its coordinate per depth and the side branches its first
  // matches left, and the current ones.
  const lexer::Tokenizer* lane_tokenizer_ = nullptr;
  FirstMatchEntry lane_entry_ = FirstMatchEntry::kNone;
  bool lane_defers_ = false;
  std::uint32_t lane_terminal_ = 0;
  std::uint32_t lane_node_ = 0;
  VirtualLaneStepper lane_stepper_;
  FirstMatchLivenessMemo lane_memo_;
  std::vector<std::optional<FirstMatchCoordinate>> depth_lane_;
  std::vector<std::optional<FullWalkManyState>> depth_side_;
  std::optional<FirstMatchCoordinate> lane_;
  std::optional<FullWalkManyState> side_;
  std::string failure_;

  // Cursors: the next op, the end of the current range, the next token
  // marker, the current root range, the next class group.
  std::size_t cursor_ = 0;
  std::size_t op_end_;
  std::uint64_t marker_cursor_ = 0;
  const FullWalkRootOpRanges* ranges_ = nullptr;
  std::size_t range_ = 0;
  std::size_t root_group_ = 0;
};

}  // namespace quenlor::runtime::dynamic_mask

#undef QUENLOR_FULL_WALK_STEP

// The dense full-walk kernel: one depth-first pass over the vocabulary
// trie's op stream that steps every live (lexer state, parser node) branch
// through a dense table and decides every token.
//
// The branch set of a trie level lives in a fixed 256-level lexer stack as
// one of six compact forms (dead, one branch, two branches on different or
// on one parser node, a guarded pair, or a general set in the many-branch
// stack), so the common shapes never allocate. A set that dies skips its
// whole subtree. Subtrees may also be decided in one piece: when every byte
// below a node is known to map the set onto itself (self-loops learned on
// the way, identity proofs of the table, the many-branch memo's loops), all
// its tokens share the set's verdict; when some guard-free branch loops on
// them all and can end a token, all are allowed. Both only change how much
// is walked, never the mask.
//
// The kernel writes the mask the trie decides; the entry's corrections
// (special, placeholder and empty-byte tokens) come after it, as for every
// other kernel. It runs on the caller's thread, keeps everything per call,
// takes its switches whole from the request's settings (settings.h) and
// prints only through the request's line sink (`settings.lines()`).
//
// This file keeps the kernel's loop; the branch-set forms, their steps and
// the subtree shortcuts are in kernel_steps.h, the set-up (proofs, master
// decision, output scope) and the closing profile lines in kernel_setup.h.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/full_walk_dense/dense_types.h"
#include "runtime/dynamic_mask/full_walk_dense/hot_gate.h"
#include "runtime/dynamic_mask/full_walk_dense/identity.h"
#include "runtime/dynamic_mask/full_walk_dense/kernel_setup.h"
#include "runtime/dynamic_mask/full_walk_dense/kernel_steps.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union_view.h"
#include "runtime/dynamic_mask/full_walk_dense/many_branch.h"
#include "runtime/dynamic_mask/full_walk_dense/master.h"
#include "runtime/dynamic_mask/full_walk_dense/output.h"
#include "runtime/dynamic_mask/full_walk_dense/output_scope.h"
#include "runtime/dynamic_mask/full_walk_dense/parser_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/prune_guard.h"
#include "runtime/dynamic_mask/full_walk_dense/step_kernels.h"
#include "runtime/dynamic_mask/full_walk_dense/subset16.h"
#include "runtime/dynamic_mask/glr_walk_constraint.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// Twice the tokens after which a guarded walk's deferred output commits.
inline constexpr std::uint64_t kGuardedCommitTokens = 8192;

// The mask of `roots` over `table` into `mask` (every word). `reset_state`
// is the table state a branch restarts in after a terminal ends. The table
// is only borrowed: a table that holds a lock keeps it until the caller
// drops it, after this call's caches are gone. `master_radius` and
// `master_tag` carry the front door's master decision (tag 0 or 1: the
// whitespace flag, 2: none); a one-root walk without one may find its own
// (master.h). A profitable decision seeds the mask from its master row and
// walks the master slice's trie instead of `trie`, skipping the root groups
// the row already settles.
// `scope_words`: tokens the caller settles itself, whose trie subtrees the
// walk may skip without writing their bits (output_scope.h).
// `pure_starts`: ascending first ops of edges of `given_trie` whose subtrees
// the caller settles too (lexeme_memo.h); the walk jumps over them, leaving
// their bits unwritten, and stays off the hot lane, which would walk them.
// `settings`: the request's switches (the kernel-phase lines print for the
// generation its kernel_profile_generation names).
// Success true: the mask is complete. An error or an invariant stop leaves
// the mask in any state; callers write through scratch.
template <bool ONE_ROOT, DenseWalkTable T, DenseWalkConstraint C>
Expected<bool, std::string> try_full_walk_mask_with_table_from_initial_in_output_scope(
    const C& constraint, const artifact::DynamicMaskVocab& vocab, const artifact::DynamicMaskTrie& given_trie,
    std::uint32_t master_radius, std::uint8_t master_tag, std::span<const DynamicBranch<typename C::Stack>> roots,
    std::span<std::uint32_t> mask, T& table, std::uint32_t reset_state,
    std::optional<std::span<const std::uint32_t>> scope_words, const DynamicMaskSettings& settings,
    std::span<const std::uint32_t> pure_starts = {}) {
  using Cache = FullWalkParserCache<C>;
  using Clock = std::chrono::steady_clock;
  QUENLOR_INVARIANT(std::size_t{given_trie.full_walk_max_parent_depth} + 1 < kDenseLexerStackLevels,
                    "dense walk entered with a trie deeper than its lexer stack");

  // ---- Set-up: switches, the parser cache, proofs, the master decision
  // and the output scope (kernel_setup.h).
  const std::uint64_t generation = static_cast<std::uint64_t>(constraint.generation());
  const bool phases = settings.kernel_profile_generation == generation;
  const Clock::time_point start = steady_now_if(phases);
  const DenseWalkSettings& dense = settings.dense;
  const DenseWalkSwitches sw{settings.profiling, settings.acceleration, dense.guarded_pairs, dense.witness};
  const bool ignore = constraint.ignore_terminal().has_value();
  Cache cache = Cache::from_roots(constraint, roots, table.domain(), sw.profiling, dense.parser_cache);
  const diag::Sink lines = settings.lines();
  if (sw.profiling) print_dense_root_observations(lines, constraint, roots, table, cache, generation);
  bool any_guarded = false;
  for (const auto& root : roots) any_guarded = any_guarded || root.guarded();
  const bool proven = dense_roots_singleton(constraint, roots, table, cache, any_guarded, dense);
  const bool quotiented = vocab.grammar_quotiented();
  const bool one_free_root = roots.size() == 1 && !roots[0].guarded();
  const DenseMasterChoice m = choose_dense_master<ONE_ROOT>(constraint, vocab, given_trie, master_radius, master_tag,
                                                            roots, table, cache, generation, settings.walk.master,
                                                            lines);
  const artifact::DynamicMaskTrie& trie = *m.walk_trie;
  const FullWalkOutput::Scope scope = choose_dense_output_scope(
      DenseScopeFacts{m.master, quotiented, proven, sw.profiling, phases, ignore, any_guarded, one_free_root},
      constraint, trie, cache, dense);
  const std::span<const std::uint32_t> root_tokens = vocab.subtree_original_tokens(0);
  if (m.master && m.row >= vocab.llg_master_admitted_words().size()) {
    return Unexpected(std::string("dynamic-radius LLG master trie is missing admitted-token words"));
  }
  // A guarded walk commits its deferred output after a few thousand tokens
  // on either side: recording the allowed tokens of a mostly open mask up
  // to half the vocabulary costs more than the clearing it would save.
  const std::uint64_t commit_tokens =
      any_guarded ? std::min<std::uint64_t>(root_tokens.size(), kGuardedCommitTokens) : root_tokens.size();
  FullWalkOutput out(vocab, mask, scope, commit_tokens);
  if (m.master) {
    const std::vector<std::uint32_t>& row = vocab.llg_master_admitted_words()[m.row];
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i < row.size() ? row[i] : 0;
  }
  // One free root: the hot lane may write the whole mask.
  if constexpr (ONE_ROOT) {
    if (!m.master && !quotiented && !sw.profiling && !phases && pure_starts.empty() &&
        dense_hot_lane_serve(constraint, vocab, trie, roots, cache, table, reset_state, mask, scope, generation,
                             dense.hot, lines)) {
      return true;
    }
  }

  // ---- Walk state (kernel_steps.h) and the root frontier.
  const DenseWalkTrie walked = dense_walk_trie(vocab, given_trie, m);
  DenseWalk<T, C> walk(constraint, table, cache, out, walked, reset_state, sw, m.decision, m.envelope);
  walk.seed(roots);
  std::optional<FullWalkOutputScopeSkip> scope_skip;
  if (scope_words) scope_skip.emplace(vocab, trie, walked.markers, *scope_words);
  // Op indices of the given trie: a master walk over its own trie jumps
  // over none.
  if (&trie != &given_trie) pure_starts = {};
  std::size_t pure_next = 0;
  const Clock::time_point walk_start = steady_now_if(phases);

  // ---- Traversal: ops in preorder; an edge's first op restores its
  // parent level, its byte ops step the frontier, its last op decides the
  // child's subtree or token and saves the child's level.
  while (!walk.done()) {
    const std::size_t op_index = walk.cursor();
    const artifact::DynamicMaskTrieFullWalkOp op = walk.next_op();
    const std::uint32_t d = op.parent_depth();
    QUENLOR_INVARIANT(d + 1 < kDenseLexerStackLevels, "full-walk op deeper than the lexer stack");
    walk.begin_op();
    if (walk.skip_root_group(op_index, op)) continue;
    if (op.first_of_edge() && !walk.restore_level(d)) {
      walk.prune(op_index);
      continue;
    }
    if (scope_skip && walk.scope_jump(*scope_skip, op_index, op)) continue;
    if (!pure_starts.empty() && op.first_of_edge() && walk.pure_jump(pure_starts, pure_next, op_index)) continue;
    if (op.consumes_byte() && !walk.step_byte(op.byte())) {
      walk.prune(op_index);
      continue;
    }
    if (!op.last_of_edge()) continue;
    if (walk.decide_subtree(op_index)) continue;
    walk.end_edge(op);
  }
  const Clock::time_point walk_end = steady_now_if(phases);

  // ---- Finish.
  if (phases) {
    print_dense_walk_phases(lines, walk, cache, out, scope_skip, sw.acceleration, generation, walk_start - start,
                            walk_end - walk_start);
  }
  out.deferred_finish();
  if (sw.profiling) print_dense_walk_volume(lines, walk, cache, out, generation);
  return true;
}

// The instances the dynamic mask entry walks with: the GLR walk constraint
// over the four dense tables. They are compiled once, in kernel_flat.cc and
// kernel_subset.cc; a caller with other types instantiates its own.
#define QUENLOR_DENSE_KERNEL_GLR_INSTANCE(EXTERN, ONE_ROOT, TABLE)                                                  \
  EXTERN template Expected<bool, std::string>                                                                      \
  try_full_walk_mask_with_table_from_initial_in_output_scope<ONE_ROOT, TABLE, GlrWalkConstraint>(                  \
      const GlrWalkConstraint&, const artifact::DynamicMaskVocab&, const artifact::DynamicMaskTrie&, std::uint32_t, \
      std::uint8_t, std::span<const DynamicBranch<GlrWalkConstraint::Stack>>, std::span<std::uint32_t>, TABLE&,     \
      std::uint32_t, std::optional<std::span<const std::uint32_t>>, const DynamicMaskSettings&,                     \
      std::span<const std::uint32_t>)
#define QUENLOR_DENSE_KERNEL_GLR_INSTANCES(EXTERN, TABLE)   \
  QUENLOR_DENSE_KERNEL_GLR_INSTANCE(EXTERN, true, TABLE);  \
  QUENLOR_DENSE_KERNEL_GLR_INSTANCE(EXTERN, false, TABLE)

QUENLOR_DENSE_KERNEL_GLR_INSTANCES(extern, FullWalkDenseFlat<std::uint16_t>);
QUENLOR_DENSE_KERNEL_GLR_INSTANCES(extern, FullWalkDenseFlat<std::uint32_t>);
QUENLOR_DENSE_KERNEL_GLR_INSTANCES(extern, FullWalkCachedSubset16);
QUENLOR_DENSE_KERNEL_GLR_INSTANCES(extern, DenseLazyUnionTable<lexer::Tokenizer>);

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense

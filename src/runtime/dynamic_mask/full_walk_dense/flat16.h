// The dense walk's front doors for epsilon-free mask tokenizers with flat
// rows: `try_flat16` over Flat16 cells and `try_flat32` over Flat32 cells.
//
// Guarded roots arrive here only when the kernel follows their guards
// itself (a joint walk, or one root that keeps its guard): the dispatcher
// walks the others one at a time (dispatch.h). `try_flat16` chooses how a
// request is walked:
// - as one collapsed root, when root seeding split one lexer configuration
//   into several roots on one parser-stack graph (the scan cache's
//   subset-union mode): the roots' lexer states become one state of a dense
//   subset table (an inner state of a stored table, else the table built for
//   exactly these states) or, for two to four states, of the lazy-union
//   table; the walk then steps one branch per trie edge instead of several;
// - otherwise over the flat cells with all roots.
// Every road answers the same mask; the choice changes only the work. A
// subset build that fails, a lazy-union store held by another walk, or a
// lazy walk that ran out of union ids fall back to the plain walk.
//
// Two or more guard-free roots first ask for a master decision over all of
// them (master.h); it goes with every walk of the request except the one
// over a subset table found by root key or just built, whose one root may
// reach a decision of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/expected.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/full_walk_dense/kernel.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union_view.h"
#include "runtime/dynamic_mask/full_walk_dense/master.h"
#include "runtime/dynamic_mask/full_walk_dense/subset16.h"
#include "runtime/dynamic_mask/glr_walk_constraint.h"
#include "runtime/dynamic_mask/nfa_scan_cache.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/prune_guard.h"
#include "runtime/fast_transitions.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

namespace flat_detail {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The dense walk of `roots` over `table`, one-root instance exactly when
// `one_root`, with the master decision `decision`.
template <DenseWalkTable T, DenseWalkConstraint C>
Expected<bool, std::string> walk(bool one_root, const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                 const artifact::DynamicMaskTrie& trie,
                                 std::span<const DynamicBranch<typename C::Stack>> roots, std::span<std::uint32_t> out,
                                 T& table, std::uint32_t reset_state,
                                 std::optional<std::uint64_t> kernel_profile_generation,
                                 std::optional<MasterDecision> decision) {
  const std::uint32_t radius = decision ? decision->radius : 0;
  return one_root ? try_full_walk_mask_with_table_from_initial_in_output_scope<true>(
                        constraint, vocab, trie, radius, master_tag(decision), roots, out, table, reset_state,
                        std::nullopt, kernel_profile_generation)
                  : try_full_walk_mask_with_table_from_initial_in_output_scope<false>(
                        constraint, vocab, trie, radius, master_tag(decision), roots, out, table, reset_state,
                        std::nullopt, kernel_profile_generation);
}

// The lexer state a branch restarts in after a terminal ends: the runtime
// state of tokenizer state 0 (itself, the scan cache being epsilon-free).
inline Expected<std::uint32_t, std::string> reset_state(const artifact::DynamicMaskVocab& vocab,
                                                        DynamicNfaScanCache& scan) {
  return scan.config_for_raw_start(vocab.mask_runtime_state(0));
}

}  // namespace flat_detail

// The mask of `roots` (lexer states: physical states of the scan cache's
// epsilon-free tokenizer) over Flat16 rows into `out`; guarded roots are
// walked with their guards. True: `out` holds the mask; false: a walk
// declined; an error text otherwise. On false or an error `out` may hold
// anything.
template <bool ONE_ROOT, DenseWalkConstraint C>
Expected<bool, std::string> try_flat16(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                       const artifact::DynamicMaskTrie& trie,
                                       std::span<const DynamicBranch<typename C::Stack>> roots,
                                       DynamicNfaScanCache& scan, std::span<std::uint32_t> out,
                                       const FastTokenizerTransitions::Flat16& flat,
                                       std::optional<std::uint64_t> kernel_profile_generation) {
  using namespace flat_detail;
  using Branch = DynamicBranch<typename C::Stack>;
  const lexer::Tokenizer& tokenizer = scan.tokenizer();
  const bool profiling = dynamic_mask_profile_enabled(static_cast<std::uint64_t>(constraint.generation()));
  const bool any_guarded = std::any_of(roots.begin(), roots.end(), [](const Branch& r) { return r.guarded(); });

  // 1. Phase timer and master decision.
  const bool phases = dynamic_mask_flat16_profile_enabled();
  const Clock::time_point phase_start = Clock::now();
  std::optional<MasterDecision> decision;
  if (roots.size() >= 2 && !any_guarded && !precollapse_master_disabled()) {
    decision = precollapse_master_decision(constraint, vocab, constraint_exact_tokenizer(constraint), roots,
                                           tokenizer.num_states());
  }
  if (phases) {
    diag::line("[quenlor/profile][flat16_phases] proof_ms=%.3f proof_hit=%s", ms_since(phase_start),
               decision ? "true" : "false");
  }

  Expected<std::uint32_t, std::string> reset = reset_state(vocab, scan);
  if (!reset) return Unexpected(std::move(reset).error());
  const std::span<const std::uint16_t> cells = flat.transitions.span();
  const std::span<const std::int32_t> codes = flat.finalizer_code.span();
  const std::span<const std::uint8_t> continues = flat.single_finalizer_continues.span();
  const auto plain = [&](bool timed) -> Expected<bool, std::string> {
    FullWalkDenseFlat<std::uint16_t> table(tokenizer, cells, codes, continues);
    const Clock::time_point walk_start = Clock::now();
    Expected<bool, std::string> walked =
        walk(ONE_ROOT, constraint, vocab, trie, roots, out, table, *reset, kernel_profile_generation, decision);
    if (timed && phases) diag::line("[quenlor/profile][flat16_phases] walk_ms=%.3f", ms_since(walk_start));
    return walked;
  };

  // 2. Collapsed walks.
  const bool one_graph =
      roots.size() >= 2 && std::all_of(roots.begin(), roots.end(), [&](const Branch& r) {
        return r.stacks.top() == roots[0].stacks.top();
      });
  if (!scan.subset_union_mode() || any_guarded || !one_graph) return plain(true);

  std::vector<std::uint32_t> key;
  key.reserve(roots.size());
  for (const Branch& r : roots) key.push_back(r.lexer_state);
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  const std::size_t n = key.size();
  Branch collapsed;
  collapsed.stacks = roots[0].stacks;
  const std::span<const Branch> one(&collapsed, 1);

  const auto walk_subset = [&](std::shared_ptr<const DynamicDenseSubset16> table_ref, std::uint32_t state,
                                std::optional<MasterDecision> with) {
    FullWalkCachedSubset16 table(tokenizer, cells, codes, continues, std::move(table_ref));
    collapsed.lexer_state = state;
    return walk(true, constraint, vocab, trie, one, out, table, *reset, kernel_profile_generation, with);
  };

  if (auto inner = vocab.cached_dense_subset16_state_for_subset(key)) {
    return walk_subset(std::move(inner->first), inner->second, decision);
  }

  if (n >= 2 && n <= 4) {
    std::optional<LazyUnionCacheGuard> guard = vocab.try_lock_lazy_union_cache();
    if (!guard) return plain(false);
    bool invalid = false;
    Expected<bool, std::string> lazy = false;
    bool made = false;
    {
      std::optional<FullWalkLazyUnion> table = FullWalkLazyUnion::create(
          tokenizer, LazyUnionFlatCells{cells, {}}, std::move(*guard), key, invalid, /*pair_switch=*/false);
      guard.reset();
      if (table) {
        made = true;
        table->set_physical_finalizers(codes, continues);
        collapsed.lexer_state = table->root_state();
        DenseLazyUnionTable<lexer::Tokenizer> view(std::move(*table));
        lazy = walk(true, constraint, vocab, trie, one, out, view, *reset, kernel_profile_generation, decision);
        // The view, and with it the store's lock, goes here.
      }
    }
    if (made) {
      if (!invalid) return lazy;
      vocab.lock_lazy_union_cache().cache().clear();
      return plain(false);
    }
  }

  std::shared_ptr<const DynamicDenseSubset16> table = vocab.cached_dense_subset16(key);
  if (!table) {
    const Clock::time_point build_start = Clock::now();
    const std::uint32_t bound = trie.nodes.empty() ? 0 : trie.nodes[0].subtree_max_byte_len;
    std::optional<DynamicDenseSubset16> built = build_dense_subset16(tokenizer, cells, key, bound);
    if (profiling) {
      diag::line("[quenlor/profile][dense_subset16_build] roots=%zu rows=%zu elapsed_ms=%.3f", n,
                 built ? built->rows.size() : std::size_t{0}, ms_since(build_start));
    }
    if (!built) return plain(true);
    table = vocab.cache_dense_subset16(key, std::move(*built));
  }
  const std::uint32_t root = table->root_state;
  return walk_subset(std::move(table), root, std::nullopt);
}

// The mask of `roots` over Flat32 rows: the plain dense walk.
template <bool ONE_ROOT, DenseWalkConstraint C>
Expected<bool, std::string> try_flat32(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                       const artifact::DynamicMaskTrie& trie,
                                       std::span<const DynamicBranch<typename C::Stack>> roots,
                                       DynamicNfaScanCache& scan, std::span<std::uint32_t> out,
                                       const FastTokenizerTransitions::Flat32& flat,
                                       std::optional<std::uint64_t> kernel_profile_generation) {
  Expected<std::uint32_t, std::string> reset = flat_detail::reset_state(vocab, scan);
  if (!reset) return Unexpected(std::move(reset).error());
  FullWalkDenseFlat<std::uint32_t> table(scan.tokenizer(), flat.transitions.span(), flat.finalizer_code.span(),
                                         flat.single_finalizer_continues.span());
  return flat_detail::walk(ONE_ROOT, constraint, vocab, trie, roots, out, table, *reset, kernel_profile_generation,
                           std::nullopt);
}

// The instances the dynamic mask entry calls, compiled once there.
#define QUENLOR_FLAT_FRONT_DOORS_GLR_INSTANCE(EXTERN, ONE_ROOT)                                                       \
  EXTERN template Expected<bool, std::string> try_flat16<ONE_ROOT, GlrWalkConstraint>(                               \
      const GlrWalkConstraint&, const artifact::DynamicMaskVocab&, const artifact::DynamicMaskTrie&,                 \
      std::span<const DynamicBranch<GlrWalkConstraint::Stack>>, DynamicNfaScanCache&, std::span<std::uint32_t>,      \
      const FastTokenizerTransitions::Flat16&, std::optional<std::uint64_t>);                                        \
  EXTERN template Expected<bool, std::string> try_flat32<ONE_ROOT, GlrWalkConstraint>(                               \
      const GlrWalkConstraint&, const artifact::DynamicMaskVocab&, const artifact::DynamicMaskTrie&,                 \
      std::span<const DynamicBranch<GlrWalkConstraint::Stack>>, DynamicNfaScanCache&, std::span<std::uint32_t>,      \
      const FastTokenizerTransitions::Flat32&, std::optional<std::uint64_t>)
#define QUENLOR_FLAT_FRONT_DOORS_GLR_INSTANCES(EXTERN) \
  QUENLOR_FLAT_FRONT_DOORS_GLR_INSTANCE(EXTERN, true); \
  QUENLOR_FLAT_FRONT_DOORS_GLR_INSTANCE(EXTERN, false)

QUENLOR_FLAT_FRONT_DOORS_GLR_INSTANCES(extern);

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense

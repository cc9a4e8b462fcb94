// Scalar dispatch: the dense walk's front door for tokenizers whose
// epsilon-root dispatch is scalar-deterministic.
//
// A root's lexer coordinate is a scan-cache configuration (a set of
// tokenizer states); the dense kernel steps one table state per branch. So
// every root configuration becomes one state of the vocabulary's lazy-union
// table, grown over the dispatch roots, and the kernel walks that table.
// The table holds the store's lock for the whole walk; a busy store makes
// this call decline at once rather than wait, and the dispatcher's next
// kernel answers.
//
// No master decision is made here: the vocabulary keeps no slice leftovers,
// so no walk can start from a master row. The cached-subset table needs
// flat cells, which epsilon tokenizers never have, so the lazy table is the
// only one.
//
// Every answer is written through scratch: the caller's mask changes only
// on success with true.
#pragma once

#include <algorithm>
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
#include "runtime/dynamic_mask/nfa_scan_cache.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/prune_guard.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// The mask of `roots` into `out` through the dense walk over the lazy-union
// table. `joint_guard_walk`: whether guarded roots may share one walk (the
// dispatcher's joint test with state 0); when not, guarded roots are walked
// one at a time, each output cleared of the tokens its guard blocks
// (`blocked_output_mask(guard, words)`, Expected<BlockedMask, std::string>).
// True: `out` holds the mask; false: declined, `out` untouched; an error
// text otherwise (`out` untouched).
template <DenseWalkConstraint C, typename BlockedFn>
Expected<bool, std::string> try_scalar_dispatch(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                                const artifact::DynamicMaskTrie& trie,
                                                std::span<const DynamicBranch<typename C::Stack>> roots,
                                                const DynamicNfaScanCache& scan, std::span<std::uint32_t> out,
                                                bool joint_guard_walk, const BlockedFn& blocked_output_mask,
                                                std::optional<std::uint64_t> kernel_profile_generation) {
  using Branch = DynamicBranch<typename C::Stack>;
  const lexer::Tokenizer& tokenizer = scan.tokenizer();
  if (!tokenizer.has_scalar_deterministic_dispatch()) return false;
  const bool profiling = dynamic_mask_profile_enabled(static_cast<std::uint64_t>(constraint.generation()));
  const std::size_t words = out.size();

  // Guarded roots that may not share a walk: one walk each, without the
  // guard; the nested calls see no guard and never factor again.
  const bool any_guarded = std::any_of(roots.begin(), roots.end(), [](const Branch& r) { return r.guarded(); });
  if (any_guarded && !joint_guard_walk) {
    std::vector<std::uint32_t> all(words, 0);
    std::vector<std::uint32_t> one(words, 0);
    for (const Branch& root : roots) {
      std::fill(one.begin(), one.end(), 0u);
      dynamic_mask::BlockedMask blocked;
      if (root.guarded()) {
        auto b = blocked_output_mask(*root.initial_guards, words);
        if (!b) return Unexpected(std::move(b).error());
        blocked = std::move(*b);
      }
      Branch alone = root;
      alone.initial_guards.reset();
      Expected<bool, std::string> walked =
          try_scalar_dispatch(constraint, vocab, trie, std::span<const Branch>(&alone, 1), scan,
                              std::span<std::uint32_t>(one), false, blocked_output_mask, kernel_profile_generation);
      if (!walked || !*walked) return walked;
      if (blocked) {
        for (std::size_t j = 0; j < std::min(words, blocked->size()); ++j) one[j] &= ~(*blocked)[j];
      }
      for (std::size_t j = 0; j < words; ++j) all[j] |= one[j];
    }
    if (profiling) diag::line("[quenlor/profile][scalar_dispatch] factored_pending_roots=%zu", roots.size());
    std::copy(all.begin(), all.end(), out.begin());
    return true;
  }

  const std::shared_ptr<const std::vector<std::uint32_t>> dispatch_roots =
      tokenizer.sorted_deterministic_dispatch_roots();
  if (!dispatch_roots) return false;

  std::optional<LazyUnionCacheGuard> guard = vocab.try_lock_lazy_union_cache();
  if (!guard) return false;
  // Raised by the table when a union id is missing or the store is full;
  // it outlives the table.
  bool reset = false;
  std::vector<std::uint32_t> scratch(words, 0);
  Expected<bool, std::string> walked = false;
  {
    std::optional<FullWalkLazyUnion> made =
        FullWalkLazyUnion::create(tokenizer, {}, std::move(*guard), *dispatch_roots, reset, false);
    guard.reset();
    if (!made) return false;
    const std::uint32_t root_state = made->root_state();
    DenseLazyUnionTable<lexer::Tokenizer> table(std::move(*made));

    std::vector<LazyUnionMembers> configs;
    configs.reserve(roots.size());
    for (const Branch& r : roots) configs.push_back(scan.physical_states_for_config(r.lexer_state));
    const auto states = table.lazy().root_states(configs);
    if (!states) return false;
    absl::InlinedVector<Branch, 4> branches;
    for (const auto& [k, state] : *states) {
      branches.push_back(roots[k]);
      branches.back().lexer_state = state;
    }
    const std::span<const Branch> view(branches.data(), branches.size());
    walked = branches.size() == 1
                 ? try_full_walk_mask_with_table_from_initial_in_output_scope<true>(
                       constraint, vocab, trie, 0, 2, view, std::span<std::uint32_t>(scratch), table, root_state,
                       std::nullopt, kernel_profile_generation)
                 : try_full_walk_mask_with_table_from_initial_in_output_scope<false>(
                       constraint, vocab, trie, 0, 2, view, std::span<std::uint32_t>(scratch), table, root_state,
                       std::nullopt, kernel_profile_generation);
    // The table, and with it the lock, goes here.
  }
  if (!walked) return walked;
  if (reset) {
    // The walk's unions may be incomplete: empty the store under the lock
    // (waiting this time) and let the next kernel answer.
    LazyUnionCacheGuard again = vocab.lock_lazy_union_cache();
    again.cache().clear();
    return false;
  }
  if (!*walked) return false;
  if (profiling) diag::line("[quenlor/profile][scalar_dispatch] cache=lazy_walk_success");
  std::copy(scratch.begin(), scratch.end(), out.begin());
  return true;
}

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense

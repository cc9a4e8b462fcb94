// Scalar dispatch: the dense walk's front door for tokenizers whose
// epsilon-root dispatch is scalar-deterministic.
//
// A root's lexer coordinate is a scan-cache configuration (a set of
// tokenizer states); the dense kernel steps one table state per branch. So
// every root configuration becomes one state of a dense table over the
// dispatch roots: a subset table the vocabulary already holds for exactly
// those roots (built over the tokenizer's Flat16 cells; nothing is built
// here), else the vocabulary's lazy-union table. A root configuration the
// cached table has no state for declines the call; the table is never
// grown by a walk. The lazy table holds the store's lock for the whole
// walk; a busy store makes this call decline at once rather than wait, and
// the dispatcher's next kernel answers.
//
// Before the walk, guard-free roots that can start a safe-string or a
// whitespace token ask for a master decision over all of them (master.h);
// the kernel then may start from the decision's master row.
//
// Every answer is written through scratch: the caller's mask changes only
// on success with true.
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

namespace scalar_detail {

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The walk of `roots` over the cached subset `table` of the dispatch roots.
// A root configuration maps to the physical state or the subset state of
// its epsilon-free members; one the table lacks declines the call.
template <DenseWalkConstraint C>
Expected<bool, std::string> cached_subset_walk(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                               const artifact::DynamicMaskTrie& trie,
                                               std::span<const DynamicBranch<typename C::Stack>> roots,
                                               const DynamicNfaScanCache& scan, std::span<std::uint32_t> out,
                                               const FastTokenizerTransitions::Flat16& flat,
                                               std::shared_ptr<const DynamicDenseSubset16> shared,
                                               std::optional<std::span<const std::uint32_t>> scope_words,
                                               std::optional<std::uint64_t> kernel_profile_generation,
                                               std::size_t dispatch_roots, bool profiling,
                                               std::optional<MasterDecision> decision) {
  using Branch = DynamicBranch<typename C::Stack>;
  using Clock = std::chrono::steady_clock;
  const lexer::Tokenizer& tokenizer = scan.tokenizer();
  QUENLOR_INVARIANT(flat.finalizer_code.size() == tokenizer.num_states(),
                    "dense subset cache requires Flat16 finalizer metadata");
  QUENLOR_INVARIANT(flat.single_finalizer_continues.size() == tokenizer.num_states(),
                    "dense subset cache requires Flat16 continuation metadata");
  if (profiling) {
    diag::line("[quenlor/profile][scalar_dispatch] cache=hit roots=%zu rows=%zu", dispatch_roots,
               shared->rows.size());
  }
  Clock::time_point start = Clock::now();
  const DynamicDenseSubset16& subsets = *shared;
  absl::InlinedVector<Branch, 4> branches;
  for (const Branch& r : roots) {
    absl::InlinedVector<std::uint32_t, 8> states;
    for (const std::uint32_t s : scan.physical_states_for_config(r.lexer_state)) {
      if (!tokenizer.state_has_epsilon_transitions(s)) states.push_back(s);
    }
    std::sort(states.begin(), states.end());
    states.erase(std::unique(states.begin(), states.end()), states.end());
    if (states.empty()) continue;
    std::uint32_t lexer = states[0];
    if (states.size() > 1) {
      const auto it = std::find_if(subsets.subsets.begin(), subsets.subsets.end(), [&](const DenseSubsetMembers& m) {
        return std::equal(m.begin(), m.end(), states.begin(), states.end());
      });
      if (it == subsets.subsets.end()) {
        if (profiling) diag::line("[quenlor/profile][scalar_dispatch] missing_root_subset size=%zu", states.size());
        return false;
      }
      lexer = subsets.base_state_count + static_cast<std::uint32_t>(it - subsets.subsets.begin());
    }
    branches.push_back(r);
    branches.back().lexer_state = lexer;
  }
  if (branches.empty()) return false;
  if (profiling) {
    diag::line("[quenlor/profile][scalar_dispatch_transform] branches=%zu elapsed_ms=%.3f", branches.size(),
               ms_since(start));
  }
  start = Clock::now();

  const std::uint32_t root_state = subsets.root_state;
  FullWalkCachedSubset16 table(tokenizer, flat.transitions.span(), flat.finalizer_code.span(),
                               flat.single_finalizer_continues.span(), std::move(shared));
  std::vector<std::uint32_t> scratch(out.size(), 0);
  const std::span<const Branch> view(branches.data(), branches.size());
  const std::uint32_t radius = decision ? decision->radius : 0;
  const Expected<bool, std::string> walked =
      branches.size() == 1 ? try_full_walk_mask_with_table_from_initial_in_output_scope<true>(
                                 constraint, vocab, trie, radius, master_tag(decision), view,
                                 std::span<std::uint32_t>(scratch), table, root_state, scope_words,
                                 kernel_profile_generation)
                           : try_full_walk_mask_with_table_from_initial_in_output_scope<false>(
                                 constraint, vocab, trie, radius, master_tag(decision), view,
                                 std::span<std::uint32_t>(scratch), table, root_state, scope_words,
                                 kernel_profile_generation);
  if (!walked) return walked;
  if (profiling) diag::line("[quenlor/profile][scalar_dispatch_inner_walk] elapsed_ms=%.3f", ms_since(start));
  if (!*walked) {
    if (profiling) diag::line("[quenlor/profile][scalar_dispatch] walk_declined");
    return false;
  }
  if (profiling) diag::line("[quenlor/profile][scalar_dispatch] walk=success");
  std::copy(scratch.begin(), scratch.end(), out.begin());
  return true;
}

// Whether the roots' configurations can start a token of the safe-string
// or the whitespace slice: one of the slices' first bytes all lie in the
// bytes some epsilon-free member state consumes.
template <typename Branch>
bool precollapse_eligible(const artifact::DynamicMaskVocab& vocab,
                                                 std::span<const Branch> roots, const DynamicNfaScanCache& scan,
                                                 const FastTokenizerTransitions::Flat16* flat16) {
  const MasterSlices slices(vocab);
  if (vocab.grammar_quotiented() || !slices.complete()) return false;
  for (const Branch& r : roots) {
    if (r.guarded()) return false;
  }
  const lexer::Tokenizer& tokenizer = scan.tokenizer();
  base::U8Set consumed;
  for (const Branch& r : roots) {
    for (const std::uint32_t s : scan.physical_states_for_config(r.lexer_state)) {
      if (tokenizer.state_has_epsilon_transitions(s)) continue;
      if (flat16 != nullptr) {
        const std::span<const std::uint16_t> cells = flat16->transitions.span();
        if ((std::size_t{s} + 1) * 256 > cells.size()) continue;
        for (int b = 0; b < 256; ++b) {
          if (cells[std::size_t{s} * 256 + b] != 0xFFFF) consumed.insert(static_cast<std::uint8_t>(b));
        }
      } else {
        consumed.union_with(tokenizer.state_first_bytes(s));
      }
    }
  }
  return master_detail::bytes_within(slices.safe->first_bytes(), consumed) ||
         master_detail::bytes_within(slices.whitespace->first_bytes(), consumed);
}

}  // namespace scalar_detail

// The mask of `roots` into `out` through the dense walk over a cached subset
// table of the dispatch roots (needs `flat16`, the tokenizer's Flat16 rows)
// or the lazy-union table. `scope_words`: tokens the caller settles itself,
// which the walk may leave unwritten. Guarded roots are walked with their
// guards: the dispatcher sends only roots whose guards the kernel follows
// (dispatch.h walks the others one at a time). True: `out` holds the mask;
// false: declined, `out` untouched; an error text otherwise (`out`
// untouched).
template <DenseWalkConstraint C>
Expected<bool, std::string> try_scalar_dispatch(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                                const artifact::DynamicMaskTrie& trie,
                                                std::span<const DynamicBranch<typename C::Stack>> roots,
                                                const DynamicNfaScanCache& scan, std::span<std::uint32_t> out,
                                                std::optional<std::uint64_t> kernel_profile_generation,
                                                const FastTokenizerTransitions::Flat16* flat16 = nullptr,
                                                std::optional<std::span<const std::uint32_t>> scope_words =
                                                    std::nullopt) {
  using Branch = DynamicBranch<typename C::Stack>;
  const lexer::Tokenizer& tokenizer = scan.tokenizer();
  // The mask plan sends only such tokenizers here; a direct caller may not.
  if (!tokenizer.has_scalar_deterministic_dispatch()) return false;
  const bool profiling = dynamic_mask_profile_enabled(static_cast<std::uint64_t>(constraint.generation()));
  const std::size_t words = out.size();

  // Master pre-collapse decision.
  const auto decision_start = std::chrono::steady_clock::now();
  const bool eligible = scalar_detail::precollapse_eligible(vocab, roots, scan, flat16);
  std::optional<MasterDecision> decision;
  if (eligible) {
    const lexer::Tokenizer* exact = constraint_exact_tokenizer(constraint);
    const bool residual_root = roots.size() == 1 && roots[0].raw_state && exact != nullptr &&
                               virtual_residual_owns_closure(*exact, *roots[0].raw_state);
    if (!residual_root && !precollapse_master_disabled()) {
      decision = precollapse_master_decision(constraint, vocab, exact, roots, tokenizer.num_states());
    }
  }
  if (profiling) {
    diag::line("[quenlor/profile][scalar_dispatch_precollapse_master] eligible=%s hit=%s elapsed_ms=%.3f",
               eligible ? "true" : "false", decision ? "true" : "false", scalar_detail::ms_since(decision_start));
  }

  const std::shared_ptr<const std::vector<std::uint32_t>> dispatch_roots =
      tokenizer.sorted_deterministic_dispatch_roots();
  if (!dispatch_roots) return false;

  if (flat16 != nullptr) {
    if (std::shared_ptr<const DynamicDenseSubset16> cached = vocab.cached_dense_subset16(*dispatch_roots)) {
      return scalar_detail::cached_subset_walk(constraint, vocab, trie, roots, scan, out, *flat16, std::move(cached),
                                               scope_words, kernel_profile_generation, dispatch_roots->size(),
                                               profiling, decision);
    }
  }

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
    const std::uint32_t radius = decision ? decision->radius : 0;
    walked = branches.size() == 1
                 ? try_full_walk_mask_with_table_from_initial_in_output_scope<true>(
                       constraint, vocab, trie, radius, master_tag(decision), view, std::span<std::uint32_t>(scratch),
                       table, root_state, scope_words, kernel_profile_generation)
                 : try_full_walk_mask_with_table_from_initial_in_output_scope<false>(
                       constraint, vocab, trie, radius, master_tag(decision), view, std::span<std::uint32_t>(scratch),
                       table, root_state, scope_words, kernel_profile_generation);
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

// The instance the dynamic mask entry calls, compiled once there.
#define QUENLOR_SCALAR_DISPATCH_GLR_INSTANCE(EXTERN)                                                                \
  EXTERN template Expected<bool, std::string> try_scalar_dispatch<GlrWalkConstraint>(                              \
      const GlrWalkConstraint&, const artifact::DynamicMaskVocab&, const artifact::DynamicMaskTrie&,               \
      std::span<const DynamicBranch<GlrWalkConstraint::Stack>>, const DynamicNfaScanCache&,                        \
      std::span<std::uint32_t>, std::optional<std::uint64_t>,                                                      \
      const FastTokenizerTransitions::Flat16*, std::optional<std::span<const std::uint32_t>>)

QUENLOR_SCALAR_DISPATCH_GLR_INSTANCE(extern);

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense

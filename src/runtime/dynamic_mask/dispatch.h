// Kernel selection: from the walk roots of one request to the kernel that
// computes their mask (the route of a request is drawn in
// runtime/state/mask.cc).
//
// Three decisions live here. Without roots no token lexes. Guarded roots
// are walked one at a time and their outputs joined; only a few roots that
// all start at the lexer's start state go to one joint walk in which the
// kernel follows the guards itself. A root walked alone keeps its guard
// inside its walk when the walk can follow it (then a blocked subtree dies
// at its first blocking byte instead of being walked and cleared after);
// otherwise it walks without the guard and its output is cleared of the
// tokens the guard blocks; this is the only place guarded roots are walked
// apart. Everything else is handed to the kernel road of the constraint's
// mask plan, chosen when the constraint was finished. Every road writes
// every output word, and the caller's words change only when the whole road
// succeeded.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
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
#include "runtime/constraint/mask_plan.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/flat_table.h"
#include "runtime/dynamic_mask/full_walk_dense/flat16.h"
#include "runtime/dynamic_mask/full_walk_dense/scalar_dispatch.h"
#include "runtime/dynamic_mask/full_walk.h"
#include "runtime/dynamic_mask/glr_walk_constraint.h"
#include "runtime/dynamic_mask/nfa_scan_cache.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/prune_guard.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {

template <typename Stack>
using DynamicRoots = absl::InlinedVector<DynamicBranch<Stack>, 4>;

// Whether guarded roots may share one walk: 2 to 8 roots, acceleration on,
// no transparent root, no guarded root at exact state `state`, and every
// unguarded root with an exact state at `state`.
template <typename Stack>
bool joint_initial_guard_walk_enabled(std::span<const DynamicBranch<Stack>> roots, std::uint32_t state) {
  if (roots.size() < 2 || roots.size() > 8 || !full_walk_acceleration_enabled()) return false;
  for (const DynamicBranch<Stack>& root : roots) {
    if (root.futures_admitted) return false;
    if (root.guarded() && root.raw_state == state) return false;
    if (!root.guarded() && root.raw_state.has_value() && *root.raw_state != state) return false;
  }
  return true;
}

// Whether a walk of `root` alone can follow its pending guard itself and
// so give the mask of the walk without it minus the blocked tokens. Each
// fact must name a raw state of the scanned tokenizer, the constraint's
// own, without epsilon moves: the state every kernel steps the guard from
// is then the one the blocked scan starts in. The guard's states step on
// the whole tokenizer whatever the root's own configuration is narrowed to,
// so a transparent root qualifies too.
template <typename Stack>
bool guard_followed_alone(const DynamicBranch<Stack>& root, const DynamicNfaScanCache& scan) {
  if (!root.guarded() || !scan.own_tokenizer()) return false;
  const lexer::Tokenizer& tokenizer = scan.tokenizer();
  for (const InitialPruneGuard::Triple& t : *root.initial_guards->triples) {
    if (t.raw_state != t.committed_state || t.raw_state >= tokenizer.num_states() ||
        tokenizer.state_has_epsilon_transitions(t.raw_state)) {
      return false;
    }
  }
  return true;
}

// The switches of one request, read once by the entry.
struct WalkSwitches {
  bool defer_finalizer = false;                        // QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER
  std::optional<std::uint64_t> diag_guarded_root_generation;  // QUENLOR_DIAG_GUARDED_ROOT_GENERATION
  bool disable_scalar_dispatch = false;                // QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK
  std::optional<std::uint64_t> kernel_profile_generation;  // QUENLOR_PROFILE_DYNAMIC_KERNEL_GENERATION
  bool hot_scalar_cache = true;                       // QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE
  bool profile_hot_scalar_cache = false;              // QUENLOR_PROFILE_HOT_SCALAR_CACHE
  bool persist_hot_scalar_cache = false;              // QUENLOR_EXPERIMENT_HOT_SCALAR_PERSIST
  bool profile_config_transitions = false;            // QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS
  ScalarConditionedSwitches conditioned;              // QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED*
  FirstMatchSwitches first_match;                     // the first-match lane and the word route
};

namespace dispatch_detail {

// The kernel road for roots that need no per-root guard handling (guarded
// roots among them are walked with their guards: a joint walk, or one root
// that keeps its guard): the one the constraint's mask plan chose.
template <FullWalkConstraint C>
Expected<bool, std::string> run_kernel(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                       const MaskPlan& plan, std::span<const DynamicBranch<typename C::Stack>> roots,
                                       DynamicNfaScanCache& scan, std::span<std::uint32_t> out,
                                       std::optional<std::span<const std::uint32_t>> pre_admitted,
                                       const WalkSwitches& switches) {
  const std::optional<FastTokenizerTransitions>& fast = vocab.mask_tokenizer_fast_transitions();
  const bool one = roots.size() == 1;
  const FullWalkKernelOptions flat_options{false, {}, switches.first_match};
  switch (plan.road) {
    case MaskKernelRoad::ScalarDispatch: {
      // The only road that reads `pre_admitted`. Its declines depend on the
      // state (a root configuration the cached subset table lacks, a busy
      // or reset lazy-union store); they, and the switch, land on the
      // configuration kernel.
      if (switches.disable_scalar_dispatch) break;
      const FastTokenizerTransitions::Flat16* flat16 =
          plan.table == MaskTableKind::Flat16 ? &std::get<FastTokenizerTransitions::Flat16>(fast->form) : nullptr;
      Expected<bool, std::string> dense = full_walk_dense::try_scalar_dispatch(
          constraint, vocab, *vocab.trie(), roots, scan, out, switches.kernel_profile_generation, flat16,
          pre_admitted);
      if (!dense || *dense) return dense;
      break;
    }
    case MaskKernelRoad::DenseFlat16: {
      const auto& flat16 = std::get<FastTokenizerTransitions::Flat16>(fast->form);
      return one ? full_walk_dense::try_flat16<true>(constraint, vocab, *vocab.trie(), roots, scan, out, flat16,
                                                     switches.kernel_profile_generation)
                 : full_walk_dense::try_flat16<false>(constraint, vocab, *vocab.trie(), roots, scan, out, flat16,
                                                      switches.kernel_profile_generation);
    }
    case MaskKernelRoad::DenseFlat32: {
      const auto& flat32 = std::get<FastTokenizerTransitions::Flat32>(fast->form);
      return one ? full_walk_dense::try_flat32<true>(constraint, vocab, *vocab.trie(), roots, scan, out, flat32,
                                                     switches.kernel_profile_generation)
                 : full_walk_dense::try_flat32<false>(constraint, vocab, *vocab.trie(), roots, scan, out, flat32,
                                                      switches.kernel_profile_generation);
    }
    case MaskKernelRoad::TrieFlat16: {
      FullWalkFlat16 table(std::get<FastTokenizerTransitions::Flat16>(fast->form), scan.tokenizer(), vocab);
      return full_walk_fill_mask(constraint, vocab, roots, out, table, switches.defer_finalizer, flat_options);
    }
    case MaskKernelRoad::TrieFlat32: {
      FullWalkFlat32 table(std::get<FastTokenizerTransitions::Flat32>(fast->form), scan.tokenizer(), vocab);
      return full_walk_fill_mask(constraint, vocab, roots, out, table, switches.defer_finalizer, flat_options);
    }
    case MaskKernelRoad::ConfigTransitions:
      break;
  }
  FullWalkConfigTransitions table(
      scan, switches.hot_scalar_cache, switches.profile_hot_scalar_cache,
      switches.persist_hot_scalar_cache ? std::optional<std::uint64_t>(constraint.generation()) : std::nullopt);
  Expected<bool, std::string> done =
      full_walk_fill_mask(constraint, vocab, roots, out, table, switches.defer_finalizer,
                          FullWalkKernelOptions{switches.profile_config_transitions, switches.conditioned,
                                                switches.first_match});
  table.keep_hot_cache();
  return done;
}

inline std::uint64_t set_bits(std::span<const std::uint32_t> words) {
  std::uint64_t n = 0;
  for (const std::uint32_t w : words) n += std::popcount(w);
  return n;
}

}  // namespace dispatch_detail

// Computes the mask of `roots` into `out`. `blocked_output_mask(guard, len)`
// answers the words a root's pending guard blocks
// (Expected<BlockedMask, std::string>, null for none). `pre_admitted` names
// tokens a walk need not decide; only the scalar dispatch reads it. True:
// `out` holds the finished mask; false: a kernel declined and `out` is as
// it was; an error text otherwise (`out` as it was).
template <FullWalkConstraint C>
Expected<bool, std::string> try_full_walk_mask_in_output_scope(
    const C& constraint, const artifact::DynamicMaskVocab& vocab, const MaskPlan& plan,
    std::span<const DynamicBranch<typename C::Stack>> roots, DynamicNfaScanCache& scan, std::span<std::uint32_t> out,
    std::optional<std::span<const std::uint32_t>> pre_admitted, BlockedOutputMaskFn blocked_output_mask,
    const WalkSwitches& switches = {}) {
  using Stack = typename C::Stack;
  const std::size_t len = out.size();

  if (roots.empty()) {
    std::fill(out.begin(), out.end(), 0u);
    return true;
  }

  const bool any_guarded = std::any_of(roots.begin(), roots.end(), [](const auto& r) { return r.guarded(); });
  const bool joint = joint_initial_guard_walk_enabled<Stack>(roots, 0);
  if (!any_guarded || joint) {
    return dispatch_detail::run_kernel(constraint, vocab, plan, roots, scan, out, pre_admitted, switches);
  }

  // Guarded-root road.
  const bool diag = switches.diag_guarded_root_generation == constraint.generation();
  if (diag) {
    for (std::size_t i = 0; i < roots.size(); ++i) {
      const DynamicBranch<Stack>& r = roots[i];
      std::string memories = "[";
      if (r.guarded()) {
        for (const InitialPruneGuard::Triple& t : *r.initial_guards->triples) {
          if (memories.size() > 1) memories += ", ";
          memories += "(" + std::to_string(t.raw_state) + ", " + std::to_string(t.committed_state) + ", " +
                      std::to_string(t.terminal) + ")";
        }
      }
      memories += "]";
      const std::string exact = r.raw_state ? "Some(" + std::to_string(*r.raw_state) + ")" : "None";
      diag::line("[quenlor/profile][guarded_root] generation=%llu index=%zu config=%u exact=%s gss=%llu "
                 "filtered=%s transparent=%s memories=%s",
                 static_cast<unsigned long long>(constraint.generation()), i, r.lexer_state, exact.c_str(),
                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(r.stacks.top().get())),
                 r.parser_projected ? "true" : "false", r.futures_admitted ? "true" : "false", memories.c_str());
    }
  }
  const bool accelerate = full_walk_acceleration_enabled();
  const bool profiling = dynamic_mask_profile_enabled(static_cast<std::uint64_t>(constraint.generation()));
  std::vector<std::uint32_t> all(len, 0);
  std::vector<std::uint32_t> one(len, 0);
  std::vector<std::uint32_t> pre(accelerate ? len : 0, 0);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const DynamicBranch<Stack>& root = roots[i];
    std::fill(one.begin(), one.end(), 0u);
    const bool inside = accelerate && guard_followed_alone(root, scan);
    BlockedMask blocked;
    if (root.guarded() && !inside) {
      auto b = blocked_output_mask(*root.initial_guards, len);
      if (!b) return Unexpected(std::move(b).error());
      blocked = std::move(*b);
    }
    if (profiling && root.guarded()) {
      diag::line("[quenlor/profile][guarded_root_walk] index=%zu guard=%s", i, inside ? "inside" : "cleared");
    }
    DynamicBranch<Stack> alone = root;
    if (!inside) alone.initial_guards.reset();
    const std::span<const DynamicBranch<Stack>> single(&alone, 1);

    std::optional<std::span<const std::uint32_t>> admitted = pre_admitted;
    if (accelerate && !root.futures_admitted) {
      for (std::size_t j = 0; j < len; ++j) {
        std::uint32_t w = all[j];
        if (blocked && j < blocked->size()) w |= (*blocked)[j];
        if (pre_admitted && j < pre_admitted->size()) w |= (*pre_admitted)[j];
        pre[j] = w;
      }
      admitted.reset();
      if (dispatch_detail::set_bits(pre) >= len * 8) admitted = std::span<const std::uint32_t>(pre);
    }
    Expected<bool, std::string> walked =
        dispatch_detail::run_kernel(constraint, vocab, plan, single, scan, std::span<std::uint32_t>(one), admitted,
                                    switches);
    if (!walked || !*walked) return walked;
    if (blocked) {
      for (std::size_t j = 0; j < std::min(len, blocked->size()); ++j) one[j] &= ~(*blocked)[j];
    }
    if (diag) {
      std::uint64_t fresh = 0;
      for (std::size_t j = 0; j < len; ++j) fresh += std::popcount(one[j] & ~all[j]);
      diag::line("[quenlor/profile][guarded_root_output] generation=%llu index=%zu allowed=%llu previous=%llu "
                 "new=%llu",
                 static_cast<unsigned long long>(constraint.generation()), i,
                 static_cast<unsigned long long>(dispatch_detail::set_bits(one)),
                 static_cast<unsigned long long>(dispatch_detail::set_bits(all)),
                 static_cast<unsigned long long>(fresh));
    }
    for (std::size_t j = 0; j < len; ++j) all[j] |= one[j];
  }
  std::copy(all.begin(), all.end(), out.begin());
  return true;
}

// The instance the dynamic mask entry calls, compiled once there.
#define QUENLOR_DISPATCH_GLR_INSTANCE(EXTERN)                                                                       \
  EXTERN template Expected<bool, std::string> try_full_walk_mask_in_output_scope<GlrWalkConstraint>(               \
      const GlrWalkConstraint&, const artifact::DynamicMaskVocab&, const MaskPlan&,                                \
      std::span<const DynamicBranch<GlrWalkConstraint::Stack>>, DynamicNfaScanCache&, std::span<std::uint32_t>,    \
      std::optional<std::span<const std::uint32_t>>, BlockedOutputMaskFn, const WalkSwitches&)

QUENLOR_DISPATCH_GLR_INSTANCE(extern);

}  // namespace quenlor::runtime::dynamic_mask

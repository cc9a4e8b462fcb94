// The mask-time tokenizer of residual runtimes: the physical part copied,
// every runtime root detached from state 0 and replaced by an appended copy
// of its language group's finite projection component.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <tbb/parallel_invoke.h>

#include "quenlor/base/held_failures.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"
#include "quenlor/lexer/virtual/residual_runtime.h"

namespace quenlor::lexer {
namespace {

// Byte transitions from the remaining roots reach only physical states
// without epsilon edges, and state 0 reads no byte itself.
bool physical_part_is_scalar(const DFA& dfa, std::span<const std::uint32_t> roots, std::size_t total) {
  if (dfa.num_states() == 0 || !dfa.transitions(0).empty()) return false;
  std::vector<bool> seen(dfa.num_states());
  std::vector<std::uint32_t> stack;
  for (std::uint32_t r : roots) {
    if (r >= dfa.num_states() || r >= total) return false;
    if (!seen[r]) {
      seen[r] = true;
      stack.push_back(r);
    }
  }
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (!dfa.states()[s].epsilon_targets.empty()) return false;
    // Neighbouring bytes mostly share a target, which is checked once.
    const CharTransition* previous = nullptr;
    for (const CharTransition& t : dfa.transitions(s)) {
      if (previous != nullptr && t.target == previous->target) continue;
      previous = &t;
      if (t.target >= dfa.num_states() || t.target >= total) return false;
      if (!seen[t.target]) {
        seen[t.target] = true;
        stack.push_back(t.target);
      }
    }
  }
  return true;
}

// The start's epsilon targets other than the runtime roots, in order; none
// when a runtime's root is not among them.
std::optional<std::vector<std::uint32_t>> physical_roots(
    const DFA& dfa, std::span<const std::shared_ptr<const VirtualResidualRuntime>> runtimes) {
  if (dfa.num_states() == 0) return std::nullopt;
  std::vector<std::uint32_t> roots = dfa.states()[0].epsilon_targets;
  for (const auto& runtime : runtimes) {
    if (std::find(roots.begin(), roots.end(), runtime->root_state()) == roots.end()) return std::nullopt;
    std::erase(roots, runtime->root_state());
  }
  return roots;
}

}  // namespace

std::optional<std::pair<Tokenizer, std::vector<VirtualResidualMaskProjection>>>
virtual_residuals_mask_tokenizer_with_vocab(const Tokenizer& tokenizer, std::uint64_t horizon,
                                            std::optional<RepeatHorizonTokens> vocab) {
  const ResidualSettings settings = ResidualSettings::read();
  const auto& runtimes = tokenizer.virtual_residuals();
  if (runtimes.empty()) return std::nullopt;
  const bool profile = settings.profile_virtual_residual_projection;
  if (profile) {
    std::string estimates = "[";
    for (std::size_t i = 0; i < runtimes.size(); ++i) {
      if (i != 0) estimates += ", ";
      const std::optional<std::uint64_t> e = finite_mask_projection_dense_state_count(*runtimes[i], horizon);
      estimates += e ? "Some(" + std::to_string(*e) + ")" : std::string("None");
    }
    estimates += "]";
    diag::line("[quenlor/profile][virtual_residual_projection_estimate] source_states=%llu horizon=%llu "
               "residuals=%zu dense_state_estimates=%s",
               static_cast<unsigned long long>(tokenizer.num_states()), static_cast<unsigned long long>(horizon),
               runtimes.size(), estimates.c_str());
  }

  // The runtimes' keys, horizons and projection builds run beside the walk
  // of the physical part's rows, and the copy of the physical part after
  // them: the builds read only the runtimes, the walk only the tokenizer
  // (its own rows, unless packed tables make the copy's differ), and a large
  // tokenizer's copy would otherwise be alive beside the builds' unminimised
  // machines, the peak of the whole preparation. The outcome is the serial
  // one: a failure of the copy comes first, then the keys', then the walk's
  // and the builds' (of the lowest failing group); a thrown error is kept
  // until its turn.
  const auto started = std::chrono::steady_clock::now();
  struct Group {
    std::vector<std::uint32_t> members;  // runtime indices
    std::optional<std::uint64_t> vocab_horizon;
    std::optional<BuiltMaskProjection> built;
  };
  const DFA* own_rows = tokenizer.unpacked_physical_dfa();
  DFA dfa;
  bool physical_copied = false, scalar_physical = false;
  double clone_ms = 0, build_ms = 0;
  std::exception_ptr copy_error, walk_error, build_error;
  std::vector<Group> groups;
  std::vector<std::size_t> group_of(runtimes.size());
  bool keyed = false;
  // The roots are taken before the copy drops the runtime roots from its
  // start, since afterwards they are no longer found there.
  const auto walk = [&](const DFA& rows, const std::vector<std::uint32_t>& roots) {
    try {
      scalar_physical = physical_part_is_scalar(rows, roots, tokenizer.num_states());
    } catch (...) {
      walk_error = std::current_exception();
    }
  };
  const auto walk_own_rows = [&] {
    std::optional<std::vector<std::uint32_t>> roots;
    try {
      roots = physical_roots(*own_rows, runtimes);
    } catch (...) {
      walk_error = std::current_exception();
      return;
    }
    if (roots) walk(*own_rows, *roots);
  };
  const auto copy = [&] {
    const auto copy_started = std::chrono::steady_clock::now();
    std::optional<std::vector<std::uint32_t>> roots;
    try {
      // The physical part alone; packed rows come back as plain rows.
      dfa = tokenizer.materialized_noncompressed_dfa();
      clone_ms = ms_since(copy_started);
      roots = physical_roots(dfa, runtimes);
      if (!roots) return;
      for (const auto& runtime : runtimes) std::erase(dfa.states_mut()[0].epsilon_targets, runtime->root_state());
      physical_copied = true;
    } catch (...) {
      copy_error = std::current_exception();
      return;
    }
    if (own_rows == nullptr) walk(dfa, *roots);
  };
  const auto key_and_build = [&] {
    const auto build_started = std::chrono::steady_clock::now();
    try {
      absl::flat_hash_map<FiniteMaskProjectionLanguageKey, std::size_t> group_by_key;
      VocabularyRepeatHorizonCache horizon_cache;
      for (std::size_t i = 0; i < runtimes.size(); ++i) {
        std::optional<FiniteMaskProjectionLanguageKey> key = finite_mask_projection_language_key(*runtimes[i]);
        if (!key) return;
        std::optional<std::uint64_t> vocab_horizon;
        if (vocab) vocab_horizon = runtimes[i]->vocabulary_repeat_boundary_horizon(*vocab, horizon_cache);
        const auto [it, fresh] = group_by_key.try_emplace(std::move(*key), groups.size());
        if (fresh) groups.push_back(Group{{}, vocab_horizon, std::nullopt});
        groups[it->second].members.push_back(static_cast<std::uint32_t>(i));
        group_of[i] = it->second;
      }
      keyed = true;
      base::parallel_for_holding_failures(groups.size(), [&](std::size_t g) {
        Group& group = groups[g];
        const auto& first = runtimes[group.members.front()];
        group.built = group.vocab_horizon
                          ? build_finite_mask_projection_for_crossed_boundaries(first, *group.vocab_horizon, 0)
                          : build_finite_mask_projection(first, horizon, 0);
      });
    } catch (...) {
      build_error = std::current_exception();
    }
    build_ms = ms_since(build_started);
  };
  if (own_rows != nullptr) {
    fork_safe::parallel_invoke(walk_own_rows, key_and_build);
  } else {
    key_and_build();
  }
  copy();
  if (copy_error) std::rethrow_exception(copy_error);
  if (!physical_copied) return std::nullopt;
  if (!keyed) {
    if (build_error) std::rethrow_exception(build_error);
    return std::nullopt;
  }
  if (walk_error) std::rethrow_exception(walk_error);
  if (build_error) std::rethrow_exception(build_error);
  for (const Group& group : groups) {
    if (!group.built) return std::nullopt;
  }
  if (profile) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      std::vector<std::uint32_t> terminals;
      for (std::uint32_t i : groups[g].members) terminals.push_back(runtimes[i]->terminal());
      diag::line("[quenlor/profile][virtual_residual_projection_component] group=%zu terminals=%s states=%zu "
                 "local_root=%u",
                 g, debug_number_list(terminals).c_str(), groups[g].built->dfa.num_states(), groups[g].built->root);
    }
  }

  const auto append_started = std::chrono::steady_clock::now();
  const std::uint32_t terminals = tokenizer.num_terminals();
  dfa.ensure_group_capacity(terminals);
  std::vector<std::pair<const DFA*, std::uint64_t>> components;
  for (std::size_t i = 0; i < runtimes.size(); ++i) {
    if (runtimes[i]->terminal() >= dfa.num_groups()) return std::nullopt;
    components.emplace_back(&groups[group_of[i]].built->dfa, runtimes[i]->terminal());
  }
  // The components are labelled by classes, not bytes: each terminal keeps
  // the byte set of its expression.
  const std::vector<base::U8Set> byte_sets(dfa.group_id_to_u8set().begin(), dfa.group_id_to_u8set().end());
  std::optional<std::vector<std::uint32_t>> offsets = dfa.append_rebased_single_group_component_refs_batch(components);
  if (!offsets) return std::nullopt;
  for (std::size_t t = 0; t < byte_sets.size(); ++t) dfa.set_group_u8set(static_cast<std::uint32_t>(t), byte_sets[t]);

  std::vector<CompressedTransitionSegment> segments(tokenizer.compressed_transition_segments().begin(),
                                                    tokenizer.compressed_transition_segments().end());
  std::vector<VirtualResidualMaskProjection> projections;
  projections.reserve(runtimes.size());
  for (std::size_t i = 0; i < runtimes.size(); ++i) {
    const BuiltMaskProjection& built = *groups[group_of[i]].built;
    const std::uint32_t offset = (*offsets)[i];
    if (built.root > 0xFFFFFFFFu - offset) return std::nullopt;
    CompressedTransitionSegment segment = built.segment;
    segment.state_offset = offset;
    segments.push_back(std::move(segment));
    dfa.add_epsilon_transition(0, offset + built.root);
    std::optional<VirtualResidualMaskProjection> projection =
        built.projection.clone_for_equivalent_runtime(runtimes[i]);
    if (!projection) return std::nullopt;
    projection->state_offset = offset;
    projections.push_back(std::move(*projection));
  }
  const std::size_t start_targets_after = dfa.states()[0].epsilon_targets.size();
  Tokenizer out = Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), terminals, tokenizer.exprs(),
                                                                   std::move(segments));
  const double append_ms = ms_since(append_started);
  // Projection components never carry epsilon edges, so a scalar physical
  // part keeps the dispatch scalar.
  if (scalar_physical && start_targets_after >= 2) out.preset_scalar_deterministic_dispatch(true);
  if (profile) {
    diag::line("[quenlor/profile][virtual_residual_projection_phases] clone_ms=%.3f build_ms=%.3f append_ms=%.3f "
               "futures_ms=0.000 total_ms=%.3f states=%llu",
               clone_ms, build_ms, append_ms, ms_since(started), static_cast<unsigned long long>(out.num_states()));
  }
  return std::pair(std::move(out), std::move(projections));
}

}  // namespace quenlor::lexer

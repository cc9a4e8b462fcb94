// The batched accepted-token summary of a boundary terminal DWA.
#include "compiler/boundary/crossing/terminal_summary.h"

#include <chrono>
#include <cstdio>

#include "compiler/switches.h"
#include "compiler/boundary/crossing/accepted_pairs.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/scoped_cache.h"

namespace quenlor::compiler::boundary_terminal_summary {

using weight::Weight;
using weighted_automata::DWA;

std::optional<Weight> accepted_weight(const DWA& dwa) {
  const std::size_t n = dwa.states.size();
  if (n == 0 || n > kMaxStates || dwa.start_state >= n) return std::nullopt;
  std::uint64_t edges = 0;
  for (const auto& state : dwa.states) {
    edges += state.transitions.len();
    if (edges > kMaxTransitions) return std::nullopt;
    auto entries = state.transitions.entries();
    while (auto e = entries.next()) {
      if (e->target >= n) return std::nullopt;
    }
  }
  const std::vector<std::uint32_t> order = constraint_compose::topological_order(dwa);
  if (order.size() != n) return std::nullopt;
  weight::ScopedWeightOpCache cache;
  std::vector<std::vector<Weight>> incoming(n);
  incoming[dwa.start_state].push_back(Weight::all());
  std::vector<Weight> accepted;
  for (std::uint32_t s : order) {
    if (incoming[s].empty()) continue;
    const Weight w = incoming[s].size() == 1 ? incoming[s][0] : cache.union_all(incoming[s]);
    std::vector<Weight>().swap(incoming[s]);
    if (w.is_empty()) continue;
    const auto& state = dwa.states[s];
    if (state.final_weight) {
      Weight x = cache.intersection(w, *state.final_weight);
      if (!x.is_empty()) accepted.push_back(std::move(x));
    }
    auto entries = state.transitions.entries();
    while (auto e = entries.next()) {
      Weight x = cache.intersection(w, *e->weight);
      if (!x.is_empty()) incoming[e->target].push_back(std::move(x));
    }
  }
  if (accepted.empty()) return Weight::empty();
  return accepted.size() == 1 ? accepted[0] : cache.union_all(accepted);
}

std::set<std::uint32_t> project_accepted_tokens(const Weight& weight, const artifact::InternalIdMap& map) {
  return constraint_compose::project_weight_tokens(weight, map);
}

std::optional<std::set<std::uint32_t>> accepted_tokens(const DWA& dwa, const artifact::InternalIdMap& map,
                                                       const BoundarySettings& settings) {
  const bool profile = settings.profile_compose;
  const auto start = std::chrono::steady_clock::now();
  const std::optional<Weight> support = accepted_weight(dwa);
  if (!support) return std::nullopt;
  const auto support_end = std::chrono::steady_clock::now();
  if (settings.batched_token_support.validate) {
    QUENLOR_INVARIANT(*support == constraint_compose::accepted_weight_support(dwa),
                      "batched terminal summary changed correlated TSID/token support");
    std::fprintf(stderr, "[quenlor/validate][boundary_batched_token_support] exact_full_weight=true states=%zu\n",
                 dwa.states.size());
  }
  std::set<std::uint32_t> tokens = project_accepted_tokens(*support, map);
  if (profile) {
    constraint_compose::print_token_support_profile("boundary_batched_token_support", dwa, tokens.size(), start,
                                                    support_end);
  }
  return tokens;
}

}  // namespace quenlor::compiler::boundary_terminal_summary

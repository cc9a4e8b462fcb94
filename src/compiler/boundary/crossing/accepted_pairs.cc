// The accepted support of an acyclic DWA: reach weights pushed forward in
// topological order, each intersected with the weights along the way.
#include "compiler/boundary/crossing/accepted_pairs.h"

#include <chrono>
#include <cstdio>

#include "compiler/switches.h"
#include "quenlor/base/topological_peel.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/scoped_cache.h"

namespace quenlor::compiler::constraint_compose {

using weight::Weight;
using weighted_automata::DWA;

std::vector<std::uint32_t> topological_order(const DWA& dwa) {
  const std::size_t n = dwa.states.size();
  return base::topological_order(n, [&](std::size_t s, auto visit) {
    auto entries = dwa.states[s].transitions.entries();
    while (auto e = entries.next()) {
      if (e->target < n) visit(e->target);
    }
  });
}

Weight accepted_weight_support(const DWA& dwa) {
  const std::vector<std::uint32_t> order = topological_order(dwa);
  QUENLOR_INVARIANT(order.size() == dwa.states.size(), "accepted-token summary expects acyclic DWA");
  weight::ScopedWeightOpCache cache;
  std::vector<Weight> reach(dwa.states.size(), Weight::empty());
  Weight result = Weight::empty();
  if (dwa.start_state >= dwa.states.size()) return result;
  reach[dwa.start_state] = Weight::all();
  for (std::uint32_t w : order) {
    const Weight r = std::move(reach[w]);
    reach[w] = Weight::empty();
    if (r.is_empty()) continue;
    const auto& state = dwa.states[w];
    if (state.final_weight) result = cache.union_with(result, cache.intersection(r, *state.final_weight));
    auto entries = state.transitions.entries();
    while (auto e = entries.next()) {
      const Weight x = cache.intersection(r, *e->weight);
      if (!x.is_empty()) reach[e->target] = cache.union_with(reach[e->target], x);
    }
  }
  return result;
}

std::set<std::uint32_t> project_weight_tokens(const Weight& weight, const artifact::InternalIdMap& map) {
  std::set<std::uint32_t> out;
  const std::size_t count = map.num_internal_tokens();
  for (const weight::TsidMapEntry& entry : weight.range_entries()) {
    for (const weight::U32Range& range : entry.set->ranges()) {
      if (range.start >= count) continue;
      const std::uint32_t last = static_cast<std::uint32_t>(std::min<std::size_t>(range.end, count - 1));
      for (std::uint32_t i = range.start;; ++i) {
        if (map.deferred_vocab_singleton_original_ids) {
          out.insert((*map.deferred_vocab_singleton_original_ids)[i]);
        } else {
          const std::vector<std::uint32_t>& members = map.vocab_tokens.internal_to_originals[i];
          out.insert(members.begin(), members.end());
        }
        if (i == last) break;
      }
    }
  }
  return out;
}

std::set<std::uint32_t> accepted_original_tokens(const DWA& dwa, const artifact::InternalIdMap& map, bool profile) {
  const auto start = std::chrono::steady_clock::now();
  const Weight support = accepted_weight_support(dwa);
  const auto support_end = std::chrono::steady_clock::now();
  std::set<std::uint32_t> tokens = project_weight_tokens(support, map);
  if (profile) print_token_support_profile("accepted_token_support", dwa, tokens.size(), start, support_end);
  return tokens;
}

void print_token_support_profile(const char* label, const DWA& dwa, std::size_t tokens,
                                 std::chrono::steady_clock::time_point start,
                                 std::chrono::steady_clock::time_point support_end) {
  const auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::fprintf(stderr, "[quenlor/profile][%s] states=%zu edges=%zu tokens=%zu support_ms=%.3f total_ms=%.3f\n", label,
               dwa.states.size(), dwa.num_transitions(), tokens, ms(start, support_end),
               ms(start, std::chrono::steady_clock::now()));
}

}  // namespace quenlor::compiler::constraint_compose

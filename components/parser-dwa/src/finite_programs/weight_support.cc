// Forward reach and backward co-reach per state over one topological order,
// memoised by id in the interner, then one rewrite of every weight.
#include "quenlor/parser_dwa/finite_programs/weight_support.h"

#include "absl/container/btree_set.h"
#include "absl/strings/str_format.h"

namespace quenlor::parser_dwa::finite_programs::finite_weight_support {

std::string Stats::debug_text() const {
  return absl::StrFormat(
      "Stats { changed: %d, emptied: %d, before_weights: %d, after_weights: %d, unique_live_weights: %d }", changed,
      emptied, before_weights, after_weights, unique_live_weights);
}

namespace {

// Epsilons first, then the entries of each transition in order.
template <typename State, typename F>
void for_each_edge(State& s, F&& f) {
  for (auto& e : s.epsilons) f(e);
  for (auto& [label, entries] : s.transitions) {
    for (auto& e : entries) f(e);
  }
}

}  // namespace

std::optional<Stats> restrict(std::vector<FastBoundaryNwaState>& states, absl::Span<const std::uint32_t> starts,
                              FastBoundaryWeightInterner& interner, bool forward, bool backward) {
  const std::size_t n = states.size();
  const std::size_t ids = interner.size();
  for (std::uint32_t s : starts) {
    if (s >= n) return std::nullopt;
  }
  for (const auto& s : states) {
    if (s.final_weight >= ids) return std::nullopt;
    for (const auto& [label, entries] : s.transitions) {
      if (label < 0) return std::nullopt;
    }
    bool ok = true;
    for_each_edge(s, [&](const auto& e) { ok = ok && e.first < n && e.second < ids; });
    if (!ok) return std::nullopt;
  }
  const std::optional<std::vector<std::uint32_t>> order = fast_boundary_topological_order(states);
  if (!order) return std::nullopt;
  Stats stats;
  stats.before_weights = ids;
  std::vector<std::uint32_t> reach(n, forward ? kEmptyWeightId : kFullWeightId);
  std::vector<std::uint32_t> coreach(n, backward ? kEmptyWeightId : kFullWeightId);
  if (forward) {
    for (std::uint32_t s : starts) reach[s] = kFullWeightId;
    for (std::uint32_t s : *order) {
      for_each_edge(states[s], [&](const auto& e) {
        reach[e.first] = interner.union_of(reach[e.first], interner.intersection(reach[s], e.second));
      });
    }
  }
  if (backward) {
    for (std::size_t k = order->size(); k-- > 0;) {
      const std::uint32_t s = (*order)[k];
      std::uint32_t u = states[s].final_weight;
      for_each_edge(states[s], [&](const auto& e) { u = interner.union_of(u, interner.intersection(coreach[e.first], e.second)); });
      coreach[s] = u;
    }
  }
  if (interner.exhausted) return std::nullopt;
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t h = reach[s];
    states[s].final_weight = interner.intersection(states[s].final_weight, h);
    for_each_edge(states[s], [&](auto& e) {
      const std::uint32_t w = e.second;
      const std::uint32_t narrowed = interner.intersection(interner.intersection(w, h), coreach[e.first]);
      if (narrowed != w) {
        ++stats.changed;
        if (narrowed == 0) ++stats.emptied;
      }
      e.second = narrowed;
    });
  }
  if (interner.exhausted) return std::nullopt;
  absl::btree_set<std::uint32_t> live;
  for (auto& s : states) {
    live.insert(s.final_weight);
    for_each_edge(s, [&](const auto& e) { live.insert(e.second); });
  }
  stats.unique_live_weights = live.size();
  stats.after_weights = interner.size();
  return stats;
}

}  // namespace quenlor::parser_dwa::finite_programs::finite_weight_support

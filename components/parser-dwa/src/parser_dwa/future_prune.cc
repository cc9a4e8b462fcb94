// The future-template prune-potential diagnostic; see future_prune.h.
#include "future_prune.h"

#include <cstdio>
#include <set>
#include <vector>


namespace quenlor::parser_dwa {

FuturePruneCounts count_future_template_prune_potential(const StateSummaries& summaries,
                                                        const templates::Templates& templates,
                                                        const glr::GLRTable& table) {
  FuturePruneCounts c;
  const std::uint32_t parser_states = table.num_states;
  std::vector<char> allowed(parser_states, 0);
  for (const StateSummary& state : summaries.states) {
    for (const auto& [bundle, target] : state.edges) {
      const StateSummary& t = summaries.states[target];
      if (!t.epsilons.empty()) {
        ++c.skipped_epsilon;
        continue;
      }
      // The terminals that can follow this edge.
      std::set<std::uint32_t> future;
      for (const auto& [next, unused] : t.edges) {
        for (const auto& [terminal, w] : summaries.bundles[next]) future.insert(terminal);
      }
      if (future.empty()) continue;
      ++c.contexts;
      c.future_terminals += future.size();
      for (std::uint32_t s = 0; s < parser_states; ++s) {
        allowed[s] = 0;
        if (s >= table.action.size()) continue;
        for (std::uint32_t terminal : future) {
          if (table.action[s].get(terminal) != nullptr) {
            allowed[s] = 1;
            break;
          }
        }
        c.allowed_tops += allowed[s];
      }
      const OutgoingMap& current = summaries.bundles[bundle];
      c.current_terminal_refs += current.size();
      for (const auto& [terminal, w] : current) {
        const auto dfa = templates.dfas.find(terminal);
        if (dfa == templates.dfas.end()) continue;
        for (const auto& template_state : dfa->second.states) {
          for (const auto& [label, to] : template_state.transitions) {
            if (label >= 0 || to >= dfa->second.states.size() || !dfa->second.states[to].is_accepting) continue;
            ++c.accepting_negative_edges;
            const std::uint32_t pushed = static_cast<std::uint32_t>(label) & 0x7FFFFFFFu;
            if (pushed < parser_states && allowed[pushed]) continue;
            ++c.future_invalid_edges;
            c.original_outer_ranges += w.range_entries().size();
            const weight::Weight restricted = t.final_weight ? w.intersection(*t.final_weight) : weight::Weight::empty();
            c.restricted_outer_ranges += restricted.range_entries().size();
            if (restricted.is_empty()) {
              ++c.fully_prunable_weighted_edges;
            } else if (restricted == w) {
              ++c.unchanged_weighted_edges;
            } else {
              ++c.restricted_weighted_edges;
            }
          }
        }
      }
    }
  }
  return c;
}

void print_future_template_prune_potential(const FuturePruneCounts& c, const glr::GLRTable& table) {
  const auto average = [&](std::uint64_t sum) {
    return c.contexts == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(c.contexts);
  };
  const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  std::fprintf(stderr,
               "[quenlor/profile][future_template_prune_potential] contexts=%llu skipped_epsilon=%llu "
               "current_terminal_refs=%llu avg_future_terminals=%.2f avg_allowed_tops=%.2f parser_states=%u "
               "accepting_negative_edges=%llu future_invalid_edges=%llu fully_prunable_weighted_edges=%llu "
               "restricted_weighted_edges=%llu unchanged_weighted_edges=%llu original_outer_ranges=%llu "
               "restricted_outer_ranges=%llu\n",
               u(c.contexts), u(c.skipped_epsilon), u(c.current_terminal_refs), average(c.future_terminals),
               average(c.allowed_tops), table.num_states, u(c.accepting_negative_edges), u(c.future_invalid_edges),
               u(c.fully_prunable_weighted_edges), u(c.restricted_weighted_edges), u(c.unchanged_weighted_edges),
               u(c.original_outer_ranges), u(c.restricted_outer_ranges));
}

}  // namespace quenlor::parser_dwa

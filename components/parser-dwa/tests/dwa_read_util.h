// Reading a parser DWA over one stack, top first, as the mask road will:
// the union over prefixes of path weight meet final weight.
#pragma once

#include <map>
#include <vector>

#include "quenlor/parser_dwa/parser_dwa.h"

namespace quenlor::parser_dwa::testing {

// Reads `stack` (top last) top first, a symbol taking the arcs of a row
// that `follow(row, symbol, step)` hands to `step`.
template <typename Follow>
weight::Weight read_stack_by(const weighted_automata::DWA& dwa, const std::vector<std::uint32_t>& stack,
                             Follow&& follow) {
  using weight::Weight;
  Weight answer = Weight::empty();
  std::map<std::uint32_t, Weight> current{{dwa.start_state, Weight::all()}};
  for (std::size_t depth = 0;; ++depth) {
    std::map<std::uint32_t, Weight> next;
    for (const auto& [q, w] : current) {
      const auto& state = dwa.states.at(q);
      if (state.final_weight) answer = answer.union_with(w.intersection(*state.final_weight));
      if (depth == stack.size()) continue;
      auto step = [&](const weighted_automata::DwaArc& arc) {
        const Weight x = w.intersection(arc.weight);
        if (x.is_empty()) return;
        auto [it, fresh] = next.try_emplace(arc.target, x);
        if (!fresh) it->second = it->second.union_with(x);
      };
      follow(state.transitions.view(), stack[stack.size() - 1 - depth], step);
    }
    if (next.empty() || depth == stack.size()) break;
    current = std::move(next);
  }
  return answer;
}

// `on_top`: a default edge is followed besides the symbol's own edge;
// otherwise only when the symbol has none.
inline weight::Weight read_stack(const weighted_automata::DWA& dwa, const std::vector<std::uint32_t>& stack,
                                 bool on_top) {
  return read_stack_by(dwa, stack, [&](const auto& row, std::uint32_t symbol, const auto& step) {
    const auto own = row.find(static_cast<std::int32_t>(symbol));
    const auto fallback = row.find(kParserDefaultLabel);
    if (own != row.end()) step(own->second);
    if (fallback != row.end() && (on_top || own == row.end())) step(fallback->second);
  });
}

}  // namespace quenlor::parser_dwa::testing

// Reading a parser DWA over one stack, top first, as the mask road will:
// the union over prefixes of path weight meet final weight.
#pragma once

#include <map>
#include <vector>

#include "quenlor/parser_dwa/parser_dwa.h"

namespace quenlor::parser_dwa::testing {

// Reads `stack` (top last) top first. `on_top`: a default edge is followed
// besides the symbol's own edge; otherwise only when the symbol has none.
inline weight::Weight read_stack(const weighted_automata::DWA& dwa, const std::vector<std::uint32_t>& stack,
                                 bool on_top) {
  using weight::Weight;
  Weight answer = Weight::empty();
  std::map<std::uint32_t, Weight> current{{dwa.start_state, Weight::all()}};
  for (std::size_t depth = 0;; ++depth) {
    std::map<std::uint32_t, Weight> next;
    for (const auto& [q, w] : current) {
      const auto& state = dwa.states.at(q);
      if (state.final_weight) answer = answer.union_with(w.intersection(*state.final_weight));
      if (depth == stack.size()) continue;
      const auto& row = state.transitions.view();
      auto step = [&](const weighted_automata::DwaArc& arc) {
        const Weight x = w.intersection(arc.weight);
        if (x.is_empty()) return;
        auto [it, fresh] = next.try_emplace(arc.target, x);
        if (!fresh) it->second = it->second.union_with(x);
      };
      const auto own = row.find(static_cast<std::int32_t>(stack[stack.size() - 1 - depth]));
      const auto fallback = row.find(kParserDefaultLabel);
      if (own != row.end()) step(own->second);
      if (fallback != row.end() && (on_top || own == row.end())) step(fallback->second);
    }
    if (next.empty() || depth == stack.size()) break;
    current = std::move(next);
  }
  return answer;
}

}  // namespace quenlor::parser_dwa::testing

// An NWA as a comparable value for the parser-NWA tests: per state its
// final weight and its edges (epsilon edges under label -1), sorted by
// (label, target) so that edge order within a state does not count.
#pragma once

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::parser_dwa::testing {

using NwaDump = std::vector<std::tuple<std::optional<weight::Weight>,
                                       std::vector<std::tuple<std::int32_t, std::uint32_t, weight::Weight>>>>;

inline NwaDump dump(const weighted_automata::NWA& nwa) {
  NwaDump out;
  for (const auto& s : nwa.states()) {
    std::vector<std::tuple<std::int32_t, std::uint32_t, weight::Weight>> edges;
    for (const auto& e : s.epsilons) edges.emplace_back(-1, e.target, e.weight);
    for (const auto& [label, list] : s.transitions) {
      for (const auto& e : list) edges.emplace_back(label, e.target, e.weight);
    }
    std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    out.emplace_back(s.final_weight, std::move(edges));
  }
  return out;
}

}  // namespace quenlor::parser_dwa::testing

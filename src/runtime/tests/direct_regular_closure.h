// The epsilon closure of a direct-regular automaton's states, the reference
// the tests of its runtime and of its template parser step by.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "quenlor/grammar/grammar_def.h"

namespace quenlor::runtime::testing {

// Every state reachable from `seeds` over epsilon edges, the seeds included.
inline std::set<std::uint32_t> epsilon_closure(const grammar::DirectRegularAutomaton& a,
                                               std::vector<std::uint32_t> seeds) {
  std::set<std::uint32_t> out;
  while (!seeds.empty()) {
    const std::uint32_t s = seeds.back();
    seeds.pop_back();
    if (!out.insert(s).second) continue;
    for (std::uint32_t e : a.states[s].epsilons) seeds.push_back(e);
  }
  return out;
}

}  // namespace quenlor::runtime::testing

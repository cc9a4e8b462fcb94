// The order in which the permutation searches of terminal interchangeability
// (the small-cone search and the support transposition) fill their
// positions: fewest candidates first, which prunes soonest, and ties by
// position, so that the search order is reproducible.
#pragma once

#include <algorithm>
#include <vector>

namespace quenlor::terminal_dwa::terminal_interchange {

template <typename Index>
std::vector<Index> fewest_candidates_first(const std::vector<std::vector<Index>>& candidates) {
  std::vector<Index> order(candidates.size());
  for (Index i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](Index p, Index q) { return candidates[p].size() < candidates[q].size(); });
  return order;
}

}  // namespace quenlor::terminal_dwa::terminal_interchange

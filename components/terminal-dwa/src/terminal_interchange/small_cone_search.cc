// The small-cone search's enumeration and checks. The enumeration is the
// depth-first backtracking over `order` kept on an explicit stack of
// candidate cursors, one per depth, so it visits complete assignments in the
// lexicographic order of candidate indices, exactly as the recursion would.
#include "quenlor/terminal_dwa/terminal_interchange/small_cone_search.h"

#include <deque>
#include <string>
#include <unordered_set>

#include "quenlor/invariant/invariant.h"
#include "../switches.h"

namespace quenlor::terminal_dwa::terminal_interchange::raw_small_cone_interchange_map {
namespace small_cone_detail {

std::uint64_t pair_key(std::uint32_t p, std::uint32_t q) {
  const std::uint32_t lo = std::min(p, q);
  const std::uint32_t hi = std::max(p, q);
  return (static_cast<std::uint64_t>(lo) << 32) | hi;
}

std::uint32_t output_of(const InterchangeabilityDfa& dfa, std::uint64_t state) {
  const std::vector<std::uint32_t>& outputs = *dfa.output_of_state();
  QUENLOR_INVARIANT(state < outputs.size(), "TI state " + std::to_string(state) + " has no output");
  return outputs[state];
}

// Whether two states outside the cones have equal outputs on every path:
// breadth first over pairs, the cache answering proved pairs.
bool explore_pair(std::uint32_t d1, std::uint32_t d2, SearchContext& context) {
  const std::uint64_t start = pair_key(d1, d2);
  if (auto it = context.pair_cache->find(start); it != context.pair_cache->end()) return it->second;
  const RestrictedTopology& topology = *context.dfa->topology();
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{d1, d2}};
  std::unordered_set<std::uint64_t> visited;
  std::vector<std::uint64_t> visited_order;
  bool ok = true;
  while (ok && !queue.empty()) {
    const auto [p, q] = queue.front();
    queue.pop_front();
    if (p == q) continue;
    const std::uint64_t key = pair_key(p, q);
    if (!visited.insert(key).second) continue;
    visited_order.push_back(key);
    if (auto it = context.pair_cache->find(key); it != context.pair_cache->end()) {
      if (it->second) continue;
      ok = false;
      break;
    }
    for (std::uint8_t c : topology.bytes) {
      const auto x = static_cast<std::uint32_t>(topology.destination_for_byte(std::min(p, q), c));
      const auto y = static_cast<std::uint32_t>(topology.destination_for_byte(std::max(p, q), c));
      if (output_of(*context.dfa, x) != output_of(*context.dfa, y)) {
        ok = false;
        break;
      }
      if (x != y) queue.emplace_back(x, y);
    }
  }
  if (ok) {
    for (std::uint64_t key : visited_order) (*context.pair_cache)[key] = true;
  }
  (*context.pair_cache)[start] = ok;
  return ok;
}

enum class Place { Left, Right, Fixed, Outside };

Place place_of(std::uint32_t s, const SearchContext& context) {
  if (context.left_index->contains(s)) return Place::Left;
  if (context.right_index->contains(s)) return Place::Right;
  if (context.fixed_set->contains(s)) return Place::Fixed;
  return Place::Outside;
}

bool final_check(const std::vector<std::uint64_t>& assignment, SearchContext& context) {
  const std::uint64_t n = context.n;
  std::vector<std::uint64_t> inverse(n, kUnassigned);
  for (std::uint64_t i = 0; i < assignment.size(); ++i) {
    const std::uint64_t j = assignment[i];
    if (j >= n || inverse[j] != kUnassigned) return false;
    inverse[j] = i;
  }
  const InterchangeabilityDfa& dfa = *context.dfa;
  const RestrictedTopology& topology = *dfa.topology();
  auto sigma = [&](std::uint32_t s) { return assignment_state_map(s, context, assignment, inverse); };
  if (sigma(topology.start_state) != topology.start_state) return false;
  for (const std::vector<std::uint32_t>* list : {context.left, context.right, context.fixed}) {
    for (std::uint32_t s : *list) {
      const std::uint32_t t = sigma(s);
      for (std::uint8_t c : topology.bytes) {
        const auto d1 = static_cast<std::uint32_t>(topology.destination_for_byte(s, c));
        const auto d2 = static_cast<std::uint32_t>(topology.destination_for_byte(t, c));
        if (place_of(d1, context) != Place::Outside) {
          if (sigma(d1) != d2) return false;
        } else if (place_of(d2, context) != Place::Outside) {
          return false;
        } else if (d1 != d2 && !explore_pair(d1, d2, context)) {
          return false;
        }
        if (!dfa.output_pair_matches_swap(output_of(dfa, d1), output_of(dfa, d2), context.a, context.b)) return false;
      }
    }
  }
  return true;
}

}  // namespace small_cone_detail

namespace scd = small_cone_detail;

std::uint64_t max_assignments_from_env() { return ti_small_cone_max_assignments(); }

std::unordered_map<std::uint32_t, std::uint64_t> index_of(const std::vector<std::uint32_t>& states) {
  std::unordered_map<std::uint32_t, std::uint64_t> index;
  for (std::uint64_t i = 0; i < states.size(); ++i) index[states[i]] = i;
  return index;
}

std::uint32_t assignment_state_map(std::uint32_t state, const SearchContext& context,
                                   const std::vector<std::uint64_t>& assignment,
                                   const std::vector<std::uint64_t>& inverse) {
  if (auto it = context.left_index->find(state); it != context.left_index->end()) {
    QUENLOR_INVARIANT(it->second < assignment.size(), "TI cone position out of range");
    return (*context.right)[assignment[it->second]];
  }
  if (auto it = context.right_index->find(state); it != context.right_index->end()) {
    QUENLOR_INVARIANT(it->second < inverse.size(), "TI cone position out of range");
    return (*context.left)[inverse[it->second]];
  }
  return state;
}

bool search(std::uint64_t depth, const std::vector<std::uint64_t>& order,
            const std::vector<std::vector<std::uint64_t>>& candidates, std::vector<std::uint64_t>& assignment,
            std::vector<std::uint8_t>& used, SearchContext& context) {
  const std::uint64_t levels = order.size();
  if (depth > levels) return false;
  // cursor[k]: the next candidate index to try at depth `depth + k`.
  std::vector<std::uint64_t> cursor(levels - depth + 1, 0);
  std::uint64_t level = depth;
  auto slot = [&](std::uint64_t at) -> std::uint64_t& {
    const std::uint64_t i = order[at];
    QUENLOR_INVARIANT(i < assignment.size() && i < candidates.size(), "TI cone position out of range");
    return assignment[i];
  };
  while (true) {
    if (level == levels) {
      if (context.checked_assignments >= context.max_assignments) {
        // Give up: undo what this call assigned and report no map.
        while (level > depth) {
          --level;
          std::uint64_t& a = slot(level);
          used[a] = 0;
          a = kUnassigned;
        }
        return false;
      }
      ++context.checked_assignments;
      if (scd::final_check(assignment, context)) {
        *context.result = assignment;
        return true;
      }
      if (level == depth) return false;
      --level;
      std::uint64_t& a = slot(level);
      used[a] = 0;
      a = kUnassigned;
      continue;
    }
    const std::vector<std::uint64_t>& list = candidates[order[level]];
    std::uint64_t& next = cursor[level - depth];
    bool descended = false;
    while (next < list.size()) {
      const std::uint64_t j = list[next++];
      QUENLOR_INVARIANT(j < used.size(), "TI cone candidate " + std::to_string(j) + " out of range");
      if (used[j]) continue;
      slot(level) = j;
      used[j] = 1;
      ++level;
      cursor[level - depth] = 0;
      descended = true;
      break;
    }
    if (descended) continue;
    if (level == depth) return false;
    --level;
    std::uint64_t& a = slot(level);
    used[a] = 0;
    a = kUnassigned;
  }
}

}  // namespace quenlor::terminal_dwa::terminal_interchange::raw_small_cone_interchange_map

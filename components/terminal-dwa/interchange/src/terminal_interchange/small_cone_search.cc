// The small-cone search's enumeration and checks. The enumeration is the
// depth-first backtracking over `order` kept on an explicit stack of
// candidate cursors, one per depth, so it visits complete assignments in the
// lexicographic order of candidate indices, exactly as the recursion would.
#include "quenlor/terminal_dwa/terminal_interchange/small_cone_search.h"

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <unordered_set>

#include "quenlor/invariant/invariant.h"
#include "search_order.h"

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
  if (context.places != nullptr) {
    QUENLOR_INVARIANT(s < context.places->place.size(), "TI state " + std::to_string(s) + " has no cone place");
    switch (context.places->place[s]) {
      case ConePlaces::kLeft: return Place::Left;
      case ConePlaces::kRight: return Place::Right;
      case ConePlaces::kFixed: return Place::Fixed;
      default: return Place::Outside;
    }
  }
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

std::unordered_map<std::uint32_t, std::uint64_t> index_of(const std::vector<std::uint32_t>& states) {
  std::unordered_map<std::uint32_t, std::uint64_t> index;
  for (std::uint64_t i = 0; i < states.size(); ++i) index[states[i]] = i;
  return index;
}

std::uint32_t assignment_state_map(std::uint32_t state, const SearchContext& context,
                                   const std::vector<std::uint64_t>& assignment,
                                   const std::vector<std::uint64_t>& inverse) {
  if (context.places != nullptr) {
    QUENLOR_INVARIANT(state < context.places->place.size(), "TI cone position out of range");
    const std::uint8_t place = context.places->place[state];
    const std::uint32_t position = context.places->position[state];
    if (place == ConePlaces::kLeft) {
      QUENLOR_INVARIANT(position < assignment.size(), "TI cone position out of range");
      return (*context.right)[assignment[position]];
    }
    if (place == ConePlaces::kRight) {
      QUENLOR_INVARIANT(position < inverse.size(), "TI cone position out of range");
      return (*context.left)[inverse[position]];
    }
    return state;
  }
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

std::optional<std::vector<std::uint32_t>> raw_cone(const InterchangeabilityDfa& dfa, std::uint32_t t,
                                                   std::uint64_t cap) {
  const PredecessorLists& preds = dfa.predecessors();
  std::vector<std::uint32_t> cone;
  std::unordered_set<std::uint32_t> seen;
  auto add_predecessors = [&](std::uint32_t s) {
    QUENLOR_INVARIANT(s < preds.size(), "TI state " + std::to_string(s) + " has no predecessor list");
    for (std::uint32_t p : preds[s]) {
      if (seen.contains(p)) continue;
      if (cone.size() == cap) return false;
      seen.insert(p);
      cone.push_back(p);
    }
    return true;
  };
  for (const U32Lists* lists : {&dfa.terminal_states_first(), &dfa.terminal_states_second()}) {
    QUENLOR_INVARIANT(t < lists->size(), "TI terminal " + std::to_string(t) + " out of range");
    for (std::uint32_t s : (*lists)[t]) {
      if (!add_predecessors(s)) return std::nullopt;
    }
  }
  for (std::size_t i = 0; i < cone.size(); ++i) {
    if (!add_predecessors(cone[i])) return std::nullopt;
  }
  std::sort(cone.begin(), cone.end());
  return cone;
}

std::optional<RawSwapTables> raw_swap_tables(const RestrictedTopology& topology) {
  // Only the shape that `interchange_map` materializes over raw states.
  if (topology.raw_to_state == nullptr || topology.raw_representatives == nullptr ||
      topology.configuration_members == nullptr) {
    return std::nullopt;
  }
  const std::vector<std::uint32_t>& raw_to_state = *topology.raw_to_state;
  const std::vector<std::uint32_t>& representatives = *topology.raw_representatives;
  const std::uint64_t D = topology.dead_state;
  QUENLOR_INVARIANT(raw_to_state.size() >= topology.raw_state_count, "TI topology raw state index out of range");
  RawSwapTables tables;
  tables.unmoved.resize(topology.raw_state_count);
  tables.offsets.assign(D + 1, 0);
  for (std::uint64_t r = 0; r < topology.raw_state_count; ++r) {
    const std::uint32_t s = raw_to_state[r];
    QUENLOR_INVARIANT(s < D, "TI topology target index " + std::to_string(s) + " out of range");
    if (s >= representatives.size() || representatives[s] == 0xFFFFFFFFu) return std::nullopt;
    tables.unmoved[r] = representatives[s];
    ++tables.offsets[s + 1];
  }
  for (std::uint64_t s = 0; s < D; ++s) tables.offsets[s + 1] += tables.offsets[s];
  tables.raws.resize(topology.raw_state_count);
  std::vector<std::uint32_t> fill(tables.offsets.begin(), tables.offsets.end() - 1);
  for (std::uint64_t r = 0; r < topology.raw_state_count; ++r) {
    tables.raws[fill[raw_to_state[r]]++] = static_cast<std::uint32_t>(r);
  }
  return tables;
}

namespace {

// The map of `scanner_map_from_state_targets` for targets that exchange the
// pairs' states and keep every other: only the raw states of a moved state
// change, and the map is refused when one of them would land on a state
// without a representative.
std::optional<InterchangeMap> swapped_raw_map(const RestrictedTopology& topology, const RawSwapTables& tables,
                                              const DeviationList& pairs) {
  const std::vector<std::uint32_t>& representatives = *topology.raw_representatives;
  std::vector<std::uint32_t> values(tables.unmoved);
  for (const auto& [x, y] : pairs) {
    const std::uint32_t begin = tables.offsets[x], end = tables.offsets[x + 1];
    if (begin == end) continue;
    if (y >= representatives.size() || representatives[y] == 0xFFFFFFFFu) return std::nullopt;
    for (std::uint32_t k = begin; k < end; ++k) values[tables.raws[k]] = representatives[y];
  }
  return InterchangeMap(
      InterchangeMap::Materialized{std::make_shared<const std::vector<std::uint32_t>>(std::move(values))});
}

}  // namespace

std::optional<InterchangeMap> interchange_map(const InterchangeabilityDfa& dfa, std::uint32_t a,
                                              const std::vector<std::uint32_t>& cone_a, std::uint32_t t,
                                              const std::vector<std::uint32_t>& cone_t,
                                              std::unordered_map<std::uint64_t, bool>& pair_cache,
                                              std::uint64_t max_assignments, const RawSwapTables* swap_tables,
                                              ConePlaces* places) {
  std::vector<std::uint32_t> left, right, fixed;
  std::set_difference(cone_a.begin(), cone_a.end(), cone_t.begin(), cone_t.end(), std::back_inserter(left));
  std::set_difference(cone_t.begin(), cone_t.end(), cone_a.begin(), cone_a.end(), std::back_inserter(right));
  std::set_intersection(cone_a.begin(), cone_a.end(), cone_t.begin(), cone_t.end(), std::back_inserter(fixed));
  if (left.empty() || left.size() != right.size()) return std::nullopt;
  const std::uint64_t m = left.size();
  const RestrictedTopology& topology = *dfa.topology();
  // Without lent places, the index maps the search reads otherwise.
  std::unordered_map<std::uint32_t, std::uint64_t> left_index, right_index;
  std::unordered_set<std::uint32_t> fixed_set;
  if (places == nullptr) {
    left_index = index_of(left);
    right_index = index_of(right);
    fixed_set.insert(fixed.begin(), fixed.end());
  } else {
    QUENLOR_INVARIANT(places->place.size() > topology.dead_state && places->position.size() == places->place.size(),
                      "TI cone places must cover every state and the sink");
    for (const std::vector<std::uint32_t>* list : {&fixed, &right, &left}) {
      for (std::uint32_t s : *list) {
        QUENLOR_INVARIANT(s < places->place.size(), "TI cone state outside the topology");
      }
    }
  }
  // Marks the cones for this search and clears them however it ends.
  struct Marks {
    ConePlaces* places;
    std::array<const std::vector<std::uint32_t>*, 3> lists;  // left, right, fixed
    Marks(ConePlaces* p, std::array<const std::vector<std::uint32_t>*, 3> l) : places(p), lists(l) {
      if (places == nullptr) return;
      std::uint8_t kind = ConePlaces::kLeft;
      for (const std::vector<std::uint32_t>* list : lists) {
        for (std::uint32_t i = 0; i < list->size(); ++i) {
          places->place[(*list)[i]] = kind;
          places->position[(*list)[i]] = i;
        }
        ++kind;
      }
    }
    ~Marks() {
      if (places == nullptr) return;
      for (const std::vector<std::uint32_t>* list : lists) {
        for (std::uint32_t s : *list) places->place[s] = ConePlaces::kOutside;
      }
    }
  } marks(places, {&left, &right, &fixed});
  auto in_left = [&](std::uint32_t s) {
    return places != nullptr ? s < places->place.size() && places->place[s] == ConePlaces::kLeft
                             : left_index.contains(s);
  };
  auto in_right = [&](std::uint32_t s) {
    return places != nullptr ? s < places->place.size() && places->place[s] == ConePlaces::kRight
                             : right_index.contains(s);
  };
  auto in_fixed = [&](std::uint32_t s) {
    return places != nullptr ? s < places->place.size() && places->place[s] == ConePlaces::kFixed
                             : fixed_set.contains(s);
  };
  std::vector<std::vector<std::uint64_t>> candidates(m);
  for (std::uint64_t i = 0; i < m; ++i) {
    const std::uint32_t x = left[i];
    for (std::uint64_t j = 0; j < m; ++j) {
      const std::uint32_t y = right[j];
      if ((x == topology.start_state) != (y == topology.start_state)) continue;
      bool ok = true;
      for (std::size_t k = 0; ok && k < topology.bytes.size(); ++k) {
        const std::uint8_t c = topology.bytes[k];
        const auto d1 = static_cast<std::uint32_t>(topology.destination_for_byte(x, c));
        const auto d2 = static_cast<std::uint32_t>(topology.destination_for_byte(y, c));
        ok = dfa.output_pair_matches_swap(scd::output_of(dfa, d1), scd::output_of(dfa, d2), a, t) &&
             in_left(d1) == in_right(d2) && (!in_fixed(d1) || d2 == d1) && (!in_fixed(d2) || in_fixed(d1)) &&
             !in_right(d1) && !in_left(d2);
      }
      if (ok) candidates[i].push_back(j);
    }
    if (candidates[i].empty()) return std::nullopt;
  }
  const std::vector<std::uint64_t> order = fewest_candidates_first(candidates);
  std::vector<std::uint64_t> assignment(m, kUnassigned);
  std::vector<std::uint8_t> used(m, 0);
  std::optional<std::vector<std::uint64_t>> result;
  SearchContext context{m,    &left, &left_index, &right, &right_index, &fixed, &fixed_set, &dfa, &pair_cache,
                        a,    t,     &result,     max_assignments,      0,           places};
  if (!search(0, order, candidates, assignment, used, context)) return std::nullopt;
  QUENLOR_INVARIANT(result.has_value(), "successful cone search records assignment");
  DeviationList pairs;
  for (std::uint64_t i = 0; i < m; ++i) {
    const std::uint32_t x = left[i];
    const std::uint32_t y = right[(*result)[i]];
    QUENLOR_INVARIANT(x < topology.dead_state && y < topology.dead_state, "TI cone state outside the topology");
    pairs.emplace_back(x, y);
    pairs.emplace_back(y, x);
  }
  std::sort(pairs.begin(), pairs.end());
  if (swap_tables != nullptr) return swapped_raw_map(topology, *swap_tables, pairs);
  // On a quotient topology the swap is kept as overrides of the state
  // classes, so later stages see the projection it came from.
  if (topology.raw_to_state != nullptr && topology.raw_representatives != nullptr &&
      topology.configuration_members == nullptr) {
    for (const auto& [x, y] : pairs) {
      if (y >= topology.raw_representatives->size() || (*topology.raw_representatives)[y] == 0xFFFFFFFFu) {
        return std::nullopt;
      }
    }
    return InterchangeMap(InterchangeMap::Projection{
        topology.raw_state_count, topology.raw_to_state, topology.filled_raw_representatives,
        std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(std::move(pairs))});
  }
  std::vector<std::uint32_t> targets(topology.dead_state);
  for (std::uint32_t s = 0; s < targets.size(); ++s) targets[s] = s;
  for (const auto& [x, y] : pairs) targets[x] = y;
  return topology.scanner_map_from_state_targets(targets);
}

}  // namespace quenlor::terminal_dwa::terminal_interchange::raw_small_cone_interchange_map

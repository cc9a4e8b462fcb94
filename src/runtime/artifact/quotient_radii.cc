// Product searches of a slice automaton against a terminal-projected
// quotient: transparency of one state, the radius of one state (a 0/1
// forward search) and the radii of every state (death costs spread
// backwards, as for terminal DFAs).
#include "runtime/artifact/quotient_radii.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <queue>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/slice_radii.h"

namespace quenlor::runtime::artifact {
namespace {

using lexer::NO_QUOTIENT_STATE;
using lexer::TerminalProjectedQuotient;
using lexer::VocabPartitionDfa;

struct ClassPair {
  std::uint8_t byte;  // lowest byte of the pair
  std::uint32_t slice_class;
  std::uint32_t quotient_class;
};

std::vector<ClassPair> class_pairs(const TerminalProjectedQuotient& quotient, const VocabPartitionDfa& slice) {
  std::vector<ClassPair> pairs;
  std::vector<std::uint8_t> seen(std::size_t{256} * 256, 0);
  for (int b = 0; b < 256; ++b) {
    const std::uint32_t sc = slice.byte_to_class[b];
    const std::uint32_t qc = quotient.byte_to_class[b];
    std::uint8_t& mark = seen[std::size_t{sc} * 256 + qc];
    if (mark) continue;
    mark = 1;
    pairs.push_back({static_cast<std::uint8_t>(b), sc, qc});
  }
  return pairs;
}

bool quotient_live(const TerminalProjectedQuotient& quotient, std::uint32_t q) {
  QUENLOR_INVARIANT(q < quotient.dfa.num_states(), "quotient state outside the quotient's DFA");
  const lexer::DFAState& st = quotient.dfa.states()[q];
  return st.finalizers.contains(0) || st.possible_future_group_ids.contains(0);
}

// The quotient target of q on a class, or NO_QUOTIENT_STATE when the table
// has none (including an index past the table).
std::uint32_t quotient_target(const TerminalProjectedQuotient& quotient, std::uint32_t q, std::uint32_t cls) {
  const std::uint64_t index = std::uint64_t{q} * quotient.class_count() + cls;
  if (index >= quotient.class_targets.size()) return NO_QUOTIENT_STATE;
  return quotient.class_targets[index];
}

std::uint32_t slice_target(const VocabPartitionDfa& slice, std::uint32_t s, std::uint32_t cls) {
  const std::uint64_t index = std::uint64_t{s} * slice.class_count + cls;
  QUENLOR_INVARIANT(index < slice.transitions.size(), "slice transition outside the slice automaton's table");
  return slice.transitions[index];
}

bool slice_live(const VocabPartitionDfa& slice, std::uint32_t s) {
  return s < slice.can_reach_accepting.size() && s < slice.accepting.size() && slice.can_reach_accepting[s];
}

std::uint32_t add_u32(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

std::uint64_t pair_key(std::uint32_t s, std::uint32_t q) { return (std::uint64_t{s} << 32) | q; }

}  // namespace

std::uint8_t terminal_partition_product_is_transparent(const TerminalProjectedQuotient& quotient,
                                                       const VocabPartitionDfa& slice, std::uint32_t state) {
  const std::optional<std::uint32_t> start = quotient.projected_state(state);
  if (!start) return kContainedUnknown;
  if (!quotient_live(quotient, *start)) return kContainedNo;
  if (slice.can_reach_accepting.empty() || !slice.can_reach_accepting[0]) return kContainedYes;
  const std::vector<ClassPair> pairs = class_pairs(quotient, slice);
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{0, *start}};
  absl::flat_hash_set<std::uint64_t> visited;
  std::uint64_t steps = 0;
  while (!queue.empty()) {
    const auto [s, q] = queue.front();
    queue.pop_front();
    if (!visited.insert(pair_key(s, q)).second) continue;
    for (const ClassPair& p : pairs) {
      if (++steps > kProductTransparencyMaxSteps) return kContainedUnknown;
      const std::uint32_t s2 = slice_target(slice, s, p.slice_class);
      if (s2 >= slice.can_reach_accepting.size() || !slice.can_reach_accepting[s2]) continue;
      const std::uint32_t q2 = quotient_target(quotient, q, p.quotient_class);
      if (q2 == NO_QUOTIENT_STATE || !quotient_live(quotient, q2)) return kContainedNo;
      if (!visited.contains(pair_key(s2, q2))) queue.emplace_back(s2, q2);
    }
  }
  return kContainedYes;
}

std::optional<std::uint32_t> quotient_slice_repeat_radius(const TerminalProjectedQuotient& quotient,
                                                          const VocabPartitionDfa& slice, std::uint32_t state,
                                                          std::uint32_t cap, std::uint64_t budget) {
  if (cap == 0 || slice.num_states() == 0 || slice.accepting[0]) return std::nullopt;
  const std::optional<std::uint32_t> start = quotient.projected_state(state);
  if (!start) return std::nullopt;
  if (!quotient_live(quotient, *start)) return 0;
  const std::vector<ClassPair> pairs = class_pairs(quotient, slice);
  const std::vector<std::uint32_t> mi = slice_completion_distances(slice);
  struct Entry {
    std::uint32_t s, q, g;
  };
  std::deque<Entry> queue{{0, *start, 0}};
  absl::flat_hash_map<std::uint64_t, std::uint32_t> best{{pair_key(0, *start), 0}};
  std::uint32_t x = add_u32(cap, 1);
  std::uint64_t work = 0;
  while (!queue.empty()) {
    const Entry e = queue.front();
    queue.pop_front();
    if (best.at(pair_key(e.s, e.q)) != e.g || e.g >= x || e.g > cap) continue;
    for (const ClassPair& p : pairs) {
      const std::uint32_t s2 = slice_target(slice, e.s, p.slice_class);
      if (!slice_live(slice, s2)) continue;
      const std::uint32_t g2 = add_u32(e.g, slice.accepting[s2] ? 1 : 0);
      if (mi[s2] == kNoDistance) continue;
      const std::uint32_t total = add_u32(g2, mi[s2]);
      if (total > cap) continue;
      if (work != std::numeric_limits<std::uint64_t>::max()) ++work;
      if (work > budget) return std::nullopt;
      const std::uint32_t q2 = quotient_target(quotient, e.q, p.quotient_class);
      if (q2 == NO_QUOTIENT_STATE || !quotient_live(quotient, q2)) {
        x = std::min(x, total);
        continue;
      }
      if (g2 >= x) continue;
      auto [it, inserted] = best.try_emplace(pair_key(s2, q2), g2);
      if (!inserted) {
        if (g2 >= it->second) continue;
        it->second = g2;
      }
      // A weight-0 move stays at the front of the 0/1 search.
      if (slice.accepting[s2]) {
        queue.push_back({s2, q2, g2});
      } else {
        queue.push_front({s2, q2, g2});
      }
    }
  }
  return std::min(cap, x == 0 ? 0 : x - 1);
}

std::vector<std::uint32_t> terminal_partition_all_repeat_radii(const TerminalProjectedQuotient& quotient,
                                                               const VocabPartitionDfa& slice, std::uint32_t cap) {
  const std::uint32_t n = static_cast<std::uint32_t>(quotient.dfa.num_states());
  const std::uint32_t m = slice.num_states();
  if (cap == 0 || m == 0 || n == 0) return {};
  constexpr std::uint64_t kInfinite = ~std::uint64_t{0};
  const std::vector<ClassPair> pairs = class_pairs(quotient, slice);
  const std::vector<std::uint32_t> mi = slice_completion_distances(slice);
  std::vector<std::uint8_t> live(n);
  for (std::uint32_t q = 0; q < n; ++q) live[q] = quotient_live(quotient, q) ? 1 : 0;
  struct Move {
    std::uint32_t quotient_class, target, weight;
  };
  std::vector<std::vector<Move>> moves(m);
  for (std::uint32_t s = 0; s < m; ++s) {
    if (!slice.can_reach_accepting[s]) continue;
    for (const ClassPair& p : pairs) {
      const std::uint32_t t = slice_target(slice, s, p.slice_class);
      if (slice_live(slice, t)) moves[s].push_back({p.quotient_class, t, slice.accepting[t] ? 1u : 0u});
    }
  }
  const auto pair = [m](std::uint32_t q, std::uint32_t s) { return std::size_t{q} * m + s; };
  std::vector<std::uint64_t> death(std::size_t{n} * m, kInfinite);
  struct Edge {
    std::size_t from;
    std::uint32_t weight;
  };
  std::vector<std::vector<Edge>> reverse(std::size_t{n} * m);
  for (std::uint32_t q = 0; q < n; ++q) {
    for (std::uint32_t s = 0; s < m; ++s) {
      if (!slice.can_reach_accepting[s]) continue;
      if (!live[q]) {
        death[pair(q, s)] = 0;
        continue;
      }
      for (const Move& move : moves[s]) {
        const std::uint32_t t = quotient_target(quotient, q, move.quotient_class);
        if (t == NO_QUOTIENT_STATE || !quotient_live(quotient, t)) {
          if (mi[move.target] != kNoDistance) {
            death[pair(q, s)] = std::min(death[pair(q, s)], std::uint64_t{move.weight} + mi[move.target]);
          }
          continue;
        }
        reverse[pair(t, move.target)].push_back({pair(q, s), move.weight});
      }
    }
  }
  using Item = std::pair<std::uint64_t, std::size_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  for (std::size_t p = 0; p < death.size(); ++p) {
    if (death[p] != kInfinite) heap.push({death[p], p});
  }
  while (!heap.empty()) {
    const auto [value, p] = heap.top();
    heap.pop();
    if (value != death[p]) continue;
    for (const Edge& e : reverse[p]) {
      const std::uint64_t candidate = value + e.weight;  // finite values stay far below the maximum
      if (candidate < death[e.from]) {
        death[e.from] = candidate;
        heap.push({candidate, e.from});
      }
    }
  }
  std::vector<std::uint32_t> radii(n, 0);
  for (std::uint32_t q = 0; q < n; ++q) {
    const std::uint64_t x = death[pair(q, 0)];
    if (!live[q]) continue;
    radii[q] = x == kInfinite ? cap : x == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, x - 1));
  }
  return radii;
}

std::vector<std::uint8_t> terminal_partition_all_transparent_states(const TerminalProjectedQuotient& quotient,
                                                                    const VocabPartitionDfa& slice) {
  const std::uint32_t n = static_cast<std::uint32_t>(quotient.dfa.num_states());
  const std::uint32_t m = slice.num_states();
  if (n == 0) return {};
  std::vector<std::uint8_t> live(n);
  for (std::uint32_t q = 0; q < n; ++q) live[q] = quotient_live(quotient, q) ? 1 : 0;
  // An empty slice language has no string to kill the terminal with, as in
  // the single-state test.
  if (m == 0 || !slice_live(slice, 0)) return live;
  const std::vector<ClassPair> pairs = class_pairs(quotient, slice);
  const auto node = [n](std::uint32_t q, std::uint32_t s) { return std::size_t{s} * n + q; };
  const std::size_t nodes = std::size_t{n} * m;
  // Two passes over the same moves: count each node's predecessors, then
  // lay them out; a node that can die is marked instead and keeps the
  // predecessors it got before its death was seen.
  std::vector<std::uint8_t> dead(nodes, 0);
  std::vector<std::size_t> starts(nodes + 1, 0);
  std::vector<std::size_t> preds;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::size_t> fill;
    if (pass == 1) {
      for (std::size_t i = 0; i < nodes; ++i) starts[i + 1] += starts[i];
      preds.resize(starts[nodes]);
      fill.assign(starts.begin(), starts.end() - 1);
    }
    for (std::uint32_t s = 0; s < m; ++s) {
      if (!slice_live(slice, s)) continue;
      for (std::uint32_t q = 0; q < n; ++q) {
        if (!live[q]) {
          dead[node(q, s)] = 1;
          continue;
        }
        for (const ClassPair& p : pairs) {
          const std::uint32_t s2 = slice_target(slice, s, p.slice_class);
          if (!slice_live(slice, s2)) continue;
          const std::uint32_t q2 = quotient_target(quotient, q, p.quotient_class);
          if (q2 == NO_QUOTIENT_STATE || !quotient_live(quotient, q2)) {
            dead[node(q, s)] = 1;
            break;
          }
          if (pass == 0) {
            ++starts[node(q2, s2) + 1];
          } else {
            preds[fill[node(q2, s2)]++] = node(q, s);
          }
        }
      }
    }
  }
  std::vector<std::size_t> queue;
  for (std::size_t i = 0; i < nodes; ++i) {
    if (dead[i]) queue.push_back(i);
  }
  while (!queue.empty()) {
    const std::size_t x = queue.back();
    queue.pop_back();
    for (std::size_t k = starts[x]; k < starts[x + 1]; ++k) {
      if (!dead[preds[k]]) {
        dead[preds[k]] = 1;
        queue.push_back(preds[k]);
      }
    }
  }
  std::vector<std::uint8_t> transparent(n, 0);
  for (std::uint32_t q = 0; q < n; ++q) transparent[q] = dead[node(q, 0)] ? 0 : 1;
  return transparent;
}

}  // namespace quenlor::runtime::artifact

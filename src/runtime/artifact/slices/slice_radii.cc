// All-states repeat radii: death costs over (terminal state, slice state)
// pairs, seeded where a slice class has a byte the terminal cannot take and
// spread backwards along the product edges by a shortest-path search.
#include "runtime/artifact/slices/slice_radii.h"

#include <algorithm>
#include <deque>
#include <map>
#include <queue>

#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime::artifact {
namespace {

using lexer::VocabPartitionDfa;

bool live_for(const lexer::DFAState& state, std::uint32_t group) {
  return state.finalizers.contains(group) || state.possible_future_group_ids.contains(group);
}

}  // namespace

void ProductDeathCosts::solve() {
  using Item = std::pair<std::uint64_t, std::size_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  for (std::size_t p = 0; p < death_.size(); ++p) {
    if (death_[p] != kInfinite) heap.push({death_[p], p});
  }
  while (!heap.empty()) {
    const auto [value, p] = heap.top();
    heap.pop();
    if (value != death_[p]) continue;
    for (const Edge& e : reverse_[p]) {
      const std::uint64_t candidate = saturating_add(value, e.weight);
      if (candidate < death_[e.from]) {
        death_[e.from] = candidate;
        heap.push({candidate, e.from});
      }
    }
  }
}

std::vector<std::uint32_t> slice_completion_distances(const VocabPartitionDfa& slice) {
  const std::uint32_t m = slice.num_states();
  std::vector<std::vector<std::uint32_t>> reverse(m);
  for (std::uint32_t s = 0; s < m; ++s) {
    std::vector<std::uint32_t> targets;
    for (std::uint32_t c = 0; c < slice.class_count; ++c) {
      const std::uint32_t t = slice.transitions[std::size_t{s} * slice.class_count + c];
      if (t < m) targets.push_back(t);
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    for (std::uint32_t t : targets) reverse[t].push_back(s);
  }
  std::vector<std::uint32_t> mi(m, kNoDistance);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < m; ++s) {
    if (slice.accepting[s]) {
      mi[s] = 0;
      queue.push_back(s);
    }
  }
  while (!queue.empty()) {
    const std::uint32_t t = queue.front();
    queue.pop_front();
    const std::uint32_t weight = slice.accepting[t] ? 1 : 0;  // of an edge into t
    for (std::uint32_t s : reverse[t]) {
      const std::uint32_t value = mi[t] + weight;
      if (value < mi[s]) {
        mi[s] = value;
        if (weight == 0) {
          queue.push_front(s);
        } else {
          queue.push_back(s);
        }
      }
    }
  }
  return mi;
}

std::optional<SliceTransparency> terminal_dfa_partition_all_transparency_and_repeat_radii(
    const lexer::DFA& dfa, std::uint32_t group, const VocabPartitionDfa& slice, std::uint32_t cap) {
  if (dfa.has_epsilon_transitions()) return std::nullopt;
  const std::uint32_t n = static_cast<std::uint32_t>(dfa.num_states());
  const std::uint32_t m = slice.num_states();
  SliceTransparency out;
  out.transparent.assign(n, 0);
  out.radii.assign(n, 0);
  if (n == 0 || m == 0 || slice.class_count == 0) return out;
  out.product_pairs = std::uint64_t{n} * m;

  std::vector<std::uint8_t> live(n);
  for (std::uint32_t d = 0; d < n; ++d) live[d] = live_for(dfa.states()[d], group) ? 1 : 0;
  std::vector<std::vector<std::uint8_t>> class_bytes(slice.class_count);
  for (int b = 0; b < 256; ++b) class_bytes[slice.byte_to_class[b]].push_back(static_cast<std::uint8_t>(b));
  const std::vector<std::uint32_t> mi = slice_completion_distances(slice);
  struct Move {
    std::uint32_t cls, target, weight;
  };
  std::vector<std::vector<Move>> moves(m);
  for (std::uint32_t s = 0; s < m; ++s) {
    if (!slice.can_reach_accepting[s]) continue;
    for (std::uint32_t k = 0; k < slice.class_count; ++k) {
      if (class_bytes[k].empty()) continue;
      const std::uint32_t t = slice.step(s, class_bytes[k].front());
      if (t < m && slice.can_reach_accepting[t]) moves[s].push_back({k, t, slice.accepting[t] ? 1u : 0u});
    }
  }

  ProductDeathCosts death(n, m);
  death.for_each_live_pair(slice, live, [&](std::uint32_t d, std::uint32_t s, std::size_t from) {
    for (const Move& move : moves[s]) {
      std::vector<std::uint32_t> targets;
      bool blocked = false;
      for (std::uint8_t b : class_bytes[move.cls]) {
        const std::optional<std::uint32_t> t = dfa.step(d, b);
        if (t && *t < n && live[*t]) {
          targets.push_back(*t);
        } else {
          blocked = true;
        }
      }
      if (blocked && mi[move.target] != kNoDistance) death.seed(from, std::uint64_t{move.weight} + mi[move.target]);
      std::sort(targets.begin(), targets.end());
      targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
      for (std::uint32_t t : targets) {
        death.edge(from, death.pair(t, move.target), move.weight);
        out.product_edges = saturating_add(out.product_edges, 1);
      }
    }
  });
  death.solve();
  const bool start_live = slice.can_reach_accepting[0] != 0;
  for (std::uint32_t d = 0; d < n; ++d) {
    const std::uint64_t x = death.at(d, 0);
    out.transparent[d] = start_live ? (live[d] && x == ProductDeathCosts::kInfinite) : live[d];
    out.radii[d] = live[d] ? ProductDeathCosts::radius(x, cap) : 0;
  }
  return out;
}

std::optional<SliceTransparency> terminal_dfa_partition_all_transparent_states(const lexer::DFA& dfa,
                                                                               std::uint32_t group,
                                                                               const VocabPartitionDfa& slice) {
  std::optional<SliceTransparency> out = terminal_dfa_partition_all_transparency_and_repeat_radii(dfa, group, slice, 0);
  if (out) out->radii.clear();
  return out;
}

namespace {
template <typename Entry, typename Key>
void intern_rows(std::vector<std::vector<Entry>> rows, Key key, std::vector<std::uint32_t>& row_ids,
                 std::vector<std::uint32_t>& offsets, std::vector<Entry>& flat) {
  std::map<std::vector<Entry>, std::uint32_t> seen;
  offsets.assign(1, 0);
  for (std::vector<Entry>& row : rows) {
    std::stable_sort(row.begin(), row.end(), [&](const Entry& a, const Entry& b) { return key(a) < key(b); });
    row.erase(std::unique(row.begin(), row.end(), [&](const Entry& a, const Entry& b) { return key(a) == key(b); }),
              row.end());
    auto [it, inserted] = seen.emplace(row, static_cast<std::uint32_t>(seen.size()));
    if (inserted) {
      flat.insert(flat.end(), row.begin(), row.end());
      offsets.push_back(static_cast<std::uint32_t>(flat.size()));
    }
    row_ids.push_back(it->second);
  }
}
}  // namespace

InternedRadiusRows intern_radius_rows(std::vector<std::vector<std::pair<std::uint32_t, std::uint16_t>>> rows) {
  InternedRadiusRows out;
  intern_rows(std::move(rows), [](const std::pair<std::uint32_t, std::uint16_t>& e) { return e.first; }, out.row_ids,
              out.offsets, out.entries);
  return out;
}

InternedTerminalRows intern_terminal_rows(std::vector<std::vector<std::uint32_t>> rows) {
  InternedTerminalRows out;
  intern_rows(std::move(rows), [](std::uint32_t t) { return t; }, out.row_ids, out.offsets, out.terminals);
  return out;
}

}  // namespace quenlor::runtime::artifact

// One run of the observation bit minimizer: support pass, quotient,
// reachability, merging by height, point decoding, export, reconstruction.
//
// After the support pass every edge row lies inside its target's support,
// and a state's support is exactly what some word accepts from it. So two
// states may share a group when they agree wherever both supports meet:
// nothing outside a state's support ever reaches it, and a group can take
// the union of its members' rows. States are merged greedily from the sinks
// upward (a state's targets are always lower), trying only groups founded
// in the same height bucket; the start state has the greatest height and
// stays alone.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <tuple>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "compiler/boundary/walk/bit_minimize.h"
#include "compiler/pool.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/table_growth.h"

namespace quenlor::compiler::boundary_bit_minimize {

namespace {

using Clock = std::chrono::steady_clock;

// Point decoding gives up past this many (tsid, token) points.
constexpr std::size_t kMaxPoints = 0x8000;
// Parallel export pays only from this many groups.
constexpr std::size_t kParallelExportGroups = 256;

struct Group {
  std::vector<Edge> edges;
  std::uint32_t final_row = 0;
  std::uint32_t support = 0;
  bool marked = false;
};

// A union with the shortcuts for 0, 1 and equal ids.
std::optional<std::uint32_t> join_rows(Masks& masks, std::uint32_t a, std::uint32_t b) {
  if (a == 1 || b == 1) return 1u;
  if (a == 0 || a == b) return b;
  if (b == 0) return a;
  return masks.boolean_row(a, b, false);
}

// r ∩ T with the shortcuts; the memo holds the general case.
std::optional<std::uint32_t> trim_row(Masks& masks, std::uint32_t r, std::uint32_t t) {
  if (r == 0 || t == 0) return 0u;
  if (r == t || t == 1) return r;
  if (r == 1) return t;
  const std::uint32_t lo = std::min(r, t), hi = std::max(r, t);
  if (const std::optional<std::uint32_t> known = masks.memo_intersection(lo, hi)) return known;
  const std::optional<std::uint32_t> id = masks.boolean_row(r, t, true);
  if (id) masks.remember_intersection(lo, hi, *id);
  return id;
}

struct SignatureKey {
  std::uint32_t final_row;
  std::vector<Edge> edges;
  friend bool operator==(const SignatureKey&, const SignatureKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const SignatureKey& k) {
    h = H::combine(std::move(h), k.final_row, k.edges.size());
    for (const Edge& e : k.edges) h = H::combine(std::move(h), e.label, e.target, e.row);
    return h;
  }
};

std::uint64_t signature_hash(const State& s) {
  std::uint64_t h = absl::HashOf(s.final_row, s.edges.size());
  for (const Edge& e : s.edges) h = absl::HashOf(h, e.label, e.target, e.row);
  return h;
}

// The merge of one minimization; nullopt from `run` declines it.
class HeightMerge {
 public:
  HeightMerge(std::vector<State>& states, const std::vector<std::uint32_t>& support,
              const std::vector<std::size_t>& height, const std::vector<bool>& visited, Masks& masks,
              BitMinimizeProfile& profile)
      : states_(states), support_(support), height_(height), visited_(visited), masks_(masks), profile_(profile) {}

  // Fills `group_of` (unvisited states stay in the dead group 0).
  std::optional<std::vector<Group>> run(std::vector<std::uint32_t>& group_of) {
    const MinimizeSwitches& sw = masks_.switches();
    const bool contained = sw.contained_merges;
    if (sw.profile_compose) diag::line("[quenlor/profile][min_contained_merges] enabled=%s", contained ? "true" : "false");
    std::size_t max_height = 0;
    for (const std::size_t h : height_) max_height = std::max(max_height, h);
    std::vector<std::vector<std::uint32_t>> buckets(max_height + 1);
    for (std::uint32_t q = 0; q < states_.size(); ++q) {
      if (visited_[q]) buckets[height_[q]].push_back(q);
    }
    groups_.assign(1, Group{});
    for (std::vector<std::uint32_t>& bucket : buckets) {
      std::ranges::sort(bucket, [&](std::uint32_t a, std::uint32_t b) {
        return std::make_tuple(masks_.ones(support_[a]), states_[a].edges.size(), a) >
               std::make_tuple(masks_.ones(support_[b]), states_[b].edges.size(), b);
      });
      const bool row_reuse = sw.row_reuse;
      const std::size_t g0 = groups_.size();
      absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 1>> by_hash;
      absl::flat_hash_map<SignatureKey, std::uint32_t> by_key;
      for (const std::uint32_t q : bucket) {
        State& s = states_[q];
        // The signature, written into the state itself: targets become groups.
        for (Edge& e : s.edges) e.target = e.row != 0 ? group_of[e.target] : 0;
        std::optional<std::uint32_t> exact;
        std::uint64_t hash = 0;
        if (row_reuse) {
          hash = signature_hash(s);
          if (const auto it = by_hash.find(hash); it != by_hash.end()) {
            for (const auto& [other, g] : it->second) {
              if (states_[other].final_row == s.final_row && states_[other].edges == s.edges) {
                exact = g;
                break;
              }
            }
          }
        } else if (const auto it = by_key.find(SignatureKey{s.final_row, s.edges}); it != by_key.end()) {
          exact = it->second;
        }
        if (exact) {
          ++profile_.exact_hits;
          group_of[q] = *exact;
          continue;
        }
        std::optional<std::uint32_t> chosen;
        for (std::size_t g = g0; g < groups_.size(); ++g) {
          if (++profile_.compatibility_attempts > kMaxCompatibilityAttempts || masks_.row_count() > kMaxRows) {
            return std::nullopt;
          }
          if (compatible(groups_[g], q)) {
            chosen = static_cast<std::uint32_t>(g);
            break;
          }
        }
        if (chosen) {
          if (!take(groups_[*chosen], q, contained)) return std::nullopt;
        } else {
          chosen = static_cast<std::uint32_t>(groups_.size());
          groups_.push_back(Group{s.edges, s.final_row, support_[q], s.marked});
        }
        group_of[q] = *chosen;
        if (row_reuse) {
          by_hash[hash].emplace_back(q, *chosen);
        } else {
          by_key.emplace(SignatureKey{s.final_row, s.edges}, *chosen);
        }
      }
    }
    return std::move(groups_);
  }

 private:
  bool compatible(const Group& g, std::uint32_t q) const {
    const State& s = states_[q];
    if (g.marked != s.marked) return false;
    if (g.marked && !std::ranges::equal(g.edges, s.edges, {}, &Edge::label, &Edge::label)) return false;
    const std::uint32_t sg = g.support, sq = support_[q];
    if (!masks_.equal_on_overlap(g.final_row, s.final_row, sg, sq)) return false;
    std::size_t i = 0, j = 0;
    while (i < g.edges.size() || j < s.edges.size()) {
      if (j == s.edges.size() || (i < g.edges.size() && g.edges[i].label < s.edges[j].label)) {
        if (!masks_.equal_on_overlap(g.edges[i].row, 0, sg, sq)) return false;
        ++i;
      } else if (i == g.edges.size() || s.edges[j].label < g.edges[i].label) {
        if (!masks_.equal_on_overlap(0, s.edges[j].row, sg, sq)) return false;
        ++j;
      } else {
        const Edge& a = g.edges[i];
        const Edge& b = s.edges[j];
        if (a.row != 0 && b.row != 0 && a.target != b.target) return false;
        if (!masks_.equal_on_overlap(a.row, b.row, sg, sq)) return false;
        ++i;
        ++j;
      }
    }
    return true;
  }

  // Whether q's support adds nothing to g's, word by word.
  bool covered(std::uint32_t g_support, std::uint32_t q_support) const {
    const absl::Span<const std::uint64_t> g = masks_.row(g_support), q = masks_.row(q_support);
    for (std::size_t w = 0; w < g.size(); ++w) {
      if ((q[w] & ~g[w]) != 0) return false;
    }
    return true;
  }

  bool take(Group& g, std::uint32_t q, bool contained) {
    const State& s = states_[q];
    const std::uint32_t sq = support_[q];
    if (contained && (g.support == 1 || sq == 0 || g.support == sq || (g.support != 0 && covered(g.support, sq)))) {
      return true;
    }
    const std::optional<std::uint32_t> support = join_rows(masks_, g.support, sq);
    if (!support) return false;
    g.support = *support;
    const std::optional<std::uint32_t> final_row = join_rows(masks_, g.final_row, s.final_row);
    if (!final_row) return false;
    g.final_row = *final_row;
    std::vector<Edge> merged;
    merged.reserve(std::max(g.edges.size(), s.edges.size()));
    std::size_t i = 0, j = 0;
    while (i < g.edges.size() || j < s.edges.size()) {
      if (j == s.edges.size() || (i < g.edges.size() && g.edges[i].label < s.edges[j].label)) {
        merged.push_back(g.edges[i++]);
      } else if (i == g.edges.size() || s.edges[j].label < g.edges[i].label) {
        merged.push_back(s.edges[j++]);
      } else {
        const Edge& a = g.edges[i++];
        const Edge& b = s.edges[j++];
        const std::optional<std::uint32_t> row = join_rows(masks_, a.row, b.row);
        if (!row) return false;
        merged.push_back(Edge{a.label, a.row != 0 ? a.target : b.target, *row});
      }
    }
    g.edges = std::move(merged);
    return true;
  }

  std::vector<State>& states_;
  const std::vector<std::uint32_t>& support_;
  const std::vector<std::size_t>& height_;
  const std::vector<bool>& visited_;
  Masks& masks_;
  BitMinimizeProfile& profile_;
  std::vector<Group> groups_;
};

// Builds the point layout from pairwise disjoint atom weights; false (no
// points) when an atom is full, the atoms overlap, there are more atoms
// than bits or more than kMaxPoints points.
bool decode_points(Masks& masks) {
  masks.clear_points();
  if (!masks.atom_weights()) return false;
  const std::vector<Weight>& atoms = *masks.atom_weights();
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::size_t>> points;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (i >= 64 * masks.words() || atoms[i].is_full()) return false;
    for (const weight::TsidMapEntry& e : atoms[i].range_entries()) {
      const std::uint64_t states = static_cast<std::uint64_t>(e.end) - e.start + 1;
      const std::uint64_t tokens = e.set->count();
      if (tokens != 0 && states > (kMaxPoints - points.size()) / tokens) return false;
      for (std::uint64_t t = e.start; t <= e.end; ++t) {
        for (const weight::U32Range& r : e.set->ranges()) {
          for (std::uint64_t k = r.start; k <= r.end; ++k) {
            points.emplace_back(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(k), i);
          }
        }
      }
    }
  }
  std::ranges::sort(points);
  std::vector<PointRow> rows;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto [tsid, token, observation] = points[i];
    if (i > 0 && std::get<0>(points[i - 1]) == tsid && std::get<1>(points[i - 1]) == token) return false;
    if (rows.empty() || rows.back().tsid != tsid) rows.push_back(PointRow{tsid, {}});
    rows.back().tokens.emplace_back(token, observation);
  }
  masks.set_points(std::move(rows));
  return true;
}

// 1. Kahn's order, first in first out; none when the states hold a cycle.
std::optional<std::vector<std::uint32_t>> kahn_order(const std::vector<State>& states,
                                                     std::vector<std::size_t>& in_degree) {
  const std::size_t n = states.size();
  std::vector<std::uint32_t> order;
  order.reserve(n);
  for (std::uint32_t q = 0; q < n; ++q) {
    if (in_degree[q] == 0) order.push_back(q);
  }
  for (std::size_t head = 0; head < order.size(); ++head) {
    for (const Edge& e : states[order[head]].edges) {
      QUENLOR_INVARIANT(e.target < n && in_degree[e.target] > 0, "bit minimizer edge target out of range");
      if (--in_degree[e.target] == 0) order.push_back(e.target);
    }
  }
  if (order.size() != n) return std::nullopt;
  return order;
}

// Per state the union of its final row and its edge rows, and its height.
struct Supports {
  std::vector<std::uint32_t> support;
  std::vector<std::size_t> height;
};

// 2. Supports, sinks first; every edge row trimmed to its target's support
// and, unless the state is marked, empty edges dropped. None when a row
// table fills.
std::optional<Supports> compute_supports(std::vector<State>& states, Masks& masks,
                                         const std::vector<std::uint32_t>& order) {
  const std::size_t n = states.size();
  const MinimizeSwitches& sw = masks.switches();
  const Clock::time_point push_start = Clock::now();
  Supports out{std::vector<std::uint32_t>(n, 0), std::vector<std::size_t>(n, 0)};
  std::vector<std::uint32_t>& support = out.support;
  std::vector<std::size_t>& height = out.height;
  std::vector<std::uint32_t> stamps;
  std::size_t duplicates = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::uint32_t q = *it;
    State& s = states[q];
    const bool dedup = sw.dedup_support && s.edges.size() >= 8;
    const std::uint32_t stamp = q + 1;
    // Whether the row already carries this state's stamp; stamps it.
    auto seen = [&](std::uint32_t r) {
      if (r >= stamps.size()) stamps.resize(std::max<std::size_t>(masks.row_count(), r + 1), 0);
      if (stamps[r] == stamp) return true;
      stamps[r] = stamp;
      return false;
    };
    if (dedup) seen(s.final_row);
    std::uint32_t acc = s.final_row;
    std::vector<std::uint64_t> buffer;
    for (Edge& e : s.edges) {
      const std::optional<std::uint32_t> trimmed = trim_row(masks, e.row, support[e.target]);
      if (!trimmed) return std::nullopt;
      e.row = *trimmed;
      if (e.row == 0) continue;
      height[q] = std::max(height[q], height[e.target] + 1);
      if (dedup && seen(e.row)) {
        ++duplicates;
        continue;
      }
      if (!buffer.empty()) {
        const absl::Span<const std::uint64_t> r = masks.row(e.row);
        for (std::size_t w = 0; w < buffer.size(); ++w) buffer[w] |= r[w];
      } else if (acc == 0) {
        acc = e.row;
      } else if (acc == 1 || acc == e.row) {
      } else if (e.row == 1) {
        acc = 1;
      } else {
        const absl::Span<const std::uint64_t> a = masks.row(acc), r = masks.row(e.row);
        buffer.assign(a.begin(), a.end());
        for (std::size_t w = 0; w < buffer.size(); ++w) buffer[w] |= r[w];
      }
    }
    if (!buffer.empty()) {
      const std::optional<std::uint32_t> id = masks.intern(std::move(buffer));
      if (!id) return std::nullopt;
      acc = *id;
    }
    support[q] = acc;
    if (!s.marked) std::erase_if(s.edges, [](const Edge& e) { return e.row == 0; });
  }
  if (sw.profile_compose) {
    diag::line("[quenlor/profile][min_support_dedup] enabled=%s duplicates=%zu indexed_masks=%zu push_ms=%.3f",
               sw.dedup_support ? "true" : "false", duplicates, stamps.size(), ms_since(push_start));
  }
  return out;
}

// 5. Reachability from `start` through nonempty rows.
std::vector<bool> reachable(const std::vector<State>& states, const std::vector<std::uint32_t>& support,
                            std::uint32_t start) {
  std::vector<bool> visited(states.size(), false);
  std::vector<std::uint32_t> stack{start};
  while (!stack.empty()) {
    const std::uint32_t q = stack.back();
    stack.pop_back();
    if (visited[q] || support[q] == 0) continue;
    visited[q] = true;
    for (const Edge& e : states[q].edges) {
      if (e.row != 0) stack.push_back(e.target);
    }
  }
  return visited;
}

// 7. Point decoding, under its switch.
void select_point_decoding(Masks& masks, Clock::time_point since) {
  const MinimizeSwitches& sw = masks.switches();
  if (!sw.point_decode) return;
  const bool selected = decode_points(masks);
  if (!sw.profile_compose) return;
  std::size_t rows = 0, points = 0;
  if (selected) {
    rows = masks.points()->size();
    for (const PointRow& p : *masks.points()) points += p.tokens.size();
  }
  diag::line("[quenlor/profile][min_point_decoder] selected=%s rows=%zu points=%zu prepare_ms=%.3f",
             selected ? "true" : "false", rows, points, ms_since(since));
}

// 8. The groups' rows exported as weights ahead of the DWA, in parallel
// for large results; the rest are exported as the DWA reads them.
absl::flat_hash_map<std::uint32_t, Weight> export_rows_ahead(const std::vector<Group>& groups, const Masks& masks) {
  absl::flat_hash_map<std::uint32_t, Weight> exported;
  if (!masks.switches().parallel_weight_export || groups.size() < kParallelExportGroups) return exported;
  run_with_compile_thread_pool([&] {
    if (fork_safe::max_concurrency() < 2) return;
    std::vector<std::uint32_t> ids;
    absl::flat_hash_set<std::uint32_t> seen;
    auto note = [&](std::uint32_t id) {
      if (seen.insert(id).second) ids.push_back(id);
    };
    for (const Group& g : groups) {
      note(g.final_row);
      for (const Edge& e : g.edges) note(e.row);
    }
    std::vector<Weight> weights(ids.size());
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, ids.size()), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) weights[i] = masks.export_row(ids[i]);
    });
    memory::make_room(exported, ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) exported.emplace(ids[i], std::move(weights[i]));
  });
  return exported;
}

// 9. One DWA state per group; `transitions` counts its edges.
DWA dwa_of_groups(const std::vector<Group>& groups, std::uint32_t start_group, const Masks& masks,
                  absl::flat_hash_map<std::uint32_t, Weight>& exported, std::size_t& transitions) {
  auto weight_of = [&](std::uint32_t id) -> const Weight& {
    auto it = exported.find(id);
    if (it == exported.end()) it = exported.emplace(id, masks.export_row(id)).first;
    return it->second;
  };
  DWA dwa;
  dwa.states.assign(groups.size(), weighted_automata::DWAState{});
  transitions = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    weighted_automata::DWAState& out = dwa.states[g];
    if (groups[g].final_row != 0) out.final_weight = weight_of(groups[g].final_row);
    weighted_automata::DwaRowMap row;
    for (const Edge& e : groups[g].edges) {
      row.emplace(e.label, weighted_automata::DwaArc{e.target, weight_of(e.row)});
    }
    transitions += row.size();
    out.transitions = weighted_automata::DwaTransitionMap(std::move(row));
  }
  dwa.start_state = start_group;
  dwa.shared_transition_rows = false;
  dwa.invalidate_graph_caches();
  return dwa;
}

}  // namespace

std::optional<BitMinimized> minimize_prepared_with_observations(std::vector<State> states, Masks masks,
                                                                std::vector<std::size_t> in_degree,
                                                                std::size_t input_edges, std::uint32_t start,
                                                                bool referenced_observations, double convert_ms) {
  const std::size_t n = states.size();
  QUENLOR_INVARIANT(start < n, "bit minimizer start state out of range");
  QUENLOR_INVARIANT(in_degree.size() == n, "bit minimizer in-degrees do not match the states");
  BitMinimizeProfile profile;
  profile.input_states = n;
  profile.input_edges = input_edges;
  profile.convert_ms = convert_ms;

  const std::optional<std::vector<std::uint32_t>> order = kahn_order(states, in_degree);
  if (!order) return std::nullopt;
  const Clock::time_point push_start = Clock::now();
  std::optional<Supports> supports = compute_supports(states, masks, *order);
  if (!supports) return std::nullopt;
  const double support_ms = ms_since(push_start);
  std::vector<std::uint32_t>& support = supports->support;

  // 4. The observation quotient.
  const Clock::time_point quotient_start = Clock::now();
  masks.compress_selected_observations(states, support, supports->height, start, *order, referenced_observations,
                                       profile);
  profile.quotient_ms = ms_since(quotient_start);

  const Clock::time_point reach_start = Clock::now();
  const std::vector<bool> visited = reachable(states, support, start);
  profile.push_ms = support_ms + ms_since(reach_start);

  // 6. Merge by height.
  const Clock::time_point merge_start = Clock::now();
  std::vector<std::uint32_t> group_of(n, 0);
  std::optional<std::vector<Group>> merged =
      HeightMerge(states, support, supports->height, visited, masks, profile).run(group_of);
  if (!merged) return std::nullopt;
  const std::vector<Group>& groups = *merged;
  profile.merge_ms = ms_since(merge_start);

  const Clock::time_point reconstruct_start = Clock::now();
  select_point_decoding(masks, reconstruct_start);
  absl::flat_hash_map<std::uint32_t, Weight> exported = export_rows_ahead(groups, masks);
  std::size_t transitions = 0;
  DWA dwa = dwa_of_groups(groups, group_of[start], masks, exported, transitions);
  profile.output_states = groups.size();
  profile.output_edges = transitions;
  profile.weights = masks.row_count();
  profile.reconstruct_ms = ms_since(reconstruct_start);
  return BitMinimized{std::move(dwa), profile};
}

std::optional<BitMinimized> minimize_prepared(std::vector<State> states, Masks masks,
                                              std::vector<std::size_t> in_degree, std::size_t input_edges,
                                              std::uint32_t start, double convert_ms) {
  // Read before `masks` moves into the call.
  const bool referenced = masks.switches().referenced_observations;
  return minimize_prepared_with_observations(std::move(states), std::move(masks), std::move(in_degree), input_edges,
                                             start, referenced, convert_ms);
}

}  // namespace quenlor::compiler::boundary_bit_minimize

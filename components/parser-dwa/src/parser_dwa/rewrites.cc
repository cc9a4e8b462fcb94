// Row rewrites of the parser DWA between and after its determinizations:
// possible outgoing ids, default edges, final-weight subtraction, the
// final-leaf collapse and the unreachable-state trim.
#include <algorithm>
#include <cstdio>
#include <deque>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/parallel_reduce.h"
#include "oneapi/tbb/task_arena.h"
#include "pool.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/weight/scoped_cache.h"

namespace quenlor::parser_dwa {

using detail::for_ranges;
using detail::pool_threads;
using weight::ScopedWeightOpCache;
using weighted_automata::DwaArc;
using weighted_automata::DwaRowMap;

namespace {

constexpr std::size_t kParallelRewriteMinStates = 16384;

// Subtracts `w` from the row's edges (only those into `target` other than the
// default, when given); empty edges go. Under the weights' sentinel algebra
// full - w stays full, so only an actual change counts.
bool subtract_from_edges(weighted_automata::DwaTransitionMap& transitions, const Weight& w,
                         std::optional<std::uint32_t> target) {
  auto selected = [&](std::int32_t label, std::uint32_t to) {
    return !target || (label != kParserDefaultLabel && to == *target);
  };
  bool touches = false;
  for (auto entries = transitions.entries(); auto e = entries.next();) {
    if (selected(e->label, e->target) && !(e->weight->difference(w) == *e->weight)) {
      touches = true;
      break;
    }
  }
  if (!touches) return false;
  DwaRowMap& row = transitions.write();
  for (auto e = row.begin(); e != row.end();) {
    if (selected(e->first, e->second.target)) {
      e->second.weight = e->second.weight.difference(w);
      if (e->second.weight.is_empty()) {
        e = row.erase(e);
        continue;
      }
    }
    ++e;
  }
  return true;
}

}  // namespace

// ---- Possible outgoing ids ---------------------------------------------------

namespace {

// The labels of one NWA state: nothing (no edges), any label, or its labels
// in range.
struct OutgoingIds {
  bool edges = false, any = false;
  std::vector<std::uint32_t> ids;
};

OutgoingIds outgoing_ids_of_state(const weighted_automata::NWAState& state, std::uint32_t label_count) {
  OutgoingIds o;
  o.edges = !state.transitions.empty();
  for (const auto& [label, edges] : state.transitions) {
    if (label == kParserDefaultLabel) {
      o.any = true;
      o.ids.clear();
      break;
    }
    if (label >= 0 && static_cast<std::uint32_t>(label) < label_count) o.ids.push_back(label);
  }
  return o;
}

constexpr std::uint32_t kUnnamed = 0xFFFFFFFFu;

// The labels of the states the supports name, kept once per named state
// (`slot` maps a state to its entry) rather than once per NWA state: a
// composed NWA's supports name a small part of it.
struct NamedOutgoing {
  std::vector<std::uint32_t> slot;
  std::vector<OutgoingIds> ids;
  const OutgoingIds* find(std::uint32_t m) const {
    return m < slot.size() && slot[m] != kUnnamed ? &ids[slot[m]] : nullptr;
  }
};

// `seen` is a zeroed scratch of label_count bytes, zeroed again on return.
PossibleOutgoingIds possible_outgoing_ids_of_support(const std::vector<std::uint32_t>& support,
                                                     const NamedOutgoing& outgoing, std::uint32_t label_count,
                                                     std::vector<char>& seen) {
  auto finish = [&](std::vector<std::uint32_t> ids) {
    if (ids.empty()) return PossibleOutgoingIds::empty();
    if (ids.size() == label_count) return PossibleOutgoingIds::all();
    return PossibleOutgoingIds{PossibleOutgoingIds::Kind::kSet, std::move(ids)};
  };
  if (support.size() == 1) {
    const OutgoingIds* o = outgoing.find(support[0]);
    if (o == nullptr || !o->edges) return PossibleOutgoingIds::empty();
    if (o->any) return PossibleOutgoingIds::all();
    return finish(o->ids);
  }
  std::vector<std::uint32_t> ids;
  bool all = false;
  for (std::uint32_t m : support) {
    const OutgoingIds* o = outgoing.find(m);
    if (o == nullptr || !o->edges) continue;
    if (o->any) {
      all = true;
      break;
    }
    for (std::uint32_t id : o->ids) {
      if (!seen[id]) {
        seen[id] = 1;
        ids.push_back(id);
      }
    }
    if (ids.size() == label_count) break;
  }
  for (std::uint32_t id : ids) seen[id] = 0;
  if (all) return PossibleOutgoingIds::all();
  std::sort(ids.begin(), ids.end());
  return finish(std::move(ids));
}

constexpr std::size_t kParallelPossibleMinSupports = 1024;

}  // namespace

std::vector<PossibleOutgoingIds> build_possible_outgoing_ids_by_state(
    const NWA& nwa, const std::vector<std::vector<std::uint32_t>>& supports, std::uint32_t label_count) {
  return build_possible_outgoing_ids_by_state(nwa, supports, label_count, Settings::read());
}

std::vector<PossibleOutgoingIds> build_possible_outgoing_ids_by_state(
    const NWA& nwa, const std::vector<std::vector<std::uint32_t>>& supports, std::uint32_t label_count,
    const Settings& settings) {
  const std::size_t n = nwa.states().size();
  const bool parallel = pool_threads() > 1 &&
                        n >= settings.possible_outgoing_parallel_min_nwa_states &&
                        !settings.parallel_possible_outgoing_disabled;
  // Only states some support names are asked for.
  NamedOutgoing outgoing{std::vector<std::uint32_t>(n, kUnnamed), {}};
  std::vector<std::uint32_t> named;
  for (const auto& support : supports) {
    for (std::uint32_t m : support) {
      if (m < n && outgoing.slot[m] == kUnnamed) {
        outgoing.slot[m] = static_cast<std::uint32_t>(named.size());
        named.push_back(m);
      }
    }
  }
  outgoing.ids.resize(named.size());
  for_ranges(named.size(), parallel, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) outgoing.ids[i] = outgoing_ids_of_state(nwa.states()[named[i]], label_count);
  });
  std::vector<PossibleOutgoingIds> out(supports.size());
  for_ranges(supports.size(), parallel && supports.size() >= kParallelPossibleMinSupports,
             [&](std::size_t lo, std::size_t hi) {
               std::vector<char> seen(label_count, 0);
               for (std::size_t i = lo; i < hi; ++i) {
                 out[i] = possible_outgoing_ids_of_support(supports[i], outgoing, label_count, seen);
               }
             });
  return out;
}

// ---- Default edges -------------------------------------------------------------

void optimize_parser_dwa_defaults_mode(DWA& dwa, const std::vector<PossibleOutgoingIds>& possible,
                                       std::uint32_t label_count, bool hoist_finals) {
  dwa.invalidate_graph_caches();
  bool changed = true;
  while (changed) {
    changed = false;
    // Rows covering exactly their possible ids, all to one target, gain a
    // default edge with the common weight.
    for (std::size_t j = 0; j < std::min(possible.size(), dwa.states.size()); ++j) {
      const PossibleOutgoingIds& p = possible[j];
      const std::size_t size = p.kind == PossibleOutgoingIds::Kind::kAll   ? label_count
                               : p.kind == PossibleOutgoingIds::Kind::kSet ? p.ids.size()
                                                                            : 0;
      if (size <= 1) continue;
      const DwaRowMap& row = dwa.states[j].transitions.view();
      std::vector<std::uint32_t> explicit_ids;
      for (const auto& [label, arc] : row) {
        if (label >= 0 && static_cast<std::uint32_t>(label) < label_count) explicit_ids.push_back(label);
      }
      if (p.kind == PossibleOutgoingIds::Kind::kSet ? explicit_ids != p.ids : explicit_ids.size() != label_count) {
        continue;
      }
      const std::uint32_t target = row.at(static_cast<std::int32_t>(explicit_ids[0])).target;
      std::optional<Weight> common;
      bool one_target = true;
      for (std::uint32_t id : explicit_ids) {
        const DwaArc& arc = row.at(static_cast<std::int32_t>(id));
        if (arc.target != target) {
          one_target = false;
          break;
        }
        common = common ? common->intersection(arc.weight) : arc.weight;
      }
      if (!one_target || common->is_empty()) continue;
      auto it = row.find(kParserDefaultLabel);
      if (it == row.end()) {
        dwa.states[j].transitions.write().emplace(kParserDefaultLabel, DwaArc{target, *common});
        changed = true;
      } else if (it->second.target == target) {
        const Weight u = it->second.weight.union_with(*common);
        if (!(u == it->second.weight)) {
          dwa.states[j].transitions.write().at(kParserDefaultLabel).weight = u;
          changed = true;
        }
      }
    }
    // What a default edge reaches accepted at once is accepted here already.
    if (hoist_finals) {
      for (std::size_t i = 0; i < dwa.states.size(); ++i) {
        const DwaRowMap& row = dwa.states[i].transitions.view();
        auto it = row.find(kParserDefaultLabel);
        if (it == row.end() || it->second.target >= dwa.states.size()) continue;
        const auto& f = dwa.states[it->second.target].final_weight;
        if (!f) continue;
        const Weight hoisted = it->second.weight.intersection(*f);
        if (hoisted.is_empty()) continue;
        auto& mine = dwa.states[i].final_weight;
        const Weight grown = mine ? mine->union_with(hoisted) : hoisted;
        if (!mine || !(grown == *mine)) {
          mine = grown;
          changed = true;
        }
        changed |= subtract_from_edges(dwa.states[i].transitions, hoisted, std::nullopt);
      }
    }
    // Explicit edges to the default's target need not repeat its weight.
    for (std::size_t j = 0; j < dwa.states.size(); ++j) {
      const DwaRowMap& row = dwa.states[j].transitions.view();
      auto it = row.find(kParserDefaultLabel);
      if (it == row.end()) continue;
      const DwaArc d = it->second;
      changed |= subtract_from_edges(dwa.states[j].transitions, d.weight, d.target);
    }
  }
  dwa.invalidate_graph_caches();
}

// ---- Final-weight subtraction ----------------------------------------------


namespace {

// Rewrites state s's row with difference(edge, final) from `diff`.
template <class Diff>
void subtract_row(weighted_automata::DWAState& state, Diff&& diff) {
  if (!state.final_weight || state.final_weight->is_empty()) return;
  const Weight& f = *state.final_weight;
  bool touches = false;
  for (auto entries = state.transitions.entries(); auto e = entries.next();) {
    if (!e->weight->is_disjoint(f)) {
      touches = true;
      break;
    }
  }
  if (!touches) return;
  DwaRowMap& row = state.transitions.write();
  for (auto e = row.begin(); e != row.end();) {
    e->second.weight = diff(e->second.weight, f);
    e = e->second.weight.is_empty() ? row.erase(e) : std::next(e);
  }
}

// The final_subtraction_detail line: what the subtraction will meet.
void report_final_subtraction(const DWA& dwa) {
  using Pair = std::pair<std::uintptr_t, std::uintptr_t>;
  absl::flat_hash_set<Pair> pairs;
  absl::flat_hash_set<std::uintptr_t> finals, edges;
  std::uint64_t with_final = 0, calls = 0;
  for (const auto& s : dwa.states) {
    if (!s.final_weight || s.final_weight->is_empty()) continue;
    ++with_final;
    finals.insert(s.final_weight->ptr_key());
    for (auto entries = s.transitions.entries(); auto e = entries.next();) {
      ++calls;
      edges.insert(e->weight->ptr_key());
      pairs.emplace(e->weight->ptr_key(), s.final_weight->ptr_key());
    }
  }
  using U = unsigned long long;
  std::fprintf(stderr,
               "[quenlor/profile][final_subtraction_detail] states=%zu states_with_final=%llu calls=%llu "
               "unique_pairs=%zu pair_reuse=%llu unique_final_weights=%zu unique_edge_weights=%zu\n",
               dwa.states.size(), U(with_final), U(calls), pairs.size(),
               U(calls > pairs.size() ? calls - pairs.size() : 0), finals.size(), edges.size());
}

}  // namespace

void subtract_final_weights_from_outgoing_dwa_impl(DWA& dwa, bool parallel) {
  subtract_final_weights_from_outgoing_dwa_impl(dwa, parallel, Settings::read());
}

void subtract_final_weights_from_outgoing_dwa_impl(DWA& dwa, bool parallel, const Settings& settings) {
  if (settings.final_subtraction_detail_profile) report_final_subtraction(dwa);
  dwa.invalidate_graph_caches();
  const std::size_t n = dwa.states.size();
  if (!parallel) {
    ScopedWeightOpCache cache;
    for (auto& s : dwa.states) subtract_row(s, [&](const Weight& a, const Weight& b) { return cache.difference(a, b); });
  } else if (n < settings.final_subtraction_global_cache_min_states ||
             settings.final_subtraction_global_cache_disabled) {
    for_ranges(n, true, [&](std::size_t lo, std::size_t hi) {
      ScopedWeightOpCache cache;
      for (std::size_t i = lo; i < hi; ++i) {
        subtract_row(dwa.states[i], [&](const Weight& a, const Weight& b) { return cache.difference(a, b); });
      }
    });
  } else {
    // Every distinct (edge, final) pair once, then the rows from the table.
    using Pair = std::pair<std::uintptr_t, std::uintptr_t>;
    absl::flat_hash_map<Pair, std::size_t> index;
    std::vector<std::pair<Weight, Weight>> pairs;
    for (const auto& s : dwa.states) {
      if (!s.final_weight || s.final_weight->is_empty()) continue;
      for (auto entries = s.transitions.entries(); auto e = entries.next();) {
        if (index.try_emplace(Pair(e->weight->ptr_key(), s.final_weight->ptr_key()), pairs.size()).second) {
          pairs.emplace_back(*e->weight, *s.final_weight);
        }
      }
    }
    std::vector<Weight> differences(pairs.size());
    for_ranges(pairs.size(), true, [&](std::size_t lo, std::size_t hi) {
      ScopedWeightOpCache cache;
      for (std::size_t i = lo; i < hi; ++i) differences[i] = cache.difference(pairs[i].first, pairs[i].second);
    });
    for_ranges(n, true, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        subtract_row(dwa.states[i], [&](const Weight& a, const Weight& b) {
          auto it = index.find(Pair(a.ptr_key(), b.ptr_key()));
          if (it == index.end()) fail_internal_invariant("final-subtraction difference pair was not precomputed");
          return differences[it->second];
        });
      }
    });
  }
  dwa.invalidate_graph_caches();
}

// ---- Final-leaf collapse and trim --------------------------------------------

std::size_t collapse_final_leaf_targets(DWA& dwa) {
  const std::size_t n = dwa.states.size();
  std::vector<std::optional<Weight>> leaf(n);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = dwa.states[i];
    if (s.transitions.len() == 0 && s.final_weight && !s.final_weight->is_empty()) {
      leaf[i] = *s.final_weight;
      any = true;
    }
  }
  if (!any) return 0;
  const std::uint32_t sink = dwa.add_state();
  dwa.set_final_weight(sink, Weight::all());
  auto rewrite = [&](std::size_t lo, std::size_t hi) {
    ScopedWeightOpCache cache;
    std::size_t touched = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      bool into_leaf = false;
      for (auto entries = dwa.states[i].transitions.entries(); auto e = entries.next();) {
        into_leaf = into_leaf || (e->target < n && leaf[e->target]);
      }
      if (!into_leaf) continue;
      DwaRowMap& row = dwa.states[i].transitions.write();
      for (auto e = row.begin(); e != row.end();) {
        if (e->second.target < n && leaf[e->second.target]) {
          ++touched;
          Weight x = cache.intersection(e->second.weight, *leaf[e->second.target]);
          if (x.is_empty()) {
            e = row.erase(e);
            continue;
          }
          e->second = DwaArc{sink, std::move(x)};
        }
        ++e;
      }
    }
    return touched;
  };
  std::size_t touched;
  if (pool_threads() >= 2 && n >= kParallelRewriteMinStates) {
    touched = fork_safe::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, n), std::size_t{0},
        [&](const auto& r, std::size_t acc) { return acc + rewrite(r.begin(), r.end()); }, std::plus<>());
  } else {
    touched = rewrite(0, n);
  }
  if (touched == 0) dwa.states.pop_back();
  dwa.invalidate_graph_caches();
  return touched;
}

void trim_unreachable_dwa(DWA& dwa) {
  const std::size_t n = dwa.states.size();
  QUENLOR_INVARIANT(dwa.start_state < n, "trim needs a start state inside the DWA");
  std::vector<char> reachable(n, 0);
  std::deque<std::size_t> queue{dwa.start_state};
  reachable[dwa.start_state] = 1;
  while (!queue.empty()) {
    const std::size_t s = queue.front();
    queue.pop_front();
    for (auto entries = dwa.states[s].transitions.entries(); auto e = entries.next();) {
      if (e->target < n && !e->weight->is_empty() && !reachable[e->target]) {
        reachable[e->target] = 1;
        queue.push_back(e->target);
      }
    }
  }
  std::vector<std::uint32_t> renumber(n, 0xFFFFFFFFu);
  std::vector<weighted_automata::DWAState> kept;
  kept.reserve(std::count(reachable.begin(), reachable.end(), 1));
  for (std::size_t i = 0; i < n; ++i) {
    if (!reachable[i]) continue;
    renumber[i] = static_cast<std::uint32_t>(kept.size());
    kept.push_back(std::move(dwa.states[i]));
  }
  for_ranges(kept.size(), pool_threads() > 1 && kept.size() >= kParallelRewriteMinStates,
             [&](std::size_t lo, std::size_t hi) {
               for (std::size_t i = lo; i < hi; ++i) {
                 DwaRowMap& row = kept[i].transitions.write();
                 for (auto e = row.begin(); e != row.end();) {
                   if (e->second.weight.is_empty() || e->second.target >= n ||
                       renumber[e->second.target] == 0xFFFFFFFFu) {
                     e = row.erase(e);
                   } else {
                     e->second.target = renumber[e->second.target];
                     ++e;
                   }
                 }
               }
             });
  dwa.start_state = renumber[dwa.start_state];
  dwa.states = std::move(kept);
  dwa.shared_transition_rows = false;
  dwa.invalidate_graph_caches();
}

// ---- Switches ----------------------------------------------------------------


}  // namespace quenlor::parser_dwa

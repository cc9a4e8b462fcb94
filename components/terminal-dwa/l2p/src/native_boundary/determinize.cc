// The subset construction over term ids and its two callers; see
// determinize.h. Labels of one configuration are grouped in an ordered map,
// so configuration numbers follow the input alone.
#include "quenlor/terminal_dwa/native_boundary/determinize.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/table_growth.h"

namespace quenlor::terminal_dwa::native_boundary {
namespace {

using Clock = std::chrono::steady_clock;
using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using Config = absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 1>;

constexpr std::size_t kMaxConfigs = 100000;
constexpr std::uint64_t kMaxGraphEdges = 1000000;
constexpr std::uint64_t kMaxPairs = 2000000;
constexpr std::size_t kMaxNwaStates = 16383;
constexpr std::uint64_t kMaxNwaEdges = 100000;


struct Graph {
  std::vector<SparseState> states;
  std::optional<std::uint32_t> accept;
};

// The configurations reachable from the closure of the start states.
std::optional<Graph> subset_construct(const std::vector<State>& states, const std::vector<std::uint32_t>& starts,
                                      Pool& pool, bool early_leaves, bool direct) {
  Pairs seeds;
  for (std::uint32_t s : starts) seeds.emplace_back(s, 1);
  const Pairs start = closure(states, pool, std::move(seeds));
  std::vector<Config> configs{Config(start.begin(), start.end())};
  absl::flat_hash_map<Config, std::uint32_t> index{{configs[0], 0}};
  std::uint64_t pairs = configs[0].size(), edges = 0;
  Graph out;
  std::vector<std::uint32_t> accept_terms;
  const auto is_leaf = [&](std::uint32_t s) {
    const State& st = states[s];
    if (!st.epsilons.empty()) return false;
    return std::all_of(st.groups.begin(), st.groups.end(), [](const SourceGroup& g) { return g.edges.empty(); });
  };
  const auto accept_state = [&] {
    if (!out.accept) {
      out.accept = static_cast<std::uint32_t>(configs.size());
      configs.emplace_back();
    }
    return *out.accept;
  };
  const auto id_of = [&](Config c) {
    memory::make_room(index);
    const auto [it, fresh] = index.try_emplace(c, static_cast<std::uint32_t>(configs.size()));
    if (fresh) {
      pairs += c.size();
      configs.push_back(std::move(c));
    }
    return it->second;
  };
  for (std::size_t i = 0; i < configs.size(); ++i) {
    if (configs.size() > kMaxConfigs || pool.overflow()) return std::nullopt;
    out.states.emplace_back();
    if (out.accept && i == *out.accept) continue;
    const Config config = configs[i];
    const bool handle_direct = direct && config.size() == 1;
    std::vector<std::uint32_t> finals;
    std::vector<SparseEdge> made;
    std::map<std::int32_t, Pairs> pending;
    for (const auto& [s, w] : config) {
      QUENLOR_INVARIANT(s < states.size(), "configuration state outside the imported graph");
      const State& st = states[s];
      if (const std::uint32_t f = pool.meet(w, st.final); f != 0) finals.push_back(f);
      for (const SourceGroup& group : st.groups) {
        const std::uint32_t g = pool.meet(w, group.term);
        if (g == 0) continue;
        for (const GroupEdge& e : group.edges) {
          std::uint32_t term = g;
          const bool leaf = early_leaves && is_leaf(e.target);
          if (leaf) {
            term = pool.meet(g, states[e.target].final);
            if (term == 0) continue;
          }
          if (handle_direct && e.single) {
            std::uint32_t target;
            if (leaf) {
              accept_terms.push_back(term);
              target = accept_state();
            } else {
              target = id_of(Config{{e.target, term}});
            }
            made.push_back({e.label, target, term});
            ++edges;
          } else {
            pending[e.label].emplace_back(e.target, term);
          }
        }
      }
    }
    out.states[i].final = pool.join_terms(std::move(finals));
    for (auto& [label, list] : pending) {
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      Config successor;
      std::vector<std::uint32_t> terms;
      for (std::size_t a = 0; a < list.size();) {
        std::size_t b = a;
        terms.clear();
        for (; b < list.size() && list[b].first == list[a].first; ++b) terms.push_back(list[b].second);
        const std::uint32_t j = pool.join_terms(terms);
        if (j != 0) successor.emplace_back(list[a].first, j);
        a = b;
      }
      std::vector<std::uint32_t> successor_terms;
      for (const auto& p : successor) successor_terms.push_back(p.second);
      const std::uint32_t term = pool.join_terms(std::move(successor_terms));
      if (term == 0) continue;
      std::uint32_t target;
      if (early_leaves && std::all_of(successor.begin(), successor.end(), [&](const auto& p) { return is_leaf(p.first); })) {
        accept_terms.push_back(term);
        target = accept_state();
      } else {
        target = id_of(std::move(successor));
      }
      made.push_back({label, target, term});
      ++edges;
    }
    if (edges > kMaxGraphEdges || pairs > kMaxPairs || pool.overflow()) return std::nullopt;
    std::stable_sort(made.begin(), made.end(), [](const SparseEdge& a, const SparseEdge& b) { return a.label < b.label; });
    out.states[i].edges.assign(made.begin(), made.end());
  }
  if (pool.overflow()) return std::nullopt;
  if (out.accept) out.states[*out.accept].final = pool.join_terms(std::move(accept_terms));
  return out;
}

// The DWA of the minimised graph, with the profile's export time and pool counts.
Determinized export_graph(const Minimized& graph, Pool& pool, Profile profile) {
  const Clock::time_point begin = Clock::now();
  Determinized out;
  weighted_automata::DWA& dwa = out.dwa;
  dwa.states.assign(graph.states.size(), weighted_automata::DWAState{});
  for (std::size_t i = 0; i < graph.states.size(); ++i) {
    const SparseState& s = graph.states[i];
    if (s.final != 0) dwa.states[i].final_weight = pool.export_term(s.final);
    weighted_automata::DwaRowMap row;
    for (const SparseEdge& e : s.edges) row.emplace(e.label, weighted_automata::DwaArc{e.target, pool.export_term(e.term)});
    dwa.states[i].transitions = weighted_automata::DwaTransitionMap(std::move(row));
  }
  dwa.start_state = graph.start;
  dwa.invalidate_graph_caches();
  profile.export_ms = elapsed_ms(begin);
  profile.states = dwa.states.size();
  profile.weights = pool.term_count();
  profile.token_sets = pool.bit_set_count();
  profile.runs = pool.total_runs();
  out.profile = profile;
  return out;
}

}  // namespace

std::string Profile::display() const {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer,
                "Profile { import_ms: %.3f, min_ms: %.3f, compute_ms: %.3f, export_ms: %.3f, states: %zu, "
                "weights: %zu, token_sets: %zu, runs: %zu }",
                import_ms, min_ms, compute_ms, export_ms, states, weights, token_sets, runs);
  return buffer;
}

Pairs closure(const std::vector<State>& states, Pool& pool, Pairs seeds) {
  std::map<std::uint32_t, std::uint32_t> term_of;
  std::deque<std::uint32_t> queue;
  const auto add = [&](std::uint32_t s, std::uint32_t t) {
    std::uint32_t& current = term_of[s];
    const std::uint32_t u = pool.join(current, t);
    if (u != current) {
      current = u;
      queue.push_back(s);
    }
  };
  for (const auto& [s, t] : seeds) {
    if (t != 0) add(s, t);
  }
  while (!queue.empty() && !pool.overflow()) {
    const std::uint32_t b = queue.front();
    queue.pop_front();
    const std::uint32_t t = term_of[b];
    for (const auto& [target, w] : states.at(b).epsilons) {
      const std::uint32_t v = pool.meet(t, w);
      if (v != 0) add(target, v);
    }
  }
  Pairs out;
  for (const auto& [s, t] : term_of) {
    if (t != 0) out.emplace_back(s, t);
  }
  return out;
}

std::optional<Determinized> run_imported(std::vector<State> states, const std::vector<std::uint32_t>& starts,
                                         Pool pool, bool minimize, double import_ms, const NativeSwitches& switches) {
  const Clock::time_point begin = Clock::now();
  const bool early_leaves = minimize && switches.early_leaves;
  std::optional<Graph> graph =
      subset_construct(states, starts, pool, early_leaves, direct_successors(switches, states.size()));
  if (!graph) return std::nullopt;
  Profile profile;
  profile.import_ms = import_ms;
  profile.compute_ms = elapsed_ms(begin);
  const Clock::time_point min_begin = Clock::now();
  std::optional<Minimized> minimized;
  if (minimize) {
    MinimizeOptions options;
    options.accept_state = graph->accept;
    options.single_class = switches.single_class;
    options.dense_labels = true;
    options.scratch = switches.min_scratch;
    options.profile = switches.profile_min;
    minimized = minimize_sparse_graph(std::move(graph->states), pool, options);
    if (!minimized) return std::nullopt;
  } else {
    minimized = Minimized{std::move(graph->states), 0};
  }
  profile.min_ms = elapsed_ms(min_begin);
  if (pool.overflow()) return std::nullopt;
  return export_graph(*minimized, pool, profile);
}

std::optional<Determinized> compile_sparse(const weighted_automata::NWA& nwa, const NativeSwitches& switches) {
  if (!switches.policy_supported) return std::nullopt;
  const weighted_automata::NwaStates& in = nwa.states();
  const std::size_t n = in.size();
  if (n == 0 || n > kMaxNwaStates) return std::nullopt;
  if (nwa.start_states().empty()) return std::nullopt;
  for (std::uint32_t s : nwa.start_states()) {
    if (s >= n) return std::nullopt;
  }
  std::uint64_t edge_count = 0;
  for (const weighted_automata::NWAState& st : in) {
    for (const auto& [label, targets] : st.transitions) {
      if (label < 0) return std::nullopt;
      for (const auto& e : targets) {
        if (e.target >= n) return std::nullopt;
      }
      edge_count += targets.size();
    }
    for (const auto& e : st.epsilons) {
      if (e.target >= n) return std::nullopt;
    }
    edge_count += st.epsilons.size();
  }
  if (edge_count > kMaxNwaEdges || !nwa.is_acyclic()) return std::nullopt;
  for (const weighted_automata::NWAState& st : in) {
    for (const auto& [label, targets] : st.transitions) {
      for (const auto& e : targets) {
        if (!in[e.target].epsilons.empty()) return std::nullopt;
      }
    }
  }

  const Clock::time_point import_begin = Clock::now();
  Pool pool(PoolKind::kBoundary);
  std::vector<State> states(n);
  for (std::size_t i = 0; i < n; ++i) {
    const weighted_automata::NWAState& st = in[i];
    State& out = states[i];
    if (st.final_weight) {
      const std::optional<std::uint32_t> f = pool.import(*st.final_weight);
      if (!f) return std::nullopt;
      out.final = *f;
    }
    std::vector<std::uintptr_t> group_keys;
    for (const auto& [label, targets] : st.transitions) {
      for (const auto& e : targets) {
        const std::optional<std::uint32_t> term = pool.import(e.weight);
        if (!term) return std::nullopt;
        const auto found = std::find(group_keys.begin(), group_keys.end(), e.weight.ptr_key());
        const std::size_t g = static_cast<std::size_t>(found - group_keys.begin());
        if (found == group_keys.end()) {
          group_keys.push_back(e.weight.ptr_key());
          out.groups.push_back(SourceGroup{{}, *term});
        }
        out.groups[g].edges.push_back({label, e.target, targets.size() == 1});
      }
    }
    for (const auto& e : st.epsilons) {
      const std::optional<std::uint32_t> term = pool.import(e.weight);
      if (!term) return std::nullopt;
      out.epsilons.emplace_back(e.target, *term);
    }
  }
  if (pool.overflow()) return std::nullopt;
  Profile profile;
  profile.import_ms = elapsed_ms(import_begin);

  const Clock::time_point compute_begin = Clock::now();
  std::optional<Graph> graph = subset_construct(states, nwa.start_states(), pool, false, direct_successors(switches, n));
  if (!graph) return std::nullopt;
  profile.compute_ms = elapsed_ms(compute_begin);

  const Clock::time_point min_begin = Clock::now();
  MinimizeOptions options;
  options.profile = switches.profile_min;
  std::optional<Minimized> minimized = minimize_sparse_graph(std::move(graph->states), pool, options);
  if (!minimized || pool.overflow()) return std::nullopt;
  profile.min_ms = elapsed_ms(min_begin);

  return export_graph(*minimized, pool, profile);
}

}  // namespace quenlor::terminal_dwa::native_boundary

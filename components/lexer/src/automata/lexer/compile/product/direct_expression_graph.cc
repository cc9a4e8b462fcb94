// The grouped direct expression graph.
//
// A subset state is a canonical list of (component, state, edge set)
// triples, at most one per (component, state): every edge in the set has its
// component in that state. Reading a class moves each triple along its
// component; a component that accepts hands over to the continuations of
// its edges (the ready configurations of their target nodes, grouped the
// same way). Edge sets are interned, and unions of them are cached by the
// list of set ids, so subset states compare as short integer lists.
//
// States are numbered in discovery order (a last-in first-out work stack,
// classes in ascending order), so the result depends only on the input.
#include "quenlor/lexer/compile/product/direct_expression_graph.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <tbb/parallel_for.h>

#include "automata/lexer/compile/dfa_helpers.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/nfa.h"

namespace quenlor::lexer {
namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Config {
  std::uint32_t component;
  std::uint32_t state;
  std::uint32_t edge_set;
  bool operator==(const Config&) const = default;
  auto operator<=>(const Config&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const Config& c) {
    return H::combine(std::move(h), c.component, c.state, c.edge_set);
  }
};

struct Interner {
  std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> sets;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> unions;
  std::vector<std::uint32_t> scratch;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;

  std::uint32_t intern(const std::vector<std::uint32_t>& edges) {
    auto [it, inserted] = ids.try_emplace(edges, static_cast<std::uint32_t>(sets.size()));
    if (inserted) sets.push_back(std::make_shared<const std::vector<std::uint32_t>>(edges));
    return it->second;
  }
};

// Sorts `in` and writes the canonical list: one triple per (component,
// state), several edge sets merged through the union cache.
void canonicalize(std::vector<Config>& in, Interner& interner, std::vector<Config>& out) {
  std::sort(in.begin(), in.end());
  out.clear();
  std::vector<std::uint32_t> set_ids;
  for (std::size_t i = 0; i < in.size();) {
    std::size_t j = i;
    set_ids.clear();
    while (j < in.size() && in[j].component == in[i].component && in[j].state == in[i].state) {
      if (set_ids.empty() || set_ids.back() != in[j].edge_set) set_ids.push_back(in[j].edge_set);
      ++j;
    }
    std::uint32_t set = set_ids[0];
    if (set_ids.size() > 1) {
      if (auto it = interner.unions.find(set_ids); it != interner.unions.end()) {
        ++interner.hits;
        set = it->second;
      } else {
        ++interner.misses;
        interner.scratch.clear();
        for (std::uint32_t id : set_ids) {
          QUENLOR_INVARIANT(id < interner.sets.size(), "index out of bounds: edge set id");
          const auto& members = *interner.sets[id];
          interner.scratch.insert(interner.scratch.end(), members.begin(), members.end());
        }
        std::sort(interner.scratch.begin(), interner.scratch.end());
        interner.scratch.erase(std::unique(interner.scratch.begin(), interner.scratch.end()), interner.scratch.end());
        set = interner.intern(interner.scratch);
        interner.unions.emplace(set_ids, set);
      }
    }
    out.push_back({in[i].component, in[i].state, set});
    i = j;
  }
}

std::vector<Config> group_configs(std::span<const std::uint32_t> ids, std::span<const std::uint32_t> config_edge,
                                  std::span<const std::uint32_t> config_state,
                                  std::span<const DirectExpressionGraphEdge> edges, Interner& interner) {
  struct Triple {
    std::uint32_t component, state, edge;
    auto operator<=>(const Triple&) const = default;
  };
  std::vector<Triple> triples;
  for (std::uint32_t id : ids) {
    QUENLOR_INVARIANT(id < config_edge.size() && id < config_state.size(), "index out of bounds: configuration id");
    const std::uint32_t e = config_edge[id];
    QUENLOR_INVARIANT(e < edges.size(), "index out of bounds: edge id");
    triples.push_back({edges[e].component, config_state[id], e});
  }
  std::sort(triples.begin(), triples.end());
  triples.erase(std::unique(triples.begin(), triples.end()), triples.end());
  std::vector<Config> out;
  std::vector<std::uint32_t> run;
  for (std::size_t i = 0; i < triples.size();) {
    run.clear();
    std::size_t j = i;
    while (j < triples.size() && triples[j].component == triples[i].component && triples[j].state == triples[i].state) {
      run.push_back(triples[j++].edge);
    }
    out.push_back({triples[i].component, triples[i].state, interner.intern(run)});
    i = j;
  }
  return out;
}

struct GroupedState {
  std::vector<Config> configs;
  bool accepting;
  bool operator==(const GroupedState&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const GroupedState& s) {
    return H::combine(std::move(h), s.accepting, s.configs);
  }
};

}  // namespace

ComponentClassTransitions direct_expression_graph_class_transitions(std::span<const DFA> components,
                                                                    std::span<const std::vector<std::uint8_t>> classes) {
  ComponentClassTransitions out(components.size());
  for (std::size_t c = 0; c < components.size(); ++c) {
    const DFA& dfa = components[c];
    out[c].resize(dfa.num_states());
    for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
      for (std::size_t k = 0; k < classes.size(); ++k) {
        QUENLOR_INVARIANT(!classes[k].empty(), "internal error: entered unreachable code: empty byte class");
        if (auto t = dfa.step(s, classes[k][0])) out[c][s].emplace_back(static_cast<std::uint8_t>(k), *t);
      }
    }
  }
  return out;
}

std::vector<DirectReadyExpansion> direct_expression_graph_ready_expansions(
    std::span<const DirectExpressionGraphNode> nodes, std::span<const std::vector<std::uint32_t>> outgoing,
    std::span<const DirectExpressionGraphEdge> edges, std::span<const DFA> components,
    const ComponentClassTransitions& class_transitions) {
  std::vector<DirectReadyExpansion> out(nodes.size());
  std::vector<std::uint32_t> marks(nodes.size(), 0);
  std::uint32_t epoch = 0;
  std::vector<std::uint32_t> stack;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    if (epoch == UINT32_MAX) {
      std::fill(marks.begin(), marks.end(), 0);
      epoch = 0;
    }
    ++epoch;
    DirectReadyExpansion& result = out[n];
    stack.assign(1, static_cast<std::uint32_t>(n));
    marks[n] = epoch;
    auto visit = [&](std::uint32_t node) {
      QUENLOR_INVARIANT(node < nodes.size(), "index out of bounds: graph node");
      if (marks[node] != epoch) {
        marks[node] = epoch;
        stack.push_back(node);
      }
    };
    while (!stack.empty()) {
      const std::uint32_t node = stack.back();
      stack.pop_back();
      result.accepting = result.accepting || nodes[node].accepting;
      for (std::uint32_t e : outgoing[node]) {
        QUENLOR_INVARIANT(e < edges.size(), "index out of bounds: edge id");
        const std::uint32_t c = edges[e].component;
        QUENLOR_INVARIANT(c < components.size() && components[c].num_states() > 0,
                          "index out of bounds: component without states");
        if (!class_transitions[c][0].empty()) result.ready_configs.push_back(edges[e].first_config);
        if (accepts(components[c].states()[0])) {
          for (std::uint32_t t : edges[e].targets) visit(t);
        }
      }
      for (std::uint32_t t : nodes[node].epsilons) visit(t);
    }
    std::sort(result.ready_configs.begin(), result.ready_configs.end());
    result.ready_configs.erase(std::unique(result.ready_configs.begin(), result.ready_configs.end()),
                               result.ready_configs.end());
  }
  return out;
}

namespace {

// What follows an edge: the grouped configurations of its targets, and
// whether one of them accepts.
struct Continuation {
  std::vector<Config> configs;
  bool accepting = false;
};

std::vector<Continuation> edge_continuations(std::span<const DirectExpressionGraphEdge> edges,
                                             std::span<const DirectReadyExpansion> ready,
                                             const std::vector<std::vector<Config>>& node_configs, Interner& interner) {
  std::vector<Continuation> continuations(edges.size());
  std::vector<Config> scratch;
  for (std::size_t e = 0; e < edges.size(); ++e) {
    scratch.clear();
    for (std::uint32_t t : edges[e].targets) {
      QUENLOR_INVARIANT(t < ready.size(), "index out of bounds: edge target");
      scratch.insert(scratch.end(), node_configs[t].begin(), node_configs[t].end());
      continuations[e].accepting = continuations[e].accepting || ready[t].accepting;
    }
    canonicalize(scratch, interner, continuations[e].configs);
  }
  return continuations;
}

// The class-labelled DFA of the grouped states; `pre_transitions` counts
// its transitions.
DFA class_rows_dfa(const std::vector<GroupedState>& states,
                   const std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>>& rows,
                   std::size_t& pre_transitions) {
  DFA dfa(static_cast<std::uint32_t>(states.size()));
  dfa.ensure_group_capacity(1);
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    std::vector<CharTransition> entries;
    for (const auto& [k, t] : rows[s]) entries.push_back({k, t});
    pre_transitions += entries.size();
    dfa.set_transitions_from_sorted_entries(s, std::move(entries));
    base::BitSet finalizers(1);
    if (states[s].accepting) finalizers.set(0);
    dfa.overwrite_state_metadata(s, std::move(finalizers), base::BitSet(1));
  }
  return dfa;
}

void expand_classes_to_bytes(DFA& dfa, std::span<const std::vector<std::uint8_t>> classes) {
  for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
    std::vector<CharTransition> entries;
    for (const CharTransition& t : dfa.transitions(s)) {
      for (std::uint8_t b : classes[t.byte]) entries.push_back({b, t.target});
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.byte < b.byte; });
    dfa.set_transitions_from_sorted_entries(s, std::move(entries));
  }
}

// The grouped subset construction; the minimized byte-level DFA. Raises
// CompilationResourceLimit past QUENLOR_LEXER_DETERMINIZE_MAX_STATES states.
DFA compile_direct_expression_graph_grouped(std::span<const DirectExpressionGraphEdge> edges,
                                            std::span<const std::uint32_t> config_edge,
                                            std::span<const std::uint32_t> config_state,
                                            std::span<const DirectReadyExpansion> ready, bool start_accepting,
                                            std::span<const std::uint32_t> start_ready, std::span<const DFA> components,
                                            const ComponentClassTransitions& class_transitions,
                                            std::span<const std::vector<std::uint8_t>> classes,
                                            const AutomatonSettings& settings, bool profile) {
  const Clock::time_point setup_start = Clock::now();
  const std::uint64_t max_states = settings.determinize_max_states;
  Interner interner;
  std::vector<std::vector<Config>> node_configs(ready.size());
  for (std::size_t n = 0; n < ready.size(); ++n) {
    node_configs[n] = group_configs(ready[n].ready_configs, config_edge, config_state, edges, interner);
  }
  const std::vector<Continuation> continuations = edge_continuations(edges, ready, node_configs, interner);
  const double setup_ms = ms(Clock::now() - setup_start);
  const Clock::time_point determinize_start = Clock::now();

  std::vector<GroupedState> states;
  absl::flat_hash_map<GroupedState, std::uint32_t> ids;
  states.push_back({group_configs(start_ready, config_edge, config_state, edges, interner), start_accepting});
  ids.emplace(states[0], 0);
  std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> rows(1);
  std::vector<std::uint32_t> work{0};
  const std::size_t class_count = classes.size();
  std::vector<std::vector<Config>> buckets(class_count);
  std::vector<bool> class_accepting(class_count, false);
  std::vector<bool> touched_mark(class_count, false);
  std::vector<std::uint8_t> touched;
  std::vector<Config> canonical;
  std::uint64_t state_hits = 0, direct_contributions = 0, continuation_contributions = 0, total_configs = 0;
  Clock::duration scan{}, canonicalize_time{}, lookup{};
  auto now = [profile] { return profile ? Clock::now() : Clock::time_point{}; };
  while (!work.empty()) {
    const std::uint32_t id = work.back();
    work.pop_back();
    const std::vector<Config> configs = states[id].configs;
    total_configs += configs.size();
    const Clock::time_point scan_start = now();
    for (const Config& cfg : configs) {
      QUENLOR_INVARIANT(cfg.component < components.size() && cfg.state < class_transitions[cfg.component].size(),
                        "index out of bounds: configuration component state");
      const DFA& component = components[cfg.component];
      for (const auto& [k, t] : class_transitions[cfg.component][cfg.state]) {
        QUENLOR_INVARIANT(k < class_count && t < component.num_states(), "index out of bounds: class transition");
        if (!touched_mark[k]) {
          touched_mark[k] = true;
          touched.push_back(k);
        }
        if (!class_transitions[cfg.component][t].empty()) {
          buckets[k].push_back({cfg.component, t, cfg.edge_set});
          ++direct_contributions;
        }
        if (accepts(component.states()[t])) {
          QUENLOR_INVARIANT(cfg.edge_set < interner.sets.size(), "index out of bounds: edge set id");
          for (std::uint32_t e : *interner.sets[cfg.edge_set]) {
            class_accepting[k] = class_accepting[k] || continuations[e].accepting;
            buckets[k].insert(buckets[k].end(), continuations[e].configs.begin(), continuations[e].configs.end());
            continuation_contributions += continuations[e].configs.size();
          }
        }
      }
    }
    scan += now() - scan_start;
    std::sort(touched.begin(), touched.end());
    std::vector<std::pair<std::uint8_t, std::uint32_t>> row;
    for (std::uint8_t k : touched) {
      const Clock::time_point canonicalize_start = now();
      canonicalize(buckets[k], interner, canonical);
      canonicalize_time += now() - canonicalize_start;
      const bool accepting = class_accepting[k];
      buckets[k].clear();
      class_accepting[k] = false;
      touched_mark[k] = false;
      if (canonical.empty() && !accepting) continue;
      const Clock::time_point lookup_start = now();
      GroupedState next{canonical, accepting};
      auto it = ids.find(next);
      std::uint32_t target;
      if (it != ids.end()) {
        ++state_hits;
        target = it->second;
      } else {
        if (states.size() >= max_states) {
          fail_compilation_resource_limit("grouped expression graph exceeded " + std::to_string(max_states) +
                                          " states (raise " + kLexerDeterminizeMaxStatesVariable + ")",
                                          {kLexerDeterminizeMaxStatesVariable});
        }
        target = static_cast<std::uint32_t>(states.size());
        ids.emplace(next, target);
        states.push_back(std::move(next));
        rows.emplace_back();
        work.push_back(target);
      }
      lookup += now() - lookup_start;
      row.emplace_back(k, target);
    }
    touched.clear();
    rows[id] = std::move(row);
  }

  std::size_t pre_transitions = 0;
  DFA dfa = class_rows_dfa(states, rows, pre_transitions);
  const std::size_t pre_states = states.size();
  const double determinize_ms = ms(Clock::now() - determinize_start);
  const Clock::time_point minimize_start = Clock::now();
  DFA minimized = std::move(dfa).minimize_owned_reachable();
  const double minimize_ms = ms(Clock::now() - minimize_start);
  const std::size_t post_class_transitions = minimized.transition_count();
  const Clock::time_point expand_start = Clock::now();
  expand_classes_to_bytes(minimized, classes);
  const double expand_ms = ms(Clock::now() - expand_start);
  if (profile) {
    diag::line("[quenlor/profile][tokenizer] grouped_expression_graph edge_sets=%zu union_cache_hits=%llu "
               "union_cache_misses=%llu pre_states=%zu pre_class_transitions=%zu post_states=%zu "
               "post_class_transitions=%zu post_byte_transitions=%zu avg_source_groups=%.2f "
               "direct_group_contributions=%llu continuation_group_contributions=%llu state_hits=%llu "
               "state_misses=%zu setup_ms=%.3f scan_ms=%.3f canonicalize_ms=%.3f lookup_ms=%.3f determinize_ms=%.3f "
               "minimize_ms=%.3f expand_ms=%.3f",
               interner.sets.size(), static_cast<unsigned long long>(interner.hits),
               static_cast<unsigned long long>(interner.misses), pre_states, pre_transitions, minimized.num_states(),
               post_class_transitions, minimized.transition_count(),
               static_cast<double>(total_configs) / static_cast<double>(std::max<std::size_t>(pre_states, 1)),
               static_cast<unsigned long long>(direct_contributions),
               static_cast<unsigned long long>(continuation_contributions),
               static_cast<unsigned long long>(state_hits), pre_states - 1, setup_ms, ms(scan), ms(canonicalize_time),
               ms(lookup), determinize_ms, minimize_ms,
               expand_ms);
  }
  return minimized;
}

}  // namespace

DirectGraphResult try_compile_expression_labeled_graph_direct(std::span<const DirectExpressionGraphNode> nodes,
                                                             std::span<const std::uint32_t> starts,
                                                             std::span<const Expr> exprs) {
  const Settings settings = Settings::read();
  const bool profile = settings.automata.profile_tokenizer_timing;
  const Clock::time_point start = Clock::now();
  std::vector<DFA> components(exprs.size());
  fork_safe::parallel_for(std::size_t{0}, exprs.size(),
                    [&](std::size_t i) { components[i] = compile_terminal_expr_dfa(exprs[i], settings); });
  const double local_ms = ms(Clock::now() - start);
  for (const DFA& dfa : components) {
    if (dfa.num_states() == 0 || dfa.has_epsilon_transitions()) return std::monostate{};
  }
  // Byte classes refined state by state; ids follow each class's smallest byte.
  std::vector<std::uint32_t> class_of(256, 0);
  std::uint32_t class_count = 1;
  for (const DFA& dfa : components) {
    for (std::uint32_t s = 0; s < dfa.num_states() && class_count < 256; ++s) {
      absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> pair_ids;
      std::vector<std::uint32_t> next(256);
      for (unsigned b = 0; b < 256; ++b) {
        const std::uint32_t target = dfa.step(s, static_cast<std::uint8_t>(b)).value_or(UINT32_MAX);
        next[b] = pair_ids.try_emplace(std::pair{class_of[b], target}, static_cast<std::uint32_t>(pair_ids.size()))
                      .first->second;
      }
      if (next != class_of) {
        class_of = std::move(next);
        class_count = static_cast<std::uint32_t>(pair_ids.size());
      }
    }
  }
  std::vector<std::vector<std::uint8_t>> classes(class_count);
  for (unsigned b = 0; b < 256; ++b) classes[class_of[b]].push_back(static_cast<std::uint8_t>(b));
  const ComponentClassTransitions class_transitions = direct_expression_graph_class_transitions(components, classes);
  const Clock::time_point outer_setup_start = Clock::now();

  std::vector<DirectExpressionGraphEdge> edges;
  std::vector<std::uint32_t> config_edge, config_state;
  std::vector<std::vector<std::uint32_t>> outgoing(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (const auto& [label, targets] : nodes[i].labelled) {
      if (static_cast<std::int32_t>(label) < 0) {
        return "NFA has invalid negative symbol label " + std::to_string(static_cast<std::int32_t>(label));
      }
      if (label >= exprs.size()) {
        return "NFA symbol label " + std::to_string(label) + " is out of range for " + std::to_string(exprs.size()) +
               " symbols";
      }
      if (config_edge.size() > UINT32_MAX) return std::string("direct expression graph configuration overflow");
      if (edges.size() > UINT32_MAX) return std::string("direct expression graph edge overflow");
      std::vector<std::uint32_t> sorted;
      for (std::uint32_t t : targets) {
        if (t >= nodes.size()) return "NFA target state " + std::to_string(t) + " is out of range";
        sorted.push_back(t);
      }
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      const auto edge_id = static_cast<std::uint32_t>(edges.size());
      const auto first = static_cast<std::uint32_t>(config_edge.size());
      for (std::uint32_t s = 0; s < components[label].num_states(); ++s) {
        config_edge.push_back(edge_id);
        config_state.push_back(s);
      }
      edges.push_back({std::move(sorted), label, first});
      outgoing[i].push_back(edge_id);
    }
  }
  if (config_edge.empty()) return std::monostate{};
  std::size_t local_states = 0;
  for (const DFA& dfa : components) local_states += dfa.num_states();
  for (std::uint32_t s : starts) {
    if (s >= nodes.size()) return "NFA start state " + std::to_string(s) + " is out of range";
  }
  for (const DirectExpressionGraphNode& node : nodes) {
    for (std::uint32_t t : node.epsilons) {
      if (t >= nodes.size()) return "NFA epsilon target " + std::to_string(t) + " is out of range";
    }
  }
  const std::vector<DirectReadyExpansion> ready =
      direct_expression_graph_ready_expansions(nodes, outgoing, edges, components, class_transitions);
  std::vector<std::uint32_t> start_ready;
  bool start_accepting = false;
  for (std::uint32_t s : starts) {
    start_ready.insert(start_ready.end(), ready[s].ready_configs.begin(), ready[s].ready_configs.end());
    start_accepting = start_accepting || ready[s].accepting;
  }
  std::sort(start_ready.begin(), start_ready.end());
  start_ready.erase(std::unique(start_ready.begin(), start_ready.end()), start_ready.end());
  const double outer_setup_ms = ms(Clock::now() - outer_setup_start);
  DFA dfa = compile_direct_expression_graph_grouped(edges, config_edge, config_state, ready, start_accepting,
                                                    start_ready, components, class_transitions, classes, settings.automata,
                                                    profile);
  if (profile) {
    diag::line("[quenlor/profile][tokenizer] grouped_expression_graph_total graph_states=%zu graph_edges=%zu "
               "symbols=%zu classes=%u local_states=%zu configs=%zu local_ms=%.3f outer_setup_ms=%.3f total_ms=%.3f",
               nodes.size(), edges.size(), exprs.size(), class_count, local_states, config_edge.size(), local_ms,
               outer_setup_ms, ms(Clock::now() - start));
  }
  return dfa;
}

}  // namespace quenlor::lexer

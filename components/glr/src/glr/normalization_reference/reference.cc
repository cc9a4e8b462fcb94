// The reference normalizer: a second, plainer implementation of the normal
// form the ordered normalizer computes, on whole rule lists with ordered maps
// and sets. It runs only under the validation switches, where its result
// must equal the ordered one position by position, so every ordering and
// numbering decision here is part of the normal form. Graph searches use
// explicit stacks.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "glr/analysis/null_inlining.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/normalization/normalization.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::normalization_reference {
namespace {

using grammar::Rule;
using grammar::Symbol;
using Clock = std::chrono::steady_clock;
using Graph = std::map<std::uint32_t, std::set<std::uint32_t>>;
using Rhs = std::vector<Symbol>;

std::set<std::uint32_t> nullable_set(const std::vector<Rule>& rules, std::uint32_t bound) {
  return compute_nullable(rules, bound);
}

bool is_reflexive_unit(const Rule& r) { return r.rhs.size() == 1 && r.rhs[0] == Symbol::nonterminal(r.lhs); }

struct Profiler {
  bool on = false;
  double ms(Clock::time_point since) const {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
  }
  Clock::time_point now() const { return on ? Clock::now() : Clock::time_point{}; }
  void loop_line(const char* stage, std::uint64_t iteration, Clock::time_point since, std::size_t before,
                 std::size_t after, const std::string& tail = "") const {
    if (!on) return;
    diag::line("[quenlor-profile] normalize_grammar stage=%s iteration=%" PRIu64 " ms=%.3f rules_before=%zu "
               "rules_after=%zu%s",
               stage, iteration, ms(since), before, after, tail.c_str());
  }
  void after_line(const char* stage, Clock::time_point since, std::size_t before, std::size_t after,
                  const std::string& tail = "") const {
    if (!on) return;
    diag::line("[quenlor-profile] normalize_grammar stage=%s ms=%.3f rules_before=%zu rules_after=%zu%s", stage,
               ms(since), before, after, tail.c_str());
  }
};

// A3: null-production inlining with the counter as bound, resync, then the
// reflexive unit rules go.
void inline_step(std::vector<Rule>& rules, std::uint32_t& counter, const Settings& settings) {
  rules = inline_null_productions(rules, counter, settings);
  counter = (grammar::largest_nonterminal(rules) + 1);
  std::erase_if(rules, is_reflexive_unit);
}

// Kahn's count over 0..bound-1; true when every node is removed.
bool acyclic(const std::vector<std::vector<std::uint32_t>>& edges) {
  std::vector<std::size_t> incoming(edges.size(), 0);
  for (const auto& list : edges) {
    for (std::uint32_t v : list) ++incoming[v];
  }
  std::deque<std::uint32_t> queue;
  for (std::uint32_t v = 0; v < edges.size(); ++v) {
    if (!incoming[v]) queue.push_back(v);
  }
  std::size_t removed = 0;
  while (!queue.empty()) {
    const std::uint32_t v = queue.front();
    queue.pop_front();
    ++removed;
    for (std::uint32_t w : edges[v]) {
      if (--incoming[w] == 0) queue.push_back(w);
    }
  }
  return removed == edges.size();
}

// Nonterminals at the right end (or left start) of a rule.
template <typename F>
void end_nonterminals(const Rule& r, const std::set<std::uint32_t>& nullable, bool right, F&& each) {
  const std::size_t n = r.rhs.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Symbol& s = r.rhs[right ? n - 1 - k : k];
    if (s.is_terminal()) return;
    each(s.id);
    if (!nullable.count(s.id)) return;
  }
}

Graph end_graph(const std::vector<Rule>& rules, const std::set<std::uint32_t>& nullable, bool right) {
  Graph g;
  for (const Rule& r : rules) {
    auto& set = g[r.lhs];
    end_nonterminals(r, nullable, right, [&](std::uint32_t d) { set.insert(d); });
  }
  return g;
}

std::optional<std::vector<std::uint32_t>> find_cycle(const Graph& graph) {
  enum : char { kOnPath = 1, kDone = 2 };
  std::map<std::uint32_t, char> state;
  static const std::set<std::uint32_t> kNone;
  struct Frame {
    std::uint32_t node;
    std::set<std::uint32_t>::const_iterator next, end;
  };
  std::vector<Frame> path;
  auto enter = [&](std::uint32_t n) {
    state[n] = kOnPath;
    const auto it = graph.find(n);
    const auto& succ = it == graph.end() ? kNone : it->second;
    path.push_back({n, succ.begin(), succ.end()});
  };
  for (const auto& [key, unused] : graph) {
    if (state.count(key)) continue;
    enter(key);
    while (!path.empty()) {
      Frame& f = path.back();
      if (f.next == f.end) {
        state[f.node] = kDone;
        path.pop_back();
        continue;
      }
      const std::uint32_t s = *f.next++;
      if (s == f.node) continue;
      const auto st = state.find(s);
      if (st == state.end()) {
        enter(s);
      } else if (st->second == kOnPath) {
        std::size_t from = 0;
        while (path[from].node != s) ++from;
        std::vector<std::uint32_t> cycle;
        for (std::size_t p = from; p < path.size(); ++p) cycle.push_back(path[p].node);
        if (cycle.size() >= 2) return cycle;
      }
    }
  }
  return std::nullopt;
}

void inline_right_end(std::vector<Rule>& rules, std::uint32_t head, std::uint32_t next,
                      const std::set<std::uint32_t>& nullable, const NormalizeLimits& limits) {
  std::vector<Rhs> expansions;
  for (const Rule& r : rules) {
    if (r.lhs == next) expansions.push_back(r.rhs);
  }
  if (expansions.empty()) return;
  std::vector<Rule> out;
  std::uint64_t symbols = 0;
  for (Rule& r : rules) {
    std::optional<std::size_t> match;
    if (r.lhs == head) {
      for (std::size_t k = r.rhs.size(); k-- > 0;) {
        const Symbol& s = r.rhs[k];
        if (s == Symbol::nonterminal(next)) {
          match = k;
          break;
        }
        if (s.is_terminal() || !nullable.count(s.id) || k == 0) break;
      }
    }
    if (!match) {
      symbols += r.rhs.size();
      out.push_back(std::move(r));
      continue;
    }
    for (const Rhs& e : expansions) {
      Rule nr{head, Rhs(r.rhs.begin(), r.rhs.begin() + *match)};
      nr.rhs.insert(nr.rhs.end(), e.begin(), e.end());
      nr.rhs.insert(nr.rhs.end(), r.rhs.begin() + *match + 1, r.rhs.end());
      check_normalize_rules(out.size() + 1, limits);
      check_normalize_symbols(symbols += nr.rhs.size(), limits);
      out.push_back(std::move(nr));
    }
  }
  rules = std::move(out);
}

void eliminate_direct_right_recursion(std::vector<Rule>& rules, std::uint32_t& counter) {
  auto recursive = [](const Rule& r) { return !r.rhs.empty() && r.rhs.back() == Symbol::nonterminal(r.lhs); };
  std::set<std::uint32_t> heads;
  for (const Rule& r : rules) {
    if (recursive(r)) heads.insert(r.lhs);
  }
  if (heads.empty()) return;
  std::map<std::uint32_t, std::uint32_t> prime;
  for (std::uint32_t a : heads) prime[a] = counter++;
  std::map<std::uint32_t, std::vector<Rule>> base, rec;
  std::vector<Rule> out;
  for (Rule& r : rules) {
    if (!heads.count(r.lhs)) {
      out.push_back(std::move(r));
    } else {
      (recursive(r) ? rec : base)[r.lhs].push_back(std::move(r));
    }
  }
  for (std::uint32_t a : heads) {
    const Symbol ap = Symbol::nonterminal(prime[a]);
    for (const Rule& r : base[a]) out.push_back(r);
    for (const Rule& r : base[a]) {
      Rhs rhs{ap};
      rhs.insert(rhs.end(), r.rhs.begin(), r.rhs.end());
      out.push_back({a, std::move(rhs)});
    }
    for (const Rule& r : rec[a]) out.push_back({prime[a], Rhs(r.rhs.begin(), r.rhs.end() - 1)});
    for (const Rule& r : rec[a]) {
      Rhs rhs{ap};
      rhs.insert(rhs.end(), r.rhs.begin(), r.rhs.end() - 1);
      out.push_back({prime[a], std::move(rhs)});
    }
  }
  rules = std::move(out);
}

// Stage C; returns the cap flag.
bool right_recursion_stage(std::vector<Rule>& rules, std::uint32_t& counter, const NormalizeLimits& limits) {
  bool cap = false;
  {
    const std::uint32_t bound = (grammar::largest_nonterminal(rules) + 1);
    const std::set<std::uint32_t> nullable = nullable_set(rules, bound);
    std::vector<std::vector<std::uint32_t>> edges(bound);
    for (const Rule& r : rules) {
      end_nonterminals(r, nullable, true, [&](std::uint32_t d) {
        if (d != r.lhs) edges[r.lhs].push_back(d);
      });
    }
    if (!acyclic(edges)) {
      for (int pass = 1;; ++pass) {
        const std::set<std::uint32_t> pass_nullable = nullable_set(rules, (grammar::largest_nonterminal(rules) + 1));
        const auto cycle = find_cycle(end_graph(rules, pass_nullable, true));
        if (!cycle) break;
        inline_right_end(rules, (*cycle)[0], (*cycle)[1], pass_nullable, limits);
        check_normalize_rules(rules.size(), limits);
        if (pass == 200) {
          cap = true;
          break;
        }
      }
    }
  }
  eliminate_direct_right_recursion(rules, counter);
  return cap;
}

// Strongly connected components with two or more nodes (Kosaraju).
std::vector<std::set<std::uint32_t>> find_nontrivial_sccs(const Graph& graph) {
  std::set<std::uint32_t> nodes;
  Graph reversed;
  for (const auto& [k, succ] : graph) {
    nodes.insert(k);
    for (std::uint32_t v : succ) {
      nodes.insert(v);
      reversed[v].insert(k);
    }
  }
  static const std::set<std::uint32_t> kNone;
  auto successors = [&](const Graph& g, std::uint32_t v) -> const std::set<std::uint32_t>& {
    const auto it = g.find(v);
    return it == g.end() ? kNone : it->second;
  };
  std::set<std::uint32_t> seen;
  std::vector<std::uint32_t> finish;
  for (std::uint32_t root : nodes) {
    if (!seen.insert(root).second) continue;
    std::vector<std::pair<std::uint32_t, std::set<std::uint32_t>::const_iterator>> stack{
        {root, successors(graph, root).begin()}};
    while (!stack.empty()) {
      auto& [v, it] = stack.back();
      if (it == successors(graph, v).end()) {
        finish.push_back(v);
        stack.pop_back();
        continue;
      }
      const std::uint32_t w = *it++;
      if (seen.insert(w).second) stack.push_back({w, successors(graph, w).begin()});
    }
  }
  std::vector<std::set<std::uint32_t>> components;
  std::set<std::uint32_t> assigned;
  for (auto f = finish.rbegin(); f != finish.rend(); ++f) {
    if (!assigned.insert(*f).second) continue;
    std::set<std::uint32_t> component{*f};
    std::vector<std::uint32_t> stack{*f};
    while (!stack.empty()) {
      const std::uint32_t v = stack.back();
      stack.pop_back();
      for (std::uint32_t w : successors(reversed, v)) {
        if (assigned.insert(w).second) {
          component.insert(w);
          stack.push_back(w);
        }
      }
    }
    if (component.size() >= 2) components.push_back(std::move(component));
  }
  return components;
}

// Left-corner paths from `from` to the head within one component: every
// right side reached, followed by the suffixes of the productions that led
// there. A production leading back onto the path yields nothing and sets
// `cut`.
std::vector<Rhs> expand_cycle_head_paths(std::uint32_t from, std::uint32_t head, const std::set<std::uint32_t>& k,
                                         const std::map<std::uint32_t, std::set<Rhs>>& rhs_by_lhs,
                                         std::uint64_t& paths, const NormalizeLimits& limits, bool& cut) {
  std::vector<Rhs> emitted;
  static const std::set<Rhs> kNone;
  struct Frame {
    std::uint32_t node;
    std::set<Rhs>::const_iterator next, end;
    Rhs suffix;
  };
  std::set<std::uint32_t> on_path{from};
  auto productions = [&](std::uint32_t n) -> const std::set<Rhs>& {
    const auto it = rhs_by_lhs.find(n);
    return it == rhs_by_lhs.end() ? kNone : it->second;
  };
  std::vector<Frame> stack;
  stack.push_back({from, productions(from).begin(), productions(from).end(), {}});
  check_normalize_expansion(++paths, limits);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.end) {
      on_path.erase(f.node);
      stack.pop_back();
      continue;
    }
    const Rhs& p = *f.next++;
    if (!p.empty() && p[0].is_nonterminal() && k.count(p[0].id) && p[0].id != head) {
      const std::uint32_t v = p[0].id;
      if (on_path.insert(v).second) {
        stack.push_back({v, productions(v).begin(), productions(v).end(), Rhs(p.begin() + 1, p.end())});
        check_normalize_expansion(++paths, limits);
      } else {
        cut = true;
      }
      continue;
    }
    Rhs e = p;
    for (std::size_t s = stack.size(); s-- > 0;) e.insert(e.end(), stack[s].suffix.begin(), stack[s].suffix.end());
    emitted.push_back(std::move(e));
    check_normalize_expansion(++paths, limits);
  }
  return emitted;
}

// Stage D; returns (changed, nullable count).
std::pair<bool, std::size_t> hidden_left_recursion_stage(std::vector<Rule>& rules, const Profiler& profile,
                                                         std::uint64_t iteration, const NormalizeLimits& limits,
                                                         const Settings& settings) {
  const std::set<std::uint32_t> nullable = nullable_set(rules, (grammar::largest_nonterminal(rules) + 1));
  bool changed = false;
  if (nullable.empty()) {
    std::vector<std::vector<std::uint32_t>> edges((grammar::largest_nonterminal(rules) + 1));
    for (const Rule& r : rules) {
      if (!r.rhs.empty() && r.rhs[0].is_nonterminal() && r.rhs[0].id != r.lhs) edges[r.lhs].push_back(r.rhs[0].id);
    }
    if (acyclic(edges)) return {false, 0};
  } else {
    // Recursion hidden behind a nullable prefix: the null productions are
    // inlined first, so that every member's first symbol is its left corner.
    if (find_nontrivial_sccs(end_graph(rules, nullable, false)).empty()) return {false, nullable.size()};
    rules = inline_null_productions(rules, grammar::largest_nonterminal(rules) + 1, settings);
    std::erase_if(rules, is_reflexive_unit);
    check_normalize_rules(rules.size(), limits);
    changed = true;
  }
  const std::set<std::uint32_t> no_nullable;
  Profiler stage_profile{profile.on};
  const std::size_t pass_start = rules.size();
  Clock::time_point t = stage_profile.now();
  const Graph graph = end_graph(rules, no_nullable, false);
  const double graph_ms = stage_profile.on ? stage_profile.ms(t) : 0.0;
  std::size_t edge_count = 0;
  for (const auto& [unused, set] : graph) edge_count += set.size();
  const auto components = find_nontrivial_sccs(graph);
  char buffer[512];
  if (components.empty()) {
    if (stage_profile.on) {
      std::snprintf(buffer, sizeof buffer,
                    " rules_len=%zu build_rhs_by_lhs_ms=0.000 rhs_lhs_bucket_count=0 rhs_total_entries=0 "
                    "build_left_reachability_graph_ms=%.3f left_reachability_node_count=%zu "
                    "left_reachability_edge_count=%zu",
                    rules.size(), graph_ms, graph.size(), edge_count);
      diag::line("[quenlor-profile] normalize_grammar stage=hidden_left_recursion_helper_counters iteration=%" PRIu64
                 " ms=%.3f rules_before=%zu rules_after=%zu%s",
                 iteration, graph_ms, pass_start, pass_start, buffer);
    }
    return {changed, nullable.size()};
  }
  std::map<std::uint32_t, std::size_t> component_of;
  for (std::size_t c = 0; c < components.size(); ++c) {
    for (std::uint32_t m : components[c]) component_of[m] = c;
  }
  t = stage_profile.now();
  std::map<std::uint32_t, std::set<Rhs>> rhs_by_lhs;
  for (const Rule& r : rules) rhs_by_lhs[r.lhs].insert(r.rhs);
  const double rhs_ms = stage_profile.on ? stage_profile.ms(t) : 0.0;
  if (stage_profile.on) {
    std::size_t entries = 0;
    for (const auto& [unused, set] : rhs_by_lhs) entries += set.size();
    std::snprintf(buffer, sizeof buffer,
                  " rules_len=%zu build_rhs_by_lhs_ms=%.3f rhs_lhs_bucket_count=%zu rhs_total_entries=%zu "
                  "build_left_reachability_graph_ms=%.3f left_reachability_node_count=%zu "
                  "left_reachability_edge_count=%zu",
                  rules.size(), rhs_ms, rhs_by_lhs.size(), entries, graph_ms, graph.size(), edge_count);
    diag::line("[quenlor-profile] normalize_grammar stage=hidden_left_recursion_helper_counters iteration=%" PRIu64
               " ms=%.3f rules_before=%zu rules_after=%zu%s",
               iteration, rhs_ms + graph_ms, pass_start, pass_start, buffer);
  }

  std::vector<Rule> additions;
  std::vector<Rule> replaced;
  std::uint64_t paths = 0;
  std::set<std::size_t> cut_components;
  for (const Rule& r : rules) {
    const auto c = component_of.find(r.lhs);
    if (c == component_of.end() || r.rhs.empty()) continue;
    const std::set<std::uint32_t>& k = components[c->second];
    if (r.rhs[0].is_nonterminal() && r.rhs[0].id != r.lhs && k.count(r.rhs[0].id)) {
      bool cut = false;
      const std::vector<Rhs> expansions =
          expand_cycle_head_paths(r.rhs[0].id, r.lhs, k, rhs_by_lhs, paths, limits, cut);
      if (cut) cut_components.insert(c->second);
      for (const Rhs& e : expansions) {
        Rhs rhs = e;
        rhs.insert(rhs.end(), r.rhs.begin() + 1, r.rhs.end());
        additions.push_back({r.lhs, std::move(rhs)});
        check_normalize_rules(additions.size(), limits);
      }
      if (!expansions.empty()) replaced.push_back(r);
    }
  }
  // Components whose repeats the expansion cannot spell are reordered
  // instead, smallest first member first.
  std::vector<Rule> reordered;
  if (!cut_components.empty()) {
    std::uint32_t next_fresh = grammar::largest_nonterminal(rules) + 1;
    std::map<std::uint32_t, std::size_t> by_first;
    for (std::size_t c : cut_components) by_first[*components[c].begin()] = c;
    std::set<std::uint32_t> reordered_members;
    for (const auto& [first, c] : by_first) {
      const std::vector<std::uint32_t> members(components[c].begin(), components[c].end());
      std::vector<Rule> own;
      for (const Rule& r : rules) {
        if (components[c].count(r.lhs)) own.push_back(r);
      }
      for (Rule& r : normalization::order_component_left_corners(own, members, next_fresh, limits)) {
        reordered.push_back(std::move(r));
      }
      reordered_members.insert(members.begin(), members.end());
    }
    std::erase_if(additions, [&](const Rule& r) { return reordered_members.count(r.lhs) != 0; });
    std::erase_if(replaced, [&](const Rule& r) { return reordered_members.count(r.lhs) != 0; });
    for (const Rule& r : rules) {
      if (reordered_members.count(r.lhs)) replaced.push_back(r);
    }
  }
  absl::flat_hash_set<std::pair<std::uint32_t, Rhs>> present;
  for (const Rule& r : rules) present.insert({r.lhs, r.rhs});
  std::vector<Rule> survivors;
  for (Rule& a : additions) {
    if (present.insert({a.lhs, a.rhs}).second) survivors.push_back(std::move(a));
  }
  absl::flat_hash_set<std::pair<std::uint32_t, Rhs>> gone;
  for (const Rule& r : replaced) gone.insert({r.lhs, r.rhs});
  std::erase_if(rules, [&](const Rule& r) { return gone.count({r.lhs, r.rhs}) != 0; });
  for (Rule& s : survivors) rules.push_back(std::move(s));
  for (Rule& s : reordered) rules.push_back(std::move(s));
  check_normalize_rules(rules.size(), limits);
  // Expanded members now start with themselves or outside their
  // component, reordered ones only with later members: one pass suffices.
  QUENLOR_INVARIANT(find_nontrivial_sccs(end_graph(rules, no_nullable, false)).empty(),
                    "one pass removes every indirect left recursion");
  return {true, nullable.size()};
}

std::string flag(bool b) { return b ? "true" : "false"; }

}  // namespace

void normalize_grammar(std::vector<Rule>& rules, std::uint32_t start, const NormalizeLimits& limits,
                       const Settings& settings) {
  const Profiler profile{settings.profile_compile};
  std::uint32_t counter = (grammar::largest_nonterminal(rules) + 1);
  bool post_inline = false;
  for (std::uint64_t iteration = 1;; ++iteration) {
    check_normalize_iteration(iteration, limits);
    const Clock::time_point iteration_started = profile.now();
    const std::size_t start_count = rules.size();
    Clock::time_point t = profile.now();
    const std::vector<Rule> snapshot = rules;
    profile.loop_line("clone_snapshot", iteration, t, start_count, snapshot.size());

    t = profile.now();
    inline_step(rules, counter, settings);
    check_normalize_rules(rules.size(), limits);
    profile.loop_line("inline_null_productions", iteration, t, start_count, rules.size(),
                      " phase=fixed_point changed=" + flag(rules != snapshot));

    t = profile.now();
    std::size_t before = rules.size();
    const bool cap = right_recursion_stage(rules, counter, limits);
    counter = (grammar::largest_nonterminal(rules) + 1);
    check_normalize_rules(rules.size(), limits);
    profile.loop_line("eliminate_right_recursion", iteration, t, before, rules.size());

    t = profile.now();
    before = rules.size();
    const auto [hidden_changed, nullable_count] = hidden_left_recursion_stage(rules, profile, iteration, limits, settings);
    counter = (grammar::largest_nonterminal(rules) + 1);
    profile.loop_line("compute_nullable_and_eliminate_hidden_left_recursion", iteration, t, before, rules.size(),
                      " nullable_count=" + std::to_string(nullable_count));

    t = profile.now();
    before = rules.size();
    dedup_rules(rules);
    profile.loop_line("dedup_rules", iteration, t, before, rules.size(), " phase=fixed_point");

    t = profile.now();
    const bool converged = rules == snapshot;
    profile.loop_line("equality_convergence_check", iteration, t, rules.size(), snapshot.size(),
                      " converged=" + flag(converged));
    profile.loop_line("fixed_point_iteration_total", iteration, iteration_started, start_count, rules.size(),
                      " converged=" + flag(converged));

    if (nullable_set(rules, (grammar::largest_nonterminal(rules) + 1)).empty() && !hidden_changed && !cap) break;
    if (converged) {
      post_inline = true;
      break;
    }
  }

  bool post_changed = false;
  Clock::time_point t = profile.now();
  std::size_t before = rules.size();
  if (post_inline) {
    const std::vector<Rule> copy = rules;
    inline_step(rules, counter, settings);
    post_changed = rules != copy;
    profile.after_line("inline_null_productions", t, before, rules.size(),
                       " phase=post_loop changed=" + flag(post_changed));
  } else {
    profile.after_line("inline_null_productions", t, before, rules.size(),
                       " phase=post_loop skipped=nullable_eliminated");
  }
  t = profile.now();
  before = rules.size();
  remove_unreachable_rules(rules, start);
  profile.after_line("remove_unreachable_rules", t, before, rules.size());
  t = profile.now();
  before = rules.size();
  if (post_changed) {
    dedup_rules(rules);
    profile.after_line("dedup_rules", t, before, rules.size(), " phase=final");
  } else {
    profile.after_line("dedup_rules", t, before, rules.size(), " phase=final skipped=post_inline_unchanged");
  }
}

}  // namespace quenlor::glr::normalization_reference

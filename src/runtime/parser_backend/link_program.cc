// Action automata of commit programs, their budgeted union and
// determinization, and the split back into a program.
#include "runtime/parser_backend/link_program.h"

#include <deque>
#include <limits>
#include <map>
#include <set>

#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "quenlor/parser_dwa/templates/template_domain.h"

namespace quenlor::runtime::parser_backend {

namespace {

using parser_dwa::templates::DFA;
using parser_dwa::templates::kAnyStateLabel;
using parser_dwa::templates::push_label;
using parser_dwa::templates::StateId;

constexpr char kWork[] = "template link program exceeds its work budget";

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

Expected<std::vector<StateId>, std::string> closure(const NFA& nfa, std::vector<StateId> seeds,
                                                    std::uint64_t& budget) {
  std::set<StateId> visited;
  while (!seeds.empty()) {
    if (budget == 0) return Unexpected(std::string(kWork));
    --budget;
    const StateId s = seeds.back();
    seeds.pop_back();
    if (visited.contains(s)) continue;
    if (s >= nfa.states.size()) return Unexpected(std::string("template link epsilon leaves its graph"));
    visited.insert(s);
    seeds.insert(seeds.end(), nfa.states[s].epsilons.begin(), nfa.states[s].epsilons.end());
  }
  return std::vector<StateId>(visited.begin(), visited.end());
}

}  // namespace

Expected<NFA, std::string> action_nfa(const CommitTemplateDfas& program, const LinkBudgets& budgets) {
  NFA nfa = parser_dwa::templates::recombine_split_commit_template_language(program);
  const auto& read = program.read.states;
  bool chained = false;
  for (const auto& state : read) {
    for (const auto& [label, target] : state.transitions) {
      chained = chained || (target < read.size() && !read[target].transitions.empty());
    }
  }
  if (!chained) return nfa;

  const std::size_t p = program.pop.states.size(), r = read.size(), u = program.push.states.size();
  if (p + r + u > budgets.states) return Unexpected(std::string("template READ normalization exceeds state budget"));
  nfa.states.resize(p + r + u);
  std::uint64_t work = budgets.work;
  std::size_t added_edges = 0;
  auto push_link = [&](std::size_t i) -> Expected<std::optional<StateId>, std::string> {
    if (i >= program.read_to_push.size() || !program.read_to_push[i]) return std::optional<StateId>();
    if (*program.read_to_push[i] >= u) return Unexpected(std::string("invalid READ-to-PUSH link"));
    return std::optional<StateId>(static_cast<StateId>(p + r + *program.read_to_push[i]));
  };
  for (std::size_t i = 0; i < r; ++i) {
    auto& state = nfa.states[p + i];
    state.transitions.clear();
    state.epsilons.clear();
    auto own = push_link(i);
    if (!own) return Unexpected(own.error());
    if (*own) nfa.add_epsilon(static_cast<StateId>(p + i), **own);
    for (const auto& [x, first] : read[i].transitions) {
      if (x < 0 || x == kAnyStateLabel) return Unexpected(std::string("READ requires a concrete stack symbol"));
      std::set<StateId> chain;
      std::vector<StateId> pushes;
      bool accepting = false;
      for (std::optional<StateId> at = first; at;) {
        if (!chain.insert(*at).second) return Unexpected(std::string("cyclic READ relation"));
        if (*at >= r) return Unexpected(std::string("READ edge leaves its graph"));
        if (work == 0) return Unexpected(std::string(kWork));
        --work;
        auto link = push_link(*at);
        if (!link) return Unexpected(link.error());
        if (*link) pushes.push_back(**link);
        accepting = accepting || read[*at].is_accepting;
        const auto next = read[*at].transitions.find(x);
        at = next == read[*at].transitions.end() ? std::nullopt : std::optional<StateId>(next->second);
      }
      if (pushes.empty() && !accepting) continue;
      added_edges = saturating_add(added_edges, 2 + pushes.size());
      if (nfa.states.size() > budgets.states - 2 || added_edges > budgets.edges) {
        return Unexpected(std::string("template READ normalization exceeds graph budget"));
      }
      const StateId a = nfa.add_state(), b = nfa.add_state();
      nfa.add_transition(static_cast<StateId>(p + i), x, a);
      nfa.add_transition(a, push_label(static_cast<std::uint32_t>(x)), b);
      for (StateId q : pushes) nfa.add_epsilon(b, q);
      nfa.states[b].is_accepting = accepting;
    }
  }
  return nfa;
}

NFA nullable_return(std::int32_t label) {
  NFA nfa;
  const StateId end = nfa.add_state();
  nfa.states[end].is_accepting = true;
  nfa.add_transition(0, label, end);
  return nfa;
}

Expected<CommitTemplateDfas, std::string> compile_link_program(std::span<const NFA> programs,
                                                               const LinkBudgets& budgets) {
  NFA all({}, {});
  std::size_t edges = 0;
  for (const NFA& program : programs) {
    const std::size_t base = all.states.size();
    if (base > std::numeric_limits<StateId>::max()) return Unexpected(std::string("template union state overflow"));
    if (base + program.states.size() > budgets.states) {
      return Unexpected(std::string("template union exceeds state budget"));
    }
    const auto shift = [&](StateId s) { return static_cast<StateId>(base + s); };
    for (const auto& state : program.states) {
      auto& copy = all.states.emplace_back();
      copy.is_accepting = state.is_accepting;
      for (StateId e : state.epsilons) copy.epsilons.push_back(shift(e));
      edges = saturating_add(edges, state.epsilons.size());
      for (const auto& [label, targets] : state.transitions) {
        for (StateId t : targets) copy.transitions[label].push_back(shift(t));
        edges = saturating_add(edges, targets.size());
      }
      if (edges > budgets.edges) return Unexpected(std::string("template union exceeds edge budget"));
    }
    for (StateId s : program.start_states) all.start_states.push_back(shift(s));
  }

  std::uint64_t work = budgets.work;
  auto start = closure(all, all.start_states, work);
  if (!start) return Unexpected(start.error());
  DFA dfa;
  std::map<std::vector<StateId>, StateId> number{{*start, 0}};
  std::deque<std::vector<StateId>> queue{std::move(*start)};
  std::size_t dfa_edges = 0;
  for (StateId at = 0; !queue.empty(); ++at) {
    const std::vector<StateId> subset = std::move(queue.front());
    queue.pop_front();
    std::set<std::int32_t> labels;
    for (StateId s : subset) {
      dfa.states[at].is_accepting = dfa.states[at].is_accepting || all.states[s].is_accepting;
      for (const auto& [label, targets] : all.states[s].transitions) labels.insert(label);
    }
    for (std::int32_t y : labels) {
      std::vector<StateId> targets;
      for (StateId s : subset) {
        if (work == 0) return Unexpected(std::string(kWork));
        --work;
        const auto& edges_of = all.states[s].transitions;
        auto it = edges_of.find(y);
        if (it == edges_of.end() && y >= 0 && y != kAnyStateLabel) it = edges_of.find(kAnyStateLabel);
        if (it != edges_of.end()) targets.insert(targets.end(), it->second.begin(), it->second.end());
      }
      auto closed = closure(all, std::move(targets), work);
      if (!closed) return Unexpected(closed.error());
      auto [it, fresh] = number.try_emplace(*closed, 0);
      if (fresh) {
        if (dfa.states.size() >= budgets.states) {
          return Unexpected(std::string("template determinization exceeds state budget"));
        }
        it->second = dfa.add_state();
        queue.push_back(std::move(*closed));
      }
      if (++dfa_edges > budgets.edges) return Unexpected(std::string("template determinization exceeds edge budget"));
      dfa.add_transition(at, y, it->second);
    }
  }
  if (!dfa.compute_is_acyclic()) return Unexpected(std::string("template link produced a cyclic stack relation"));
  auto split = parser_dwa::templates::try_split_commit_template_dfas(dfa);
  if (!split) return Unexpected(std::string("linked relation is not a finite POP/READ/PUSH program"));
  if (auto domain = parser_dwa::templates::TemplateDomain::compile(*split); !domain) {
    return Unexpected(Error::compilation(domain.error()).display());
  }
  return std::move(*split);
}

Expected<CommitTemplateDfas, Error> with_nullable_return(const CommitTemplateDfas& finish) {
  auto actions = action_nfa(finish);
  if (!actions) return Unexpected(Error::compilation(actions.error()));
  const NFA programs[] = {std::move(*actions), nullable_return(0)};
  auto linked = compile_link_program(programs);
  if (!linked) return Unexpected(Error::compilation(linked.error()));
  return std::move(*linked);
}

}  // namespace quenlor::runtime::parser_backend

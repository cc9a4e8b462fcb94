// Sparse regular templates: one POP item, PUSH successor items, per terminal.
#include "runtime/parser_backend/regular.h"

#include <algorithm>
#include <map>
#include <set>

#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"

namespace quenlor::runtime::parser_backend {

using parser_dwa::templates::CommitTemplateDfas;
using parser_dwa::templates::DFA;
using parser_dwa::templates::push_label;
using parser_dwa::templates::try_split_commit_template_dfas;

Expected<SparseRegularTemplates, Error> sparse_regular_templates(const grammar::DirectRegularAutomaton& automaton,
                                                                 std::uint32_t terminal_count) {
  const parser_dwa::templates::Settings settings = parser_dwa::templates::Settings::read();
  const std::size_t n = automaton.states.size();
  if (n >= 0xFFFFFFFFu) return Unexpected(Error::compilation("regular stack alphabet too large"));
  bool inside = true;
  for (std::uint32_t s : automaton.start_states) inside = inside && s < n;
  for (const auto& state : automaton.states) {
    for (std::uint32_t e : state.epsilons) inside = inside && e < n;
    for (const auto& [t, targets] : state.transitions) {
      inside = inside && t < terminal_count;
      for (std::uint32_t x : targets) inside = inside && x < n;
    }
  }
  if (!inside) return Unexpected(Error::compilation("invalid sparse regular automaton coordinate"));

  // Per terminal: item -> its successor items, ascending and distinct.
  std::vector<std::map<std::uint32_t, std::vector<std::uint32_t>>> successors(terminal_count);
  std::vector<std::uint32_t> accepting_items;
  std::vector<bool> visited(n);
  for (std::uint32_t k = 0; k <= n; ++k) {
    std::vector<std::uint32_t> stack =
        k == 0 ? automaton.start_states : std::vector<std::uint32_t>{k - 1};
    std::fill(visited.begin(), visited.end(), false);
    std::map<std::uint32_t, std::set<std::uint32_t>> targets;
    bool accepting = false;
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      if (s >= n) return Unexpected(Error::compilation("invalid sparse regular state"));
      if (visited[s]) continue;
      visited[s] = true;
      const auto& state = automaton.states[s];
      accepting = accepting || state.is_accepting;
      for (const auto& [t, to] : state.transitions) {
        for (std::uint32_t x : to) targets[t].insert(x + 1);
      }
      for (std::uint32_t e : state.epsilons) stack.push_back(e);
    }
    if (accepting) accepting_items.push_back(k);
    for (auto& [t, items] : targets) successors[t][k] = {items.begin(), items.end()};
  }

  SparseRegularTemplates out;
  out.label_count = static_cast<std::uint32_t>(n + 1);
  for (std::uint32_t t = 0; t < terminal_count; ++t) {
    DFA dfa;
    const auto final_state = dfa.add_state();
    dfa.states[final_state].is_accepting = true;
    std::map<std::vector<std::uint32_t>, std::uint32_t> middle;
    for (const auto& [item, list] : successors[t]) {
      auto [it, fresh] = middle.try_emplace(list, 0);
      if (fresh) {
        it->second = dfa.add_state();
        for (std::uint32_t x : list) dfa.add_transition(it->second, push_label(x), final_state);
      }
      dfa.add_transition(0, static_cast<std::int32_t>(item), it->second);
    }
    auto split = try_split_commit_template_dfas(dfa, settings);
    if (!split) return Unexpected(Error::compilation("regular template did not satisfy the split phase contract"));
    out.programs.push_back(std::make_shared<const CommitTemplateDfas>(std::move(*split)));
  }
  DFA completion;
  const auto final_state = completion.add_state();
  completion.states[final_state].is_accepting = true;
  for (std::uint32_t k : accepting_items) completion.add_transition(0, static_cast<std::int32_t>(k), final_state);
  auto split = try_split_commit_template_dfas(completion, settings);
  if (!split) return Unexpected(Error::compilation("regular completion template failed phase contract"));
  out.completion = std::move(*split);
  return out;
}

}  // namespace quenlor::runtime::parser_backend

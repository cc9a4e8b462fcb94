// LR(0) item sets of an analysed grammar, the automaton the LALR builder
// decorates with lookaheads.
//
// Besides the textbook construction, each transition whose target kernel
// holds no item that has just passed its rule's first symbol is a `replace`
// transition: its target takes the place of the top state instead of being
// pushed, and the target's items pop one entry fewer when reduced
// (`stack_depth`). States are numbered breadth-first, successors of one
// state in ascending symbol order (terminals before nonterminals). Two
// routines group successors differently (a sorted flat list, the default;
// ordered maps) and must give identical automata.
#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "glr/table/build/builders.h"

namespace quenlor::glr::build {
namespace {

using grammar::Symbol;

struct KernelHash {
  std::size_t operator()(const std::vector<Item>& items) const {
    std::uint64_t h = mix(0, items.size());
    for (const Item& i : items) h = mix(mix(mix(h, i.rule), i.dot), i.stack_depth);
    return static_cast<std::size_t>(h);
  }
};

std::uint32_t rule_length(const AnalyzedGrammar& g, std::uint32_t rule) {
  return static_cast<std::uint32_t>(g.rules[rule].rhs.size());
}

// Shared state construction; `group` yields the (symbol, sorted advanced
// items) pairs of a state in ascending symbol order.
template <typename Group>
Lr0Automaton build_lr0(const AnalyzedGrammar& grammar, Group&& group) {
  Lr0Automaton automaton;
  Lr0ClosureWorkspace workspace;
  workspace.stamps.assign(grammar.rules_by_lhs.size(), 0);
  absl::flat_hash_map<std::vector<Item>, std::uint32_t, KernelHash> interner;
  auto add_state = [&](std::vector<Item> kernel) {
    const auto id = static_cast<std::uint32_t>(automaton.states.size());
    auto shared = std::make_shared<const std::vector<Item>>(std::move(kernel));
    automaton.states.push_back(Lr0State{lr0_closure_fast(grammar, *shared, workspace), shared});
    automaton.transitions.emplace_back();
    interner.emplace(*shared, id);
    return id;
  };
  add_state({Item{0, 0, rule_length(grammar, 0)}});
  for (std::uint32_t s = 0; s < automaton.states.size(); ++s) {
    group(automaton.states[s].items, [&](const Symbol& symbol, std::vector<Item> advanced) {
      const bool replace = std::none_of(advanced.begin(), advanced.end(), [](const Item& i) { return i.dot == 1; });
      if (replace) {
        for (Item& i : advanced) i.stack_depth = i.stack_depth == 0 ? 0 : i.stack_depth - 1;
        std::sort(advanced.begin(), advanced.end());
        advanced.erase(std::unique(advanced.begin(), advanced.end()), advanced.end());
      }
      std::uint32_t target;
      if (auto it = interner.find(advanced); it != interner.end()) {
        target = it->second;
      } else {
        target = add_state(std::move(advanced));
      }
      automaton.transitions[s][symbol] = TransitionRecord{target, replace, false};
    });
  }
  return automaton;
}

}  // namespace

std::vector<Item> lr0_closure_fast(const AnalyzedGrammar& grammar, std::span<const Item> kernel,
                                   Lr0ClosureWorkspace& ws) {
  if (++ws.generation == 0) {
    std::fill(ws.stamps.begin(), ws.stamps.end(), 0);
    ws.generation = 1;
  }
  ws.queue.clear();
  std::vector<Item> out;
  out.reserve(kernel.size() + 8);
  out.assign(kernel.begin(), kernel.end());
  auto stamp = [&](const Symbol& s) {
    if (s.is_nonterminal() && s.id < ws.stamps.size() && ws.stamps[s.id] != ws.generation) {
      ws.stamps[s.id] = ws.generation;
      ws.queue.push_back(s.id);
    }
  };
  for (const Item& item : kernel) {
    const auto& rhs = grammar.rules[item.rule].rhs;
    if (item.dot < rhs.size()) stamp(rhs[item.dot]);
  }
  while (!ws.queue.empty()) {
    const std::uint32_t nt = ws.queue.front();
    ws.queue.pop_front();
    for (std::uint32_t r : grammar.rules_of(nt)) {
      const auto& rhs = grammar.rules[r].rhs;
      out.push_back(Item{r, 0, static_cast<std::uint32_t>(rhs.size())});
      if (!rhs.empty()) stamp(rhs[0]);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Lr0Automaton build_lr0_item_sets_flat(const AnalyzedGrammar& grammar) {
  std::vector<std::pair<Symbol, Item>> pairs;
  return build_lr0(grammar, [&](const std::vector<Item>& closure, auto&& visit) {
    pairs.clear();
    for (const Item& item : closure) {
      const auto& rhs = grammar.rules[item.rule].rhs;
      if (item.dot < rhs.size()) pairs.emplace_back(rhs[item.dot], Item{item.rule, item.dot + 1, item.stack_depth});
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    for (std::size_t i = 0; i < pairs.size();) {
      std::size_t j = i;
      std::vector<Item> advanced;
      while (j < pairs.size() && pairs[j].first == pairs[i].first) advanced.push_back(pairs[j++].second);
      visit(pairs[i].first, std::move(advanced));
      i = j;
    }
  });
}

Lr0Automaton build_lr0_item_sets_tree(const AnalyzedGrammar& grammar) {
  return build_lr0(grammar, [&](const std::vector<Item>& closure, auto&& visit) {
    std::map<Symbol, std::set<Item>> groups;
    for (const Item& item : closure) {
      const auto& rhs = grammar.rules[item.rule].rhs;
      if (item.dot < rhs.size()) groups[rhs[item.dot]].insert(Item{item.rule, item.dot + 1, item.stack_depth});
    }
    for (auto& [symbol, items] : groups) visit(symbol, std::vector<Item>(items.begin(), items.end()));
  });
}

}  // namespace quenlor::glr::build

// LR(0) item sets of an analysed grammar, the automaton the LALR builder
// decorates with lookaheads.
//
// Besides the textbook construction, each transition whose target kernel
// holds no item that has just passed its rule's first symbol is a `replace`
// transition: its target takes the place of the top state instead of being
// pushed, and the target's items pop one entry fewer when reduced
// (`stack_depth`). States are numbered breadth-first, successors of one
// state in ascending symbol order (terminals before nonterminals). Two
// routines group successors differently (counting by symbol, the default;
// ordered maps) and must give identical automata.
//
// Everything lives in flat pools that one build reuses: kernels and
// closures are appended to the automaton's item arrays, the interner maps a
// kernel's hash to its state id and compares against the kernel pool, and
// the successor groups of one state are laid in one scratch array. A state
// costs no allocation of its own.
#include <algorithm>
#include <map>
#include <set>

#include "glr/table/build/builders.h"

namespace quenlor::glr::build {
namespace {

using grammar::Symbol;

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

std::uint64_t kernel_hash(std::span<const Item> items) {
  std::uint64_t h = mix(0, items.size());
  for (const Item& i : items) h = mix(mix(mix(h, i.rule), i.dot), i.stack_depth);
  return h;
}

// The state construction both routines share: interning, closures, and the
// transitions of the state being expanded.
class Lr0Builder {
 public:
  explicit Lr0Builder(const AnalyzedGrammar& grammar) : grammar_(grammar) {
    workspace_.stamps.assign(grammar.rules_by_lhs.size(), 0);
    slots_.assign(64, kNone);
    const auto start = static_cast<std::uint32_t>(grammar.rules[0].rhs.size());
    const Item kernel{0, 0, start};
    intern(std::span<const Item>(&kernel, 1));
  }

  const AnalyzedGrammar& grammar() const { return grammar_; }
  Lr0Automaton& automaton() { return automaton_; }
  Lr0Automaton take() && { return std::move(automaton_); }

  // Records the transition of the state being expanded on `symbol` to the
  // state of the advanced items `advanced` (ascending, no duplicates), which
  // this may shorten in place.
  void add_transition(const Symbol& symbol, std::vector<Item>& advanced) {
    const bool replace = std::none_of(advanced.begin(), advanced.end(), [](const Item& i) { return i.dot == 1; });
    if (replace) {
      // Lowering every depth by one (0 stays 0) keeps the order; only
      // neighbours can become equal.
      for (Item& i : advanced) i.stack_depth = i.stack_depth == 0 ? 0 : i.stack_depth - 1;
      advanced.erase(std::unique(advanced.begin(), advanced.end()), advanced.end());
    }
    const std::uint32_t target = intern(advanced);
    automaton_.edges.push_back(Lr0Transition{symbol, TransitionRecord{target, replace, false}});
  }
  // Closes the transitions of the state being expanded.
  void end_state() { automaton_.edge_begin.push_back(automaton_.edges.size()); }

 private:
  // The state whose kernel is `kernel`, made (closure included) when new.
  std::uint32_t intern(std::span<const Item> kernel) {
    const std::uint64_t h = kernel_hash(kernel);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(h >> 20) & mask;
    for (; slots_[i] != kNone; i = (i + 1) & mask) {
      const std::uint32_t s = slots_[i];
      if (hashes_[s] == h && std::ranges::equal(automaton_.kernel(s), kernel)) return s;
    }
    const auto id = static_cast<std::uint32_t>(hashes_.size());
    slots_[i] = id;
    hashes_.push_back(h);
    automaton_.kernels.insert(automaton_.kernels.end(), kernel.begin(), kernel.end());
    automaton_.kernel_begin.push_back(automaton_.kernels.size());
    lr0_closure_append(grammar_, automaton_.kernel(id), workspace_, automaton_.items);
    automaton_.item_begin.push_back(automaton_.items.size());
    if (hashes_.size() * 2 > slots_.size()) grow();
    return id;
  }
  void grow() {
    slots_.assign(slots_.size() * 2, kNone);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t s = 0; s < hashes_.size(); ++s) {
      std::size_t i = static_cast<std::size_t>(hashes_[s] >> 20) & mask;
      while (slots_[i] != kNone) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  const AnalyzedGrammar& grammar_;
  Lr0Automaton automaton_;
  Lr0ClosureWorkspace workspace_;
  std::vector<std::uint32_t> slots_;  // open addressing over state ids
  std::vector<std::uint64_t> hashes_;  // by state
};

// The slot of each symbol that can follow a dot, in ascending `Symbol`
// order: terminals by id (the end of input last), then nonterminals by id.
class SymbolSlots {
 public:
  explicit SymbolSlots(const AnalyzedGrammar& g) {
    std::uint32_t terminals = 0, nonterminals = 0;
    for (const grammar::Rule& rule : g.rules) {
      for (const Symbol& x : rule.rhs) {
        if (x.is_nonterminal()) {
          nonterminals = std::max(nonterminals, x.id + 1);
        } else if (x.id != kEndOfInput) {
          terminals = std::max(terminals, x.id + 1);
        }
      }
    }
    end_of_input_ = terminals;
    first_nonterminal_ = std::size_t{terminals} + 1;
    count_ = first_nonterminal_ + nonterminals;
  }
  std::size_t count() const { return count_; }
  std::size_t of(const Symbol& x) const {
    if (x.is_nonterminal()) return first_nonterminal_ + x.id;
    return x.id == kEndOfInput ? end_of_input_ : x.id;
  }
  Symbol symbol(std::size_t slot) const {
    if (slot >= first_nonterminal_) return Symbol::nonterminal(static_cast<std::uint32_t>(slot - first_nonterminal_));
    return Symbol::terminal(slot == end_of_input_ ? kEndOfInput : static_cast<std::uint32_t>(slot));
  }

 private:
  std::size_t end_of_input_ = 0, first_nonterminal_ = 0, count_ = 0;
};

}  // namespace

const TransitionRecord* Lr0Automaton::find(std::size_t s, const Symbol& symbol) const {
  const std::span<const Lr0Transition> row = transitions(s);
  auto it = std::lower_bound(row.begin(), row.end(), symbol,
                             [](const Lr0Transition& t, const Symbol& x) { return t.symbol < x; });
  return it != row.end() && it->symbol == symbol ? &it->record : nullptr;
}

void lr0_closure_append(const AnalyzedGrammar& grammar, std::span<const Item> kernel, Lr0ClosureWorkspace& ws,
                        std::vector<Item>& out) {
  if (++ws.generation == 0) {
    std::fill(ws.stamps.begin(), ws.stamps.end(), 0);
    ws.generation = 1;
  }
  ws.queue.clear();
  ws.rules.clear();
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
  for (std::size_t head = 0; head < ws.queue.size(); ++head) {
    for (std::uint32_t r : grammar.rules_of(ws.queue[head])) {
      ws.rules.push_back(r);
      const auto& rhs = grammar.rules[r].rhs;
      if (!rhs.empty()) stamp(rhs[0]);
    }
  }
  // Each nonterminal is expanded once, so the rules are distinct; merged
  // with the kernel, where only a dot-0 kernel item can repeat one.
  std::sort(ws.rules.begin(), ws.rules.end());
  auto k = kernel.begin();
  for (std::uint32_t r : ws.rules) {
    const Item added{r, 0, static_cast<std::uint32_t>(grammar.rules[r].rhs.size())};
    while (k != kernel.end() && *k < added) out.push_back(*k++);
    if (k != kernel.end() && *k == added) ++k;
    out.push_back(added);
  }
  out.insert(out.end(), k, kernel.end());
}

std::vector<Item> lr0_closure_fast(const AnalyzedGrammar& grammar, std::span<const Item> kernel,
                                   Lr0ClosureWorkspace& workspace) {
  std::vector<Item> out;
  lr0_closure_append(grammar, kernel, workspace, out);
  return out;
}

Lr0Automaton build_lr0_item_sets_flat(const AnalyzedGrammar& grammar) {
  Lr0Builder builder(grammar);
  const SymbolSlots slots(grammar);
  // Per symbol slot: the state that last touched it, then its group's
  // size and fill position. A closure is ascending and advancing keeps the
  // order, so each group comes out ascending without a sort.
  std::vector<std::uint32_t> seen(slots.count(), kNone), fill(slots.count(), 0);
  std::vector<std::uint32_t> touched;
  std::vector<Item> grouped, advanced;
  for (std::uint32_t s = 0; s < builder.automaton().size(); ++s) {
    const std::span<const Item> closure = builder.automaton().closure(s);
    touched.clear();
    for (const Item& item : closure) {
      const auto& rhs = grammar.rules[item.rule].rhs;
      if (item.dot >= rhs.size()) continue;
      const std::size_t slot = slots.of(rhs[item.dot]);
      if (seen[slot] != s) {
        seen[slot] = s;
        fill[slot] = 0;
        touched.push_back(static_cast<std::uint32_t>(slot));
      }
      ++fill[slot];
    }
    std::sort(touched.begin(), touched.end());
    std::uint32_t at = 0;
    for (std::uint32_t slot : touched) {
      const std::uint32_t size = fill[slot];
      fill[slot] = at;
      at += size;
    }
    grouped.resize(at);
    for (const Item& item : closure) {
      const auto& rhs = grammar.rules[item.rule].rhs;
      if (item.dot < rhs.size()) grouped[fill[slots.of(rhs[item.dot])]++] = Item{item.rule, item.dot + 1, item.stack_depth};
    }
    // `fill` now holds each group's end; new states grow the pools, so the
    // closure is not read past this point.
    std::uint32_t begin = 0;
    for (std::uint32_t slot : touched) {
      advanced.assign(grouped.begin() + begin, grouped.begin() + fill[slot]);
      begin = fill[slot];
      builder.add_transition(slots.symbol(slot), advanced);
    }
    builder.end_state();
  }
  return std::move(builder).take();
}

Lr0Automaton build_lr0_item_sets_tree(const AnalyzedGrammar& grammar) {
  Lr0Builder builder(grammar);
  std::vector<Item> advanced;
  for (std::uint32_t s = 0; s < builder.automaton().size(); ++s) {
    std::map<Symbol, std::set<Item>> groups;
    for (const Item& item : builder.automaton().closure(s)) {
      const auto& rhs = grammar.rules[item.rule].rhs;
      if (item.dot < rhs.size()) groups[rhs[item.dot]].insert(Item{item.rule, item.dot + 1, item.stack_depth});
    }
    for (auto& [symbol, items] : groups) {
      advanced.assign(items.begin(), items.end());
      builder.add_transition(symbol, advanced);
    }
    builder.end_state();
  }
  return std::move(builder).take();
}

}  // namespace quenlor::glr::build

// The common-atom family of a partition's active terminals and its trace
// machine.
//
// The atom is the body of an outer repeat found in at least two terminals;
// every terminal must then read as (byte) atom{min,max} (byte). The trace
// machine is the tokenizer of atom*: its only accepting state is its start,
// so every return to the start marks the end of one complete atom, and no
// atom word extends another (an end is an end).
#include <algorithm>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/terminal_dwa/vocab_equivalence/common_atom.h"

namespace quenlor::terminal_dwa::vocab_equiv {
namespace {

using lexer::Expr;

// The expression with every `Shared` node replaced by what it holds, so that
// structural equality and hashing look through them. Terminal expressions
// come from producers that bound their depth.
Expr deshared(const Expr& e) {
  if (const auto* s = e.as<Expr::Shared>()) return deshared(*s->expr);
  if (const auto* s = e.as<Expr::Seq>()) {
    std::vector<Expr> items;
    items.reserve(s->items.size());
    for (const Expr& item : s->items) items.push_back(deshared(item));
    return Expr(Expr::Seq{std::move(items)});
  }
  if (const auto* c = e.as<Expr::Choice>()) {
    std::vector<Expr> items;
    items.reserve(c->items.size());
    for (const Expr& item : c->items) items.push_back(deshared(item));
    return Expr(Expr::Choice{std::move(items)});
  }
  if (const auto* r = e.as<Expr::Repeat>()) return Expr(Expr::Repeat{deshared(*r->expr), r->min, r->max});
  if (const auto* i = e.as<Expr::Intersect>()) {
    return Expr(Expr::Intersect{deshared(*i->expr), deshared(*i->intersect)});
  }
  if (const auto* x = e.as<Expr::Exclude>()) return Expr(Expr::Exclude{deshared(*x->expr), deshared(*x->exclude)});
  return e;
}

void collect_outer_repeat_atoms(const Expr& e, absl::flat_hash_map<Expr, std::size_t>& counts,
                                std::vector<Expr>& candidates) {
  std::vector<const Expr*> stack{&e};
  while (!stack.empty()) {
    const Expr* at = stack.back();
    stack.pop_back();
    if (const auto* s = at->as<Expr::Seq>()) {
      for (auto it = s->items.rbegin(); it != s->items.rend(); ++it) stack.push_back(&*it);
    } else if (const auto* r = at->as<Expr::Repeat>()) {
      auto [it, fresh] = counts.try_emplace(*r->expr, 0);
      if (fresh) candidates.push_back(*r->expr);
      ++it->second;
    }
  }
}

// Both sides already deshared.
std::optional<TerminalShape> shape_of(std::uint32_t terminal, const Expr& e, const Expr& atom) {
  if (e == atom) return TerminalShape{1, 1, terminal, std::nullopt, std::nullopt};
  if (const auto* r = e.as<Expr::Repeat>()) {
    if (*r->expr == atom) return TerminalShape{r->max, r->min, terminal, std::nullopt, std::nullopt};
    return std::nullopt;
  }
  const auto* seq = e.as<Expr::Seq>();
  if (seq == nullptr) return std::nullopt;
  std::optional<TerminalShape> shape;
  std::string before;
  std::string after;
  for (const Expr& item : seq->items) {
    std::optional<TerminalShape> part;
    if (item == atom) {
      part = TerminalShape{1, 1, terminal, std::nullopt, std::nullopt};
    } else if (const auto* r = item.as<Expr::Repeat>(); r != nullptr && *r->expr == atom) {
      part = TerminalShape{r->max, r->min, terminal, std::nullopt, std::nullopt};
    }
    if (part) {
      if (shape) return std::nullopt;
      shape = part;
      continue;
    }
    std::string& side = shape ? after : before;
    if (const auto* bytes = item.as<Expr::U8Seq>()) {
      side.append(bytes->bytes.begin(), bytes->bytes.end());
    } else if (item.as<Expr::Epsilon>() == nullptr) {
      return std::nullopt;
    }
    if (side.size() > 1) return std::nullopt;
  }
  if (!shape) return std::nullopt;
  if (!before.empty()) shape->prefix = static_cast<std::uint8_t>(before[0]);
  if (!after.empty()) shape->suffix = static_cast<std::uint8_t>(after[0]);
  return shape;
}

lexer::Tokenizer single_terminal_tokenizer(const Expr& expr) {
  std::vector<Expr> exprs{expr};
  lexer::Regex regex = lexer::build_regex_monolithic(exprs);
  return std::move(regex).into_tokenizer(1, std::make_shared<const std::vector<Expr>>(std::move(exprs)));
}

}  // namespace

std::optional<TerminalShape> terminal_shape(std::uint32_t terminal, const Expr& expr, const Expr& atom) {
  return shape_of(terminal, deshared(expr), deshared(atom));
}

std::optional<std::pair<Expr, std::vector<TerminalShape>>> find_common_atom_family(
    std::span<const std::pair<std::uint32_t, Expr>> terminals) {
  std::vector<std::pair<std::uint32_t, Expr>> plain;
  plain.reserve(terminals.size());
  for (const auto& [terminal, expr] : terminals) plain.emplace_back(terminal, deshared(expr));
  absl::flat_hash_map<Expr, std::size_t> counts;
  std::vector<Expr> candidates;
  for (const auto& [terminal, expr] : plain) collect_outer_repeat_atoms(expr, counts, candidates);
  const auto count_of = [&](const Expr& atom) {
    auto it = counts.find(atom);
    if (it == counts.end()) fail_internal_invariant("no entry found for key");
    return it->second;
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Expr& a, const Expr& b) { return count_of(a) > count_of(b); });
  for (const Expr& atom : candidates) {
    if (count_of(atom) < 2) break;
    std::vector<TerminalShape> shapes;
    for (const auto& [terminal, expr] : plain) {
      std::optional<TerminalShape> shape = shape_of(terminal, expr, atom);
      if (!shape) break;
      shapes.push_back(*shape);
    }
    if (shapes.size() == plain.size()) return std::make_pair(atom, std::move(shapes));
  }
  return std::nullopt;
}

std::optional<TraceMachine> build_trace_machine(Expr atom, std::vector<TerminalShape> shapes) {
  {
    const lexer::Tokenizer alone = single_terminal_tokenizer(atom);
    if (alone.has_epsilon_transitions()) return std::nullopt;
    if (alone.state_finalizers(0).contains(0)) return std::nullopt;
    for (std::uint32_t s = 0; s < alone.num_states(); ++s) {
      if (alone.state_finalizers(s).contains(0) && alone.state_futures(s).contains(0)) return std::nullopt;
    }
  }
  for (const TerminalShape& shape : shapes) {
    if (!shape.max) return std::nullopt;
  }
  const lexer::Tokenizer star = single_terminal_tokenizer(Expr(Expr::Repeat{std::move(atom), 0, std::nullopt}));
  if (star.has_epsilon_transitions() || star.num_states() > 64) return std::nullopt;
  for (std::uint32_t s = 0; s < star.num_states(); ++s) {
    if (star.state_finalizers(s).contains(0) != (s == 0)) return std::nullopt;
  }
  TraceMachine m;
  m.num_states = star.num_states();
  m.transitions.assign(std::size_t{m.num_states} * 256, kNoMachineState);
  for (std::uint32_t s = 0; s < m.num_states; ++s) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      if (std::optional<std::uint32_t> to = star.step(s, static_cast<std::uint8_t>(b))) {
        m.transitions[std::size_t{s} * 256 + b] = *to;
      }
    }
  }
  for (const TerminalShape& shape : shapes) {
    if (shape.prefix) m.prefix_bytes.push_back(*shape.prefix);
  }
  std::sort(m.prefix_bytes.begin(), m.prefix_bytes.end());
  m.prefix_bytes.erase(std::unique(m.prefix_bytes.begin(), m.prefix_bytes.end()), m.prefix_bytes.end());
  m.prefix_completes.assign(m.prefix_bytes.size(), false);
  for (const TerminalShape& shape : shapes) {
    if (!shape.prefix || shape.suffix || shape.min != 0) continue;
    const auto at = std::lower_bound(m.prefix_bytes.begin(), m.prefix_bytes.end(), *shape.prefix);
    m.prefix_completes[static_cast<std::size_t>(at - m.prefix_bytes.begin())] = true;
  }
  std::vector<std::uint8_t> suffixes;
  for (const TerminalShape& shape : shapes) {
    if (shape.suffix) suffixes.push_back(*shape.suffix);
  }
  std::sort(suffixes.begin(), suffixes.end());
  suffixes.erase(std::unique(suffixes.begin(), suffixes.end()), suffixes.end());
  m.suffix_slot.fill(kNoSuffixSlot);
  for (std::size_t j = 0; j < suffixes.size(); ++j) {
    if (m.step(0, suffixes[j]) != kNoMachineState) return std::nullopt;
    m.suffix_slot[suffixes[j]] = static_cast<std::uint16_t>(j);
  }
  m.shapes = std::move(shapes);
  m.accept_state = 0;
  return m;
}

}  // namespace quenlor::terminal_dwa::vocab_equiv

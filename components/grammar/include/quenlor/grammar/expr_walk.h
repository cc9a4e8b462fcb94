// Child enumeration of grammar expressions, shared by the walks that run on
// explicit stacks instead of recursion.
//
// `for_each_child` calls `f` on every direct child expression of a node in
// source order: the child of Group and Repeat, the items of Sequence and
// Choice, left then right of Subtract and Intersect, the item expressions
// then the separator of SeparatedSequence, and (when asked) the symbol table
// of an ExprNFA. Callers choose which node kinds they descend into.
// `any_ref_name` and `for_each_ref_name` are the one walk most callers want:
// every Ref below some roots, symbol tables included.
#pragma once

#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "quenlor/grammar/named_grammar.h"

namespace quenlor::grammar {

template <typename F>
void for_each_child(const GrammarExpr& expr, bool include_nfa_symbols, F&& f) {
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
          f(*node.expr);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
          f(*node.expr);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence> || std::is_same_v<T, GrammarExpr::Choice>) {
          for (const GrammarExpr& item : node.items) f(item);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Subtract> || std::is_same_v<T, GrammarExpr::Intersect>) {
          f(*node.left);
          f(*node.right);
        } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
          for (const SeparatedItem& item : node.items) f(item.expr);
          f(*node.separator);
        } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
          if (include_nfa_symbols) {
            for (const GrammarExpr& symbol : node.automaton->symbols) f(symbol);
          }
        }
      },
      expr.node());
}

// Calls `f` on the name of every Ref below `roots` (the last root's first),
// until a call returns true; whether one did.
template <typename F>
bool any_ref_name(std::span<const GrammarExpr* const> roots, F&& f) {
  std::vector<const GrammarExpr*> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    if (const auto* ref = e->as<GrammarExpr::Ref>()) {
      if (f(ref->name)) return true;
      continue;
    }
    for_each_child(*e, true, [&](const GrammarExpr& child) { stack.push_back(&child); });
  }
  return false;
}
template <typename F>
bool any_ref_name(const GrammarExpr& root, F&& f) {
  const GrammarExpr* const roots[] = {&root};
  return any_ref_name(std::span<const GrammarExpr* const>(roots), f);
}

template <typename F>
void for_each_ref_name(const GrammarExpr& root, F&& f) {
  any_ref_name(root, [&](const std::string& name) {
    f(name);
    return false;
  });
}

}  // namespace quenlor::grammar

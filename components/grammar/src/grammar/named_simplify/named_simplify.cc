// Bottom-up rewrite: children first, then the node. Recursion follows the
// nesting depth, which the public entries bound by kMaxGrammarExprDepth
// before they start.
#include "quenlor/grammar/named_simplify.h"

#include <utility>
#include <vector>

namespace quenlor::grammar {
namespace {

using G = GrammarExpr;

bool is_nothing(const G& e) {
  const auto* choice = e.as<G::Choice>();
  return choice != nullptr && choice->items.empty();
}

G nothing() { return G::choice({}); }

G simplify(G expr);

// `x` simplified already: x made optional.
G optional_of(G x) {
  if (is_nothing(x) || x.is<G::Epsilon>()) return G::epsilon();
  if (auto* rep = x.as<G::Repeat>()) {
    const Quantifier& q = rep->quantifier;
    if (q.is<Quantifier::ZeroOrMore>() || q.is<Quantifier::OneOrMore>()) {
      return G::repeat(std::move(rep->expr).take(), Quantifier::zero_or_more());
    }
    if (q.is<Quantifier::Optional>()) return x;
  }
  return G::repeat(std::move(x), Quantifier::optional());
}

G simplify_repeat(G::Repeat& rep) {
  const Quantifier q = rep.quantifier;
  if (q.is<Quantifier::Optional>()) return optional_of(simplify(std::move(rep.expr).take()));
  G x = simplify(std::move(rep.expr).take());
  auto* inner = x.as<G::Repeat>();
  if (q.is<Quantifier::ZeroOrMore>()) {
    if (is_nothing(x) || x.is<G::Epsilon>()) return G::epsilon();
    if (inner != nullptr && !inner->quantifier.is<Quantifier::Range>()) {
      return G::repeat(std::move(inner->expr).take(), Quantifier::zero_or_more());
    }
    return G::repeat(std::move(x), q);
  }
  if (q.is<Quantifier::OneOrMore>()) {
    if (is_nothing(x)) return nothing();
    if (x.is<G::Epsilon>()) return G::epsilon();
    if (inner != nullptr && !inner->quantifier.is<Quantifier::Range>()) {
      // x+ of x+ is x+; x+ of x? or x* is x*.
      const Quantifier folded =
          inner->quantifier.is<Quantifier::OneOrMore>() ? Quantifier::one_or_more() : Quantifier::zero_or_more();
      return G::repeat(std::move(inner->expr).take(), folded);
    }
    return G::repeat(std::move(x), q);
  }
  const auto& range = *q.as<Quantifier::Range>();
  if (is_nothing(x)) return range.min == 0 ? G::epsilon() : nothing();
  if (range.min == 0 && range.max == 0) return G::epsilon();
  if (range.min == 0 && range.max == 1) return optional_of(std::move(x));
  if (range.min == 1 && range.max == 1) return x;
  // Other bounds stay a Range, never turned into * or +.
  return G::repeat(std::move(x), q);
}

G simplify(G expr) {
  if (auto* seq = expr.as<G::Sequence>()) {
    std::vector<G> items;
    items.reserve(seq->items.size());
    for (G& item : seq->items) {
      G x = simplify(std::move(item));
      if (auto* inner = x.as<G::Sequence>()) {
        for (G& y : inner->items) items.push_back(std::move(y));
      } else if (x.is<G::Epsilon>()) {
        continue;
      } else if (is_nothing(x)) {
        return nothing();  // the rest stays unsimplified and is dropped
      } else {
        items.push_back(std::move(x));
      }
    }
    if (items.empty()) return G::epsilon();
    if (items.size() == 1) return std::move(items.front());
    return G::sequence(std::move(items));
  }
  if (auto* choice = expr.as<G::Choice>()) {
    std::vector<G> items;
    items.reserve(choice->items.size());
    for (G& item : choice->items) {
      G x = simplify(std::move(item));
      if (auto* inner = x.as<G::Choice>()) {
        for (G& y : inner->items) items.push_back(std::move(y));
      } else {
        items.push_back(std::move(x));  // duplicates and epsilons stay
      }
    }
    if (items.size() == 1) return std::move(items.front());
    return G::choice(std::move(items));
  }
  if (auto* sub = expr.as<G::Subtract>()) {
    *sub->left = simplify(std::move(*sub->left));
    *sub->right = simplify(std::move(*sub->right));
    return expr;
  }
  if (auto* in = expr.as<G::Intersect>()) {
    *in->left = simplify(std::move(*in->left));
    *in->right = simplify(std::move(*in->right));
    return expr;
  }
  if (auto* rep = expr.as<G::Repeat>()) return simplify_repeat(*rep);
  if (auto* ss = expr.as<G::SeparatedSequence>()) {
    for (SeparatedItem& item : ss->items) item.expr = simplify(std::move(item.expr));
    *ss->separator = simplify(std::move(*ss->separator));
    return expr;
  }
  if (auto* nfa = expr.as<G::ExprNFA>()) {
    // Symbols that become equal keep their own labels.
    for (G& symbol : nfa->automaton->symbols) symbol = simplify(std::move(symbol));
    return expr;
  }
  return expr;  // leaves, and Group, whose content is left as written
}

bool too_deep(const G& expr, std::size_t extra_levels) {
  return grammar_expr_depth(expr) + extra_levels > kMaxGrammarExprDepth;
}

}  // namespace

GrammarExpr simplify_expr(GrammarExpr expr) {
  if (too_deep(expr, 0)) return expr;
  return simplify(std::move(expr));
}

GrammarExpr simplify_optional(GrammarExpr expr) {
  if (too_deep(expr, 0)) return G::repeat(std::move(expr), Quantifier::optional());
  return optional_of(simplify(std::move(expr)));
}

void simplify_named_grammar_expressions(NamedGrammar& grammar) {
  for (NamedRule& rule : grammar.rules) rule.expr = simplify_expr(std::move(rule.expr));
}

}  // namespace quenlor::grammar

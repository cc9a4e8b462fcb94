// Text forms of grammars for the front-end tests.
#include "front_end_test_util.h"

#include <variant>

namespace quenlor::grammar::testing {
namespace {

std::string quantifier(const Quantifier& q) {
  if (q.is<Quantifier::Optional>()) return "?";
  if (q.is<Quantifier::ZeroOrMore>()) return "*";
  if (q.is<Quantifier::OneOrMore>()) return "+";
  const auto* r = q.as<Quantifier::Range>();
  return "{" + std::to_string(r->min) + "," + (r->max ? std::to_string(*r->max) : "") + "}";
}

std::string join(const std::vector<GrammarExpr>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + show(items[i]);
  return out;
}

}  // namespace

std::string show(const GrammarExpr& expr) {
  using E = GrammarExpr;
  if (const auto* r = expr.as<E::Ref>()) return r->name;
  if (const auto* g = expr.as<E::Group>()) return "G(" + show(*g->expr) + ")";
  if (const auto* s = expr.as<E::Sequence>()) return "(" + join(s->items, " ") + ")";
  if (const auto* c = expr.as<E::Choice>()) return "{" + join(c->items, " | ") + "}";
  if (expr.is<E::Epsilon>()) return "eps";
  if (const auto* s = expr.as<E::Subtract>()) return "[" + show(*s->left) + " - " + show(*s->right) + "]";
  if (const auto* i = expr.as<E::Intersect>()) return "[" + show(*i->left) + " & " + show(*i->right) + "]";
  if (const auto* r = expr.as<E::Repeat>()) return show(*r->expr) + quantifier(r->quantifier);
  if (const auto* l = expr.as<E::Literal>()) return "\"" + l->bytes + "\"";
  if (const auto* t = expr.as<E::SpecialToken>()) {
    std::string out = "@";
    for (std::size_t i = 0; i < t->token_ids.size(); ++i) out += (i ? "," : "") + std::to_string(t->token_ids[i]);
    return out;
  }
  if (const auto* c = expr.as<E::CharClass>()) {
    return std::string("[") + (c->negated ? "^" : "") + c->body + "]" + (c->utf8 ? "/u8" : "");
  }
  if (const auto* r = expr.as<E::Regex>()) return "/" + r->pattern + "/";
  if (expr.is<E::AnyByte>()) return ".";
  if (expr.is<E::LexerDfa>()) return "<dfa>";
  if (const auto* s = expr.as<E::SeparatedSequence>()) {
    std::string out = show(*s->separator) + (s->allow_empty ? "~(" : "~+(");
    for (std::size_t i = 0; i < s->items.size(); ++i) {
      out += (i ? " " : "") + show(s->items[i].expr) + (s->items[i].quantifier ? quantifier(*s->items[i].quantifier) : "");
    }
    return out + ")";
  }
  const ExprNFA& a = *expr.as<E::ExprNFA>()->automaton;
  std::string out = "fa{start [";
  for (std::size_t i = 0; i < a.nfa.start_states.size(); ++i) out += (i ? " " : "") + std::to_string(a.nfa.start_states[i]);
  out += "] accept [";
  bool first = true;
  for (std::size_t s = 0; s < a.nfa.states.size(); ++s) {
    if (!a.nfa.states[s].is_accepting) continue;
    out += (first ? "" : " ") + std::to_string(s);
    first = false;
  }
  out += "]";
  for (std::size_t s = 0; s < a.nfa.states.size(); ++s) {
    for (const auto& [label, targets] : a.nfa.states[s].transitions) {
      for (auto t : targets) out += " " + std::to_string(s) + "-L" + std::to_string(label) + "->" + std::to_string(t);
    }
    for (auto t : a.nfa.states[s].epsilons) out += " " + std::to_string(s) + "-eps->" + std::to_string(t);
  }
  out += " |";
  for (std::size_t i = 0; i < a.symbols.size(); ++i) out += " L" + std::to_string(i) + "=" + show(a.symbols[i]);
  return out + "}";
}

std::string show(const NamedGrammar& g) {
  std::string out;
  for (const NamedRule& r : g.rules) {
    out += std::string(r.is_terminal ? (r.is_internal ? "it " : "t ") : "nt ") + r.name + " = " + show(r.expr) + "\n";
  }
  out += "start: " + g.start + "\n";
  if (g.ignore) out += "ignore: " + *g.ignore + "\n";
  if (g.catch_all_lexer_partition) out += "catch-all: " + *g.catch_all_lexer_partition + "\n";
  for (const auto& [t, p] : g.terminal_lexer_partitions) out += "terminal " + t + " -> " + p + "\n";
  for (const auto& [l, p] : g.literal_lexer_partitions) out += "literal \"" + l + "\" -> " + p + "\n";
  return out;
}

std::string show_rules(const GrammarDef& def) {
  std::string out = "[";
  for (std::size_t i = 0; i < def.rules.size(); ++i) {
    out += (i ? ", " : "") + std::to_string(def.rules[i].lhs) + "→[";
    for (std::size_t j = 0; j < def.rules[i].rhs.size(); ++j) {
      const Symbol& s = def.rules[i].rhs[j];
      out += (j ? "," : "") + std::string(s.is_terminal() ? "T" : "N") + std::to_string(s.id);
    }
    out += "]";
  }
  return out + "]";
}

std::string show_terminals(const GrammarDef& def) {
  std::string out = "[";
  for (std::size_t i = 0; i < def.terminals.size(); ++i) {
    out += i ? ", " : "";
    const Terminal& t = def.terminals[i];
    if (const auto* l = t.as<Terminal::Literal>()) {
      out += "Literal{" + std::to_string(l->id) + ",\"" + l->bytes + "\"}";
    } else if (const auto* e = t.as<Terminal::Expr>()) {
      out += "Expr{" + std::to_string(e->id) + "," + e->expr.debug_string() + "}";
    } else if (const auto* p = t.as<Terminal::Pattern>()) {
      out += "Pattern{" + std::to_string(p->id) + "," + p->pattern + "}";
    } else {
      out += "Special{" + std::to_string(t.id()) + "}";
    }
  }
  return out + "]";
}

}  // namespace quenlor::grammar::testing

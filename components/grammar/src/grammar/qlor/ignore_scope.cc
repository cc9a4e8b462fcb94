// Ignore terminals and lexer-partition atoms of QLOR scopes.
//
// When scopes are nested, a scope's ignore terminal and its catch-all lexer
// group must not leak into other scopes. Unless every scope ignores the same
// lexer language (then the root's ignore stays grammar-wide), a scope with
// an ignore terminal I gets a left-recursive skip rule (zero or more I) in
// front of every lexical atom and at the end of its start. In a scope with a
// catch-all group every inline atom of a nonterminal rule becomes a named
// terminal so that it can carry its partition. Equal atoms (structural
// equality) share one generated rule per scope.
#include "quenlor/grammar/expr_walk.h"
#include "grammar/qlor/lowering.h"
#include "quenlor/grammar/lower.h"

namespace quenlor::grammar::qlor {
namespace {

// Whether some `Ref` in `expr` names anything outside `emitting`.
bool refs_outside(const GrammarExpr& expr, const NameSet& emitting) {
  return any_ref_name(expr, [&](const std::string& name) { return !emitting.contains(name); });
}

bool is_lexical_leaf(const GrammarExpr& e) {
  return e.is<GrammarExpr::Literal>() || e.is<GrammarExpr::CharClass>() || e.is<GrammarExpr::Regex>() ||
         e.is<GrammarExpr::LexerDfa>() || e.is<GrammarExpr::AnyByte>();
}

}  // namespace

std::map<std::string, lexer::Expr> resolved_terminal_exprs_or_fail(const NamedGrammar& grammar) {
  auto resolved = resolved_named_terminal_exprs(grammar);
  if (!resolved) fail(std::move(resolved.error()));
  return std::move(*resolved);
}

ExprNFA rebuilt_expr_nfa(const ExprNFA& automaton, std::vector<GrammarExpr> symbols, bool keep_emission_flags) {
  ExprNFA out(automaton.nfa, std::move(symbols));
  if (keep_emission_flags) {
    out.from_minimized_dfa = automaton.from_minimized_dfa;
    out.emit_without_determinization = automaton.emit_without_determinization;
  }
  return out;
}

void validate_ignore_terminal(const NamedGrammar& grammar, const std::string& label) {
  if (!grammar.ignore) return;
  const std::string& ignore = *grammar.ignore;
  const NamedRule* rule = nullptr;
  for (const NamedRule& r : grammar.rules) {
    if (r.name == ignore) {
      rule = &r;
      break;
    }
  }
  if (!rule) fail("ignore terminal '" + ignore + "' is not defined in " + label + "; definitions are scope-local");
  if (!rule->is_terminal || rule->is_internal) {
    fail("ignore '" + ignore + "' in " + label + " must name a local emitting terminal");
  }
  if (rule->expr.is<GrammarExpr::SpecialToken>()) fail("a special LLM token terminal cannot be the ignore terminal");
  const std::map<std::string, lexer::Expr> resolved = resolved_terminal_exprs_or_fail(grammar);
  auto it = resolved.find(ignore);
  if (it == resolved.end()) fail("ignore terminal '" + ignore + "' could not be resolved in " + label);
  if (it->second.is_nullable()) fail("ignore terminal '" + ignore + "' in " + label + " must consume at least one byte");
  for (const NamedRule& r : grammar.rules) {
    if (!r.is_terminal && grammar_expr_contains_ref(r.expr, ignore)) {
      fail("ignore terminal '" + ignore + "' is referenced explicitly by parser rule '" + r.name + "' in " + label +
           "; ignored terminals are implicit at grammar boundaries and between lexical atoms");
    }
  }
}

bool scopes_match_ignore_language(const ParsedQlorScope& scope, const lexer::Expr& ignore_language,
                                  const std::string& label) {
  const NamedGrammar grammar = named_grammar_for_scope(scope);
  validate_ignore_terminal(grammar, label);
  if (!grammar.ignore) return false;
  const std::map<std::string, lexer::Expr> resolved = resolved_terminal_exprs_or_fail(grammar);
  auto it = resolved.find(*grammar.ignore);
  if (it == resolved.end()) fail("ignore terminal '" + *grammar.ignore + "' could not be resolved in " + label);
  if (!(it->second == ignore_language)) return false;
  for (const ParsedSubgrammar& sub : scope.subgrammars) {
    if (sub.is_external()) continue;
    if (!scopes_match_ignore_language(**sub.scope, ignore_language, label + "::" + sub.name)) return false;
  }
  return true;
}

// ---- ignore rewriting ----

GrammarExpr IgnoreScopeRewriter::rewrite_expr(const GrammarExpr& expr) {
  if (const auto* ref = expr.as<GrammarExpr::Ref>()) {
    if (emitting_.contains(ref->name) || subgrammars_.contains(ref->name)) return wrap_atom(expr);
    return expr;
  }
  if (expr.is<GrammarExpr::Epsilon>()) return expr;
  if (expr.is<GrammarExpr::Subtract>() || expr.is<GrammarExpr::Intersect>()) {
    if (!contains_nonterminalish_ref(expr)) return wrap_atom(expr);
  }
  if (is_lexical_leaf(expr) || expr.is<GrammarExpr::SpecialToken>()) return wrap_atom(expr);
  return rewrite_children(expr, false, [this](const GrammarExpr& child) { return rewrite_expr(child); });
}

GrammarExpr IgnoreScopeRewriter::wrap_atom(GrammarExpr atom) {
  if (auto it = memo_.find(atom); it != memo_.end()) return GrammarExpr::ref(it->second);
  std::string name = fresh_local_name(used_, "__qlor_ignored_atom");
  new_rules_.push_back(NamedRule{name, GrammarExpr::sequence({GrammarExpr::ref(skip_), atom}), false, false});
  memo_.emplace(std::move(atom), name);
  return GrammarExpr::ref(std::move(name));
}

bool IgnoreScopeRewriter::contains_nonterminalish_ref(const GrammarExpr& expr) const {
  return refs_outside(expr, emitting_);
}

// ---- atom promotion ----

GrammarExpr DefaultPartitionAtomPromoter::rewrite_expr(const GrammarExpr& expr) {
  if (expr.is<GrammarExpr::Ref>() || expr.is<GrammarExpr::Epsilon>() || expr.is<GrammarExpr::SpecialToken>()) {
    return expr;
  }
  if (expr.is<GrammarExpr::Subtract>() || expr.is<GrammarExpr::Intersect>()) {
    if (!contains_nonterminal_ref(expr)) return promote_atom(expr);
  }
  if (is_lexical_leaf(expr)) return promote_atom(expr);
  return rewrite_children(expr, false, [this](const GrammarExpr& child) { return rewrite_expr(child); });
}

GrammarExpr DefaultPartitionAtomPromoter::promote_atom(GrammarExpr atom) {
  if (auto it = memo_.find(atom); it != memo_.end()) return GrammarExpr::ref(it->second);
  std::string group = default_partition_;
  if (const auto* literal = atom.as<GrammarExpr::Literal>()) {
    if (auto it = literal_groups_.find(literal->bytes); it != literal_groups_.end()) group = it->second;
  }
  std::string name = fresh_local_name(used_, "__qlor_lexer_atom");
  new_rules_.push_back(NamedRule{name, atom, true, false});
  promoted_.emplace(name, std::move(group));
  memo_.emplace(std::move(atom), name);
  return GrammarExpr::ref(std::move(name));
}

bool DefaultPartitionAtomPromoter::contains_nonterminal_ref(const GrammarExpr& expr) const {
  return refs_outside(expr, emitting_);
}

}  // namespace quenlor::grammar::qlor

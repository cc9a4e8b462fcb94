// From parsed QLOR scopes to the named grammar: per-scope symbol tables,
// ignore and lexer-partition handling, subgrammar flattening and the root
// lowering.
//
// A root scope without subgrammars becomes a named grammar directly, its
// ignore terminal and lexer groups kept as grammar-wide settings. A root with
// subgrammars is flattened: every scope's rules get globally unique names
// (`__qlor_subgrammar_{index}_{name}` below the root), each scope gets an
// entry rule, and ignore terminals and lexer groups that must stay inside
// their scope are made explicit as rules and partitions.
//
// All functions here report user-facing failures by throwing `QlorFailure`
// (caught by the entry points). Hash containers are used for lookup only;
// every output order comes from source, sorted or vector order.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "grammar/qlor/parsed_scope.h"
#include "grammar/qlor/parser.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/grammar/qlor.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::grammar::qlor {

enum class ScopedSymbolKind : std::uint8_t {
  Nonterminal = 0,
  EmittingTerminal = 1,
  InternalTerminal = 2,
  ExternalTerminal = 3,
  Subgrammar = 4,
};

using SymbolTable = std::map<std::string, ScopedSymbolKind>;
using NameSet = absl::flat_hash_set<std::string>;
using PlaceholderTokens = std::map<std::string, std::uint32_t>;  // scope path -> token id

// The declared names of a scope with their kinds, after the scope's
// consistency checks (conflicting kinds, externals referenced from terminal
// bodies, an undefined or internal start).
SymbolTable scope_symbol_kinds(const ParsedQlorScope& scope, const std::string& label);

// `base`, or `base_1`, `base_2`, ... : the first not in `used`; added to it.
std::string fresh_local_name(NameSet& used, const std::string& base);

// Whether a `Ref` to `name` occurs anywhere in `expr` (automaton symbols
// included).
bool grammar_expr_contains_ref(const GrammarExpr& expr, const std::string& name);

// One rule per external terminal: its bound ids as one special-token set.
std::vector<NamedRule> external_terminal_rules(const std::vector<ParsedExternalTerminal>& externals);

// The scope taken by itself as a named grammar (its rules, its external
// terminal rules, its settings; `@literals` applied to the anonymous
// literals of its nonterminal rules).
NamedGrammar named_grammar_for_scope(const ParsedQlorScope& scope);

// The checks of a scope's ignore terminal: a local, emitting, byte-consuming
// terminal that no parser rule names.
void validate_ignore_terminal(const NamedGrammar& grammar, const std::string& label);

// The lexer expressions of the grammar's emitted terminals; a resolution
// failure ends the QLOR road with its message.
std::map<std::string, lexer::Expr> resolved_terminal_exprs_or_fail(const NamedGrammar& grammar);

// Whether every inline scope of the tree declares an ignore terminal whose
// lexer language equals `ignore_language`.
bool scopes_match_ignore_language(const ParsedQlorScope& scope, const lexer::Expr& ignore_language,
                                  const std::string& label);

// The shared output of one flattening run; it only grows.
struct FlattenState {
  std::vector<NamedRule> rules;                                  // emission order
  std::vector<std::pair<std::string, std::string>> literal_partitions;  // (bytes, partition)
  std::vector<ExternalSubgrammarPlaceholder> placeholders;
  NameSet used_rule_names;
  NameSet used_partition_names;
  std::uint64_t next_scope_index = 0;
  std::map<std::string, std::string> terminal_partitions;  // global terminal -> partition
};

// Flattens one scope and (recursively) its subgrammars into `state`;
// returns the global name of the scope's entry rule.
std::string flatten_scope(const ParsedQlorScope& scope, bool is_root, const std::string& label,
                          const std::string& path, bool ignore_shared, const PlaceholderTokens& placeholder_tokens,
                          FlattenState& state);

// `expr` with every `Ref` renamed through `rename`.
GrammarExpr rewrite_scope_refs(const GrammarExpr& expr, const absl::flat_hash_map<std::string, std::string>& rename,
                               const std::string& label);

// Merges partitions that would have to lex the same terminal language or
// literal: (terminal -> partition, literal -> partition).
std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>
canonicalize_flattened_lexer_partitions(const std::map<std::string, std::string>& terminal_partitions,
                                        const std::vector<std::pair<std::string, std::string>>& literal_partitions,
                                        const std::map<std::string, lexer::Expr>& resolved);

// The root scope (consumed) to the named grammar and its external-subgrammar
// placeholders.
QlorWithExternalSubgrammars lower_parsed_grammar(ParsedQlorScope root, const PlaceholderTokens& placeholder_tokens);

// ---- per-scope rewriters (used by flatten_scope) ----

// `expr` rebuilt with `f` applied to every direct child, left to right:
// Group, Repeat (quantifier kept), Sequence, Choice, SeparatedSequence (item
// quantifiers, separator and `allow_empty` kept), both sides of Subtract and
// Intersect. Nothing for the other variants.
template <typename F>
std::optional<GrammarExpr> map_children(const GrammarExpr& expr, F&& f) {
  using E = GrammarExpr;
  auto each = [&f](const std::vector<GrammarExpr>& items) {
    std::vector<GrammarExpr> out;
    out.reserve(items.size());
    for (const GrammarExpr& item : items) out.push_back(f(item));
    return out;
  };
  if (const auto* g = expr.as<E::Group>()) return E::group(f(*g->expr));
  if (const auto* r = expr.as<E::Repeat>()) return E::repeat(f(*r->expr), r->quantifier);
  if (const auto* s = expr.as<E::Sequence>()) return E::sequence(each(s->items));
  if (const auto* c = expr.as<E::Choice>()) return E::choice(each(c->items));
  if (const auto* s = expr.as<E::Subtract>()) {
    GrammarExpr left = f(*s->left);
    return E::subtract(std::move(left), f(*s->right));
  }
  if (const auto* i = expr.as<E::Intersect>()) {
    GrammarExpr left = f(*i->left);
    return E::intersect(std::move(left), f(*i->right));
  }
  if (const auto* s = expr.as<E::SeparatedSequence>()) {
    std::vector<SeparatedItem> items;
    items.reserve(s->items.size());
    for (const SeparatedItem& item : s->items) items.push_back(SeparatedItem{f(item.expr), item.quantifier});
    GrammarExpr separator = f(*s->separator);
    return E::separated_sequence(std::move(items), std::move(separator), s->allow_empty);
  }
  return std::nullopt;
}

// An `ExprNFA` with the same automaton and the given symbols, no state
// names and no cached DFA.
ExprNFA rebuilt_expr_nfa(const ExprNFA& automaton, std::vector<GrammarExpr> symbols, bool keep_emission_flags);

// `expr` with `f` applied to every child as map_children does, and to every
// symbol of an expression NFA (rebuilt as rebuilt_expr_nfa does); `expr`
// itself when it has no children.
template <typename F>
GrammarExpr rewrite_children(const GrammarExpr& expr, bool keep_emission_flags, F&& f) {
  if (const auto* nfa = expr.as<GrammarExpr::ExprNFA>()) {
    std::vector<GrammarExpr> symbols;
    symbols.reserve(nfa->automaton->symbols.size());
    for (const GrammarExpr& symbol : nfa->automaton->symbols) symbols.push_back(f(symbol));
    return GrammarExpr::expr_nfa(rebuilt_expr_nfa(*nfa->automaton, std::move(symbols), keep_emission_flags));
  }
  if (auto rebuilt = map_children(expr, f)) return std::move(*rebuilt);
  return expr;
}

// Makes an unshared ignore terminal explicit inside one scope: zero or more
// ignore tokens (the skip rule) before every lexical atom.
class IgnoreScopeRewriter {
 public:
  IgnoreScopeRewriter(std::string skip, const NameSet& emitting, const NameSet& subgrammars, NameSet& used)
      : skip_(std::move(skip)), emitting_(emitting), subgrammars_(subgrammars), used_(used) {}

  GrammarExpr rewrite_expr(const GrammarExpr& expr);
  GrammarExpr wrap_atom(GrammarExpr atom);
  bool contains_nonterminalish_ref(const GrammarExpr& expr) const;
  std::vector<NamedRule> take_new_rules() { return std::move(new_rules_); }

 private:
  std::vector<NamedRule> new_rules_;
  std::string skip_;
  const NameSet& emitting_;
  const NameSet& subgrammars_;
  NameSet& used_;
  absl::flat_hash_map<GrammarExpr, std::string> memo_;
};

// Turns the inline lexical atoms of a catch-all scope's nonterminal rules
// into named terminals, so that each can carry a lexer partition.
class DefaultPartitionAtomPromoter {
 public:
  DefaultPartitionAtomPromoter(std::string default_partition, const std::map<std::string, std::string>& literal_groups,
                               const NameSet& emitting, NameSet& used)
      : default_partition_(std::move(default_partition)),
        literal_groups_(literal_groups),
        emitting_(emitting),
        used_(used) {}

  GrammarExpr rewrite_expr(const GrammarExpr& expr);
  GrammarExpr promote_atom(GrammarExpr atom);
  bool contains_nonterminal_ref(const GrammarExpr& expr) const;
  std::vector<NamedRule> take_new_rules() { return std::move(new_rules_); }
  // Promoted atom rule -> its lexer group.
  const std::map<std::string, std::string>& promoted_partitions() const { return promoted_; }

 private:
  std::vector<NamedRule> new_rules_;
  std::string default_partition_;
  const std::map<std::string, std::string>& literal_groups_;
  const NameSet& emitting_;
  NameSet& used_;
  absl::flat_hash_map<GrammarExpr, std::string> memo_;
  std::map<std::string, std::string> promoted_;
};

}  // namespace quenlor::grammar::qlor

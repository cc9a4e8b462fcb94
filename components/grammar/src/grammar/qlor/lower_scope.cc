// The root QLOR scope to the named grammar.
//
// Without subgrammars the root's settings (ignore terminal, catch-all group,
// lexer-group maps) carry over unchanged and the later lowering applies
// them grammar-wide. With subgrammars the scope tree is flattened; the
// root's ignore terminal stays grammar-wide only when every inline scope
// ignores the same lexer language, and the partitions come out explicit and
// canonicalized. External terminals become nonterminal rules whose only
// derivations are their bound special tokens.
#include "grammar/qlor/lowering.h"
#include "quenlor/grammar/lower.h"

namespace quenlor::grammar::qlor {
std::vector<NamedRule> external_terminal_rules(const std::vector<ParsedExternalTerminal>& externals) {
  std::vector<NamedRule> rules;
  rules.reserve(externals.size());
  for (const ParsedExternalTerminal& external : externals) {
    GrammarExpr body;
    if (external.token_ids.size() == 1) {
      body = GrammarExpr::special_token(external.token_ids.front());
    } else {
      std::vector<GrammarExpr> ids;
      for (std::uint32_t id : external.token_ids) ids.push_back(GrammarExpr::special_token(id));
      body = GrammarExpr::choice(std::move(ids));
    }
    rules.push_back(NamedRule{external.name, std::move(body), false, false});
  }
  return rules;
}

NamedGrammar named_grammar_for_scope(const ParsedQlorScope& scope) {
  NamedGrammar grammar;
  grammar.rules = scope.rules;
  for (NamedRule& rule : external_terminal_rules(scope.external_terminals)) grammar.rules.push_back(std::move(rule));
  grammar.start = scope.start;
  grammar.ignore = scope.ignore;
  grammar.catch_all_lexer_partition = scope.catch_all_lexer_group;
  grammar.terminal_lexer_partitions = scope.terminal_lexer_groups;
  grammar.literal_lexer_partitions = scope.literal_lexer_groups;
  if (scope.literals_lexer_group) {
    // Literals listed explicitly in another group keep that group.
    for (const std::string& literal : grammar.emitted_anonymous_literals()) {
      grammar.literal_lexer_partitions.emplace(literal, *scope.literals_lexer_group);
    }
  }
  return grammar;
}

QlorWithExternalSubgrammars lower_parsed_grammar(ParsedQlorScope root, const PlaceholderTokens& placeholder_tokens) {
  const std::string label = "grammar";
  scope_symbol_kinds(root, label);
  if (root.subgrammars.empty()) {
    NamedGrammar grammar = named_grammar_for_scope(root);
    validate_ignore_terminal(grammar, label);
    return QlorWithExternalSubgrammars{std::move(grammar), {}};
  }

  const NamedGrammar root_grammar = named_grammar_for_scope(root);
  validate_ignore_terminal(root_grammar, label);
  bool ignore_shared = false;
  if (root_grammar.ignore) {
    const std::map<std::string, lexer::Expr> resolved = resolved_terminal_exprs_or_fail(root_grammar);
    auto it = resolved.find(*root_grammar.ignore);
    if (it == resolved.end()) fail("ignore terminal '" + *root_grammar.ignore + "' could not be resolved in " + label);
    ignore_shared = scopes_match_ignore_language(root, it->second, label);
  }

  FlattenState state;
  std::string entry = flatten_scope(root, true, label, "", ignore_shared, placeholder_tokens, state);

  NamedGrammar probe;
  probe.rules = state.rules;
  probe.start = entry;
  auto [terminal_partitions, literal_partitions] = canonicalize_flattened_lexer_partitions(
      state.terminal_partitions, state.literal_partitions, resolved_terminal_exprs_or_fail(probe));

  NamedGrammar grammar;
  grammar.rules = std::move(state.rules);
  grammar.start = std::move(entry);
  if (ignore_shared) grammar.ignore = root.ignore;
  grammar.terminal_lexer_partitions = std::move(terminal_partitions);
  grammar.literal_lexer_partitions = std::move(literal_partitions);
  return QlorWithExternalSubgrammars{std::move(grammar), std::move(state.placeholders)};
}

}  // namespace quenlor::grammar::qlor

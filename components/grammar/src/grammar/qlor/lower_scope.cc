// The root QLOR scope to the named grammar.
//
// Without subgrammars the root's settings (ignore terminal, catch-all group,
// lexer-group maps) carry over unchanged and the later lowering applies
// them grammar-wide. With subgrammars the scope tree is flattened; the
// root's ignore terminal stays grammar-wide only when every inline scope
// ignores the same lexer language, and the partitions come out explicit and
// canonicalized. External terminals become nonterminal rules whose only
// derivation is one terminal matching any of their bound special tokens, so
// a binding of n ids costs one terminal, not n: the parser tables stay the
// size of the grammar. Ids shared by several bindings (or also named alone)
// are split into classes first, so that every token id is still matched by
// exactly one terminal.
#include "quenlor/grammar/expr_walk.h"
#include "grammar/qlor/lowering.h"
#include "quenlor/grammar/lower.h"

namespace quenlor::grammar::qlor {
namespace {

// The rule bodies with every special-token set that shares ids with another
// set replaced by the choice of its classes: ids that occur in exactly the
// same sets (ascending, classes by their smallest id). Sets that share no id
// stay whole.
void split_shared_special_token_sets(std::vector<NamedRule>& rules) {
  std::vector<std::vector<std::uint32_t>> sets;                                // first-appearance order
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> set_index;  // lookup only
  for (const NamedRule& rule : rules) {
    std::vector<const GrammarExpr*> stack{&rule.expr};
    while (!stack.empty()) {
      const GrammarExpr* e = stack.back();
      stack.pop_back();
      if (const auto* special = e->as<GrammarExpr::SpecialToken>()) {
        auto [it, inserted] = set_index.try_emplace(special->token_ids, static_cast<std::uint32_t>(sets.size()));
        if (inserted) sets.push_back(special->token_ids);
      }
      for_each_child(*e, true, [&](const GrammarExpr& child) { stack.push_back(&child); });
    }
  }
  absl::flat_hash_map<std::uint32_t, std::vector<std::uint32_t>> member_of;  // id -> ascending set indices
  bool shared = false;
  for (std::uint32_t k = 0; k < sets.size(); ++k) {
    for (std::uint32_t id : sets[k]) {
      std::vector<std::uint32_t>& member = member_of[id];
      member.push_back(k);
      shared = shared || member.size() > 1;
    }
  }
  if (!shared) return;

  // Every id of a class first appears in the same set, so walking the sets
  // in order fills each class in ascending id order.
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> class_of_signature;  // lookup only
  absl::flat_hash_map<std::uint32_t, std::uint32_t> class_of_id;
  std::vector<std::vector<std::uint32_t>> classes;
  for (const std::vector<std::uint32_t>& set : sets) {
    for (std::uint32_t id : set) {
      if (class_of_id.contains(id)) continue;
      auto [it, inserted] = class_of_signature.try_emplace(member_of.at(id), static_cast<std::uint32_t>(classes.size()));
      if (inserted) classes.emplace_back();
      classes[it->second].push_back(id);
      class_of_id.emplace(id, it->second);
    }
  }
  const auto split = [&](const GrammarExpr::SpecialToken& special) -> std::optional<GrammarExpr> {
    std::vector<std::uint32_t> parts;
    for (std::uint32_t id : special.token_ids) {
      const std::uint32_t c = class_of_id.at(id);
      if (std::find(parts.begin(), parts.end(), c) == parts.end()) parts.push_back(c);
    }
    if (parts.size() == 1) return std::nullopt;
    std::vector<GrammarExpr> choices;
    choices.reserve(parts.size());
    for (std::uint32_t c : parts) {
      choices.push_back(classes[c].size() == 1 ? GrammarExpr::special_token(classes[c].front())
                                               : GrammarExpr::special_tokens(classes[c]));
    }
    return GrammarExpr::choice(std::move(choices));
  };
  // Only bound sets have more than one id, and they sit where the external
  // terminal rules put them (inside ignore wrapping at most), never inside
  // an automaton's symbols.
  const auto rewrite = [&](const auto& self, const GrammarExpr& expr) -> GrammarExpr {
    if (const auto* special = expr.as<GrammarExpr::SpecialToken>()) {
      if (special->token_ids.size() > 1) {
        if (std::optional<GrammarExpr> parts = split(*special)) return std::move(*parts);
      }
      return expr;
    }
    if (auto rebuilt = map_children(expr, [&](const GrammarExpr& child) { return self(self, child); })) {
      return std::move(*rebuilt);
    }
    return expr;
  };
  for (NamedRule& rule : rules) rule.expr = rewrite(rewrite, rule.expr);
}

}  // namespace

std::vector<NamedRule> external_terminal_rules(const std::vector<ParsedExternalTerminal>& externals) {
  std::vector<NamedRule> rules;
  rules.reserve(externals.size());
  for (const ParsedExternalTerminal& external : externals) {
    GrammarExpr body = external.token_ids.size() == 1 ? GrammarExpr::special_token(external.token_ids.front())
                                                      : GrammarExpr::special_tokens(external.token_ids);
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
    split_shared_special_token_sets(grammar.rules);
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
  split_shared_special_token_sets(grammar.rules);
  grammar.start = std::move(entry);
  if (ignore_shared) grammar.ignore = root.ignore;
  grammar.terminal_lexer_partitions = std::move(terminal_partitions);
  grammar.literal_lexer_partitions = std::move(literal_partitions);
  return QlorWithExternalSubgrammars{std::move(grammar), std::move(state.placeholders)};
}

}  // namespace quenlor::grammar::qlor

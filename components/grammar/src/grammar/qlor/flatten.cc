// Flattening nested QLOR scopes into one list of uniquely named rules.
//
// Scopes are visited in pre-order (the root is scope 0, its first inline
// subgrammar 1, ...) and emit their rules in post-order: each subgrammar's
// whole contribution (its own subgrammars first, then its rules, then the
// link or placeholder rule standing for it in the parent), then the scope's
// own rules, ending with its entry rule. The root keeps its declared names;
// every name of a nested scope becomes `__qlor_subgrammar_{index}_{name}`,
// made unique with `_1`, `_2`, ... suffixes. Lexer groups become global
// partitions the same way (`__qlor_subgrammar_{index}_lexer_{group}`), and
// partitions that must lex one terminal language or one literal are merged
// at the end under the bytewise smallest name.
#include <algorithm>

#include "grammar/qlor/lowering.h"
#include "import/front_end_text.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::grammar::qlor {
namespace {

using Rename = absl::flat_hash_map<std::string, std::string>;

// The global partition of a local lexer group.
const std::string& partition_of(const std::map<std::string, std::string>& partition_rename, const std::string& group) {
  auto it = partition_rename.find(group);
  QUENLOR_INVARIANT(it != partition_rename.end(), "scope-local partition must be allocated");
  return it->second;
}

std::string unique_global_name(NameSet& used, const std::string& candidate) {
  return fresh_local_name(used, candidate);
}

void merge_scope_lexer_config(const ParsedQlorScope& scope, const NamedGrammar& scope_grammar,
                              const SymbolTable& symbols, const std::set<std::string>& partitionable,
                              const std::map<std::string, std::string>& promoted, const Rename& rename, bool is_root,
                              std::uint64_t scope_index, const std::string& label, FlattenState& state) {
  std::set<std::string> groups;
  for (const auto& [terminal, group] : scope_grammar.terminal_lexer_partitions) groups.insert(group);
  for (const auto& [literal, group] : scope_grammar.literal_lexer_partitions) groups.insert(group);
  if (scope.catch_all_lexer_group) groups.insert(*scope.catch_all_lexer_group);
  for (const auto& [atom, group] : promoted) groups.insert(group);

  std::map<std::string, std::string> partition_rename;
  for (const std::string& group : groups) {
    const std::string candidate =
        is_root ? group : "__qlor_subgrammar_" + std::to_string(scope_index) + "_lexer_" + group;
    partition_rename.emplace(group, unique_global_name(state.used_partition_names, candidate));
  }

  for (const std::string& terminal : partitionable) {
    const std::string* group = nullptr;
    if (auto it = scope_grammar.terminal_lexer_partitions.find(terminal);
        it != scope_grammar.terminal_lexer_partitions.end()) {
      group = &it->second;
    } else if (auto p = promoted.find(terminal); p != promoted.end()) {
      group = &p->second;
    } else if (scope.catch_all_lexer_group) {
      group = &*scope.catch_all_lexer_group;
    }
    if (!group) continue;
    auto global = rename.find(terminal);
    QUENLOR_INVARIANT(global != rename.end(), "local emitting terminal must be mapped");
    state.terminal_partitions[global->second] = partition_of(partition_rename, *group);
  }

  for (const auto& [terminal, group] : scope_grammar.terminal_lexer_partitions) {
    auto it = symbols.find(terminal);
    if (it == symbols.end() || it->second != ScopedSymbolKind::EmittingTerminal) {
      fail("lexer group in " + label + " references non-local or non-emitting terminal '" + terminal + "'");
    }
  }

  // With a catch-all group the literal atoms were already promoted into
  // named terminals that carry their group.
  if (scope.catch_all_lexer_group) return;
  for (const auto& [literal, group] : scope_grammar.literal_lexer_partitions) {
    state.literal_partitions.emplace_back(literal, partition_of(partition_rename, group));
  }
}

}  // namespace

GrammarExpr rewrite_scope_refs(const GrammarExpr& expr, const Rename& rename, const std::string& label) {
  if (const auto* ref = expr.as<GrammarExpr::Ref>()) {
    auto it = rename.find(ref->name);
    if (it == rename.end()) {
      fail("definition '" + ref->name + "' is not visible in " + label + "; definitions are scope-local");
    }
    return GrammarExpr::ref(it->second);
  }
  return rewrite_children(expr, true,
                          [&](const GrammarExpr& child) { return rewrite_scope_refs(child, rename, label); });
}

std::string flatten_scope(const ParsedQlorScope& scope, bool is_root, const std::string& label,
                          const std::string& path, bool ignore_shared, const PlaceholderTokens& placeholder_tokens,
                          FlattenState& state) {
  const SymbolTable symbols = scope_symbol_kinds(scope, label);
  const NamedGrammar scope_grammar = named_grammar_for_scope(scope);
  validate_ignore_terminal(scope_grammar, label);

  NameSet declared_emitting, subgrammar_names;
  for (const auto& [name, kind] : symbols) {
    if (kind == ScopedSymbolKind::EmittingTerminal) declared_emitting.insert(name);
    if (kind == ScopedSymbolKind::Subgrammar) subgrammar_names.insert(name);
  }
  const std::uint64_t scope_index = state.next_scope_index++;

  NameSet used;
  for (const auto& [name, kind] : symbols) used.insert(name);

  std::vector<NamedRule> local = scope.rules;
  for (NamedRule& rule : external_terminal_rules(scope.external_terminals)) local.push_back(std::move(rule));
  const std::string entry = fresh_local_name(used, "__qlor_scope_entry");

  std::map<std::string, std::string> promoted;
  if (scope.catch_all_lexer_group) {
    DefaultPartitionAtomPromoter promoter(*scope.catch_all_lexer_group, scope_grammar.literal_lexer_partitions,
                                          declared_emitting, used);
    for (NamedRule& rule : local) {
      if (!rule.is_terminal) rule.expr = promoter.rewrite_expr(rule.expr);
    }
    for (NamedRule& rule : promoter.take_new_rules()) local.push_back(std::move(rule));
    promoted = promoter.promoted_partitions();
  }

  NameSet emitting;
  std::set<std::string> partitionable;
  for (const NamedRule& rule : local) {
    if (!rule.is_terminal || rule.is_internal) continue;
    emitting.insert(rule.name);
    if (!rule.expr.is<GrammarExpr::SpecialToken>()) partitionable.insert(rule.name);
  }

  if (!ignore_shared && scope.ignore) {
    const std::string skip = fresh_local_name(used, "__qlor_ignore_skip");
    local.push_back(NamedRule{
        skip,
        GrammarExpr::choice({GrammarExpr::epsilon(),
                             GrammarExpr::sequence({GrammarExpr::ref(skip), GrammarExpr::ref(*scope.ignore)})}),
        false, false});
    IgnoreScopeRewriter rewriter(skip, emitting, subgrammar_names, used);
    for (NamedRule& rule : local) {
      if (!rule.is_terminal && rule.name != skip) rule.expr = rewriter.rewrite_expr(rule.expr);
    }
    GrammarExpr start = rewriter.rewrite_expr(GrammarExpr::ref(scope.start));
    for (NamedRule& rule : rewriter.take_new_rules()) local.push_back(std::move(rule));
    local.push_back(
        NamedRule{entry, GrammarExpr::sequence({std::move(start), GrammarExpr::ref(skip)}), false, false});
  } else {
    local.push_back(NamedRule{entry, GrammarExpr::ref(scope.start), false, false});
  }

  std::set<std::string> names;
  for (const NamedRule& rule : local) names.insert(rule.name);
  for (const ParsedSubgrammar& sub : scope.subgrammars) names.insert(sub.name);
  Rename rename;
  for (const std::string& name : names) {
    std::string global;
    if (!is_root) {
      global = unique_global_name(state.used_rule_names, "__qlor_subgrammar_" + std::to_string(scope_index) + "_" + name);
    } else if (symbols.contains(name)) {
      state.used_rule_names.insert(name);
      global = name;
    } else {
      global = unique_global_name(state.used_rule_names, name);
    }
    rename.emplace(name, std::move(global));
  }

  merge_scope_lexer_config(scope, scope_grammar, symbols, partitionable, promoted, rename, is_root, scope_index, label,
                           state);

  for (const ParsedSubgrammar& sub : scope.subgrammars) {
    const std::string child_label = label + "::" + sub.name;
    const std::string child_path = path.empty() ? sub.name : path + "::" + sub.name;
    auto global = rename.find(sub.name);
    QUENLOR_INVARIANT(global != rename.end(), "subgrammar name must be allocated");
    if (sub.is_external()) {
      auto token = placeholder_tokens.find(child_path);
      if (token == placeholder_tokens.end()) {
        fail("external subgrammar '" + child_path + "' has no allocated placeholder token");
      }
      state.rules.push_back(NamedRule{global->second, GrammarExpr::special_token(token->second), true, false});
      state.placeholders.push_back(ExternalSubgrammarPlaceholder{child_path, token->second});
    } else {
      std::string child_entry =
          flatten_scope(**sub.scope, false, child_label, child_path, ignore_shared, placeholder_tokens, state);
      state.rules.push_back(NamedRule{global->second, GrammarExpr::ref(std::move(child_entry)), false, false});
    }
  }

  for (const NamedRule& rule : local) {
    auto global = rename.find(rule.name);
    QUENLOR_INVARIANT(global != rename.end(), "working rule name must be allocated");
    state.rules.push_back(
        NamedRule{global->second, rewrite_scope_refs(rule.expr, rename, label), rule.is_terminal, rule.is_internal});
  }

  auto entry_global = rename.find(entry);
  QUENLOR_INVARIANT(entry_global != rename.end(), "scope entry must be allocated");
  return entry_global->second;
}

std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>
canonicalize_flattened_lexer_partitions(const std::map<std::string, std::string>& terminal_partitions,
                                        const std::vector<std::pair<std::string, std::string>>& literal_partitions,
                                        const std::map<std::string, lexer::Expr>& resolved) {
  std::map<std::string, std::set<std::string>> graph;
  auto add_node = [&](const std::string& p) { graph[p].insert(p); };
  auto add_edge = [&](const std::string& p, const std::string& q) {
    graph[p].insert(q);
    graph[q].insert(p);
  };

  absl::flat_hash_map<lexer::Expr, std::string> by_language;
  for (const auto& [terminal, partition] : terminal_partitions) {
    add_node(partition);
    auto expr = resolved.find(terminal);
    if (expr == resolved.end()) continue;
    auto [it, inserted] = by_language.try_emplace(expr->second, partition);
    if (!inserted) {
      add_edge(it->second, partition);
      it->second = partition;
    }
  }
  std::map<std::string, std::string> by_literal;
  for (const auto& [literal, partition] : literal_partitions) {
    add_node(partition);
    auto [it, inserted] = by_literal.try_emplace(literal, partition);
    if (!inserted) {
      add_edge(it->second, partition);
      it->second = partition;
    }
  }

  // Each connected component is named by its smallest member.
  std::map<std::string, std::string> canonical;
  for (const auto& [node, neighbours] : graph) {
    if (canonical.contains(node)) continue;
    const std::set<std::string> component = text::reachable_names(node, graph);
    for (const std::string& member : component) canonical[member] = *component.begin();
  }

  std::map<std::string, std::string> terminals, literals;
  for (const auto& [terminal, partition] : terminal_partitions) terminals[terminal] = canonical.at(partition);
  for (const auto& [literal, partition] : literal_partitions) literals[literal] = canonical.at(partition);
  return {std::move(terminals), std::move(literals)};
}

}  // namespace quenlor::grammar::qlor

// The final lexer partitions of a schema grammar.
//
// Reads the class each terminal's incoming partition name stands for
// ("json_literals": literal; "json_patterns" and "json_pattern_*": pattern;
// anything else or nothing: other), joins the classes of terminals with
// equal lexer expressions, and writes each terminal's final partition:
// "json_literals", "json_other", or for patterns the expression's family,
// else a singleton partition named after the first terminal with that
// expression (or "json_patterns" with singletons off). Since it reads only
// names, it also runs on grammars it already finalized, with equal result.
#include <absl/container/flat_hash_map.h>

#include "json_schema/mod.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

JsonTerminalPartitionClass class_of_partition(const std::string& name) {
  if (name == kLiteralsPartition) return JsonTerminalPartitionClass::Literal;
  if (name == kPatternsPartition || name.starts_with(kPatternPrefix)) return JsonTerminalPartitionClass::Pattern;
  return JsonTerminalPartitionClass::Other;
}

}  // namespace

Expected<std::map<std::string, lexer::Expr>, grammar::Error> finalize_lexer_partitions_with_options(
    grammar::NamedGrammar& grammar, bool singletons) {
  std::map<std::string, std::string> incoming = std::move(grammar.terminal_lexer_partitions);
  grammar.terminal_lexer_partitions.clear();
  auto resolved = grammar::resolved_named_terminal_exprs(grammar);
  if (!resolved) return Unexpected(grammar::Error::grammar_parse(std::move(resolved).error()));

  absl::flat_hash_map<lexer::Expr, JsonTerminalPartitionClass> class_of;
  absl::flat_hash_map<lexer::Expr, std::string> family_of;
  for (const grammar::NamedRule& rule : grammar.rules) {
    if (!rule.is_terminal || rule.is_internal) continue;
    auto expr = resolved->find(rule.name);
    QUENLOR_INVARIANT(expr != resolved->end(), "resolved emitting JSON terminal expression");
    auto name = incoming.find(rule.name);
    const JsonTerminalPartitionClass c =
        name == incoming.end() ? JsonTerminalPartitionClass::Other : class_of_partition(name->second);
    auto [slot, inserted] = class_of.try_emplace(expr->second, c);
    if (!inserted) slot->second = join(slot->second, c);
    if (name != incoming.end() && name->second.starts_with(kPatternFamilyPrefix)) {
      auto [f, fresh] = family_of.try_emplace(expr->second, name->second);
      if (!fresh && name->second < f->second) f->second = name->second;
    }
  }

  grammar.catch_all_lexer_partition.reset();
  absl::flat_hash_map<lexer::Expr, std::string> singleton_of;
  for (const grammar::NamedRule& rule : grammar.rules) {
    if (!rule.is_terminal || rule.is_internal) continue;
    const lexer::Expr& expr = resolved->at(rule.name);
    auto cls = class_of.find(expr);
    QUENLOR_INVARIANT(cls != class_of.end(), "no entry found for key");
    std::string partition;
    switch (cls->second) {
      case JsonTerminalPartitionClass::Literal:
        partition = kLiteralsPartition;
        break;
      case JsonTerminalPartitionClass::Other:
        partition = kOtherPartition;
        break;
      case JsonTerminalPartitionClass::Pattern:
        if (!singletons) {
          partition = kPatternsPartition;
        } else if (auto family = family_of.find(expr); family != family_of.end()) {
          partition = family->second;
        } else {
          partition = singleton_of.try_emplace(expr, kPatternPrefix + rule.name).first->second;
        }
        break;
    }
    grammar.terminal_lexer_partitions.insert_or_assign(rule.name, std::move(partition));
  }
  grammar.set_literal_lexer_partition(kLiteralsPartition, grammar.emitted_anonymous_literals());
  return std::move(*resolved);
}

}  // namespace quenlor::json_schema

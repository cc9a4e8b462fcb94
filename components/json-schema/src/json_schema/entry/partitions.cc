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
#include <absl/hash/hash.h>

#include "json_schema/entry/mod.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

// Resolved expressions as keys, compared by value: a terminal's tree is
// looked at, never copied into a key.
struct ExprByValueHash {
  std::size_t operator()(const lexer::Expr* e) const { return absl::HashOf(*e); }
};
struct ExprByValueEq {
  bool operator()(const lexer::Expr* a, const lexer::Expr* b) const { return *a == *b; }
};

JsonTerminalPartitionClass class_of_partition(const std::string& name) {
  if (name == kLiteralsPartition) return JsonTerminalPartitionClass::Literal;
  if (name == kPatternsPartition || name.starts_with(kPatternPrefix)) return JsonTerminalPartitionClass::Pattern;
  return JsonTerminalPartitionClass::Other;
}

}  // namespace

std::map<std::string, std::string> assign_terminal_partitions(
    const std::vector<grammar::NamedRule>& rules, const std::map<std::string, lexer::Expr>& resolved,
    absl::FunctionRef<TerminalPartitionReading(const std::string&)> read,
    absl::FunctionRef<std::string(const std::string&, const lexer::Expr&)> unfamilied) {
  absl::flat_hash_map<const lexer::Expr*, JsonTerminalPartitionClass, ExprByValueHash, ExprByValueEq> class_of;
  absl::flat_hash_map<const lexer::Expr*, std::string, ExprByValueHash, ExprByValueEq> family_of;
  for (const grammar::NamedRule& rule : rules) {
    if (!rule.is_terminal || rule.is_internal) continue;
    auto expr = resolved.find(rule.name);
    QUENLOR_INVARIANT(expr != resolved.end(), "resolved emitting JSON terminal expression");
    const TerminalPartitionReading reading = read(rule.name);
    auto [slot, inserted] = class_of.try_emplace(&expr->second, reading.cls);
    if (!inserted) slot->second = join(slot->second, reading.cls);
    if (reading.family) {
      auto [f, fresh] = family_of.try_emplace(&expr->second, *reading.family);
      if (!fresh && *reading.family < f->second) f->second = *reading.family;
    }
  }
  std::map<std::string, std::string> partitions;
  for (const grammar::NamedRule& rule : rules) {
    if (!rule.is_terminal || rule.is_internal) continue;
    const lexer::Expr& expr = resolved.at(rule.name);
    auto cls = class_of.find(&expr);
    QUENLOR_INVARIANT(cls != class_of.end(), "resolved JSON terminal has a partition class");
    std::string partition;
    switch (cls->second) {
      case JsonTerminalPartitionClass::Other:
        partition = kOtherPartition;
        break;
      case JsonTerminalPartitionClass::Literal:
        partition = kLiteralsPartition;
        break;
      case JsonTerminalPartitionClass::Pattern: {
        auto family = family_of.find(&expr);
        partition = family == family_of.end() ? unfamilied(rule.name, expr) : family->second;
        break;
      }
    }
    partitions.insert_or_assign(rule.name, std::move(partition));
  }
  return partitions;
}

Expected<std::map<std::string, lexer::Expr>, grammar::Error> finalize_lexer_partitions_with_options(
    grammar::NamedGrammar& grammar, bool singletons) {
  std::map<std::string, std::string> incoming = std::move(grammar.terminal_lexer_partitions);
  grammar.terminal_lexer_partitions.clear();
  auto resolved = grammar::resolved_named_terminal_exprs(grammar);
  if (!resolved) return Unexpected(grammar::Error::grammar_parse(std::move(resolved).error()));

  // The first terminal of each familyless pattern expression names its
  // singleton partition.
  absl::flat_hash_map<const lexer::Expr*, std::string, ExprByValueHash, ExprByValueEq> singleton_of;
  grammar.terminal_lexer_partitions = assign_terminal_partitions(
      grammar.rules, *resolved,
      [&](const std::string& rule) {
        TerminalPartitionReading reading;
        if (auto name = incoming.find(rule); name != incoming.end()) {
          reading.cls = class_of_partition(name->second);
          if (singletons && name->second.starts_with(kPatternFamilyPrefix)) reading.family = name->second;
        }
        return reading;
      },
      [&](const std::string& rule, const lexer::Expr& expr) {
        if (!singletons) return std::string(kPatternsPartition);
        return singleton_of.try_emplace(&expr, kPatternPrefix + rule).first->second;
      });
  grammar.catch_all_lexer_partition.reset();
  grammar.set_literal_lexer_partition(kLiteralsPartition, grammar.emitted_anonymous_literals());
  return std::move(*resolved);
}

}  // namespace quenlor::json_schema

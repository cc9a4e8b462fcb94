// The document lowering driver and its finish.
//
// The driver collects what several lowering steps consult document-wide (the
// property names and patterns of open objects, the pattern keys shared by
// several properties, the `$ref` targets), builds the Lowerer with a copy of
// the import's configuration and installs the built-in JSON rules. The
// finish lowers the root under "start", keeps what "start" reaches when
// early pruning is on, simplifies terminal bodies and then every rule's
// expression tree, resolves every terminal to its lexer expression and sorts
// the terminals into partition classes; the anonymous literals go to the
// literal partition.
#include <chrono>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "json_schema/lower/lower.h"
#include "json_schema/lower/repeat_audit.h"
#include "quenlor/grammar/expr_walk.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/grammar/named_simplify.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "json_schema/entry/switches.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

using Clock = std::chrono::steady_clock;



// Names and patterns of open objects (additional members allowed, or
// pattern-keyed members), which the shared additional-key terminals exclude.
void collect_shared_ap_exclusions_from_schema(const Schema& root, std::set<std::string>& names,
                                              std::set<std::string>& patterns) {
  walk_schema_assertions(root, /*follow_names_and_not=*/false, [&](const SchemaAssertions& a) {
    if (!a.object) return;
    const ObjectSchema& o = *a.object;
    if (o.additional_properties.tag == AdditionalProperties::Tag::Forbidden && o.pattern_properties.empty()) return;
    names.insert(o.required.begin(), o.required.end());
    for (const PropertySchema& p : o.properties) names.insert(p.name);
    for (const PatternPropertySchema& p : o.pattern_properties) patterns.insert(p.pattern);
  });
}

// How many declared properties use each pattern string schema.
void collect_pattern_property_key_counts(const Schema& root, std::map<JsonPatternPartitionKey, std::uint64_t>& counts) {
  walk_schema_assertions(root, /*follow_names_and_not=*/true, [&](const SchemaAssertions& a) {
    if (!a.object) return;
    for (const PropertySchema& p : a.object->properties) {
      if (!p.schema.kind.is_assertions()) continue;
      const auto& str = p.schema.kind.assertions().string;
      if (str && str->pattern) ++counts[JsonPatternPartitionKey::from(*str)];
    }
  });
}

}  // namespace

void prune_generated_rules_in_place(grammar::NamedGrammar& grammar) {
  absl::flat_hash_map<std::string, std::vector<const GrammarExpr*>> bodies;
  for (const grammar::NamedRule& rule : grammar.rules) bodies[rule.name].push_back(&rule.expr);
  std::vector<std::string> work{"start"};
  absl::flat_hash_set<std::string> visited;
  while (!work.empty()) {
    std::string name = std::move(work.back());
    work.pop_back();
    if (!visited.insert(name).second) continue;
    if (auto it = bodies.find(name); it != bodies.end()) {
      // Every sub-expression and automaton symbol of the bodies is read.
      for (const GrammarExpr* body : it->second) {
        grammar::for_each_ref_name(*body, [&](const std::string& ref) { work.push_back(ref); });
      }
    }
  }
  std::erase_if(grammar.rules, [&](const grammar::NamedRule& rule) { return !visited.contains(rule.name); });
}

std::map<std::string, std::string> build_json_lexer_partition_classes(
    const std::vector<grammar::NamedRule>& rules, const std::map<std::string, lexer::Expr>& resolved,
    const std::map<std::string, JsonTerminalPartitionClass>& classes,
    const std::map<std::string, JsonPatternPartitionKey>& keys) {
  std::map<JsonPatternPartitionKey, std::string> families;
  for (const auto& [name, key] : keys) families.emplace(key, "");
  std::size_t index = 0;
  for (auto& [key, family] : families) family = kPatternFamilyPrefix + std::to_string(index++);

  return assign_terminal_partitions(
      rules, resolved,
      [&](const std::string& name) {
        TerminalPartitionReading reading;
        if (auto cls = classes.find(name); cls != classes.end()) reading.cls = cls->second;
        if (auto key = keys.find(name); key != keys.end()) {
          auto family = families.find(key->second);
          QUENLOR_INVARIANT(family != families.end(), "pattern partition key must have an assigned family");
          reading.family = family->second;
        }
        return reading;
      },
      [](const std::string&, const lexer::Expr&) { return std::string(kPatternsPartition); });
}

LowerResult<grammar::NamedGrammar> Lowerer::finish_with_early_rule_pruning(bool early_rule_pruning) && {
  const bool profile = config_.profile_lowering;
  const Clock::time_point start = Clock::now();

  const std::string root_name = fresh_rule_name("schema_root");
  ref_rules_.insert_or_assign("#", root_name);
  auto root = lower_schema(document_.root);
  if (!root) return Unexpected(std::move(root).error());
  add_nonterminal_rule(root_name, std::move(*root));
  add_nonterminal_rule("start", r(root_name));
  const double root_lower_ms = profile ? ms_since(start) : 0.0;

  if (structural_memo_enabled && (config_.profile_compile || config_.profile_compile_summary)) {
    diag::line("[quenlor/profile][json_schema_structural_memo] hits=%llu misses=%llu entries=%zu",
               static_cast<unsigned long long>(memo_hits_), static_cast<unsigned long long>(memo_misses_),
               memo_entries());
  }

  const Clock::time_point simplify_start = Clock::now();
  grammar::NamedGrammar grammar;
  grammar.rules = std::move(rules_);
  grammar.start = "start";
  if (early_rule_pruning) prune_generated_rules_in_place(grammar);

  Clock::time_point phase = Clock::now();
  for (grammar::NamedRule& rule : grammar.rules) {
    if (rule.is_terminal) rule.expr = simplify_terminal_expr(std::move(rule.expr));
  }
  const double terminal_simplify_ms = ms_since(phase);

  phase = Clock::now();
  grammar::simplify_named_grammar_expressions(grammar);
  const double expr_simplify_ms = ms_since(phase);

  phase = Clock::now();
  auto resolved = grammar::resolved_named_terminal_exprs(grammar);
  if (!resolved) return Unexpected(LowerError{SchemaImportError(std::move(resolved).error()), false});
  const double resolve_terminals_ms = ms_since(phase);

  phase = Clock::now();
  grammar.terminal_lexer_partitions =
      build_json_lexer_partition_classes(grammar.rules, *resolved, terminal_partition_classes_, pattern_partition_keys_);
  const double partition_ms = ms_since(phase);

  phase = Clock::now();
  for (const RepeatedSingleByteTerminalHazard& hazard : find_repeated_single_byte_terminal_hazards(grammar, *resolved)) {
    diag::line("%s", repeated_single_byte_terminal_warning(hazard).c_str());
  }
  const double repeat_audit_ms = ms_since(phase);

  phase = Clock::now();
  grammar.set_literal_lexer_partition(kLiteralsPartition, grammar.emitted_anonymous_literals());
  const double literals_ms = ms_since(phase);

  if (profile) {
    diag::line(
        "[quenlor/profile][json_schema_lower_finish] root_lower_ms=%.3f simplify_ms=%.3f terminal_simplify_ms=%.3f "
        "expr_simplify_ms=%.3f resolve_terminals_ms=%.3f partition_ms=%.3f "
        "repeated_single_byte_terminal_audit_ms=%.3f literals_ms=%.3f rules=%zu",
        root_lower_ms, ms_since(simplify_start), terminal_simplify_ms, expr_simplify_ms, resolve_terminals_ms,
        partition_ms, repeat_audit_ms, literals_ms, grammar.rules.size());
  }
  return grammar;
}

LowerResult<grammar::NamedGrammar> lower_document_with_runtime_pruning(const SchemaDocument& document,
                                                                      const JsonSchemaConfig& config,
                                                                      bool early_rule_pruning) {
  const bool profile = config.profile_lowering;
  const Clock::time_point start = Clock::now();

  std::set<std::string> names, patterns;
  collect_shared_ap_exclusions_from_schema(document.root, names, patterns);
  for (const SchemaDefinition& d : document.definitions) collect_shared_ap_exclusions_from_schema(d.schema, names, patterns);
  for (const SchemaDefinition& d : document.ref_targets) collect_shared_ap_exclusions_from_schema(d.schema, names, patterns);

  std::map<std::string, const Schema*> targets;
  for (const SchemaDefinition& d : document.definitions) targets.insert_or_assign(d.pointer, &d.schema);
  for (const SchemaDefinition& d : document.ref_targets) targets.insert_or_assign(d.pointer, &d.schema);
  targets.insert_or_assign("#", &document.root);

  std::map<JsonPatternPartitionKey, std::uint64_t> counts;
  collect_pattern_property_key_counts(document.root, counts);
  for (const SchemaDefinition& d : document.definitions) collect_pattern_property_key_counts(d.schema, counts);

  Lowerer lowerer(config, document);
  lowerer.shared_ap_exclusion_names = std::move(names);
  lowerer.shared_ap_exclusions.assign(patterns.begin(), patterns.end());
  lowerer.definitions = std::move(targets);
  lowerer.shared_integer_atoms = collect_shared_integer_atoms(document);
  for (const auto& [key, count] : counts) {
    if (count > 1) lowerer.pattern_partition_key_set.insert(key);
  }
  lowerer.structural_memo_enabled = config.structural_memo;
  lowerer.install_json_builtins();
  const double setup_ms = profile ? ms_since(start) : 0.0;

  auto grammar = std::move(lowerer).finish_with_early_rule_pruning(early_rule_pruning);
  if (!grammar) return grammar;
  if (profile) {
    const double total_ms = ms_since(start);
    diag::line("[quenlor/profile][json_schema_lower_document] setup_ms=%.3f finish_ms=%.3f total_ms=%.3f", setup_ms,
               total_ms - setup_ms, total_ms);
  }
  return grammar;
}

}  // namespace quenlor::json_schema

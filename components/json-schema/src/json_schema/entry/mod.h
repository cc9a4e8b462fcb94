// Entry points of the JSON Schema front end and the rewrites they run on the
// parsed document before loading.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "json_schema/entry/config.h"
#include "json_schema/load/json.h"
#include "json_schema/lower/lower.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::json_schema {

struct Settings;  // json_schema/entry/switches.h

// A copy of `value`, read as a schema, in which every array-valued "oneOf"
// becomes an "anyOf" with the same (rewritten) branches: added as the last
// member, or, beside an existing "anyOf", as a one-branch-list "anyOf" inside
// "allOf". Data members ("enum", "const", "default", "examples") are copied
// untouched. Never fails; the input is left as it is.
JsonValue coerce_one_of_to_any_of_schema_node(const JsonValue& value);

// ---- Entry points ----
//
// Each takes the parsed document (borrowed for the call) and runs the feature
// scan, the optional oneOf rewrite, the preflight, the load and the lowering.
// The first failing stage ends the import with its error; on success, when
// QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_DYNAMIC_TOP is set, one
// "[quenlor/profile][json_schema_import]" line is written. A not-yet-
// compilable error marks a keyword family without a lowering yet.

// The static road: the configuration from the environment, no early pruning.
LowerResult<grammar::NamedGrammar> schema_to_named_grammar(const JsonValue& schema);
LowerResult<grammar::NamedGrammar> schema_to_named_grammar_with_config(const JsonValue& schema,
                                                                       const JsonSchemaConfig& config);
// The dynamic road: the runtime options on (large object bodies only without
// a vocabulary partition), early pruning unless
// QUENLOR_DISABLE_EARLY_JSON_RULE_PRUNE is set.
LowerResult<grammar::NamedGrammar> schema_to_named_grammar_for_runtime_dynamic(const JsonValue& schema,
                                                                               bool vocab_partition);
// The import both take, with the settings their entry read.
LowerResult<grammar::NamedGrammar> schema_to_named_grammar_with_config_runtime_impl(const JsonValue& schema,
                                                                                    const JsonSchemaConfig& config,
                                                                                    bool early_rule_pruning,
                                                                                    const Settings& settings);

// ---- Grammar preparation ----

// Readies an imported grammar for compiling; the error, if any: exact
// subtractions lowered when the switch asks for it, then the imported
// partitions kept when they can be (only the literal partition rebuilt),
// else the full preparation. The grammar may be partly rewritten on failure.
std::optional<grammar::Error> prepare_named_grammar(grammar::NamedGrammar& grammar);
// The full preparation (exact subtractions when switched on, then the final
// partitions); returns the resolved terminal expressions.
Expected<std::map<std::string, lexer::Expr>, grammar::Error> prepare_named_grammar_impl(grammar::NamedGrammar& grammar);
inline Expected<std::map<std::string, lexer::Expr>, grammar::Error> prepare_named_grammar_for_lowering(
    grammar::NamedGrammar& grammar) {
  return prepare_named_grammar_impl(grammar);
}
// Only the final lexer partitions, before a grammar is written out.
std::optional<grammar::Error> prepare_named_grammar_for_dump(grammar::NamedGrammar& grammar);

// Gives every terminal its final lexer partition from the classes its
// incoming partition names stand for ("json_literals", "json_pattern*",
// anything else); equal expressions share one class. Idempotent. Returns the
// resolved terminal expressions.
Expected<std::map<std::string, lexer::Expr>, grammar::Error> finalize_lexer_partitions_with_options(
    grammar::NamedGrammar& grammar, bool singletons);

// ---- Switches ----

// The import's switches are in switches.h.

// split_literal_terminals_setting (switches.h), unless a thread's override
// is alive: then the override.
bool split_literal_terminals_enabled();
class ScopedSplitLiteralTerminalsOverride {
 public:
  explicit ScopedSplitLiteralTerminalsOverride(bool on);
  ~ScopedSplitLiteralTerminalsOverride();
  ScopedSplitLiteralTerminalsOverride(const ScopedSplitLiteralTerminalsOverride&) = delete;
  ScopedSplitLiteralTerminalsOverride& operator=(const ScopedSplitLiteralTerminalsOverride&) = delete;

 private:
  std::optional<bool> previous_;
};

}  // namespace quenlor::json_schema

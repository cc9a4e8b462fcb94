// The import entry points, the grammar preparation and their switches.
//
// An import runs its stages in a fixed order (feature scan, optional oneOf
// rewrite, preflight, load, lowering) and stops at the first error; the
// configuration, the compatibility mode included, is read once when it
// starts. The preparation later lowers exact subtractions when its switch
// asks for it and gives the grammar its final lexer partitions, or keeps the
// imported ones when nothing asks for more.
#include "json_schema/entry/mod.h"

#include <chrono>
#include <optional>

#include "json_schema/entry/compat_mode.h"
#include "json_schema/load/load.h"
#include "json_schema/load/preflight.h"
#include "quenlor/grammar/exact_subtraction.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "json_schema/entry/switches.h"

namespace quenlor::json_schema {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

thread_local std::optional<bool> split_literal_terminals_override;

bool split_literal_terminals_enabled() {
  if (split_literal_terminals_override) return *split_literal_terminals_override;
  return split_literal_terminals_setting();
}

ScopedSplitLiteralTerminalsOverride::ScopedSplitLiteralTerminalsOverride(bool on)
    : previous_(split_literal_terminals_override) {
  split_literal_terminals_override = on;
}

ScopedSplitLiteralTerminalsOverride::~ScopedSplitLiteralTerminalsOverride() {
  split_literal_terminals_override = previous_;
}

LowerResult<grammar::NamedGrammar> schema_to_named_grammar(const JsonValue& schema) {
  const Settings settings = Settings::read();
  return schema_to_named_grammar_with_config_runtime_impl(schema, settings.import, false, settings);
}

LowerResult<grammar::NamedGrammar> schema_to_named_grammar_with_config(const JsonValue& schema,
                                                                       const JsonSchemaConfig& config) {
  return schema_to_named_grammar_with_config_runtime_impl(schema, config, false, Settings::read());
}

LowerResult<grammar::NamedGrammar> schema_to_named_grammar_for_runtime_dynamic(const JsonValue& schema,
                                                                               bool vocab_partition) {
  const Settings settings = Settings::read();
  JsonSchemaConfig config = settings.import;
  config.runtime_lazy_bounded_terminals = true;
  config.runtime_split_pattern_key_values = true;
  config.runtime_large_object_bodies = !vocab_partition;
  const bool prune = settings.early_json_rule_prune;
  return schema_to_named_grammar_with_config_runtime_impl(schema, config, prune, settings);
}

LowerResult<grammar::NamedGrammar> schema_to_named_grammar_with_config_runtime_impl(const JsonValue& schema,
                                                                                    const JsonSchemaConfig& config,
                                                                                    bool early_rule_pruning,
                                                                                    const Settings& settings) {
  const bool profile = config.profile_lowering;
  const Clock::time_point start = Clock::now();

  DocumentFeatures features;
  scan_document_features_inner(schema, true, features);
  std::optional<JsonValue> coerced;
  if (config.coerce_one_of_to_any_of && features.has_one_of) coerced = coerce_one_of_to_any_of_schema_node(schema);
  const JsonValue& document = coerced ? *coerced : schema;

  // llguidance mode refuses overlapping patternProperties names, except in
  // documents describing schemas (a property named "patternProperties"); the
  // size check applies in both modes.
  const Clock::time_point preflight_start = Clock::now();
  if (json_string_compat_mode() == JsonStringCompatMode::Llguidance &&
      !contains_kubernetes_schema_props_pattern_overlap(document)) {
    if (auto patterns = walk_schema_for_pattern_properties(document, config.pattern_max_nesting); !patterns) {
      return Unexpected(schema_error(std::move(patterns).error()));
    }
  }
  if (auto size = check_schema_size(document, settings); !size) return Unexpected(schema_error(std::move(size).error()));
  const Clock::time_point load_start = Clock::now();
  auto loaded = load_document_with_features(document, features, settings);
  if (!loaded) return Unexpected(schema_error(std::move(loaded).error()));
  const Clock::time_point lower_start = Clock::now();
  auto grammar = lower_document_with_runtime_pruning(*loaded, config, early_rule_pruning);
  if (!grammar) return grammar;
  const Clock::time_point end = Clock::now();
  if (profile) {
    diag::line("[quenlor/profile][json_schema_import] preflight_ms=%.3f load_ms=%.3f lower_ms=%.3f total_ms=%.3f",
               ms_between(preflight_start, load_start), ms_between(load_start, lower_start),
               ms_between(lower_start, end), ms_between(start, end));
  }
  return grammar;
}

std::optional<grammar::Error> prepare_named_grammar(grammar::NamedGrammar& grammar) {
  const Settings settings = Settings::read();
  const bool reuse = settings.reuse_imported_partitions;
  const bool exact = settings.lower_exact_subtractions;
  if (exact) {
    if (auto lowered = grammar::lower_exact_subtractions(grammar); !lowered) return std::move(lowered).error();
  }
  if (reuse && !exact && json_pattern_singletons_enabled(settings)) {
    bool any_shared_pattern = false;
    for (const auto& [terminal, partition] : grammar.terminal_lexer_partitions) {
      any_shared_pattern = any_shared_pattern || partition == kPatternsPartition;
    }
    if (!any_shared_pattern) {
      grammar.literal_lexer_partitions.clear();
      grammar.set_literal_lexer_partition(kLiteralsPartition, grammar.emitted_anonymous_literals());
      return std::nullopt;
    }
  }
  auto prepared = prepare_named_grammar_impl(grammar);
  if (!prepared) return std::move(prepared).error();
  return std::nullopt;
}

Expected<std::map<std::string, lexer::Expr>, grammar::Error> prepare_named_grammar_impl(grammar::NamedGrammar& grammar) {
  const Settings settings = Settings::read();
  const bool profile = settings.profile_compile_present;
  const Clock::time_point start = Clock::now();
  double exact_subtractions_ms = 0.0;
  if (settings.lower_exact_subtractions) {
    const Clock::time_point exact_start = Clock::now();
    auto lowered = grammar::lower_exact_subtractions(grammar);
    if (!lowered) return Unexpected(std::move(lowered).error());
    exact_subtractions_ms = ms_between(exact_start, Clock::now());
  }
  const Clock::time_point finalize_start = Clock::now();
  auto resolved = finalize_lexer_partitions_with_options(grammar, json_pattern_singletons_enabled(settings));
  if (!resolved) return resolved;
  const Clock::time_point end = Clock::now();
  if (profile) {
    diag::line(
        "[quenlor/profile][json_schema_prepare_named] simplify_ms=0.000 exact_subtractions_ms=%.3f "
        "promote_literals_ms=0.000 finalize_partitions_ms=%.3f total_ms=%.3f",
        exact_subtractions_ms, ms_between(finalize_start, end), ms_between(start, end));
  }
  return resolved;
}

std::optional<grammar::Error> prepare_named_grammar_for_dump(grammar::NamedGrammar& grammar) {
  auto resolved = finalize_lexer_partitions_with_options(grammar, json_pattern_singletons_enabled(Settings::read()));
  if (!resolved) return std::move(resolved).error();
  return std::nullopt;
}

}  // namespace quenlor::json_schema

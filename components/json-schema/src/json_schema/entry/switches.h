// Environment switches and limits of the JSON Schema import, each with its
// value rule (quenlor/invariant/env.h) and default.
//
// Settings::read() fills them where an import (or a preparation of its
// grammar) starts; the import options among them (JsonSchemaConfig,
// config.h) are copied into every lowerer. The few readers below the value
// are read where noted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_schema/entry/config.h"
#include "json_schema/load/error.h"
#include "json_schema/load/json.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

inline constexpr char kPatternAnchorMaxNodesVariable[] = "QUENLOR_JSON_SCHEMA_PATTERN_ANCHOR_MAX_NODES";
inline constexpr char kMaxValueTestDepthVariable[] = "QUENLOR_JSON_SCHEMA_MAX_VALUE_TEST_DEPTH";
inline constexpr char kAllowLargeVariable[] = "QUENLOR_JSON_SCHEMA_ALLOW_LARGE";
inline constexpr char kSchemaMaxNodesVariable[] = "QUENLOR_JSON_SCHEMA_MAX_NODES";

// The JSON Schema import's switches and limits.
struct Settings {
  // The import options, valid UTF-8 and Unicode-trimmed (unset, empty or
  // unaccepted values keep the defaults of config.h):
  //   strict words, nothing for other text: QUENLOR_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF,
  //     ..._SPLIT_COMPLEX_PATTERNS, ..._VALUE_MERGE_OPEN, ..._VALUE_MERGE_CLOSE,
  //     ..._LITERAL_VALUE_MERGE_OPEN, ..._LITERAL_VALUE_MERGE_CLOSE,
  //     ..._LITERAL_KEY_MERGE_OPEN, ..._LITERAL_KEY_MERGE_CLOSE;
  //   numbers: QUENLOR_JSON_SCHEMA_REPEAT_CHUNK, ..._STRING_REPEAT_CHUNK (both
  //     at least 1), ..._TERMINALIZE_BOUNDED_STRING_MAX,
  //     ..._PATTERN_MAX_LENGTH_COMPLEXITY_LIMIT,
  //     ..._PATTERN_MAX_LENGTH_HARD_COMPLEXITY_LIMIT, ..._MAX_INLINED_REF_NODES;
  //   presence: QUENLOR_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH,
  //     QUENLOR_PROFILE_COMPILE, QUENLOR_PROFILE_COMPILE_SUMMARY;
  //   and the fields config.h documents with their variables.
  JsonSchemaConfig import;

  // QUENLOR_PROFILE_COMPILE, presence.
  bool profile_compile = false;
  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence.
  bool profile_compile_present = false;
  // QUENLOR_JSON_SCHEMA_ALLOW_LARGE, falsy-off (valid UTF-8,
  // Unicode-trimmed); off. On: the schema size preflight is skipped.
  bool allow_large_schemas = false;
  // QUENLOR_JSON_SCHEMA_MAX_NODES (valid UTF-8, as set), by
  // parse_max_nodes_limit; 1000000 when unset. A value the rule refuses is
  // the error.
  Expected<std::uint64_t, SchemaImportError> schema_max_nodes = std::uint64_t{1000000};
  // QUENLOR_JSON_SCHEMA_MAX_JSON_NESTING, number: the levels the schema
  // document may nest; MAX_JSON_NESTING (128), at most
  // MAX_JSON_NESTING_CEILING (json_schema/load/json.h).
  std::uint64_t json_max_nesting = MAX_JSON_NESTING;
  // QUENLOR_DISABLE_EARLY_JSON_RULE_PRUNE, disable-by-presence: the dynamic
  // road prunes unreachable rules early unless set.
  bool early_json_rule_prune = true;
  // QUENLOR_JSON_PATTERN_SINGLETONS, strict (valid UTF-8), on when unset; an
  // invalid value is kept as the refusal, raised as InternalInvariantViolation
  // where the switch is used (json_pattern_singletons_enabled).
  env::StrictSwitch json_pattern_singletons{true, std::nullopt};
  // QUENLOR_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS, falsy-off (valid UTF-8);
  // off.
  bool lower_exact_subtractions = false;
  // QUENLOR_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS: on when unset or not
  // UTF-8, else truthy.
  bool reuse_imported_partitions = true;

  // The only place the component reads the environment, but for the readers
  // below.
  static Settings read();
};

// QUENLOR_JSON_PATTERN_SINGLETONS as the settings hold it; raises its
// refusal.
bool json_pattern_singletons_enabled(const Settings& settings);

// The node limit's rule on the variable's text: trimmed, empty gives 1000000,
// otherwise a positive decimal with an optional "+".
Expected<std::uint64_t, SchemaImportError> parse_max_nodes_limit(std::string_view text);

// ---- Readers below the value: once per process, consulted deep in pattern
// compiles, value tests and literal lowering that no import value reaches.

// QUENLOR_JSON_SCHEMA_PATTERN_ANCHOR_MAX_NODES, number; 100000
// (kDefaultPatternAnchorMaxNodes): the pattern nodes the anchor resolution of
// one string pattern may produce.
std::uint64_t pattern_anchor_max_nodes();
// QUENLOR_JSON_SCHEMA_MAX_VALUE_TEST_DEPTH, number (valid UTF-8); 2048: the
// schemas one literal value test may nest through.
std::uint64_t max_value_test_depth();
// QUENLOR_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS, falsy-off (valid UTF-8); off.
// split_literal_terminals_enabled (mod.h) lets a thread's override win.
bool split_literal_terminals_setting();

// QUENLOR_JSON_SCHEMA_PARALLEL_DEFINITIONS, falsy-off (valid UTF-8,
// Unicode-trimmed); on when unset. Read where a definitions map is loaded.
bool parallel_definitions_enabled();

// QUENLOR_LLGUIDANCE_COMPAT as set (any bytes, compared exactly); none when
// unset. compat_mode.h maps it to a string mode, decided once per thread on
// its first question (Settings::read() asks it).
std::optional<std::string> llguidance_compat_setting();

}  // namespace quenlor::json_schema

namespace quenlor::json_schema::pattern {

inline constexpr char kMaxNfaStatesVariable[] = "QUENLOR_JSON_SCHEMA_REGEX_MAX_NFA_STATES";

// QUENLOR_JSON_SCHEMA_REGEX_MAX_NFA_STATES, number, once per process; 1000000
// (kDefaultMaxNfaStates): the NFA states one compiled pattern may have.
std::uint64_t max_nfa_states();

}  // namespace quenlor::json_schema::pattern

// Environment switches and limits of the JSON Schema import, each with its
// value rule (quenlor/invariant/env.h) and default.
//
// "Once" entries are read at first use into a function-local static; the
// others follow the environment at every call, and an import reads each of
// them once where it starts (JsonSchemaConfig::from_env copies its fields
// into every lowerer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_schema/error.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

inline constexpr char kPatternAnchorMaxNodesVariable[] = "QUENLOR_JSON_SCHEMA_PATTERN_ANCHOR_MAX_NODES";
inline constexpr char kMaxValueTestDepthVariable[] = "QUENLOR_JSON_SCHEMA_MAX_VALUE_TEST_DEPTH";
inline constexpr char kAllowLargeVariable[] = "QUENLOR_JSON_SCHEMA_ALLOW_LARGE";
inline constexpr char kSchemaMaxNodesVariable[] = "QUENLOR_JSON_SCHEMA_MAX_NODES";

// ---- Once per process.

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

// ---- At each call.

// QUENLOR_PROFILE_COMPILE, presence.
bool profile_compile();
// QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_DYNAMIC_TOP, presence: the
// lowering's phase lines.
bool profile_lowering();
// QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence.
bool profile_compile_present();
// QUENLOR_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO, truthy (valid UTF-8); off.
bool structural_memo_disabled();
// QUENLOR_LLGUIDANCE_COMPAT as set (any bytes, compared exactly); none when
// unset. compat_mode.h maps it to a string mode, decided once per thread:
// off for "" and "0", on for any other value and when unset.
std::optional<std::string> llguidance_compat_setting();
// QUENLOR_JSON_SCHEMA_PARALLEL_DEFINITIONS, falsy-off (valid UTF-8,
// Unicode-trimmed); on when unset.
bool parallel_definitions_enabled();
// QUENLOR_JSON_SCHEMA_MAX_TUPLE_ALTERNATIVE_ITEMS, number; 1000000
// (kDefaultMaxTupleAlternativeItems).
std::uint64_t max_tuple_alternative_items();
// QUENLOR_DISABLE_CONTEXTUAL_ARRAY_TERMINALS, presence: a diagnostic escape
// hatch, read at every use.
bool contextual_array_terminals_disabled();
// QUENLOR_JSON_SCHEMA_ALLOW_LARGE, falsy-off (valid UTF-8, Unicode-trimmed);
// off. On: the schema size preflight is skipped.
bool allow_large_schemas();
// QUENLOR_JSON_SCHEMA_MAX_NODES (valid UTF-8, as set), by
// parse_max_nodes_limit; 1000000 when unset. A value the rule refuses is the
// error.
Expected<std::uint64_t, SchemaImportError> schema_max_nodes();
// The node limit's rule on the variable's text: trimmed, empty gives 1000000,
// otherwise a positive decimal with an optional "+".
Expected<std::uint64_t, SchemaImportError> parse_max_nodes_limit(std::string_view text);
// QUENLOR_DISABLE_EARLY_JSON_RULE_PRUNE, disable-by-presence: the dynamic
// road prunes unreachable rules early unless set.
bool early_json_rule_prune_enabled();
// QUENLOR_JSON_PATTERN_SINGLETONS, strict (valid UTF-8), on when unset; an
// invalid value raises InternalInvariantViolation.
bool json_pattern_singletons_enabled();
// QUENLOR_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS, falsy-off (valid UTF-8); off.
bool lower_exact_subtractions_enabled();
// QUENLOR_JSON_SCHEMA_SHARE_AP_ADDBACK, falsy-off (valid UTF-8); on.
bool share_additional_addback_choices_enabled();
// QUENLOR_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS: on when unset or not UTF-8,
// else truthy.
bool reuse_imported_partitions_enabled();

// The import options (JsonSchemaConfig::from_env, config.h), valid UTF-8 and
// Unicode-trimmed:
//   strict words, nothing for other text: QUENLOR_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF,
//     ..._SPLIT_COMPLEX_PATTERNS, ..._VALUE_MERGE_OPEN, ..._VALUE_MERGE_CLOSE,
//     ..._LITERAL_VALUE_MERGE_OPEN, ..._LITERAL_VALUE_MERGE_CLOSE,
//     ..._LITERAL_KEY_MERGE_OPEN, ..._LITERAL_KEY_MERGE_CLOSE;
//   numbers: QUENLOR_JSON_SCHEMA_REPEAT_CHUNK, ..._STRING_REPEAT_CHUNK (both
//     at least 1), ..._TERMINALIZE_BOUNDED_STRING_MAX,
//     ..._PATTERN_MAX_LENGTH_COMPLEXITY_LIMIT,
//     ..._PATTERN_MAX_LENGTH_HARD_COMPLEXITY_LIMIT, ..._MAX_INLINED_REF_NODES;
//   presence: QUENLOR_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH,
//     QUENLOR_PROFILE_COMPILE, QUENLOR_PROFILE_COMPILE_SUMMARY.
// The unanchored pattern split (UnanchoredPatternSplitSettings::from_env):
//   QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE, a mode word;
//   QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE, truthy;
//   QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE, number; 8.

// "1", "true", "yes", "on" / "0", "false", "no", "off" after trimming and
// lowering; anything else (unset, not UTF-8, empty, other words) is nothing.
std::optional<bool> read_bool(const char* name);
// An unsigned decimal with an optional "+", after trimming; nothing when
// unset, not UTF-8, empty, signed "-", malformed or beyond 64 bits.
std::optional<std::uint64_t> read_usize(const char* name);

}  // namespace quenlor::json_schema

namespace quenlor::json_schema::pattern {

inline constexpr char kMaxNfaStatesVariable[] = "QUENLOR_JSON_SCHEMA_REGEX_MAX_NFA_STATES";

// QUENLOR_JSON_SCHEMA_REGEX_MAX_NFA_STATES, number, once; 1000000
// (kDefaultMaxNfaStates): the NFA states one compiled pattern may have.
std::uint64_t max_nfa_states();

}  // namespace quenlor::json_schema::pattern

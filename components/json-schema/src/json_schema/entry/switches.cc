// The JSON Schema import's environment switches and limits; see switches.h.
// Unset, non-UTF-8, empty or unaccepted values of the import options fall
// back to the defaults in silence: these are tuning knobs, and a typo must
// not fail an import.
#include "json_schema/entry/switches.h"

#include <algorithm>

#include "json_schema/lower/array.h"
#include "json_schema/entry/config.h"
#include "json_schema/string/pattern_anchor_resolve.h"
#include "pattern/search.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

// Ten times the largest enumeration users write (100,000 values) with room for
// the schema around it: the limit stops hostile documents, not real ones.
constexpr std::uint64_t kDefaultMaxNodes = 1000000;

static_assert(JsonSchemaConfig{}.max_tuple_alternative_items == kDefaultMaxTupleAlternativeItems);
static_assert(JsonSchemaConfig{}.pattern_max_nesting == pattern::kDefaultMaxNesting);

// "1", "true", "yes", "on" / "0", "false", "no", "off" after trimming and
// lowering; anything else (unset, not UTF-8, empty, other words) is nothing.
std::optional<bool> read_bool(const char* name) {
  std::optional<std::string> value = env::value(name, env::kUnicode);
  if (!value) return std::nullopt;
  if (*value == "1" || *value == "true" || *value == "yes" || *value == "on") return true;
  if (*value == "0" || *value == "false" || *value == "no" || *value == "off") return false;
  return std::nullopt;
}

void read_flag(const char* name, bool& field) {
  if (std::optional<bool> value = read_bool(name)) field = *value;
}

// An unsigned decimal with an optional "+", after trimming; unset, not
// UTF-8, empty, signed "-", malformed or beyond 64 bits keep the field.
void read_count(const char* name, std::uint64_t& field) {
  if (std::optional<std::uint64_t> value = env::number(name, env::kUnicode)) field = *value;
}

UnanchoredPatternSplitSettings read_pattern_split() {
  UnanchoredPatternSplitSettings settings;
  std::optional<UnanchoredPatternSplitMode> mode;
  if (std::optional<std::string> value =
          env::value("QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE", env::kUnicode)) {
    mode = parse_unanchored_pattern_split_mode(*value);
  }
  if (!mode) {
    mode = env::truthy("QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE", env::kUnicode)
               ? UnanchoredPatternSplitMode::ChunkedPrefixMiddle
               : UnanchoredPatternSplitMode::OpenMiddle;
  }
  settings.mode = *mode;
  const std::uint64_t chunk = env::number("QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE", 8, env::kUnicode);
  settings.prefix_chunk = chunk == 0 ? 8 : chunk;
  return settings;
}

JsonSchemaConfig read_import(bool profile_compile) {
  JsonSchemaConfig config;
  config.runtime_lazy_bounded_terminals = false;
  config.runtime_split_pattern_key_values = false;
  config.runtime_large_object_bodies = false;
  config.compat_mode = json_string_compat_mode();
  read_flag("QUENLOR_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", config.coerce_one_of_to_any_of);
  read_count("QUENLOR_JSON_SCHEMA_REPEAT_CHUNK", config.repeat_chunk);
  config.repeat_chunk = std::max<std::uint64_t>(config.repeat_chunk, 1);
  read_count("QUENLOR_JSON_SCHEMA_STRING_REPEAT_CHUNK", config.string_repeat_chunk);
  config.string_repeat_chunk = std::max<std::uint64_t>(config.string_repeat_chunk, 1);
  read_count("QUENLOR_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX", config.terminalize_bounded_string_max);
  read_count("QUENLOR_JSON_SCHEMA_PATTERN_MAX_LENGTH_COMPLEXITY_LIMIT", config.pattern_max_length_complexity_limit);
  read_count("QUENLOR_JSON_SCHEMA_PATTERN_MAX_LENGTH_HARD_COMPLEXITY_LIMIT",
             config.pattern_max_length_hard_complexity_limit);
  read_flag("QUENLOR_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS", config.split_complex_patterns);
  read_flag("QUENLOR_JSON_SCHEMA_VALUE_MERGE_OPEN", config.value_merge_open);
  read_flag("QUENLOR_JSON_SCHEMA_VALUE_MERGE_CLOSE", config.value_merge_close);
  read_flag("QUENLOR_JSON_SCHEMA_LITERAL_VALUE_MERGE_OPEN", config.literal_value_merge_open);
  read_flag("QUENLOR_JSON_SCHEMA_LITERAL_VALUE_MERGE_CLOSE", config.literal_value_merge_close);
  read_flag("QUENLOR_JSON_SCHEMA_LITERAL_KEY_MERGE_OPEN", config.literal_key_merge_open);
  read_flag("QUENLOR_JSON_SCHEMA_LITERAL_KEY_MERGE_CLOSE", config.literal_key_merge_close);
  config.discriminator_any_of_fastpath = !env::present("QUENLOR_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH");
  config.profile_compile = profile_compile;
  config.profile_compile_summary = env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
  read_count("QUENLOR_JSON_SCHEMA_MAX_INLINED_REF_NODES", config.max_inlined_ref_nodes);
  config.profile_lowering = profile_compile || env::present("QUENLOR_PROFILE_DYNAMIC_TOP");
  config.pattern_split = read_pattern_split();
  config.max_tuple_alternative_items = env::number(kMaxTupleAlternativeItemsVariable, kDefaultMaxTupleAlternativeItems);
  config.pattern_max_nesting = std::min(
      env::number(pattern::kMaxNestingVariable, pattern::kDefaultMaxNesting, env::kUnicode), pattern::kMaxNestingCeiling);
  // 0 would refuse every schema: like unset, it keeps the default.
  const std::uint64_t lower_depth = env::number(kMaxLowerDepthVariable, kMaxLowerDepth, env::kUnicode);
  config.max_lower_depth = lower_depth == 0 ? kMaxLowerDepth : std::min(lower_depth, kMaxLowerDepth);
  config.contextual_array_terminals = !env::present("QUENLOR_DISABLE_CONTEXTUAL_ARRAY_TERMINALS");
  config.share_additional_addback_choices = env::falsy_off("QUENLOR_JSON_SCHEMA_SHARE_AP_ADDBACK", env::kUtf8, true);
  config.structural_memo = !env::truthy("QUENLOR_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO", env::kUtf8);
  return config;
}

}  // namespace

Settings Settings::read() {
  Settings s;
  s.profile_compile = env::present("QUENLOR_PROFILE_COMPILE");
  s.profile_compile_present = s.profile_compile || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
  s.import = read_import(s.profile_compile);
  s.allow_large_schemas = env::falsy_off(kAllowLargeVariable, env::kUnicode, false);
  if (const std::optional<std::string> text = env::value(kSchemaMaxNodesVariable, env::kExact)) {
    s.schema_max_nodes = parse_max_nodes_limit(*text);
  }
  s.json_max_nesting = std::min<std::uint64_t>(env::number(kMaxJsonNestingVariable, MAX_JSON_NESTING, env::kUnicode),
                                               MAX_JSON_NESTING_CEILING);
  s.early_json_rule_prune = !env::present("QUENLOR_DISABLE_EARLY_JSON_RULE_PRUNE");
  s.json_pattern_singletons = env::read_strict_switch("QUENLOR_JSON_PATTERN_SINGLETONS", true, env::kUtf8);
  s.lower_exact_subtractions = env::falsy_off("QUENLOR_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS", env::kUtf8, false);
  s.reuse_imported_partitions = env::truthy("QUENLOR_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS", env::kUtf8, true);
  return s;
}

bool json_pattern_singletons_enabled(const Settings& settings) {
  if (settings.json_pattern_singletons.error) fail_internal_invariant(*settings.json_pattern_singletons.error);
  return settings.json_pattern_singletons.on;
}

Expected<std::uint64_t, SchemaImportError> parse_max_nodes_limit(std::string_view text) {
  if (text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos) return kDefaultMaxNodes;
  std::optional<std::uint64_t> limit = env::parse_number(text, env::Trim::Unicode);
  if (!limit || *limit == 0) {
    return Unexpected(SchemaImportError(std::string(kSchemaMaxNodesVariable) +
                                        " must be a positive integer node limit, got " + debug_quote(text)));
  }
  return *limit;
}

std::uint64_t pattern_anchor_max_nodes() {
  static const std::uint64_t limit =
      env::number(kPatternAnchorMaxNodesVariable, kDefaultPatternAnchorMaxNodes, env::kBytes);
  return limit;
}

std::uint64_t max_value_test_depth() {
  static const std::uint64_t limit = env::number(kMaxValueTestDepthVariable, 2048, env::kUtf8);
  return limit;
}

bool split_literal_terminals_setting() {
  static const bool enabled = env::falsy_off("QUENLOR_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS", env::kUtf8, false);
  return enabled;
}

bool parallel_definitions_enabled() {
  return env::falsy_off("QUENLOR_JSON_SCHEMA_PARALLEL_DEFINITIONS", env::kUnicode, true);
}

std::optional<std::string> llguidance_compat_setting() { return env::value("QUENLOR_LLGUIDANCE_COMPAT", env::kRaw); }

}  // namespace quenlor::json_schema

namespace quenlor::json_schema::pattern {

std::uint64_t max_nfa_states() {
  static const std::uint64_t limit = env::number(kMaxNfaStatesVariable, kDefaultMaxNfaStates, env::kBytes);
  return limit;
}

}  // namespace quenlor::json_schema::pattern

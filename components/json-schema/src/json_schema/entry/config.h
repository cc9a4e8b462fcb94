// The options of one JSON Schema import, read from the environment when the
// import starts and copied by value into every lowerer, so that an import
// never sees a variable change half-way, and every decision of the import
// (pool threads included) reads the compatibility mode of the thread that
// started it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json_schema/entry/compat_mode.h"

namespace quenlor::json_schema {

// The schemas the lowering may nest through ($ref chains, nested arrays and
// objects) unless the variable sets fewer: the lowering recurses once per
// level, a few KiB of stack each, so no setting raises the bound past the
// default, which a thread's stack holds.
inline constexpr char kMaxLowerDepthVariable[] = "QUENLOR_JSON_SCHEMA_MAX_LOWER_DEPTH";
inline constexpr std::uint64_t kMaxLowerDepth = 1024;

// How a string pattern that is not tied to the string start is cut into
// terminals: the text in front of its body consumed in fixed chunks of
// `prefix_chunk` characters and a short remainder, or one open terminal of
// any leading text and the body.
enum class UnanchoredPatternSplitMode : std::uint8_t { ChunkedPrefixMiddle, OpenMiddle };

// "chunk", "chunked", "chunked_prefix_middle", "chunked-prefix-middle" and
// "legacy", "openmiddle", "open_middle", "open-middle", after trimming and
// lowering; nothing for any other text.
std::optional<UnanchoredPatternSplitMode> parse_unanchored_pattern_split_mode(std::string_view text);

struct UnanchoredPatternSplitSettings {
  UnanchoredPatternSplitMode mode = UnanchoredPatternSplitMode::OpenMiddle;
  std::uint64_t prefix_chunk = 8;

  friend bool operator==(const UnanchoredPatternSplitSettings&, const UnanchoredPatternSplitSettings&) = default;
};

struct JsonSchemaConfig {
  JsonStringCompatMode compat_mode = JsonStringCompatMode::Full;
  bool coerce_one_of_to_any_of = true;
  std::uint64_t repeat_chunk = 50;
  std::uint64_t string_repeat_chunk = 64;
  std::uint64_t terminalize_bounded_string_max = 50;
  std::uint64_t pattern_max_length_complexity_limit = 8000;
  std::uint64_t pattern_max_length_hard_complexity_limit = 1000000;
  // QUENLOR_JSON_SCHEMA_PATTERN_MAX_NESTING, number: the levels a `pattern`,
  // `patternProperties` name or `propertyNames` pattern may nest; 250
  // (pattern::kDefaultMaxNesting), at most pattern::kMaxNestingCeiling.
  std::uint64_t pattern_max_nesting = 250;
  bool split_complex_patterns = false;
  bool value_merge_open = false;
  bool value_merge_close = true;
  bool literal_value_merge_open = true;
  bool literal_value_merge_close = true;
  bool literal_key_merge_open = true;
  bool literal_key_merge_close = true;
  // Off when QUENLOR_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH is set at all.
  bool discriminator_any_of_fastpath = true;
  // QUENLOR_PROFILE_COMPILE and QUENLOR_PROFILE_COMPILE_SUMMARY, presence:
  // the combinator and object-union profile lines.
  bool profile_compile = false;
  bool profile_compile_summary = false;
  // Schema nodes the allOf, anyOf and oneOf rewrites may copy out of
  // reference targets in one import (a chain of allOf references can double
  // the copies per level); beyond it the import stops with a resource-limit
  // error.
  std::uint64_t max_inlined_ref_nodes = 1000000;
  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_DYNAMIC_TOP, presence: the
  // lowering's phase lines.
  bool profile_lowering = false;
  // QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE when it names a mode,
  // else the truthy QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE
  // for the chunked mode; QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE
  // (0 or unreadable gives 8).
  UnanchoredPatternSplitSettings pattern_split;
  // QUENLOR_JSON_SCHEMA_MAX_LOWER_DEPTH, number (valid UTF-8,
  // Unicode-trimmed): the schemas the lowering may nest through; 1024
  // (kMaxLowerDepth), which is also the most; 0 keeps the default.
  std::uint64_t max_lower_depth = kMaxLowerDepth;
  // QUENLOR_JSON_SCHEMA_MAX_TUPLE_ALTERNATIVE_ITEMS, number; 1000000
  // (kDefaultMaxTupleAlternativeItems, array.h).
  std::uint64_t max_tuple_alternative_items = 1000000;
  // Off when QUENLOR_DISABLE_CONTEXTUAL_ARRAY_TERMINALS is set at all: a
  // diagnostic escape hatch.
  bool contextual_array_terminals = true;
  // QUENLOR_JSON_SCHEMA_SHARE_AP_ADDBACK, falsy-off (valid UTF-8); on.
  bool share_additional_addback_choices = true;
  // Off when QUENLOR_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO is truthy (valid
  // UTF-8).
  bool structural_memo = true;
  // Set only by the dynamic compile road.
  bool runtime_lazy_bounded_terminals = false;
  bool runtime_split_pattern_key_values = false;
  bool runtime_large_object_bodies = false;

  // Settings::read() (switches.h) fills every field from its variable
  // (defaults above for unset or unaccepted values), the runtime switches
  // off, `compat_mode` from the calling thread.

  friend bool operator==(const JsonSchemaConfig&, const JsonSchemaConfig&) = default;
};

}  // namespace quenlor::json_schema

// The compile pipeline's readers of its environment switches, and the
// one-line compile profile summary.
//
// Unlike the process-wide readers of `quenlor::env`, these keep no state:
// every call reads the environment again, because the pipeline's switches
// are documented as read at each use. A value that is not valid UTF-8 counts
// as unset everywhere. Only `env_flag` can fail; it raises
// InternalInvariantViolation, which the compile entry points turn into an
// error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlor::compiler {

// ---- Value helpers shared by the pipeline's readers.

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_utf8_value(const char* name);
// Whether the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view text);
// Set at all, with any value (not valid UTF-8 included).
bool env_present(const char* name);
// Strips leading and trailing Unicode white space from UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);
// ASCII letters lowered; other bytes unchanged.
std::string ascii_lower(std::string_view text);
// One optional leading "+", then decimal digits only; nothing for an empty
// text, a lone sign, any other character or a value above `max`. No
// trimming.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                    std::uint64_t max = UINT64_MAX);
// The number rule with trimming: `fallback` when unset or unparsable.
std::uint64_t env_number_trimmed(const char* name, std::uint64_t fallback);

// ---- Boolean switches.

// Strict switch: unset gives `fallback`; 1/yes/on/true and 0/no/off/false
// (trimmed, ASCII case-insensitive); any other value, the empty one
// included, raises "invalid {name}={debug value}; expected one of 1/0,
// true/false, yes/no, or on/off".
bool env_flag(const char* name, bool fallback);
// Falsy-off: unset, empty, 0, no, off, false give false; anything else true.
bool env_flag_enabled(const char* name);
// Falsy-on: unset gives true; empty, 0, no, off, false give false.
bool env_flag_enabled_by_default(const char* name);
// QUENLOR_LEXER_ADAPTIVE read falsy-off when set at all, else whether
// QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH is set.
bool lexer_adaptive_enabled();

// ---- Compile profile summary.

// Per-phase timings (milliseconds) and counts of one static compile, one
// field per key of the summary line, in line order.
struct CompilePhaseProfile {
  double prepare_ms = 0;
  double tokenizer_build_ms = 0;
  std::uint64_t tokenizer_final_states = 0;
  std::uint64_t tokenizer_final_transitions = 0;
  std::uint64_t synthetic_candidate_terminals = 0;
  bool synthetic_certified = false;
  bool synthetic_token_quotient_certified = false;
  std::uint64_t synthetic_observation_states = 0;
  std::uint64_t synthetic_compile_states = 0;
  std::uint64_t synthetic_compile_transitions = 0;
  double synthetic_certification_ms = 0;
  double analyze_grammar_ms = 0;
  double glr_table_ms = 0;
  double terminal_coloring_ms = 0;
  double disallowed_follows_ms = 0;
  double analysis_wall_ms = 0;
  double classify_ms = 0;
  double id_map_ms = 0;
  double terminal_dwa_ms = 0;
  double split_terminal_dwa_total_ms = 0;
  double global_merge_ms = 0;
  double templates_ms = 0;
  double compact_ms = 0;
  double possible_matches_vocab_equiv_ms = 0;
  double possible_matches_collect_ms = 0;
  double possible_matches_materialize_ms = 0;
  double shared_id_reconcile_ms = 0;
  double possible_matches_pipeline_ms = 0;
  std::uint64_t terminal_dwa_interned_ranges_before_pm_reconcile = 0;
  std::uint64_t possible_matches_interned_ranges_before_pm_reconcile = 0;
  std::uint64_t terminal_pm_joint_interned_ranges_before_reconcile = 0;
  std::uint64_t terminal_pm_joint_interned_ranges = 0;
  double internal_token_bytes_ms = 0;
  double terminal_run_collapse_ms = 0;
  double parser_dwa_ms = 0;
  std::uint64_t parser_dwa_interned_ranges = 0;
  std::uint64_t possible_matches_interned_ranges = 0;
  std::uint64_t parser_pm_joint_interned_ranges = 0;
  double finalize_ms = 0;
  double compile_ms = 0;
  double total_ms = 0;
};

// The "[quenlor/profile][compile]" line of a profile; `source` defaults to
// "grammar", and an import time adds " import_ms=" after it.
std::string format_compile_profile_summary(std::optional<std::string_view> source,
                                           std::optional<double> import_ms,
                                           const CompilePhaseProfile& profile);
// Prints that line on stderr when QUENLOR_PROFILE_COMPILE_SUMMARY or
// QUENLOR_PROFILE_COMPILE_TOP is on (falsy-off).
void emit_compile_profile_summary(std::optional<std::string_view> source, std::optional<double> import_ms,
                                  const CompilePhaseProfile& profile);

// Writes one diagnostic line (the text plus a line feed) to stderr in one
// call, so that lines of concurrent lanes do not interleave mid-line.
void write_profile_line(std::string_view line);

// printf-style formatting into a string, for the pipeline's profile lines.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quenlor::compiler

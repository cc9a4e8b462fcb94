// Stateless environment readers of the compile pipeline and the compile
// profile summary line. Every reader goes back to the environment on each
// call; the parsing rules are fixed texts shared by all pipeline stages.
#include "compiler/switches.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quenlor/error.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler {
namespace {

// Decodes one UTF-8 scalar at `pos`; nothing for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return std::pair{char32_t{lead}, std::size_t{1}};
  std::size_t len = 0;
  char32_t value = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, value = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, value = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, value = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(pos + i) & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::pair{value, len};
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_false_word(std::string_view prepared) {
  return prepared.empty() || prepared == "0" || prepared == "no" || prepared == "off" || prepared == "false";
}

// The common preparation: trimmed, ASCII-lowered; nothing when unset.
std::optional<std::string> prepared_value(const char* name) {
  const auto raw = env_utf8_value(name);
  if (!raw) return std::nullopt;
  return ascii_lower(trim_unicode_whitespace(*raw));
}

}  // namespace

std::optional<std::string> env_utf8_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = decode_utf8(text, pos);
    if (!decoded) return false;
    pos += decoded->second;
  }
  return true;
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Front: skip whole scalars while they are white space.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = decode_utf8(text, begin);
    if (!decoded || !is_unicode_whitespace(decoded->first)) break;
    begin += decoded->second;
  }
  // Back: find the start of the last scalar and test it.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto decoded = decode_utf8(text, start);
    if (!decoded || start + decoded->second != end || !is_unicode_whitespace(decoded->first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t env_number_trimmed(const char* name, std::uint64_t fallback) {
  const auto raw = env_utf8_value(name);
  if (!raw) return fallback;
  return parse_unsigned_decimal(trim_unicode_whitespace(*raw)).value_or(fallback);
}

bool env_flag(const char* name, bool fallback) {
  const auto value = prepared_value(name);
  if (!value) return fallback;
  if (*value == "1" || *value == "yes" || *value == "on" || *value == "true") return true;
  if (*value == "0" || *value == "no" || *value == "off" || *value == "false") return false;
  fail_internal_invariant("invalid " + std::string(name) + "=" + debug_quote(*value) +
                          "; expected one of 1/0, true/false, yes/no, or on/off");
}

bool env_flag_enabled(const char* name) {
  const auto value = prepared_value(name);
  return value && !is_false_word(*value);
}

bool env_flag_enabled_by_default(const char* name) {
  const auto value = prepared_value(name);
  return !value || !is_false_word(*value);
}

bool lexer_adaptive_enabled() {
  if (env_present("QUENLOR_LEXER_ADAPTIVE")) return env_flag_enabled("QUENLOR_LEXER_ADAPTIVE");
  return env_present("QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH");
}

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

void write_profile_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string format_compile_profile_summary(std::optional<std::string_view> source, std::optional<double> import_ms,
                                           const CompilePhaseProfile& p) {
  std::string line = "[quenlor/profile][compile] source=" + std::string(source.value_or("grammar"));
  if (import_ms) line += format_text(" import_ms=%.3f", *import_ms);
  const auto ms = [&](const char* key, double value) { line += format_text(" %s=%.3f", key, value); };
  const auto count = [&](const char* key, std::uint64_t value) {
    line += format_text(" %s=%llu", key, static_cast<unsigned long long>(value));
  };
  const auto flag = [&](const char* key, bool value) { line += format_text(" %s=%s", key, value ? "true" : "false"); };
  ms("prepare_ms", p.prepare_ms);
  ms("tokenizer_build_ms", p.tokenizer_build_ms);
  count("tokenizer_final_states", p.tokenizer_final_states);
  count("tokenizer_final_transitions", p.tokenizer_final_transitions);
  count("synthetic_candidate_terminals", p.synthetic_candidate_terminals);
  flag("synthetic_certified", p.synthetic_certified);
  flag("synthetic_token_quotient_certified", p.synthetic_token_quotient_certified);
  count("synthetic_observation_states", p.synthetic_observation_states);
  count("synthetic_compile_states", p.synthetic_compile_states);
  count("synthetic_compile_transitions", p.synthetic_compile_transitions);
  ms("synthetic_certification_ms", p.synthetic_certification_ms);
  ms("analyze_grammar_ms", p.analyze_grammar_ms);
  ms("glr_table_ms", p.glr_table_ms);
  ms("terminal_coloring_ms", p.terminal_coloring_ms);
  ms("disallowed_follows_ms", p.disallowed_follows_ms);
  ms("analysis_wall_ms", p.analysis_wall_ms);
  ms("classify_ms", p.classify_ms);
  ms("id_map_ms", p.id_map_ms);
  ms("terminal_dwa_ms", p.terminal_dwa_ms);
  ms("split_terminal_dwa_total_ms", p.split_terminal_dwa_total_ms);
  ms("global_merge_ms", p.global_merge_ms);
  ms("templates_ms", p.templates_ms);
  ms("compact_ms", p.compact_ms);
  ms("possible_matches_vocab_equiv_ms", p.possible_matches_vocab_equiv_ms);
  ms("possible_matches_collect_ms", p.possible_matches_collect_ms);
  ms("possible_matches_materialize_ms", p.possible_matches_materialize_ms);
  ms("shared_id_reconcile_ms", p.shared_id_reconcile_ms);
  ms("possible_matches_pipeline_ms", p.possible_matches_pipeline_ms);
  count("terminal_dwa_interned_ranges_before_pm_reconcile", p.terminal_dwa_interned_ranges_before_pm_reconcile);
  count("possible_matches_interned_ranges_before_pm_reconcile",
        p.possible_matches_interned_ranges_before_pm_reconcile);
  count("terminal_pm_joint_interned_ranges_before_reconcile", p.terminal_pm_joint_interned_ranges_before_reconcile);
  count("terminal_pm_joint_interned_ranges", p.terminal_pm_joint_interned_ranges);
  ms("internal_token_bytes_ms", p.internal_token_bytes_ms);
  ms("terminal_run_collapse_ms", p.terminal_run_collapse_ms);
  ms("parser_dwa_ms", p.parser_dwa_ms);
  count("parser_dwa_interned_ranges", p.parser_dwa_interned_ranges);
  count("possible_matches_interned_ranges", p.possible_matches_interned_ranges);
  count("parser_pm_joint_interned_ranges", p.parser_pm_joint_interned_ranges);
  ms("finalize_ms", p.finalize_ms);
  ms("compile_ms", p.compile_ms);
  ms("total_ms", p.total_ms);
  return line;
}

void emit_compile_profile_summary(std::optional<std::string_view> source, std::optional<double> import_ms,
                                  const CompilePhaseProfile& profile) {
  if (!env_flag_enabled("QUENLOR_PROFILE_COMPILE_SUMMARY") && !env_flag_enabled("QUENLOR_PROFILE_COMPILE_TOP")) {
    return;
  }
  write_profile_line(format_compile_profile_summary(source, import_ms, profile));
}

}  // namespace quenlor::compiler

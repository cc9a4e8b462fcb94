// Environment switches shared by the template modules and the report of
// per-item timings. Every switch is read when the operation that uses it
// runs; nothing is cached for the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenlor::parser_dwa::templates {

// Unset (or not valid UTF-8): nothing. Otherwise the value with Unicode
// white space trimmed and ASCII lowered is off for "", "0", "no", "off",
// "false" and on for anything else ("nope" and "2" are on).
std::optional<bool> env_flag(const char* name);
// `env_flag` with unset read as off.
bool env_flag_enabled(const char* name);

// QUENLOR_ENABLE_COMMIT_TEMPLATE_DFAS on and QUENLOR_DISABLE_COMMIT_TEMPLATE_DFAS
// not on (the disabling switch is read first).
bool commit_template_dfas_enabled();
// QUENLOR_VALIDATE_COMPILER_TEMPLATES on.
bool compiler_template_validation_enabled();
// QUENLOR_VALIDATE_COMPILER_TEMPLATES or QUENLOR_VALIDATE_TEMPLATE_QUOTIENT on.
bool template_validation_enabled();

// Upper bound on the stack configurations of one symbolic run of a terminal
// characterization; above it the run raises CompilationResourceLimit. Read
// by the number rule once per characterized terminal.
inline constexpr char kCharacterizationMaxConfigsVariable[] = "QUENLOR_CHARACTERIZATION_MAX_CONFIGS";
inline constexpr std::uint64_t kDefaultCharacterizationMaxConfigs = 1'000'000;
std::uint64_t characterization_max_configs();
// Upper bound on the stack entries one terminal's characterization holds
// over all its runs and records; above it CompilationResourceLimit. Read by
// the number rule once per characterization. The bench grammars need under
// 200,000; long nullable sequences need millions within a second or two, so
// the bound stays close enough to stop them early.
inline constexpr char kCharacterizationMaxWordsVariable[] = "QUENLOR_CHARACTERIZATION_MAX_WORDS";
inline constexpr std::uint64_t kDefaultCharacterizationMaxWords = 4'000'000;
std::uint64_t characterization_max_words();

// Upper bound on the transitions plus subset members one template DEFAULT
// specialization may store; above it the specialization raises
// CompilationResourceLimit. Read by the number rule once per specialization.
inline constexpr char kSpecializeMaxEntriesVariable[] = "QUENLOR_TEMPLATE_SPECIALIZE_MAX_ENTRIES";
inline constexpr std::uint64_t kDefaultSpecializeMaxEntries = 40'000'000;
std::uint64_t specialize_max_entries();

// Upper bound on the transitions of one template DFA's determinization. Its
// alphabet is the table's states, so the state bound alone lets a template
// of an ambiguous grammar grow to tens of millions of transitions, each then
// copied into every parser-NWA fragment. Read by the number rule once per
// template build.
inline constexpr char kParserTemplateMaxTransitionsVariable[] = "QUENLOR_PARSER_TEMPLATE_MAX_TRANSITIONS";
inline constexpr std::uint64_t kDefaultParserTemplateMaxTransitions = 1'000'000;
std::uint64_t parser_template_max_transitions();

// With QUENLOR_DISABLE_MACRO_PARALLELISM on and one of the compile profile
// variables present, one "[quenlor/profile][macro_fanout] ..." line on
// stderr summarising the item times (count, total, max, mean, p50, p90,
// ideal parallelism); nothing for an empty list.
void report_macro_item_timings(const std::string& label, const std::vector<double>& times_ms);
// The line itself, for any list of at least one time.
std::string macro_item_timings_line(const std::string& label, const std::vector<double>& times_ms);

}  // namespace quenlor::parser_dwa::templates

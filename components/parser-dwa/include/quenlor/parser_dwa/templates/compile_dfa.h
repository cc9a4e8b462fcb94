// Template automata: a terminal's characterization compiled into a minimal
// DFA over stack labels, and the template sets of a grammar.
//
// Labels: 0..=0x7FFFFFFD the stack symbol at the current depth must be that
// state; 0x7FFFFFFE any symbol; a negative label pushes the symbol
// label - INT32_MIN. Accepted words read the removed entries top first, then
// the pushed entries bottom first (POP* PUSH*). The NFA shares push chains
// by common suffix and the any-symbol pops of reductions into one
// nonterminal, so it stays small before the acyclic subset construction.
//
// Ownership: every result is a plain value owned by the caller; each
// terminal holds its own copy even when several share a characterization.
#pragma once

#include <absl/hash/hash.h>
#include <absl/types/span.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "quenlor/finite_automata/dfa.h"
#include "quenlor/finite_automata/nfa.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/characterization.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::parser_dwa::templates {

using finite_automata::DFA;
using finite_automata::NFA;
using weighted_automata::NWA;

inline constexpr std::int32_t kAnyStateLabel = 0x7FFFFFFE;
inline constexpr std::int32_t push_label(std::uint32_t symbol) {
  return static_cast<std::int32_t>(symbol | 0x80000000u);
}
inline constexpr std::uint32_t pushed_symbol(std::int32_t label) {
  return static_cast<std::uint32_t>(label) & 0x7FFFFFFFu;
}

// A matcher's content folded into `seed`, for lookup tables keyed by
// matchers (the NFA builders').
inline std::size_t stack_matcher_hash(std::size_t seed, const StackMatcher& m) {
  return absl::HashOf(seed, m.kind, absl::MakeConstSpan(m.states));
}

struct TemplateCompilationSample {
  double build_nfa_ms = 0;
  double determinize_ms = 0;
  double minimize_ms = 0;  // 0 when minimization is skipped
  std::uint64_t nfa_states = 0;
  std::uint64_t nfa_transitions = 0;  // labelled targets plus epsilon edges
  std::uint64_t premin_dfa_states = 0;
  std::uint64_t premin_dfa_transitions = 0;
  std::uint64_t dfa_states = 0;
  std::uint64_t dfa_transitions = 0;
};

// The template NFA alone (state 0 the start, one accepting state).
NFA build_template_nfa(const TerminalCharacterization& characterization);
// Determinized and, unless `skip_minimize`, minimized. With validation on
// (QUENLOR_VALIDATE_COMPILER_TEMPLATES or QUENLOR_VALIDATE_TEMPLATE_QUOTIENT)
// each step is compared with its input and a change of language raises
// InternalInvariantViolation naming a shortest witness. A determinization
// past `max_transitions` raises CompilationResourceLimit.
std::pair<DFA, TemplateCompilationSample> compile_template_dfa_with_profile(
    const TerminalCharacterization& characterization, bool skip_minimize,
    std::uint64_t max_transitions = kDefaultParserTemplateMaxTransitions);
// The same with the settings of the build (validation from them).
std::pair<DFA, TemplateCompilationSample> compile_template_dfa_with_profile(
    const TerminalCharacterization& characterization, bool skip_minimize, std::uint64_t max_transitions,
    const Settings& settings);

// The DFA as an NWA with the same states and edges, every weight empty.
NWA dfa_to_nwa_skeleton(const DFA& dfa);

// Shortest label word accepted by exactly one side (PUSH labels first among
// equal lengths), or nothing when the languages are equal. Every label,
// 0x7FFFFFFE included, is an ordinary symbol.
std::optional<std::vector<std::int32_t>> find_dfa_language_mismatch(const DFA& left, const DFA& right);
std::optional<std::vector<std::int32_t>> find_nfa_dfa_language_mismatch(const NFA& nfa, const DFA& dfa);
// "[3, 7, -2147483643]"
std::string label_word_text(const std::vector<std::int32_t>& word);

struct TemplateCompileProfile {
  double build_nfa_ms = 0, determinize_ms = 0, minimize_ms = 0;
  double template_fanout_ms = 0, template_validation_ms = 0, template_total_ms = 0, template_wall_ms = 0;
  std::uint64_t covered_terminals = 0;
  std::uint64_t unique_characterizations = 0;
  std::uint64_t compiled_characterizations = 0;
  std::uint64_t template_quotient_hits = 0;
  std::uint64_t max_characterization_multiplicity = 0;
  std::uint64_t weighted_nfa_states = 0, weighted_nfa_transitions = 0;
  std::uint64_t weighted_premin_dfa_states = 0, weighted_premin_dfa_transitions = 0;
  std::uint64_t weighted_dfa_states = 0, weighted_dfa_transitions = 0;
  std::uint64_t max_dfa_states = 0, max_dfa_transitions = 0;
  bool template_minimize_skipped = false;
};

struct CompiledGroup {
  std::vector<std::uint32_t> terminals;  // ascending; the first represents the group
  DFA dfa;
  std::optional<NWA> skeleton;
  TemplateCompilationSample sample;
};
struct CharacterizationGroups {
  // Ordered by characterization; borrowed from the input map.
  std::vector<std::pair<const TerminalCharacterization*, std::vector<std::uint32_t>>> groups;
  std::vector<CompiledGroup> compiled;
  TemplateCompileProfile profile;  // only the quotient counts and the skip flag
};
// One compilation per distinct characterization (in parallel unless
// QUENLOR_DISABLE_MACRO_PARALLELISM); QUENLOR_SKIP_TEMPLATE_MINIMIZE read once.
CharacterizationGroups compile_characterization_groups(const std::map<std::uint32_t, TerminalCharacterization>& map,
                                                       bool with_skeletons);
CharacterizationGroups compile_characterization_groups(const std::map<std::uint32_t, TerminalCharacterization>& map,
                                                       bool with_skeletons, const Settings& settings);

// Under QUENLOR_SKIP_TEMPLATE_MINIMIZE: the unminimized representative DFA
// must accept what a minimized compile of the characterization accepts.
void validate_template_quotient_representative(const TerminalCharacterization& characterization, const DFA& dfa,
                                               std::uint32_t representative, const Settings& settings);

// The template automata of one grammar, per terminal id.
struct Templates {
  std::map<std::uint32_t, DFA> dfas;
  std::map<std::uint32_t, NWA> skeletons;  // empty when built DFA-only

  // The forms without settings read them.
  static std::pair<Templates, TemplateCompileProfile> from_characterizations_with_outputs(
      const std::map<std::uint32_t, TerminalCharacterization>& map, bool with_skeletons, const Settings& settings);
  static std::pair<Templates, TemplateCompileProfile> from_characterizations_with_outputs(
      const std::map<std::uint32_t, TerminalCharacterization>& map, bool with_skeletons);
  static std::pair<Templates, TemplateCompileProfile> from_characterizations_profiled(
      const std::map<std::uint32_t, TerminalCharacterization>& map, const Settings& settings);
  static std::pair<Templates, TemplateCompileProfile> from_characterizations_profiled(
      const std::map<std::uint32_t, TerminalCharacterization>& map);
  static Templates from_characterizations(const std::map<std::uint32_t, TerminalCharacterization>& map);
  static std::map<std::uint32_t, DFA> dfas_from_characterizations(
      const std::map<std::uint32_t, TerminalCharacterization>& map);
  static Templates from_terminal_dfas(std::map<std::uint32_t, DFA> dfas);
  // Templates of a table whose every action replaces the one stack entry
  // (POP s PUSH x per shift s -> x); nothing for any other table.
  static std::optional<Templates> from_direct_regular_table(const glr::GLRTable& table, std::uint32_t terminal_count);
};

}  // namespace quenlor::parser_dwa::templates

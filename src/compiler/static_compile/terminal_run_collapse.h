// Certified terminal-run collapse. A token that lexes as a long run of one
// terminal t gives the L2P terminal automaton a path t t ... t. When the
// parser effect of t^k (the parser DWA of that word) equals the effect of
// t^(k-1), runs of t beyond k-1 change nothing the parser can observe, so
// the automaton is rewritten to cut them at k-1 and determinized again. The
// cut lengths are certified by comparing parser effects, never guessed.
#pragma once

#include <cstdint>

#include "compiler/switches.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "quenlor/weighted_automata/nwa.h"
#include "quenlor/weighted_automata/terminal_automaton.h"

namespace quenlor::compiler {

struct TerminalRunCollapseReport {
  std::uint64_t candidates = 0;
  std::uint64_t caps = 0;
  std::uint64_t states_before = 0, states_after = 0;
  std::uint64_t transitions_before = 0, transitions_after = 0;
  double certificate_ms = 0, rewrite_ms = 0;
  bool operator==(const TerminalRunCollapseReport&) const = default;
};

// Rewrites the L2P family's automaton in place (its id map unchanged).
// The settings' `certified_terminal_run_collapse_disabled` or no L2P
// family: nothing is touched and the report is all zeros.
// `verify_terminal_run_certificates` checks each certificate,
// `profile_certified_terminal_runs` prints the report. Every certificate's
// parser-DWA builds take `parser_settings`.
TerminalRunCollapseReport collapse_certified_terminal_runs(terminal_dwa::TerminalDwaFamilies& families,
                                                           const glr::GLRTable& table,
                                                           const glr::AnalyzedGrammar& analysis,
                                                           const parser_dwa::templates::Templates& templates,
                                                           const StaticCompileSettings& settings,
                                                           const ParserDwaSettings& parser_settings);

// The parser DWA of the word t^n (each step and the final the full weight).
weighted_automata::DWA parser_effect_for_power(std::uint32_t terminal, std::uint32_t power, const glr::GLRTable& table,
                                               const glr::AnalyzedGrammar& analysis,
                                               const parser_dwa::templates::Templates& templates,
                                               const ParserDwaSettings& settings);

// The automaton as an NWA with the same states in the same order.
weighted_automata::NWA as_nwa(const weighted_automata::TerminalAutomaton& automaton);

}  // namespace quenlor::compiler

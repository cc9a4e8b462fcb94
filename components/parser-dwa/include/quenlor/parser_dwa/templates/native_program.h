// The native template program compiler: a terminal's characterization (or a
// ready template DFA) compiled into its commit program.
//
// The fused road builds a small NFA whose push chains and pop paths share
// equal suffixes, determinizes it under a work budget with override
// semantics for default edges already in place, merges equivalent states
// with a reduction that knows about defaults, and splits the result. When
// the budget runs out the general determinization takes over. With
// validation on (QUENLOR_VALIDATE_COMPILER_TEMPLATES or
// QUENLOR_VALIDATE_TEMPLATE_QUOTIENT) every stage is compared with the
// general road and a difference raises InternalInvariantViolation.
//
// Errors are plain texts; callers attach the terminal and wrap them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/finite_automata/dfa.h"
#include "quenlor/finite_automata/nfa.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/characterization.h"
#include "quenlor/parser_dwa/templates/commit_template.h"

namespace quenlor::parser_dwa::templates {

// The fused road's NFA: state 0 the start, one state per nonterminal of
// `all_nts` ascending, then the accepting state. Errors: "template stack
// symbol {} uses a reserved coordinate", "native template NFA exceeds its
// state coordinate".
Expected<NFA, std::string> build_native_template_nfa(const TerminalCharacterization& characterization);
// "native template NFA contains an invalid state reference", "native
// template NFA is cyclic".
Expected<void, std::string> validate_native_template_nfa(const NFA& nfa);

// Subset construction whose edge for a symbol also takes the default
// targets, so the DFA reads defaults with override semantics. Nothing when
// `budget` work units do not suffice.
std::optional<DFA> native_subset_construction(const NFA& nfa, std::uint64_t budget);
// Merges states with equal acceptance, default class and kept edges (an
// edge into the dead class survives only where it hides a live default).
// Errors: those of `topological`, "native template class coordinate
// overflow", "native template state coordinate overflow".
Expected<DFA, std::string> reduce_fallback_acyclic(const DFA& dfa);

// max(4096, 32 x (states + edges)), saturating.
std::uint64_t native_compile_budget(const NFA& nfa);

// The DEFAULT specializations of a parser's retained template DFAs, made
// where the templates are built, before the parser DWA: once their sum is
// past QUENLOR_TEMPLATE_SPECIALIZE_MAX_PARSER_ENTRIES the template parser is
// certain to refuse, and the compile then refuses before the parser DWA is
// built instead of after it. `ProgramCompiler::compile_raw` takes them
// instead of specializing again, and `adopt` counts them against the
// parser's budget, so a build sees the same sum and answer as without them.
//
// Outside validation each slot's program is split there too: its size is
// then known before the parser DWA (a parser past the artifact load budget
// can refuse there), and compile_raw's work for it is done.
struct RetainedSpecializations {
  // One per retained slot; set where compile_raw specializes: an acyclic DFA
  // whose defaults are not scalar, and no program was split from it.
  std::vector<std::optional<DFA>> by_terminal;
  // One per retained slot: the program compile_raw would give, where it
  // would give one; empty under validation.
  std::vector<std::shared_ptr<const CommitTemplateDfas>> programs;
  // Their transitions plus subset members, as charged to the budget.
  std::uint64_t entries = 0;
};

// Specializes the retained DFAs side by side (one after another with
// `serial`) under one budget of `settings.specialize_max_parser_entries`,
// and splits their programs. Past the budget: its refusal. Otherwise a
// specialization's own limit (the lowest terminal's) is raised as
// compile_raw would raise it; a DFA compile_raw refuses is left to it.
// A null entry is a slot without a DFA.
RetainedSpecializations specialize_retained_templates(std::span<const DFA* const> retained, const Settings& settings,
                                                      bool serial);

// Compiles the programs of one parser. Its DEFAULT specializations share
// one budget (copies of a compiler share it too), so one compiler serves one
// parser build.
class ProgramCompiler {
 public:
  // Reads the template settings once: the validation switches,
  // QUENLOR_SKIP_TEMPLATE_MINIMIZE, the specialization bounds and the
  // determinization bounds.
  ProgramCompiler();
  // The switches, the budget and the bounds from the settings of the build.
  explicit ProgramCompiler(const Settings& settings);
  // The two switches given; the rest read once as above.
  ProgramCompiler(bool validate, bool minimize);

  // Both stop with the budget's refusal at once when the budget is spent.
  Expected<CommitTemplateDfas, std::string> compile(const TerminalCharacterization& characterization) const;
  // `compile` in two steps: the unsplit DFA, and whether it came from the
  // fused road (outside validation only; that DFA's labels are compared,
  // never computed with, so renaming a push symbol in a characterization
  // whose push symbols keep their order renames it in the DFA alone).
  struct Unsplit {
    DFA dfa;
    bool fused = false;
  };
  Expected<Unsplit, std::string> compile_unsplit(const TerminalCharacterization& characterization) const;
  Expected<CommitTemplateDfas, std::string> split_program(const DFA& compiled) const;
  // The budget's refusal once it is spent, as `compile` raises it.
  void stop_if_budget_exhausted() const;
  // With `specialized` (the DFA's entry of RetainedSpecializations, outside
  // validation), it stands for the specialization of `dfa`.
  Expected<CommitTemplateDfas, std::string> compile_raw(const DFA& dfa, const DFA* specialized = nullptr) const;
  // Counts specializations made ahead against the budget, as if made here;
  // nothing under validation, which specializes every retained DFA again.
  void adopt(const RetainedSpecializations& made) const;

  bool validate() const { return validate_; }
  bool minimize() const { return minimize_; }
  const SpecializeBudget& specialize_budget() const { return *specialize_budget_; }

 private:
  ProgramCompiler(bool validate, bool minimize, const Settings& settings);

  bool validate_ = false;
  bool minimize_ = true;
  std::shared_ptr<const SpecializeBudget> specialize_budget_;
  // The template settings of the build: the general subset construction's
  // bounds, for templates the native construction declines, and what the
  // DEFAULT specializations and the reference splits read.
  Settings settings_;
};

}  // namespace quenlor::parser_dwa::templates

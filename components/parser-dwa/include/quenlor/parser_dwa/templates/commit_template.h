// Commit templates: a terminal's template DFA cut into the three phase
// automata the runtime executes (POP, then READ, then PUSH), and the checks
// around that cut.
//
// Program meaning: a run starts at the POP start and pops one stack symbol
// per POP edge, a default edge (0x7FFFFFFE) taking any symbol without an
// explicit edge at that state (override semantics). From a POP state it may
// continue in READ (`pop_to_read`) or PUSH (`pop_to_push`); a READ edge tests
// the symbol at the current depth without popping it and its target may
// continue in PUSH (`read_to_push`); PUSH edges push. A run may end in any
// accepting state.
//
// Template DFAs from the general road read a default edge with union
// semantics (a symbol follows its own edge and the default); the splits read
// it with override semantics, so such a DFA is specialized first.
//
// Ownership: plain values; copying a record copies every automaton and list.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/finite_automata/dfa.h"
#include "quenlor/finite_automata/nfa.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::parser_dwa::templates {

using finite_automata::DFA;
using finite_automata::DFAState;
using finite_automata::Label;
using finite_automata::NFA;
using finite_automata::StateId;

struct Settings;

struct CommitTemplateDfas {
  DFA pop{{}, 0};
  DFA read{{}, 0};
  DFA push{{}, 0};
  std::vector<std::optional<std::uint32_t>> pop_to_read;   // one per POP state
  std::vector<std::optional<std::uint32_t>> pop_to_push;   // one per POP state
  std::vector<std::optional<std::uint32_t>> read_to_push;  // one per READ state

  friend bool operator==(const CommitTemplateDfas&, const CommitTemplateDfas&) = default;
};

// The split by ordered maps, the reference of `dense_split`: nothing when a
// state reached after a push or a read has a non-push edge, or (validation
// switches on) when the recombined split accepts other label words.
std::optional<CommitTemplateDfas> try_split_commit_template_dfas(const DFA& dfa, const Settings& settings);
// The same, reading the settings.
std::optional<CommitTemplateDfas> try_split_commit_template_dfas(const DFA& dfa);
// The split as one NFA over template labels: a READ edge x becomes the pair
// x, push x. A READ label that is not a stack symbol or a PUSH label that is
// not a push raises InternalInvariantViolation.
NFA recombine_split_commit_template_language(const CommitTemplateDfas& split);

// The production split, equal to `try_split_commit_template_dfas` field by
// field. Errors: "native split input has invalid state references",
// "template violates POP/READ/PUSH phase discipline".
Expected<CommitTemplateDfas, std::string> dense_split(const DFA& dfa);
// Every state in a topological order (in-degree 0 first, ascending), or
// "empty native DFA has nonzero start", "native DFA start lies outside its
// graph", "native DFA edge lies outside its graph", "native DFA indegree
// overflow", "native template DFA is cyclic".
Expected<std::vector<StateId>, std::string> topological(const DFA& dfa);
// A shortest label word accepted by exactly one side, both read with
// override semantics; a fresh label stands for every symbol neither state
// names.
std::optional<std::vector<Label>> fallback_mismatch(const DFA& left, const DFA& right);
// Field by field; the first difference raises InternalInvariantViolation
// showing both values.
void assert_same_split(const CommitTemplateDfas& left, const CommitTemplateDfas& right);

// Whether every state with a default edge sends each explicit stack label
// to the default's target (the two semantics then agree).
bool template_has_scalar_default_semantics(const std::vector<DFAState>& states);
// What the DEFAULT specializations of one parser store together
// (transitions plus subset members), bounded by
// QUENLOR_TEMPLATE_SPECIALIZE_MAX_PARSER_ENTRIES. The specializations of a
// parser's terminals, completion and finish run side by side, and each may
// grow to the bound of one alone: with the shared bound they refuse together
// once their sum passes it, instead of each running to its own bound.
// Shared by reference between those specializations; only its count changes.
class SpecializeBudget {
 public:
  // Reads QUENLOR_TEMPLATE_SPECIALIZE_MAX_PARSER_ENTRIES.
  SpecializeBudget();
  explicit SpecializeBudget(std::uint64_t max_entries) : max_entries_(max_entries) {}
  std::uint64_t max_entries() const { return max_entries_; }
  // Counts `n` more entries; false once the total is past the bound.
  bool charge(std::uint64_t n) const { return used_.fetch_add(n, std::memory_order_relaxed) + n <= max_entries_; }
  // Whether some charge passed the bound. The specializations that ran are
  // then certain to need more than it together, whichever of them saw it, so
  // a parser build that sees this refuses with `fail` whatever else failed.
  bool exhausted() const { return used_.load(std::memory_order_relaxed) > max_entries_; }
  [[noreturn]] void fail() const;
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t max_entries_;
  mutable std::atomic<std::uint64_t> used_{0};
};

// The template rewritten so that, read with override semantics, it accepts
// what the input accepts with union semantics. Validation switches on: a
// changed language raises InternalInvariantViolation with a witness. With
// `shared`, what it stores also counts against that budget, and it stops with
// the budget's refusal once the total is past it.
DFA specialize_template_dfa_defaults_for_commit_determinized(const DFA& dfa, const Settings& settings,
                                                             const SpecializeBudget* shared = nullptr);
// The same, reading the settings.
DFA specialize_template_dfa_defaults_for_commit_determinized(const DFA& dfa,
                                                             const SpecializeBudget* shared = nullptr);
// A shortest word on which the union reading of `left` and the override
// reading of `right` disagree.
std::optional<std::vector<Label>> find_default_specialization_mismatch(const DFA& left, const DFA& right);

}  // namespace quenlor::parser_dwa::templates

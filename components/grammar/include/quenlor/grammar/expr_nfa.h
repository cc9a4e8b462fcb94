// Expression NFAs: automata whose edge labels index a table of grammar
// expressions, and the determinization and minimization that turn them into
// minimal DFAs over the same labels.
//
// Label i stands for `symbols[i]`; valid labels are 0 ..= symbols.size() - 1.
// An `ExprNFA` is a plain value (copying copies the NFA, symbols, names and
// cached DFA). Equality and hashing look only at `nfa` and `symbols`; state
// names, the cached DFA and the three flags take no part. It appears in a
// named grammar only as the complete body of a rule; the lowering reads it
// and never changes it, so one value may be read from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/finite_automata/dfa.h"
#include "quenlor/finite_automata/nfa.h"
#include "quenlor/grammar/determinize_settings.h"
#include "quenlor/grammar/named_grammar.h"

namespace quenlor::grammar {

namespace fa = ::quenlor::finite_automata;

class ExprNFA {
 public:
  fa::NFA nfa;
  std::vector<GrammarExpr> symbols;
  // One name per state when the grammar text named them; display only.
  std::optional<std::vector<std::string>> state_names;
  // The minimal DFA `nfa` was copied from (with `from_minimized_dfa`).
  std::optional<fa::DFA> minimized_dfa;
  // `nfa` is a state-for-state copy of the minimal `minimized_dfa`.
  bool from_minimized_dfa = false;
  // Lower the NFA as rules, one nonterminal per state, without
  // determinizing. (What other documents call the "regular-region mark".)
  bool emit_without_determinization = false;
  // With `emit_without_determinization`: lower the NFA into the flat
  // grammar's direct-regular automaton instead of rules. (The "start-region
  // mark" of other documents.)
  bool direct_regular = false;

  ExprNFA() = default;
  ExprNFA(fa::NFA nfa, std::vector<GrammarExpr> symbols) : nfa(std::move(nfa)), symbols(std::move(symbols)) {}

  ExprNFA with_state_names(std::vector<std::string> names) &&;

  // A minimal DFA over the same labels accepting the same label sequences.
  // Reuses the cached DFA when the NFA is a copy of an acyclic one. The forms
  // without settings read them; a lowering passes the ones it read.
  fa::DFA determinize_and_minimize() const;
  fa::DFA determinize_and_minimize(const DeterminizeSettings& settings) const;
  // This automaton replaced by its minimal DFA written as an NFA; the DFA is
  // kept in `minimized_dfa` and the emission flags are cleared.
  ExprNFA into_determinized_and_minimized() &&;
  ExprNFA into_determinized_and_minimized(const DeterminizeSettings& settings) &&;

  bool operator==(const ExprNFA& other) const { return nfa == other.nfa && symbols == other.symbols; }
  // The hash walk of `nfa` and `symbols` (see GrammarExpr::feed_hash_words).
  void feed_hash_words(GrammarExpr::HashSink sink, void* context) const;
};

// Builds an `ExprNFA`, interning equal label expressions into one symbol.
// Starts as `NFA()`: state 0, the only start state. Single-threaded.
class ExprNfaBuilder {
 public:
  ExprNfaBuilder() = default;

  fa::StateId add_state() { return nfa_.add_state(); }
  // The id of `expr` in the symbol table; equal expressions share one id.
  // More than 2^31 symbols raises InternalInvariantViolation.
  std::uint32_t add_symbol(GrammarExpr expr);
  // Interns `expr` and adds the edge; returns the label used.
  std::uint32_t add_transition(fa::StateId from, GrammarExpr expr, fa::StateId to);
  // An edge with a label obtained from add_symbol or add_transition.
  void add_labeled_transition(fa::StateId from, std::uint32_t label, fa::StateId to);
  void add_epsilon(fa::StateId from, fa::StateId to) { nfa_.add_epsilon(from, to); }
  // Open access for callers that set accepting flags or start states.
  fa::NFA& nfa() { return nfa_; }

  ExprNFA build() &&;
  std::pair<fa::NFA, std::vector<GrammarExpr>> into_nfa_and_symbols() &&;

 private:
  fa::NFA nfa_;
  std::vector<GrammarExpr> symbols_;
  absl::flat_hash_map<GrammarExpr, std::uint32_t> symbol_ids_;
};

// Subset construction for any NFA (cycles allowed), numbering states
// breadth-first in order of discovery with labels in ascending signed order.
// An NFA without states or start states gives `DFA()`. More than
// QUENLOR_DETERMINIZE_MAX_STATES states raise CompilationResourceLimit.
// `max_states` is that bound; the form without it reads it.
fa::DFA determinize_nfa(const fa::NFA& nfa);
fa::DFA determinize_nfa(const fa::NFA& nfa, std::uint64_t max_states);
// The general construction alone (no single-start fast path).
fa::DFA determinize_general_nfa(const fa::NFA& nfa);
fa::DFA determinize_general_nfa(const fa::NFA& nfa, std::uint64_t max_states);

// Epsilon closures of one NFA, computed once per state and merged with
// generation stamps. Borrows the NFA for its lifetime.
class EpsilonClosureCache {
 public:
  explicit EpsilonClosureCache(const fa::NFA& nfa);

  // Computes the state's closure when missing; false for a state that is
  // not below the state count.
  bool ensure_closure_for_state(fa::StateId state);
  // The sorted union of the closures of `states` (missing states skipped).
  std::vector<fa::StateId> union_(const std::vector<fa::StateId>& states);

  // Open for tests of the wrap-around.
  std::uint32_t generation = 0;
  std::vector<std::uint32_t> stamps;

 private:
  const fa::NFA& nfa_;
  std::vector<std::optional<std::vector<fa::StateId>>> closures_;
};

}  // namespace quenlor::grammar

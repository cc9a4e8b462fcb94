// NFA: the byte-level nondeterministic automaton of one lexer expression.
//
// States are indexed from 0; each holds (byte set, target) transitions in the
// order they were appended (labels may overlap or be empty), epsilon targets
// (duplicates and self-loops allowed until condensation) and the groups it
// accepts. An NFA lives for one compile step on one thread: it is built
// (see expr_nfa.h), its epsilon cycles are condensed, and it is turned into a
// minimal grouped DFA by `to_minimized_dfa`; then it is dropped. It owns its
// states exclusively and is never stored or shared.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "quenlor/base/u8set.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/settings_fwd.h"

namespace quenlor::lexer {

// Upper bound on the DFA states one subset construction may create; above it
// the construction raises CompilationResourceLimit. Read at each call by the
// number rule.
inline constexpr char kLexerDeterminizeMaxStatesVariable[] = "QUENLOR_LEXER_DETERMINIZE_MAX_STATES";
inline constexpr std::uint64_t kDefaultLexerDeterminizeMaxStates = 4'000'000;
// The same bound on the DFAs built directly, without subset construction
// (the chain of a literal has one state per byte): raises
// CompilationResourceLimit when `states` exceeds it.
void check_direct_dfa_states(std::uint64_t states, const AutomatonSettings& settings);
// Upper bound on the (word index, word) pairs all interned subsets of one
// subset construction hold together. Nested counted repeats give few DFA
// states whose subsets are each huge, so the state bound alone lets memory
// run away. Read at each call by the number rule.
inline constexpr char kLexerDeterminizeMaxSubsetWordsVariable[] = "QUENLOR_LEXER_DETERMINIZE_MAX_SUBSET_WORDS";
inline constexpr std::uint64_t kDefaultLexerDeterminizeMaxSubsetWords = std::uint64_t{1} << 25;
// Upper bound on the subset word unions one subset construction performs,
// which bounds its time (2^32 unions take about 15 s here). Read at each
// call by the number rule.
inline constexpr char kLexerDeterminizeMaxWorkVariable[] = "QUENLOR_LEXER_DETERMINIZE_MAX_WORK";
inline constexpr std::uint64_t kDefaultLexerDeterminizeMaxWork = std::uint64_t{1} << 32;

struct NFATransition {
  base::U8Set label;
  std::uint32_t target;
  bool operator==(const NFATransition&) const = default;
};

struct NFAState {
  std::vector<NFATransition> transitions;
  std::vector<std::uint32_t> epsilon_targets;
  std::set<std::uint32_t> finalizers;  // group ids, ascending
  bool operator==(const NFAState&) const = default;
};

// One ascending byte list per byte class; class ids index it.
using ByteClassTable = std::vector<std::vector<std::uint8_t>>;

struct DeterminizeResult {
  // Over byte classes, transitions are labelled with class ids; on the direct
  // route they are bytes and there is no table.
  DFA dfa;
  std::optional<ByteClassTable> class_table;
};

// n empty states.
std::vector<NFAState> build_states(std::size_t n);

class NFA {
 public:
  // Every target and the start state must name existing states.
  std::vector<NFAState> states;
  std::uint32_t start_state = 0;

  // Merges every strongly connected component of the epsilon graph into one
  // state; afterwards the epsilon graph is acyclic and free of self-loops.
  // Without a cycle through two or more states nothing changes at all.
  void condense_epsilon_sccs();

  // Subset construction over byte classes, or a direct copy when the NFA has
  // no epsilon edges and every state's labels are pairwise disjoint. The DFA
  // has one group per group id up to the largest finalizer, state 0 starts,
  // futures include a state's own finalizers. Raises CompilationResourceLimit
  // beyond QUENLOR_LEXER_DETERMINIZE_MAX_STATES states,
  // QUENLOR_LEXER_DETERMINIZE_MAX_SUBSET_WORDS stored subset words or
  // QUENLOR_LEXER_DETERMINIZE_MAX_WORK subset word unions.
  DeterminizeResult determinize_impl(const AutomatonSettings& settings) const;

  // Determinizes, minimizes over class labels, then expands classes to bytes.
  // The form without settings reads them (for callers outside the lexer).
  DFA to_minimized_dfa() const;
  DFA to_minimized_dfa(const AutomatonSettings& settings) const;
};

}  // namespace quenlor::lexer

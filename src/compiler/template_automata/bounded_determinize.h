// The subset construction over an action NFA, every step charged to the
// compile's `ExpansionBudget`: one state and the subset's size per new DFA
// state, one edge and one work per transition, the move lists' lengths and
// the closures' seeds and epsilon moves as work. DFA state 0 is the start;
// new subsets are numbered in breadth-first order of discovery, labels in
// ascending signed order, so the result depends only on the NFA.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/finite_automata/dfa.h"
#include "quenlor/finite_automata/nfa.h"
#include "compiler/template_automata/action_nfa.h"

namespace quenlor::compiler::template_automata {

// Epsilon closures without clearing per-state marks between calls: a state
// is in the current closure when its mark equals the current generation,
// and marks are reset only when the generation counter wraps.
class ClosureScratch {
 public:
  explicit ClosureScratch(std::size_t nfa_states) : marks_(nfa_states, 0) {}

  // The closure of `seeds`, ascending. Charges one work per seed and per
  // epsilon move examined.
  Expected<std::vector<finite_automata::StateId>, Error> closure(std::span<const finite_automata::NFAState> states,
                                                                 std::span<const finite_automata::StateId> seeds,
                                                                 ExpansionBudget& budget);

  std::uint32_t generation() const { return generation_; }
  // For tests of the wrap: the next closure starts from this generation.
  void set_generation(std::uint32_t generation) { generation_ = generation; }
  std::uint32_t mark(std::size_t state) const { return marks_[state]; }

 private:
  std::vector<std::uint32_t> marks_;
  std::uint32_t generation_ = 0;
  std::vector<finite_automata::StateId> stack_;
  std::vector<finite_automata::StateId> members_;
};

Expected<finite_automata::DFA, Error> bounded_determinize(const finite_automata::NFA& nfa, ExpansionBudget& budget);

}  // namespace quenlor::compiler::template_automata

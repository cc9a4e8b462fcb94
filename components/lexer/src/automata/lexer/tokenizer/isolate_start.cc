// Start-state isolation: draining the terminals that match the empty input.
//
// A terminal whose language holds the empty string is accepted in the
// epsilon closure C of state 0, so the tokenizer would report it before any
// byte. Each state of C gets a private copy; every entry into C except the
// epsilon edges inside C (and from state 0) is rerouted to the copies, which
// keep accepting; then the states of C stop accepting. Afterwards C is only
// reachable from state 0 by epsilon edges, and matches after at least one
// byte are unchanged. The same rerouting runs when no terminal matches the
// empty input but some byte leads back into C. Only the plain DFA is read
// and changed.
#include <vector>

#include "quenlor/lexer/tokenizer/start_reentry.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

bool start_closure_reentered(const DFA& dfa, const CompressedTransitionSegment* segment) {
  const auto m = static_cast<std::uint32_t>(dfa.num_states());
  if (m == 0) return false;
  const std::uint32_t zero[1] = {0};
  std::vector<bool> in_closure(m, false);
  for (std::uint32_t c : dfa.epsilon_closure(zero)) in_closure[c] = true;
  const auto enters = [&](std::uint32_t t) { return t < m && in_closure[t]; };
  for (std::uint32_t i = 0; i < m; ++i) {
    if (segment != nullptr && segment->covers(i)) {
      for (const CharTransition& t : segment->expanded_entries(i)) {
        if (enters(t.target)) return true;
      }
    } else {
      for (const CharTransition& t : dfa.states()[i].transitions.entries()) {
        if (enters(t.target)) return true;
      }
    }
    if (in_closure[i]) continue;
    for (std::uint32_t t : dfa.states()[i].epsilon_targets) {
      if (enters(t)) return true;
    }
  }
  return false;
}

std::set<std::uint32_t> Tokenizer::isolate_start_state_and_drain_nullable_terminals() {
  std::set<std::uint32_t> drained;
  if (dfa_.num_states() == 0) return drained;
  const std::uint32_t zero[1] = {0};
  const StateList closure = dfa_.epsilon_closure(zero);
  for (std::uint32_t c : closure) {
    for (std::uint64_t t : dfa_.states()[c].finalizers.iter()) drained.insert(static_cast<std::uint32_t>(t));
  }
  // State 0 stands for "between lexemes": a byte that leads back into its
  // closure (a lone terminal like b*c, whose automaton loops to its start)
  // would make a half-read lexeme look finished, so such entries move to
  // the copies too.
  if (drained.empty() && !start_closure_reentered(dfa_)) return drained;

  const auto m = static_cast<std::uint32_t>(dfa_.num_states());
  std::vector<bool> in_closure(m, false);
  for (std::uint32_t c : closure) in_closure[c] = true;
  invalidate_derived_caches();
  std::vector<std::uint32_t> remap(m, 0xFFFFFFFF);
  for (std::uint32_t c : closure) remap[c] = dfa_.clone_state(c);
  auto reroute = [&](std::uint32_t x) { return x < m && remap[x] != 0xFFFFFFFF ? remap[x] : x; };

  std::vector<DFAState>& states = dfa_.states_mut();
  for (std::size_t i = 0; i < states.size(); ++i) {
    DFAState& state = states[i];
    for (CharTransition& t : state.transitions.entries_mut()) t.target = reroute(t.target);
    // Edges among the originals of C stay: only state 0 enters C now.
    if (i < m && in_closure[i]) continue;
    for (std::uint32_t& t : state.epsilon_targets) t = reroute(t);
  }
  for (std::uint32_t c : closure) dfa_.clear_finalizers_for_state(c);
  return drained;
}

}  // namespace quenlor::lexer

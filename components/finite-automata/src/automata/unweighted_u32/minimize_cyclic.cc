// Minimization of any DFA by partition refinement.
//
// Two reachable states end in one class when both accept or both do not,
// and for every label either both lack a move or both move into the same
// class; a move to a missing state counts as no move. This is the coarsest
// stable refinement of accepting / non-accepting, unique whatever order the
// splits are made in, so the output depends only on the DFA. States that
// cannot reach acceptance are not folded away: the result keeps the input's
// partiality, and such states merge only with each other.
//
// Refining pass by pass would take as many sweeps as the longest chain of
// distinct states, quadratic on long chains; the splits are instead driven
// by a work list of blocks and of transition groups ("cords") in the manner
// of Hopcroft's algorithm for partial automata (Valmari and Lehtinen), so
// the work is O(m log n) for m transitions. Every walk uses explicit lists.
#include "quenlor/finite_automata/minimize_cyclic.h"

#include <algorithm>
#include <numeric>

#include "quenlor/finite_automata/refinable_partition.h"

namespace quenlor::finite_automata {
namespace {

constexpr std::uint32_t kNone = 0xFFFF'FFFF;

struct Move {
  std::uint32_t tail;
  Label label;
  std::uint32_t head;
};

// Class of each of the r states of `moves` (dense indices), as set indices
// of the final partition.
std::vector<std::uint32_t> stable_classes(std::uint32_t r, const std::vector<bool>& accepting,
                                          const std::vector<Move>& moves) {
  RefinablePartition blocks(std::vector<std::uint32_t>(r, 0), 1);
  for (std::uint32_t i = 0; i < r; ++i) {
    if (accepting[i]) blocks.mark(i);
  }
  blocks.split();

  // Cords start as the moves of one label each.
  const auto m = static_cast<std::uint32_t>(moves.size());
  std::vector<std::uint32_t> by_label(m);
  std::iota(by_label.begin(), by_label.end(), 0);
  std::stable_sort(by_label.begin(), by_label.end(), [&](std::uint32_t a, std::uint32_t b) {
    return moves[a].label < moves[b].label;
  });
  std::vector<std::uint32_t> cord_of(m);
  std::uint32_t cord_count = 0;
  for (std::uint32_t i = 0; i < m; ++i) {
    if (i > 0 && moves[by_label[i]].label != moves[by_label[i - 1]].label) ++cord_count;
    cord_of[by_label[i]] = cord_count;
  }
  if (m > 0) ++cord_count;
  RefinablePartition cords(cord_of, cord_count);

  // Incoming moves per state.
  std::vector<std::uint32_t> in_first(r + 1, 0);
  for (const Move& move : moves) ++in_first[move.head + 1];
  std::partial_sum(in_first.begin(), in_first.end(), in_first.begin());
  std::vector<std::uint32_t> incoming(m);
  {
    std::vector<std::uint32_t> fill(in_first.begin(), in_first.end() - 1);
    for (std::uint32_t t = 0; t < m; ++t) incoming[fill[moves[t].head]++] = t;
  }

  // A cord splits the blocks by which states have a move in it; a block
  // splits the cords by which moves enter it. Block 0 never needs to serve
  // as a splitter: the cords and the other blocks already separate it.
  std::uint32_t next_block = 1;
  for (std::uint32_t c = 0; c < cords.set_count(); ++c) {
    for (std::uint32_t i = cords.begin(c); i < cords.end(c); ++i) {
      blocks.mark(moves[cords.element_at(i)].tail);
    }
    blocks.split();
    for (; next_block < blocks.set_count(); ++next_block) {
      for (std::uint32_t i = blocks.begin(next_block); i < blocks.end(next_block); ++i) {
        const std::uint32_t state = blocks.element_at(i);
        for (std::uint32_t j = in_first[state]; j < in_first[state + 1]; ++j) {
          cords.mark(incoming[j]);
        }
      }
      cords.split();
    }
  }

  std::vector<std::uint32_t> classes(r);
  for (std::uint32_t i = 0; i < r; ++i) classes[i] = blocks.set_of(i);
  return classes;
}

}  // namespace

DFA minimize_cyclic(const DFA& dfa) {
  const std::size_t n = dfa.states.size();
  if (n == 0) return dfa;

  // Reachable states; sorted so that dense indices follow the input's
  // numbering.
  std::vector<StateId> reachable;
  std::vector<bool> visited(n, false);
  std::vector<StateId> stack{dfa.start_state};
  while (!stack.empty()) {
    const StateId s = stack.back();
    stack.pop_back();
    if (s >= n || visited[s]) continue;
    visited[s] = true;
    reachable.push_back(s);
    for (const auto& [label, target] : dfa.states[s].transitions) {
      if (target < n && !visited[target]) stack.push_back(target);
    }
  }
  std::sort(reachable.begin(), reachable.end());
  const auto r = static_cast<std::uint32_t>(reachable.size());
  if (r == 0) return DFA();

  std::vector<std::uint32_t> dense_of(n, kNone);
  for (std::uint32_t i = 0; i < r; ++i) dense_of[reachable[i]] = i;
  std::vector<bool> accepting(r);
  std::vector<Move> moves;
  for (std::uint32_t i = 0; i < r; ++i) {
    const DFAState& state = dfa.states[reachable[i]];
    accepting[i] = state.is_accepting;
    for (const auto& [label, target] : state.transitions) {
      if (target < n) moves.push_back({i, label, dense_of[target]});
    }
  }
  const std::vector<std::uint32_t> classes = stable_classes(r, accepting, moves);

  // The start's class is state 0; the rest follow their lowest member, which
  // also supplies the state's flag and moves.
  std::vector<std::uint32_t> lowest(r, kNone);
  for (std::uint32_t i = 0; i < r; ++i) {
    if (lowest[classes[i]] == kNone) lowest[classes[i]] = i;
  }
  std::vector<std::uint32_t> output_of(r, kNone);
  std::vector<std::uint32_t> first_member;
  auto number = [&](std::uint32_t c) {
    if (output_of[c] != kNone) return;
    output_of[c] = static_cast<std::uint32_t>(first_member.size());
    first_member.push_back(lowest[c]);
  };
  number(classes[dense_of[dfa.start_state]]);
  for (std::uint32_t i = 0; i < r; ++i) number(classes[i]);

  DFA result(std::vector<DFAState>(first_member.size()), 0);
  for (std::size_t out = 0; out < first_member.size(); ++out) {
    const DFAState& member = dfa.states[reachable[first_member[out]]];
    DFAState& state = result.states[out];
    state.is_accepting = member.is_accepting;
    for (const auto& [label, target] : member.transitions) {
      if (target >= n) continue;
      state.transitions.emplace_hint(state.transitions.end(), label,
                                     output_of[classes[dense_of[target]]]);
    }
  }
  return result;
}

}  // namespace quenlor::finite_automata

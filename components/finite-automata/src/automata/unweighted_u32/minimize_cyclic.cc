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

namespace quenlor::finite_automata {
namespace {

constexpr std::uint32_t kNone = 0xFFFF'FFFF;

// A partition of 0 .. n-1 whose sets can be split by marking. The members of
// a set lie contiguously in `elements_`, marked ones first; `split` makes the
// smaller of the marked and unmarked parts a new set with the next index,
// which is what bounds the total work.
class RefinablePartition {
 public:
  // The elements in `order`, one set per run [starts[k], starts[k + 1]).
  RefinablePartition(std::vector<std::uint32_t> order, const std::vector<std::uint32_t>& starts)
      : elements_(std::move(order)), location_(elements_.size()), set_(elements_.size()) {
    for (std::uint32_t i = 0; i < elements_.size(); ++i) location_[elements_[i]] = i;
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
      if (starts[k] == starts[k + 1]) continue;
      for (std::uint32_t i = starts[k]; i < starts[k + 1]; ++i) {
        set_[elements_[i]] = static_cast<std::uint32_t>(first_.size());
      }
      first_.push_back(starts[k]);
      past_.push_back(starts[k + 1]);
      marked_.push_back(0);
    }
  }

  std::uint32_t set_count() const { return static_cast<std::uint32_t>(first_.size()); }
  std::uint32_t set_of(std::uint32_t element) const { return set_[element]; }
  std::uint32_t begin(std::uint32_t set) const { return first_[set]; }
  std::uint32_t end(std::uint32_t set) const { return past_[set]; }
  std::uint32_t element_at(std::uint32_t position) const { return elements_[position]; }

  // Each element at most once between two splits.
  void mark(std::uint32_t element) {
    const std::uint32_t s = set_[element];
    const std::uint32_t i = location_[element];
    const std::uint32_t j = first_[s] + marked_[s];
    elements_[i] = elements_[j];
    location_[elements_[i]] = i;
    elements_[j] = element;
    location_[element] = j;
    if (marked_[s]++ == 0) touched_.push_back(s);
  }

  void split() {
    while (!touched_.empty()) {
      const std::uint32_t s = touched_.back();
      touched_.pop_back();
      const std::uint32_t j = first_[s] + marked_[s];
      marked_[s] = 0;
      if (j == past_[s]) continue;
      const std::uint32_t z = set_count();
      if (j - first_[s] <= past_[s] - j) {
        first_.push_back(first_[s]);
        past_.push_back(j);
        first_[s] = j;
      } else {
        first_.push_back(j);
        past_.push_back(past_[s]);
        past_[s] = j;
      }
      marked_.push_back(0);
      for (std::uint32_t i = first_[z]; i < past_[z]; ++i) set_[elements_[i]] = z;
    }
  }

 private:
  std::vector<std::uint32_t> elements_;
  std::vector<std::uint32_t> location_;
  std::vector<std::uint32_t> set_;
  std::vector<std::uint32_t> first_;
  std::vector<std::uint32_t> past_;
  std::vector<std::uint32_t> marked_;
  std::vector<std::uint32_t> touched_;
};

struct Move {
  std::uint32_t tail;
  Label label;
  std::uint32_t head;
};

// Class of each of the r states of `moves` (dense indices), as set indices
// of the final partition.
std::vector<std::uint32_t> stable_classes(std::uint32_t r, const std::vector<bool>& accepting,
                                          const std::vector<Move>& moves) {
  std::vector<std::uint32_t> states(r);
  std::iota(states.begin(), states.end(), 0);
  RefinablePartition blocks(std::move(states), {0, r});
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
  std::vector<std::uint32_t> label_starts{0};
  for (std::uint32_t i = 1; i < m; ++i) {
    if (moves[by_label[i]].label != moves[by_label[i - 1]].label) label_starts.push_back(i);
  }
  label_starts.push_back(m);
  RefinablePartition cords(std::move(by_label), label_starts);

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

// The distinct accumulators of a graph's stacks, in the order that
// `partition_by_accumulator_at_most` meets them: a node's own accumulator
// (an interface's, a branch's end accumulator) before those under it, and
// its children last to first, each child's before the next one's. A node met
// again adds nothing: all its accumulators were met the first time.
//
// A holder that asks for the graphs of mask after mask keeps each branch
// node's answer in an UpperNodeMemo (under tag 0), so that the levels the
// next graph shares are not walked again. An answer is none past K
// accumulators: a node over too many has too many itself. It is the
// graph's accumulator fold (explicit stack, steps against the GSS budget).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quenlor/glr/gss/leveled_gss.h"

namespace quenlor::glr {

template <GssAccumulator A, std::size_t K>
using KeptAccumulators = std::optional<absl::InlinedVector<A, K>>;

namespace detail {

template <GssAccumulator A, std::size_t K>
void add_kept_accumulator(KeptAccumulators<A, K>& into, const A& acc) {
  if (!into || std::find(into->begin(), into->end(), acc) != into->end()) return;
  if (into->size() == K) {
    into.reset();
    return;
  }
  into->push_back(acc);
}

template <GssAccumulator A, std::size_t K>
void add_kept_accumulators(KeptAccumulators<A, K>& into, const KeptAccumulators<A, K>& from) {
  if (!from) {
    into.reset();
    return;
  }
  for (const A& acc : *from) add_kept_accumulator<A, K>(into, acc);
}

}  // namespace detail

// The graph's distinct accumulators in partition order, none past K;
// `across` takes and keeps the answers of branch nodes.
template <GssAccumulator A, std::size_t K>
KeptAccumulators<A, K> distinct_accumulators(const LeveledGSS<A>& graph,
                                             UpperNodeMemo<A, KeptAccumulators<A, K>>& across) {
  using Kept = KeptAccumulators<A, K>;
  return graph.fold_accs(
      across, Kept(std::in_place), [](const A& acc) { return Kept(std::in_place, 1, acc); },
      [](Kept& into, const Kept& part) { detail::add_kept_accumulators<A, K>(into, part); },
      // Past the cap: a node over too many has too many itself.
      [](const Kept& accs) { return !accs; }, "distinct_accumulators");
}

}  // namespace quenlor::glr

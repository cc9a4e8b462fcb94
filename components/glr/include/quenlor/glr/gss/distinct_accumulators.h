// The distinct accumulators of a graph's stacks, in the order that
// `partition_by_accumulator_at_most` meets them: a node's own accumulator
// (an interface's, a branch's end accumulator) before those under it, and
// its children last to first, each child's before the next one's. A node met
// again adds nothing: all its accumulators were met the first time.
//
// A holder that asks for the graphs of mask after mask keeps each branch
// node's answer in an UpperNodeMemo (under tag 0), so that the levels the
// next graph shares are not walked again. An answer is none past K
// accumulators: a node over too many has too many itself. The walk keeps an
// explicit stack, so a deep graph does not deepen the call stack.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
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
  struct Frame {
    const UpperPtr<A>* node;
    absl::InlinedVector<const UpperPtr<A>*, 4> children;  // last to first
    std::size_t next = 0;
    Kept accs;
  };
  absl::flat_hash_map<std::uintptr_t, Kept> seen;
  auto known = [&](const UpperPtr<A>& node) -> std::optional<Kept> {
    if (node->is_interface()) return Kept(std::in_place, 1, node->interface().acc);
    if (auto it = seen.find(node.address()); it != seen.end()) return it->second;
    if (const Kept* hit = across.find(node, 0)) return *hit;
    return std::nullopt;
  };
  const std::uint32_t top_depth = upper_depth(*graph.top());
  std::vector<Frame> path;
  auto enter = [&](const UpperPtr<A>& node) {
    Frame frame{&node, {}, 0, Kept(std::in_place)};
    const UpperBranchNode<A>& br = node->branch();
    for (const auto& [value, group] : br.children) {
      for (const auto& [depth, child] : group) frame.children.push_back(&child);
    }
    std::reverse(frame.children.begin(), frame.children.end());
    if (br.end_acc) detail::add_kept_accumulator<A, K>(frame.accs, *br.end_acc);
    path.push_back(std::move(frame));
  };
  if (std::optional<Kept> answer = known(graph.top())) return *answer;
  enter(graph.top());
  Kept result;
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.accs && frame.next < frame.children.size()) {
      const UpperPtr<A>& child = *frame.children[frame.next++];
      if (std::optional<Kept> answer = known(child)) {
        detail::add_kept_accumulators<A, K>(frame.accs, *answer);
      } else {
        enter(child);
      }
      continue;
    }
    Frame done = std::move(path.back());
    path.pop_back();
    if (across.keeps(upper_depth(**done.node), top_depth)) across.store(*done.node, 0, done.accs);
    seen.emplace(done.node->address(), done.accs);
    if (path.empty()) {
      result = std::move(done.accs);
    } else {
      detail::add_kept_accumulators<A, K>(path.back().accs, done.accs);
    }
  }
  return result;
}

}  // namespace quenlor::glr

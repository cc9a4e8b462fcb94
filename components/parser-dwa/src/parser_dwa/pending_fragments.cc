// Fragment states copied into the parser NWA on first use: the per-state
// copy the compose makes, and the table of fragments still pending.
#include "quenlor/parser_dwa/pending_fragments.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::parser_dwa {

namespace {

using weighted_automata::NwaEdge;
using weighted_automata::NwaEdges;

// A batch worth the pool: a state's copy is about a microsecond.
constexpr std::size_t kParallelFills = 64;

}  // namespace

NWAState fragment_state(const NWAState& source, std::uint32_t offset, std::uint32_t redirect, const Weight* weight) {
  NWAState copy;
  // Labels arrive ascending: each row goes in at the end.
  for (const auto& [label, edges] : source.transitions) {
    auto& list = copy.transitions.emplace_hint(copy.transitions.end(), label, NwaEdges{})->second;
    list.reserve(edges.size());
    for (const auto& e : edges) list.push_back({e.target + offset, weight ? *weight : e.weight});
  }
  copy.epsilons.reserve(source.epsilons.size() + (source.final_weight ? 1 : 0));
  for (const auto& e : source.epsilons) copy.epsilons.push_back({e.target + offset, weight ? *weight : e.weight});
  if (source.final_weight) {
    const Weight& w = weight ? *weight : *source.final_weight;
    if (!w.is_empty()) copy.epsilons.push_back({redirect, w});
  }
  return copy;
}

void PendingFragments::add(Fragment fragment) {
  const std::uint32_t size = static_cast<std::uint32_t>(fragment.source->states().size());
  if (fragments_.empty()) first_ = fragment.offset;
  if (fragment.offset != first_ + filled_.size()) fail_internal_invariant("parser NWA fragments out of order");
  filled_.resize(filled_.size() + size, 0);
  fragments_.push_back(std::move(fragment));
}

void PendingFragments::fill_slow(NwaStates& states, std::uint32_t x) {
  if (fragments_.empty()) fail_internal_invariant("a parser NWA state is copied in after its sources were let go");
  auto it = std::upper_bound(fragments_.begin(), fragments_.end(), x,
                             [](std::uint32_t v, const Fragment& f) { return v < f.offset; });
  const Fragment& f = *std::prev(it);
  copy_in(states, f, x - f.offset);
}

void PendingFragments::copy_in(NwaStates& states, const Fragment& f, std::uint32_t k) {
  const Weight* w = f.weight ? &*f.weight : nullptr;
  states[f.offset + k] = fragment_state(f.source->states()[k], f.offset, f.redirect, w);
  filled_[f.offset - first_ + k] = 1;
}

void PendingFragments::fill_some(NwaStates& states, absl::Span<const std::uint32_t> xs, bool parallel) {
  std::vector<std::uint32_t> todo;
  for (std::uint32_t x : xs) {
    if (!filled(x)) todo.push_back(x);
  }
  // Each state is copied by one task.
  std::sort(todo.begin(), todo.end());
  todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
  if (parallel && todo.size() >= kParallelFills) {
    fork_safe::parallel_for(std::size_t{0}, todo.size(), [&](std::size_t i) { fill_slow(states, todo[i]); });
  } else {
    for (std::uint32_t x : todo) fill_slow(states, x);
  }
}

void PendingFragments::fill_all(NWA& nwa, bool parallel) {
  auto& states = nwa.states_mut();
  auto one = [&](std::size_t i) {
    const Fragment& f = fragments_[i];
    const std::size_t size = f.source->states().size();
    for (std::uint32_t k = 0; k < size; ++k) {
      if (!filled_[f.offset - first_ + k]) copy_in(states, f, k);
    }
  };
  if (parallel) {
    fork_safe::parallel_for(std::size_t{0}, fragments_.size(), one);
  } else {
    for (std::size_t i = 0; i < fragments_.size(); ++i) one(i);
  }
  *this = PendingFragments{};
}

void PendingFragments::release_sources() {
  fragments_.clear();
  fragments_.shrink_to_fit();
}

}  // namespace quenlor::parser_dwa

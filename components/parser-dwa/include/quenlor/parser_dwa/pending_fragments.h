// Fragment states of a composed parser NWA, copied in on first use.
//
// The parser NWA holds one copy of a template skeleton or bundle automaton
// per terminal edge, and its reader from the start states comes to a small
// part of them (on the largest grammars a few percent). The compose may
// therefore size the NWA and record each fragment (its source, offset,
// weight and redirect) without copying its states: those stay empty, their
// pages unallocated (nwa_states.h), until `fill` copies one in, exactly as
// the whole compose writes it, the first time a walk comes to it. A reader
// of such an NWA fills every state before it reads it, or calls `fill_all`
// first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::parser_dwa {

using weight::Weight;
using weighted_automata::NWA;
using weighted_automata::NWAState;
using weighted_automata::NwaStates;

// The states of `source` renumbered by `offset`, finals redirected to
// `redirect` by an epsilon edge. With `weight` (a template) every weight
// becomes it.
NWAState fragment_state(const NWAState& source, std::uint32_t offset, std::uint32_t redirect, const Weight* weight);

class PendingFragments {
 public:
  struct Fragment {
    // A template skeleton is borrowed from the templates the compose read,
    // which outlive this set; a bundle automaton is shared.
    const NWA* source = nullptr;
    std::shared_ptr<const NWA> owned;
    std::optional<Weight> weight;  // a template's edge weight
    std::uint32_t offset = 0, redirect = 0;
  };

  // Offsets ascend and fragments do not overlap.
  void add(Fragment fragment);
  bool empty() const { return fragments_.empty(); }

  // Copies state x of `states` in when it belongs to a fragment not yet
  // copied; `states` is the NWA the fragments were recorded for.
  void fill(NwaStates& states, std::uint32_t x) {
    if (x < first_ || x - first_ >= filled_.size() || filled_[x - first_]) return;
    fill_slow(states, x);
  }
  // The states of `xs` not yet copied (repeats allowed), on the pool when
  // `parallel` and there are many.
  void fill_some(NwaStates& states, absl::Span<const std::uint32_t> xs, bool parallel);
  // Every fragment state not yet copied; nothing is pending afterwards, and
  // the fragments' sources are let go.
  void fill_all(NWA& nwa, bool parallel);
  // Lets the sources go once no walk will copy more in: the states still
  // empty stay so, and `filled` keeps telling them apart; a later `fill` of
  // one is an internal error.
  void release_sources();
  // False for a fragment state still empty.
  bool filled(std::uint32_t x) const { return x < first_ || x - first_ >= filled_.size() || filled_[x - first_]; }

 private:
  void fill_slow(NwaStates& states, std::uint32_t x);
  // State k of fragment f, copied in as the whole compose writes it.
  void copy_in(NwaStates& states, const Fragment& f, std::uint32_t k);

  std::vector<Fragment> fragments_;
  std::uint32_t first_ = 0;   // the first fragment's offset
  std::vector<char> filled_;  // per state from first_
};

// A pending set bound to the NWA it fills: what the walks over a partly
// copied NWA call before they read a state. The NWA's caches are cleared
// once, here; `parallel` lets a batch use the pool.
class StateFiller {
 public:
  StateFiller(NWA& nwa, PendingFragments& pending, bool parallel)
      : states_(nwa.states_mut()), pending_(pending), parallel_(parallel) {}
  void operator()(std::uint32_t x) const { pending_.fill(states_, x); }
  void operator()(absl::Span<const std::uint32_t> xs) const { pending_.fill_some(states_, xs, parallel_); }

 private:
  NwaStates& states_;
  PendingFragments& pending_;
  bool parallel_;
};

}  // namespace quenlor::parser_dwa

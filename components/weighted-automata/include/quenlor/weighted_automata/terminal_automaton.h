// A terminal automaton as it travels between compile stages: a DWA with its
// single start state, or an NWA with its start list. The two NWA tags are
// told apart by the stages that build them; every operation here treats
// them alike.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::weighted_automata {

// A DWA's figures, an NWA's counted the same way (its edges as the entries).
using AutomatonStats = DwaStats;

class TerminalAutomaton {
 public:
  enum class Tag : std::uint8_t { kDwa = 0, kNwa = 1, kNwaOther = 2 };

  static TerminalAutomaton dwa(DWA a) { return TerminalAutomaton(std::in_place_index<0>, std::move(a)); }
  static TerminalAutomaton nwa(NWA a) { return TerminalAutomaton(std::in_place_index<1>, std::move(a)); }
  static TerminalAutomaton nwa_other(NWA a) { return TerminalAutomaton(std::in_place_index<2>, std::move(a)); }

  Tag tag() const { return static_cast<Tag>(automaton_.index()); }
  const DWA* as_dwa() const { return std::get_if<0>(&automaton_); }
  // The NWA under either NWA tag.
  const NWA* as_nwa() const;
  DWA* as_dwa_mut() { return std::get_if<0>(&automaton_); }
  NWA* as_nwa_mut() { return const_cast<NWA*>(std::as_const(*this).as_nwa()); }

  // [start_state] for a DWA, even one without states; the NWA's start list
  // as given, repeats included.
  std::vector<std::uint32_t> start_states() const;
  // Epsilon edges count as transitions only.
  AutomatonStats stats() const;
  // stats().states and stats().transitions, without the walk that counts
  // the rest.
  std::uint64_t num_states() const;
  std::uint64_t num_transitions() const;

 private:
  template <std::size_t I, typename A>
  TerminalAutomaton(std::in_place_index_t<I> tag, A&& a) : automaton_(tag, std::forward<A>(a)) {}
  std::variant<DWA, NWA, NWA> automaton_;
};

}  // namespace quenlor::weighted_automata

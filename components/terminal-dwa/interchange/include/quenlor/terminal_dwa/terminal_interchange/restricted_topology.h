// The restricted topology: the small deterministic byte automaton on which
// interchange maps are searched for one vocabulary partition. Only the
// partition's selected bytes keep their transitions; with a global
// scanner-state quotient its states are the quotient's classes; for a
// tokenizer with epsilon moves they are the configurations of the relevant
// powerset, built within budgets. Missing transitions go to the dead state
// D. The links to raw tokenizer states are kept, because certified maps are
// finally stated on raw states (TransportScannerStateMap). Immutable and
// shared by reference count once built.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/relevant_powerset.h"
#include "quenlor/terminal_dwa/terminal_interchange/transport_map.h"

namespace quenlor::terminal_dwa::terminal_interchange {

struct TopologyTransition {
  std::uint8_t byte = 0;
  std::uint32_t destination = 0;
  bool operator==(const TopologyTransition&) const = default;
};

// Per state the sources of its incoming transitions, one entry per
// transition, in ascending source order. One flat array behind offsets: a
// topology has thousands of states with short lists, and one allocation
// per list cost more than the rest of the topology's finishing.
struct PredecessorLists {
  std::vector<std::uint32_t> offsets;  // states + 1, or empty for none
  std::vector<std::uint32_t> sources;

  std::size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::span<const std::uint32_t> operator[](std::size_t state) const {
    return std::span<const std::uint32_t>(sources).subspan(offsets[state], offsets[state + 1] - offsets[state]);
  }
  // The lists as given, each in its order.
  static PredecessorLists from_lists(const std::vector<std::vector<std::uint32_t>>& lists);
  friend bool operator==(const PredecessorLists&, const PredecessorLists&) = default;
};
using SharedPredecessorLists = std::shared_ptr<const PredecessorLists>;

// A partition of raw states: class per raw state, representative per class.
struct ScannerProjection {
  SharedU32Array raw_to_internal;
  std::uint64_t raw_count = 0;
  SharedU32Array internal_to_raw;
};

struct RestrictedTopology {
  std::vector<std::uint8_t> bytes;               // selected, increasing
  std::vector<std::uint32_t> row_offsets;        // D + 2; the dead state's row empty
  std::vector<TopologyTransition> transitions;   // rows strictly increasing by byte
  SharedPredecessorLists predecessors;  // D
  std::shared_ptr<const std::vector<std::uint8_t>> has_incoming;                 // D + 1; the dead state's 0
  std::uint64_t raw_state_count = 0;
  // Absent for a plain topology (states are the raw states).
  SharedU32Array raw_representatives;         // D; all ones where no raw state maps
  SharedU32Array filled_raw_representatives;  // the same with the gaps filled
  SharedU32Array raw_to_state;                // N
  // NFA topology only; shared, not copied, with the discovery data.
  std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> configuration_matched_rows;
  std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> configuration_future_rows;
  SharedConfigurations configuration_members;
  std::uint32_t dead_state = 0;  // D
  std::uint32_t start_state = 0;
  std::uint32_t max_out_degree = 0;
  bool raw_configurations = false;  // an NFA topology without a quotient

  // The topology, or the (configurations, edges) reached when the powerset
  // of an NFA tokenizer passed a budget; deterministic tokenizers are never
  // budgeted. An inconsistent quotient stops with an invariant failure.
  // `seeds` (built for `tokenizer`) serve an NFA tokenizer without a
  // quotient; the result is the same with or without them.
  static std::variant<RestrictedTopology, RelevantPowersetWork> build_budgeted(
      const lexer::Tokenizer& tokenizer, const std::array<bool, 256>& selected,
      const artifact::ManyToOneIdMap* quotient, std::uint64_t max_configurations, std::uint64_t max_edges,
      const RelevantPowersetSeeds* seeds = nullptr);
  static RestrictedTopology from_nfa_view(const lexer::Tokenizer& tokenizer, RelevantPowersetView view,
                                          bool raw_configurations);

  std::uint32_t num_states() const { return dead_state; }
  std::span<const TopologyTransition> row(std::uint64_t state) const {
    return std::span<const TopologyTransition>(transitions)
        .subspan(row_offsets[state], row_offsets[state + 1] - row_offsets[state]);
  }
  // D for the dead state or a byte without a transition.
  std::uint64_t destination_for_byte(std::uint64_t state, std::uint8_t byte) const;

  // The raw states' partition induced by a partition of topology states.
  ScannerProjection scanner_projection_from_internal_quotient(const SharedU32Array& state_to_internal,
                                                              const SharedU32Array& internal_to_state) const;
  // Raw state -> representative raw state of its internal class; absent
  // when some raw state's class has no raw representative.
  std::optional<TransportScannerStateMap> scanner_map_from_internal_quotient(
      const SharedU32Array& state_to_internal, const SharedU32Array& internal_to_state) const;
  // Raw state -> raw representative of its state's target; absent when a
  // target has none.
  std::optional<TransportScannerStateMap> scanner_map_from_state_targets(
      std::span<const std::uint32_t> targets) const;
};

using SharedRestrictedTopology = std::shared_ptr<const RestrictedTopology>;

}  // namespace quenlor::terminal_dwa::terminal_interchange

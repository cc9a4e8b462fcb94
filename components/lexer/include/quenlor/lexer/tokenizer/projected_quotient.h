// Terminal-projected quotients: the tokenizer as one terminal sees it.
//
// A state is live for terminal t when t matches there or can still be
// completed from there; every other state is dead for t. A projected state
// set is sorted, duplicate-free and holds live states only. A quotient is a
// one-group DFA (group 0 stands for t) with a map from the tokenizer states
// it covers onto its states and a byte-class step table, so that a caller
// can step t alone without walking the whole tokenizer.
//
// Builders here never fail: a shape that does not fit, an exceeded budget or
// a missing dispatch root gives none, and the caller takes another road.
// Everything reads the tokenizer only and may run on many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/base/record.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

inline constexpr std::uint32_t NO_QUOTIENT_STATE = 0xFFFFFFFF;

struct TerminalProjectedQuotient {
  DFA dfa;  // one group, no epsilon edges; byte edges optional (step through class_targets)
  std::vector<std::uint32_t> full_states;       // covered tokenizer states, strictly ascending
  std::vector<std::uint32_t> projected_states;  // quotient state of each covered state
  std::vector<std::uint8_t> byte_to_class;      // 256 entries
  std::vector<std::uint8_t> class_representatives;  // smallest byte of each class, ascending
  std::vector<std::uint32_t> class_targets;     // states x classes, NO_QUOTIENT_STATE when dead

  // `mapping[s]` is the quotient state of tokenizer state s or
  // NO_QUOTIENT_STATE. Never fails; a mapping covering nothing gives an
  // empty (and invalid) quotient.
  static TerminalProjectedQuotient from_dense_mapping(DFA dfa, std::vector<std::uint32_t> mapping);

  std::size_t class_count() const { return class_representatives.size(); }
  std::optional<std::uint32_t> projected_state(std::uint32_t full_state) const;
  // The quotient state reached from q on the byte, or NO_QUOTIENT_STATE.
  std::uint32_t step(std::uint32_t q, std::uint8_t byte) const {
    return class_targets[static_cast<std::size_t>(q) * class_count() + byte_to_class[byte]];
  }
  // Proves the quotient is exactly the tokenizer's projection onto the
  // terminal on the covered states; the first failing check's text otherwise.
  Expected<void, std::string> validate_exact_projection(const Tokenizer& tokenizer, std::uint32_t terminal) const;
};

using TerminalQuotientList = std::vector<std::pair<std::uint32_t, TerminalProjectedQuotient>>;

// ---- Stored form: the DFA record, then the five lists (each a u64 count and
// its elements at their width). Reading checks the encoding only; a caller
// validates the content against its tokenizer before using it.
void write_projected_quotient_record(const TerminalProjectedQuotient& quotient, base::RecordWriter& out);
Expected<TerminalProjectedQuotient, std::string> read_projected_quotient_record(base::RecordReader& in);
// A sequence of (u32 terminal, quotient) pairs.
void write_quotient_list_record(const TerminalQuotientList& list, base::RecordWriter& out);
Expected<TerminalQuotientList, std::string> read_quotient_list_record(base::RecordReader& in);
// Exact bytes write_quotient_list_record appends.
std::size_t quotient_list_record_size(const TerminalQuotientList& list);

// ---- Projected steps.
bool state_live_for_terminal(const Tokenizer& tokenizer, std::uint32_t state, std::uint32_t terminal);
// The deterministic step, kept only when its target is live.
std::optional<std::uint32_t> terminal_projected_scalar_step(const Tokenizer& tokenizer, std::uint32_t state,
                                                            std::uint32_t terminal, std::uint8_t byte);
// The live part of the epsilon closure, sorted and duplicate-free.
std::vector<std::uint32_t> terminal_projected_epsilon_closure(const Tokenizer& tokenizer,
                                                              std::span<const std::uint32_t> states,
                                                              std::uint32_t terminal);
// One byte from a projected set. Each input state costs one unit of `work`
// (saturating); none as soon as the counter passes the budget, the counter
// keeping its increased value.
std::optional<std::vector<std::uint32_t>> terminal_projected_step(const Tokenizer& tokenizer,
                                                                  std::span<const std::uint32_t> states,
                                                                  std::uint32_t terminal, std::uint8_t byte,
                                                                  std::uint64_t& work, std::uint64_t work_budget);

// ---- Builders.
// The live states of a component, each its own quotient state.
std::optional<TerminalProjectedQuotient> terminal_live_subautomaton_quotient_from_component(
    const Tokenizer& tokenizer, std::uint32_t terminal, std::span<const std::uint32_t> component_states);
// The terminal's expression compiled alone, proven equal to the tokenizer's
// component at the root by a simultaneous walk.
std::optional<TerminalProjectedQuotient> terminal_expr_projected_quotient_with_byte_classes(
    const Tokenizer& tokenizer, std::uint32_t root, std::uint32_t terminal);
// Live component, then residual coordinates, then the expression.
std::optional<TerminalProjectedQuotient> terminal_expr_projected_quotient_from_root(const Tokenizer& tokenizer,
                                                                                    std::uint32_t terminal);
// Quotients of the terminals that share a dispatch component of at least
// `min_component_states` states, kept only where they shrink it.
TerminalQuotientList build_shared_component_terminal_projected_quotients(const Tokenizer& tokenizer,
                                                                        std::size_t min_component_states);

// ---- Containment candidates.
struct QuotientLimits {
  std::uint64_t max_states = 0;
  std::uint64_t max_transitions = 0;
};
// One quotient per valid terminal whose dispatch component enumerates within
// the limits; without limits rootless terminals also try the expression road.
TerminalQuotientList build_containment_candidates_with_limits(const Tokenizer& tokenizer,
                                                              std::span<const std::uint32_t> terminals,
                                                              std::optional<QuotientLimits> limits);
std::optional<TerminalProjectedQuotient> build_terminal_projected_quotient_for_containment_bounded(
    const Tokenizer& tokenizer, std::uint32_t terminal, std::uint64_t max_states, std::uint64_t max_transitions);

// ---- Observation partition.
struct TerminalObservationPartition {
  std::vector<std::uint32_t> classes;  // one per physical state; 0 = dead for the terminal
  std::size_t explored = 0;            // component states or projected sets explored
  std::size_t passes = 0;              // refinement passes of the set road, 0 on the scalar road
};
// Classes of states nothing the terminal observes (its match and its future)
// can separate. None for a tokenizer with virtual runtimes, zero limits, or
// more than `max_states` explored states or `work_budget` units of work.
std::optional<TerminalObservationPartition> exact_terminal_observation_partition(const Tokenizer& tokenizer,
                                                                                 std::uint32_t terminal,
                                                                                 std::size_t max_states,
                                                                                 std::uint64_t work_budget);

}  // namespace quenlor::lexer

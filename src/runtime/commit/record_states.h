// The lexer state a disallow record is written with.
//
// A pair (s, t) of a record is only ever read through terminal t and the
// bytes after s: the record dies at the first byte that completes t, moves
// on to the end states from which t can still complete, and drops the pair
// where it cannot. Two states whose bytes lead to the same first completion
// of t, and to states alike in the same way where t is not completed yet,
// make pairs that live and die alike, whatever t would do after its first
// completion. Writing every pair with the smallest state of its class lets
// the readings of one lexeme cut at different widths carry equal records
// (a repeat's counter states, a loop entered at different depths), so that
// their stacks share one accumulator and the stack graph keeps one
// accumulator-carrying level instead of one per cut: without it an ambiguous
// grammar's commits grow with the number of tokens committed.
//
// Reset states keep their own number (the special-token rule reads the pair
// at the reset state by number), and nothing is moved onto one. The states
// of virtual runtimes (a long repeat's counter states) are classed with the
// physical ones, met through the rows of the states live for t; a unit
// repeat's counts are classed in closed form instead (counts far below min
// keep classes of their own, the kills short of max share one), so only the
// counts near the bounds are read whatever max is. A tokenizer
// with epsilon edges out of a state other than 0 (0's dispatch to the
// terminals' roots is read by number too) or a byte into state 0, or whose
// classes for t cannot be found within the budgets below, keeps every state
// as it is, and so does a composed constraint, whose records name states of
// its leaves.
//
// The classes are computed once per (tokenizer, terminal, road) on first use
// and kept in a process-wide table keyed by the tokenizer's identity and the
// road (`RecordClassRoad`, the record's own), bounded by
// `kRecordClassTokenizers` tokenizers and `kRecordClassPairs` stored pairs;
// a tokenizer's entry is dropped when the tokenizer is gone or the table is
// full (the oldest goes first), and recomputed if asked again. The written
// state depends on the tokenizer, the terminal and the road alone, never on
// what was asked before. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::commit {

inline constexpr std::size_t kRecordClassTokenizers = 64;
inline constexpr std::size_t kRecordClassPairs = std::size_t{1} << 20;
// The budget per terminal, paid once per process and tokenizer (a few
// milliseconds at most): tokenizer states scanned, states live for the
// terminal, transitions and refinement steps read.
inline constexpr std::uint32_t kRecordClassScanStates = std::uint32_t{1} << 18;
inline constexpr std::size_t kRecordClassMaxStates = 16384;
inline constexpr std::uint64_t kRecordClassWorkBudget = std::uint64_t{1} << 20;
// Transitions read out of virtual states, whose queries cost more: a
// counter of a few thousand counts over a byte or two fits, one of ten
// thousand counts over a wide byte class keeps its states.
inline constexpr std::uint64_t kRecordClassVirtualWorkBudget = std::uint64_t{1} << 14;

// The state a pair (state, terminal) is written with.
std::uint32_t record_state(const Constraint& constraint, std::uint32_t state, std::uint32_t terminal);

// How the classes are found: a unit repeat's counts in closed form, or
// every transition read, within the budgets. `record_state` takes the
// record's road (`Constraint::unit_repeat_record_classes`, its switch
// QUENLOR_DISABLE_UNIT_REPEAT_RECORD_CLASSES read as the record was made)
// and the budgets above.
struct RecordClassRoad {
  bool unit_repeat_closed_form = true;
  std::uint64_t virtual_work_budget = kRecordClassVirtualWorkBudget;
  std::uint64_t work_budget = kRecordClassWorkBudget;
};

// The states written for `states` on `road`, found afresh and kept nowhere:
// for comparing the roads.
std::vector<std::uint32_t> record_states_on_road(const Constraint& constraint, std::uint32_t terminal,
                                                 std::span<const std::uint32_t> states, const RecordClassRoad& road);

}  // namespace quenlor::runtime::commit

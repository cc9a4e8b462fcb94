// Slice containment and repeat radii through a terminal-projected quotient,
// and the repeat radius over the full tokenizer where no quotient serves.
//
// The terminal side of the product is the quotient's one-group DFA, bytes
// grouped by (slice class, quotient class), each pair represented by its
// lowest byte; or the tokenizer itself, every byte on its own. Terms (live,
// step, death cost, radius) as in slice_radii.h.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quenlor/lexer/tokenizer/projected_quotient.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/lexer/vocab_partition.h"

namespace quenlor::runtime::artifact {

// Answers of the containment queries; unknown is the absence of a proof.
inline constexpr std::uint8_t kContainedNo = 0;
inline constexpr std::uint8_t kContainedYes = 1;
inline constexpr std::uint8_t kContainedUnknown = 2;
// Class-pair steps the product test may take before it answers unknown.
inline constexpr std::uint64_t kProductTransparencyMaxSteps = 200000;

// Whether every string that keeps the slice automaton live keeps the
// terminal live, starting from the quotient state of lexer state `state`:
// unknown when the quotient does not cover `state` or the search runs past
// its step cap.
std::uint8_t terminal_partition_product_is_transparent(const lexer::TerminalProjectedQuotient& quotient,
                                                       const lexer::VocabPartitionDfa& slice, std::uint32_t state);

// Per quotient state, 1 when the strings that keep the terminal live from it
// have a bounded length (no live cycle is reachable) or it is dead, else 0.
// From such a state a slice with a live cycle kills the terminal, so its
// containment is no without the product search: a counted string's states
// are all of this kind.
std::vector<std::uint8_t> quotient_live_lengths_bounded(const lexer::TerminalProjectedQuotient& quotient);

// The repeat radius from lexer state `state`, capped at `cap`, by a forward
// search charging one unit of work per examined live move: none when cap is
// 0, the slice has no states or accepts the empty string, the quotient does
// not cover `state`, or the work passes `budget`; 0 when the start is dead.
std::optional<std::uint32_t> quotient_slice_repeat_radius(const lexer::TerminalProjectedQuotient& quotient,
                                                          const lexer::VocabPartitionDfa& slice, std::uint32_t state,
                                                          std::uint32_t cap, std::uint64_t budget);

// The radius of every quotient state, capped at `cap`; empty when cap is 0
// or either automaton has no states.
std::vector<std::uint32_t> terminal_partition_all_repeat_radii(const lexer::TerminalProjectedQuotient& quotient,
                                                               const lexer::VocabPartitionDfa& slice,
                                                               std::uint32_t cap);

// Transparency of every quotient state at once, 0 or 1 per state, by one
// backward spread of death over the product with the slice automaton: a
// state is transparent when it is live and no string that keeps the slice
// live kills the terminal from it. A slice without states or without a live
// start proves every live state.
std::vector<std::uint8_t> terminal_partition_all_transparent_states(const lexer::TerminalProjectedQuotient& quotient,
                                                                    const lexer::VocabPartitionDfa& slice);

// The outcome of a repeat-radius search over the full lexer.
struct RawRadiusSearch {
  std::uint32_t radius = 0;
  bool complete = false;      // false: abandoned, radius 0
  std::uint64_t work = 0;     // examined moves
  std::uint64_t expanded = 0; // entries expanded
};
// The repeat radius of `terminal` from lexer state `state`, stepping the
// tokenizer itself byte by byte (or one transition row per expansion with
// `batch_rows`; `check_rows` compares each row with single steps). None when
// cap is 0, the slice has no states or accepts the empty string, or `state`
// is not a plain physical state (virtual, or with epsilon moves); a search
// that meets such a state or passes `budget` is abandoned with radius 0.
std::optional<RawRadiusSearch> raw_slice_repeat_radius(const lexer::Tokenizer& tokenizer, std::uint32_t terminal,
                                                       std::uint32_t state, const lexer::VocabPartitionDfa& slice,
                                                       std::uint32_t cap, std::uint64_t budget, bool batch_rows,
                                                       bool check_rows);

}  // namespace quenlor::runtime::artifact

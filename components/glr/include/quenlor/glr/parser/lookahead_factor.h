// Lookahead reduction factoring. When the stacks share one top state and
// several lookahead terminals would make it perform one and the same
// reduction, what that reduction does does not depend on which of them comes
// next. Two uses:
//   - masks: the exact factor and the row-based (fast) factor perform the
//     shared reduction once and name the terminals the reduced stacks would
//     admit without having triggered it, so a mask may read the reduced
//     stacks and leave those terminals out;
//   - commits: the normalization performs, ahead of the next terminal, the
//     reductions every admissible terminal would trigger anyway.
// All three read only graphs with a flat view and one shared top value and
// decline (none, or the input itself) on anything else. They are pure:
// stacks are shared, never changed.
#pragma once

#include <cstdint>
#include <optional>

#include "absl/container/inlined_vector.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/base/bitset.h"

namespace quenlor::glr {

// A factor that blocks more terminals than this is not offered.
inline constexpr std::size_t kLookaheadFactorMaxBlocked = 4;

// Lookahead factoring's checks, read by read() (glr/switches.cc) at each
// factoring's entry, or once by a caller that factors many graphs and passes
// them to the settings-taking forms below.
struct LookaheadFactorSettings {
  // QUENLOR_DEBUG_LOOKAHEAD_FACTOR, presence (the empty value included):
  // each exact factor prints its line.
  bool debug = false;
  // QUENLOR_VALIDATE_FAST_LOOKAHEAD_FACTOR, presence: each fast factor is
  // checked against the exact one.
  bool validate_fast = false;

  static LookaheadFactorSettings read();
};

struct LookaheadReductionFactor {
  ParserGss reduced;
  // Terminals (never the end of input) the reduced stacks admit that do not
  // trigger the reduction, ascending.
  absl::InlinedVector<std::uint32_t, kLookaheadFactorMaxBlocked> blocked;
};

struct LookaheadReductionRowFactor {
  ParserGss reduced;
  // Candidate sets of num_terminals + 1 members, the last the end of input:
  // the members of the top state's advance row that reduce, and the union
  // of the reduced tops' advance rows. The caller blocks next minus reduce.
  base::BitSet reduce_terms;
  base::BitSet next_terms;
};

// The exact factor: the admissible terminals decide. None when the terms do
// not share one reduction, when every admissible terminal reduces, when the
// reduced stacks lose a reduce term or admit the end of input or more than
// four other terminals. `settings.debug` prints the factor; the first form
// reads the settings at each call.
std::optional<LookaheadReductionFactor> lookahead_reduction_factor(const GLRTable& table, const ParserGss& stacks);
std::optional<LookaheadReductionFactor> lookahead_reduction_factor(const GLRTable& table, const ParserGss& stacks,
                                                                   const LookaheadFactorSettings& settings);

// The fast factor from the table's advance rows alone, whose blockers hold
// the exact factor's. `settings.validate_fast` checks that against the
// exact factor and raises an invariant error on a difference; the first
// form reads the settings at each call.
std::optional<LookaheadReductionRowFactor> lookahead_reduction_factor_row_subset(const GLRTable& table,
                                                                                 const ParserGss& stacks);
std::optional<LookaheadReductionRowFactor> lookahead_reduction_factor_row_subset(
    const GLRTable& table, const ParserGss& stacks, const LookaheadFactorSettings& settings);

// The stacks after at most 64 reductions that every admissible terminal
// would trigger and that keep the admissible set; the input when none
// applies.
ParserGss normalize_lookahead_invariant_reductions(const GLRTable& table, const ParserGss& stacks);

}  // namespace quenlor::glr

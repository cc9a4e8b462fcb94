// Requotienting the atoms of a normalized program: atoms that lie in
// exactly the same live weights become one class, every live weight is
// re-expressed over the classes in a new, smaller interner, and every
// weight id is renumbered. The `Decoder` expands class sets back to the
// caller's atom rows once the automaton is finished.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quenlor/parser_dwa/finite_programs/model.h"

namespace quenlor::parser_dwa::finite_programs::finite_requotient {

// Above this many signature words (points x live-weight words) the stage is
// not selected rather than spend the time.
inline constexpr std::uint64_t kMaxSignatureWords = 1'048'576;

class Decoder {
 public:
  // Per class its points as (row, mask) pairs in increasing row order.
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> classes;
  std::uint64_t rows = 0;
  std::uint64_t bits = 0;
  std::uint64_t points = 0;

  // The OR of the point lists of the classes set in `class_bits`.
  std::vector<std::uint64_t> decode_value(const std::vector<std::uint64_t>& class_bits) const;
  FiniteBoundaryDwa decode(FiniteBoundaryDwa automaton) const;
};

enum class Outcome { kApplied, kNotSelected, kFailed };

struct Result {
  Outcome outcome = Outcome::kFailed;
  std::optional<Decoder> decoder;  // with kApplied
};

// kApplied replaces `interner` and renumbers every weight of `states`;
// otherwise both are left as they were.
Result apply(std::vector<FastBoundaryNwaState>& states, FastBoundaryWeightInterner& interner);

}  // namespace quenlor::parser_dwa::finite_programs::finite_requotient

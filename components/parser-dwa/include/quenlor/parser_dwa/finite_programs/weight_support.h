// Narrowing the weights of an acyclic positive automaton to the atoms that
// some start reaches (forward) and that reach acceptance (backward) along
// every edge of the way. Edges are never removed: an emptied edge keeps
// weight 0, which later stages treat as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/parser_dwa/finite_programs/model.h"

namespace quenlor::parser_dwa::finite_programs::finite_weight_support {

struct Stats {
  std::uint64_t changed = 0;
  std::uint64_t emptied = 0;
  std::uint64_t before_weights = 0;
  std::uint64_t after_weights = 0;
  std::uint64_t unique_live_weights = 0;
  std::string debug_text() const;
};

// Nothing on a start, target or weight id out of range, a PUSH label, a
// cycle of non-zero edges or a spent budget (nothing is changed before the
// rewrite).
std::optional<Stats> restrict(std::vector<FastBoundaryNwaState>& states, absl::Span<const std::uint32_t> starts,
                              FastBoundaryWeightInterner& interner, bool forward, bool backward);

}  // namespace quenlor::parser_dwa::finite_programs::finite_weight_support

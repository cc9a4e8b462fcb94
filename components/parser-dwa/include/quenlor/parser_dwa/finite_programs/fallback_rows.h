// Determinization of deterministic boundary rows whose wildcard edge is a
// fallback: it stands for every label the row has no own edge for.
//
// A second weighted subset construction over `SmallBoundaryDwaState` rows
// (state 0 starts). A member's fallback contribution becomes explicit on the
// member's own labels and on the labels its possible-outgoing set names
// (when that set is All: on every dense label the new state touches); for
// every other label it lives on as the new state's own wildcard edge. A row
// with one member (q, full) and no wildcard is copied as it is. Output ids
// follow creation order, states expand breadth first, and a general row
// lists dense labels ascending, then the wildcard, then the other labels in
// signed order.
#pragma once

#include <cstdint>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/parser_dwa/finite_programs/model.h"
#include "quenlor/parser_dwa/finite_programs/possible_outgoing.h"

namespace quenlor::parser_dwa::finite_programs {

struct FallbackRowsProfile {
  std::uint64_t singleton_rows = 0;
  std::uint64_t complex_rows = 0;
  bool packed_singletons = false;
};

// An empty list when the interner's budget is (or becomes) exhausted at a
// dequeue; the caller checks `exhausted` after every call (an interner
// operation can exhaust it during the last row). One empty state for no
// input. `possible` may be shorter than `states`. Reads the switch
// QUENLOR_BOUNDARY_PACKED_FALLBACK_SINGLETONS (packed or plain subset
// storage; the same output) and prints the fast_boundary_fallback profile
// line under compile profiling.
std::vector<SmallBoundaryDwaState> determinize_fast_boundary_with_fallbacks(
    absl::Span<const SmallBoundaryDwaState> states, absl::Span<const FastPossibleOutgoingIds> possible,
    std::uint32_t label_count, FastBoundaryWeightInterner& interner, FallbackRowsProfile* profile = nullptr);

}  // namespace quenlor::parser_dwa::finite_programs

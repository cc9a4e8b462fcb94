// Merging of token ranges sorted by start into canonical form.
#pragma once

#include "absl/types/span.h"
#include "quenlor/weight/range_set.h"

namespace quenlor::weight {

// Ranges sorted by start; overlapping and touching ones merge.
RangeSet::Ranges merge_sorted_token_ranges(absl::Span<const U32Range> sorted);

}  // namespace quenlor::weight

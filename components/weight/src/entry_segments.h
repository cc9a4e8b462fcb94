// The segments of two single-entry weights.
#pragma once

#include <cstdint>

#include "quenlor/weight/weight.h"

namespace quenlor::weight {

// Cuts the span of `a` and `b` at their (at most four) boundaries and calls
// f(start, end, in_a, in_b) for each segment, in TSID order; an end of
// 0xFFFFFFFF does not wrap.
template <typename F>
void for_each_two_entry_segment(const TsidMapEntry& a, const TsidMapEntry& b, F&& f) {
  std::uint64_t bounds[4];
  std::size_t count = 0;
  for (const TsidMapEntry* e : {&a, &b}) {
    insert_boundary(bounds, count, e->start);
    insert_boundary(bounds, count, std::uint64_t{e->end} + 1);
  }
  for (std::size_t k = 0; k + 1 < count; ++k) {
    const std::uint64_t x = bounds[k];
    f(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(bounds[k + 1] - 1), a.start <= x && x <= a.end,
      b.start <= x && x <= b.end);
  }
}

}  // namespace quenlor::weight

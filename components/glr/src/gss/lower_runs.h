// Small helpers on segment runs shared by the lower-node constructors and
// the set operations.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quenlor/glr/gss/lower.h"

namespace quenlor::glr {

// The first `n` values of a segment over its `below` (n >= 1), or `below`
// itself for n = 0. The rest cache is left alone.
LowerPtr segment_prefix(const SegmentNode& seg, std::size_t n);

// Number of equal values at the tops of two runs.
inline std::size_t common_top_run(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  std::size_t p = 0;
  const std::size_t limit = std::min(a.size(), b.size());
  while (p < limit && a[a.size() - 1 - p] == b[b.size() - 1 - p]) ++p;
  return p;
}

// The top `p` values of a run, as a run of the same form.
inline DynStackVec top_run(const DynStackVec& values, std::size_t p) {
  auto v = values.values();
  return DynStackVec::of_variant(values.variant(),
                                 std::vector<std::uint32_t>(v.end() - static_cast<std::ptrdiff_t>(p), v.end()));
}

}  // namespace quenlor::glr

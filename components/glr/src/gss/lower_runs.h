// Small helpers on segment runs shared by the lower-node constructors and
// the set operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quenlor/glr/gss/lower.h"

namespace quenlor::glr {

// The first `n` values of a segment over its `below` (n >= 1), or `below`
// itself for n = 0. The rest cache is left alone.
LowerPtr segment_prefix(const SegmentNode& seg, std::size_t n);

// The top `p` values of a run, as a run of their own: the run itself when
// that is all of it (sharing its chunks), else a copy.
inline DynStackVec top_run(const DynStackVec& values, std::size_t p) {
  if (p == values.size()) return values;
  std::vector<std::uint32_t> top(p);
  std::size_t left = p;
  if (left > 0) {
    values.for_each_value_top_first([&](std::uint32_t v) {
      top[--left] = v;
      return left > 0;
    });
  }
  return DynStackVec::from_vec(top);
}

// The `p` values at the tops of both runs, which they share: a run that is
// just those values is taken as it is, so a union or difference whose one
// side's run is the whole top of the other's copies nothing (that copy, as
// deep as the stack, was made every few commits and kept by the caches).
inline DynStackVec shared_top_run(const DynStackVec& a, const DynStackVec& b, std::size_t p) {
  return b.size() == p && a.size() != p ? b : top_run(a, p);
}

}  // namespace quenlor::glr

// The walk over one "DWP6" token-set chunk body shared by both readers.
//
// Each set is its first `shared` ranges taken over from the previous set of
// the chunk, then its fresh ranges; the walk keeps the previous set's ranges
// and the running word spans after each, so a shared prefix costs nothing to
// rebuild. A set's ranges never touch: a fresh range starting right after
// the range before it is refused.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/weight/pooled_codec.h"
#include "quenlor/weighted_automata/packed_dwp6.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"
#include "quenlor/weighted_automata/packed_varint.h"

namespace quenlor::weighted_automata {

// Calls on_set(ranges, word_spans) per set, in order; a message it returns
// ends the walk with that message. Returns the set count.
template <typename OnSet>
Expected<std::uint32_t, std::string> walk_token_set_chunk(PackedBytes body, OnSet&& on_set) {
  using Fail = Unexpected<std::string>;
  std::size_t pos = 0;
  auto count = take_var_u32(body, pos);
  if (!count) return Fail(std::move(count.error()));
  std::vector<RangeU32> working;
  std::vector<std::uint32_t> running;
  for (std::uint32_t s = 0; s < *count; ++s) {
    auto shared = take_var_u32(body, pos);
    if (!shared) return Fail(std::move(shared.error()));
    if (*shared > working.size()) return Fail("invalid packed DWA token-set prefix length");
    auto fresh = take_var_u32(body, pos);
    if (!fresh) return Fail(std::move(fresh.error()));
    working.resize(*shared);
    running.resize(*shared);
    std::uint32_t spans = running.empty() ? 0 : running.back();
    std::uint64_t next = working.empty() ? 0 : std::uint64_t{working.back()[1]} + 1;
    for (std::uint32_t f = 0; f < *fresh; ++f) {
      auto range = weight::take_gap_range(body, pos, next, weight::kTokenSetGapRanges, take_var_u64, take_var_u32);
      if (!range) return Fail(std::move(range.error()));
      if (!working.empty() && range->start == next) return Fail(weight::kTouchingTokenRanges);
      const std::uint32_t first = range->start, last = range->end;
      working.push_back({first, last});
      spans = add_word_spans(spans, first, last);
      running.push_back(spans);
      next = std::uint64_t{last} + 1;
    }
    if (std::optional<std::string> error = on_set(absl::Span<const RangeU32>(working), spans)) {
      return Fail(std::move(*error));
    }
  }
  if (pos != body.size()) return Fail("invalid packed DWA token-set chunk length");
  return *count;
}

}  // namespace quenlor::weighted_automata

// Small helpers shared by the weight tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <vector>

#include "quenlor/weight/intern.h"
#include "quenlor/weight/weight.h"

namespace quenlor::weight::testing {

inline SharedTokenSet set_of(std::initializer_list<U32Range> ranges) {
  return shared_rangeset(TokenSet::from_ranges(ranges));
}

using Entry = std::tuple<std::uint32_t, std::uint32_t, TokenSet>;

inline std::vector<Entry> entries_of(const Weight& w) {
  std::vector<Entry> out;
  for (const TsidMapEntry& e : w.range_entries()) out.emplace_back(e.start, e.end, *e.set);
  return out;
}

inline Weight weight_of(std::initializer_list<std::tuple<std::uint32_t, std::uint32_t, SharedTokenSet>> runs) {
  std::vector<WeightRangeEntry> list;
  for (const auto& [s, e, set] : runs) list.push_back({set, s, e});
  return Weight::from_tsid_runs_shared(list);
}

}  // namespace quenlor::weight::testing

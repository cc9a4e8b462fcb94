// Small helpers shared by the weight tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quenlor/weight/intern.h"
#include "quenlor/weight/weight.h"

namespace quenlor::weight::testing {

// Hex bytes for byte-format tests: spaces and bars separate, and a word
// starting with `magic_prefix` (say "WPL") spells its four ASCII bytes.
inline std::vector<std::uint8_t> hex_bytes(std::string_view text, std::string_view magic_prefix) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size();) {
    if (!magic_prefix.empty() && text.substr(i, magic_prefix.size()) == magic_prefix) {
      for (std::size_t k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(text[i + k]));
      i += 4;
    } else if (text[i] == ' ' || text[i] == '|') {
      ++i;
    } else {
      out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// The last TSID.
inline constexpr std::uint32_t kMax = kSentinelId;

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

using Pairs = std::set<std::pair<std::uint32_t, std::uint32_t>>;

// The brute-force model: a (non-full) weight as its explicit pairs.
inline Pairs pairs_of(const Weight& w) {
  Pairs out;
  for (const TsidMapEntry& e : w.range_entries()) {
    for (std::uint64_t t = e.start; t <= e.end; ++t) {
      for (const U32Range& r : e.set->ranges()) {
        for (std::uint64_t k = r.start; k <= r.end; ++k) out.emplace(t, k);
      }
    }
  }
  return out;
}

inline Pairs pairs_union(const Pairs& a, const Pairs& b) {
  Pairs out = a;
  out.insert(b.begin(), b.end());
  return out;
}

// Canonical (sorted, disjoint, no touching equal sets, no empty set) and
// interned, token sets included.
inline ::testing::AssertionResult canonical_and_interned(const Weight& w) {
  if (w.is_empty()) {
    return w.ptr_key() == Weight::empty().ptr_key() ? ::testing::AssertionSuccess()
                                                   : ::testing::AssertionFailure() << "empty but not the empty weight";
  }
  const auto entries = w.range_entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].set->empty() || entries[i].start > entries[i].end) return ::testing::AssertionFailure() << w;
    if (shared_rangeset(*entries[i].set) != entries[i].set) return ::testing::AssertionFailure() << "set not interned " << w;
    if (i == 0) continue;
    const TsidMapEntry& p = entries[i - 1];
    if (p.end >= entries[i].start) return ::testing::AssertionFailure() << "overlap " << w;
    if (p.end + 1 == entries[i].start && same_shared_token_set(p.set, entries[i].set)) {
      return ::testing::AssertionFailure() << "touching equal entries " << w;
    }
  }
  if (finalize_weight_map(*w.shared_map()).ptr_key() != w.ptr_key()) return ::testing::AssertionFailure() << "not interned " << w;
  return ::testing::AssertionSuccess();
}

// Weights over TSIDs 0..7 and 0xFFFFFFFC..0xFFFFFFFF with tokens 0..63,
// drawing sets from a small pool so that unions meet equal and nested sets.
class RandomWeights {
 public:
  explicit RandomWeights(std::uint32_t seed) : rng_(seed) {
    for (int i = 0; i < 6; ++i) pool_.push_back(random_set());
    pool_.push_back(set_of({{0, 63}}));
  }
  Weight next() {
    const std::uint32_t shape = rng_() % 20;
    if (shape == 0) return Weight::empty();
    if (shape == 1) return Weight::all();
    std::vector<std::pair<std::uint32_t, SharedTokenSet>> pairs;
    const std::uint32_t density = 1 + rng_() % 4;
    for (std::uint32_t t : kTsids) {
      if (rng_() % 4 < density) pairs.emplace_back(t, rng_() % 3 ? pool_[rng_() % pool_.size()] : random_set());
    }
    return Weight::from_per_tsid_shared(pairs);
  }

 private:
  static constexpr std::uint32_t kTsids[] = {0, 1, 2, 3, 4, 5, 6, 7, kSentinelId - 3, kSentinelId - 2, kSentinelId - 1, kSentinelId};
  SharedTokenSet random_set() {
    std::vector<U32Range> ranges;
    for (std::uint32_t k = 0, n = 1 + rng_() % 3; k < n; ++k) {
      const std::uint32_t s = rng_() % 64;
      ranges.push_back({s, std::min<std::uint32_t>(63, s + rng_() % 8)});
    }
    return shared_rangeset(TokenSet::from_ranges(ranges));
  }
  std::mt19937 rng_;
  std::vector<SharedTokenSet> pool_;
};

}  // namespace quenlor::weight::testing

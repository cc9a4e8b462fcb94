// Special forms of local-to-common maps and the kernels that remap token
// sets and weights through them.
#include <algorithm>

#include "quenlor/artifact/reconcile.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::artifact {
namespace {

using weight::SharedTokenSet;
using weight::TokenSet;
using weight::U32Range;

void for_each_token(const TokenSet& set, std::size_t limit, auto&& f) {
  for (const U32Range& r : set.ranges())
    for (std::uint64_t t = r.start; t <= r.end && t < limit; ++t) f(static_cast<std::uint32_t>(t));
}

const SharedTokenSet& precomputed_image(const TokenSetRemap& table, const SharedTokenSet& set) {
  const auto it = table.find(set.get());
  if (it == table.end()) fail_internal_invariant("precomputed token remap must cover every source token set");
  return it->second;
}

// The image of one set by the first kernel the caller offers, memoised per
// weight by identity.
class TokenImages {
 public:
  explicit TokenImages(const TokenKernels& k) : k_(k) {}
  SharedTokenSet operator()(const SharedTokenSet& set) {
    if (k_.precomputed) return precomputed_image(*k_.precomputed, set);
    auto [it, fresh] = memo_.try_emplace(set.get());
    if (fresh) it->second = weight::shared_rangeset(compute(*set));
    return it->second;
  }

 private:
  TokenSet compute(const TokenSet& set) const {
    if (k_.injective) return remap_token_set_with_injective_map(set, *k_.injective);
    if (k_.runs) return remap_token_set_with_disjoint_runs_uncached(set, *k_.runs);
    std::vector<std::uint32_t> values;
    for_each_token(set, k_.general->size(),
                   [&](std::uint32_t t) { values.insert(values.end(), (*k_.general)[t].begin(), (*k_.general)[t].end()); });
    return TokenSet::from_values(values);
  }
  TokenKernels k_;
  absl::flat_hash_map<const TokenSet*, SharedTokenSet> memo_;
};

Weight from_runs(std::vector<weight::WeightRangeEntry> runs, bool sorted) {
  if (!sorted) {
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  }
  return Weight::from_tsid_runs_shared(std::move(runs));
}

}  // namespace

std::optional<InjectiveLocalMap> InjectiveLocalMap::from_local_to_common(const LocalToCommonMap& map,
                                                                         std::uint32_t count) {
  InjectiveLocalMap out;
  out.targets.assign(map.size(), kUnmapped);
  std::vector<bool> seen(count);
  std::uint32_t previous = 0;
  bool any = false;
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (map[i].empty()) continue;
    const std::uint32_t c = map[i][0];
    if (map[i].size() > 1 || c >= count || seen[c]) return std::nullopt;
    seen[c] = true;
    out.targets[i] = c;
    if (any && c <= previous) out.order_preserving = false;
    previous = c;
    any = true;
  }
  return out;
}

std::optional<DisjointRunLocalMap> DisjointRunLocalMap::from_local_to_common(const LocalToCommonMap& map,
                                                                           std::uint32_t count) {
  DisjointRunLocalMap out;
  out.runs.resize(map.size());
  std::vector<bool> seen(count);
  std::optional<std::uint32_t> previous;
  for (std::size_t i = 0; i < map.size(); ++i) {
    for (std::uint32_t c : map[i]) {
      if (c >= count || seen[c]) return std::nullopt;
      seen[c] = true;
      if (previous && c <= *previous) out.order_preserving = false;
      previous = c;
      auto& runs = out.runs[i];
      if (!runs.empty() && runs.back().end + 1 == c) {
        runs.back().end = c;
      } else {
        runs.push_back({c, c});
      }
    }
  }
  bool contiguous = out.order_preserving;
  std::optional<std::uint32_t> last_end;
  for (const auto& runs : out.runs) {
    if (!contiguous) break;
    if (runs.empty()) continue;
    if (runs.size() > 1 || (last_end && runs[0].start != *last_end + 1)) contiguous = false;
    last_end = runs.back().end;
  }
  if (contiguous) {
    const std::size_t n = out.runs.size();
    std::vector<std::uint32_t> starts(n, kUnmapped), ends(n, kUnmapped);
    std::uint32_t next = kUnmapped;
    for (std::size_t i = n; i-- > 0;) {
      if (!out.runs[i].empty()) next = out.runs[i][0].start;
      starts[i] = next;
    }
    std::uint32_t last = kUnmapped;
    for (std::size_t i = 0; i < n; ++i) {
      if (!out.runs[i].empty()) last = out.runs[i].back().end;
      ends[i] = last;
    }
    out.run_starts = std::move(starts);
    out.run_ends = std::move(ends);
  }
  return out;
}

TokenSet remap_token_set_with_injective_map(const TokenSet& set, const InjectiveLocalMap& map) {
  std::vector<std::uint32_t> values;
  for_each_token(set, map.targets.size(), [&](std::uint32_t t) {
    if (map.targets[t] != kUnmapped) values.push_back(map.targets[t]);
  });
  return TokenSet::from_values(values);
}

TokenSet remap_local_token_range_with_disjoint_runs(std::uint32_t lo, std::uint32_t hi,
                                                    const DisjointRunLocalMap& map) {
  if (map.run_starts) {
    const auto& s = *map.run_starts;
    const auto& e = *map.run_ends;
    if (lo >= s.size() || hi >= e.size() || s[lo] == kUnmapped || e[hi] == kUnmapped || e[hi] < s[lo]) return {};
    return TokenSet::from_ranges({{s[lo], e[hi]}});
  }
  std::vector<U32Range> ranges;
  for (std::uint64_t t = lo; t <= hi && t < map.runs.size(); ++t)
    ranges.insert(ranges.end(), map.runs[t].begin(), map.runs[t].end());
  return TokenSet::from_ranges(ranges);
}

TokenSet remap_token_set_with_disjoint_runs_uncached(const TokenSet& set, const DisjointRunLocalMap& map) {
  std::vector<U32Range> ranges;
  if (map.run_starts) {
    for (const U32Range& r : set.ranges()) {
      const TokenSet one = remap_local_token_range_with_disjoint_runs(r.start, r.end, map);
      ranges.insert(ranges.end(), one.ranges().begin(), one.ranges().end());
    }
  } else {
    for_each_token(set, map.runs.size(),
                   [&](std::uint32_t t) { ranges.insert(ranges.end(), map.runs[t].begin(), map.runs[t].end()); });
  }
  return TokenSet::from_ranges(ranges);
}

TokenSet remap_token_set_with_precomputed_local_ranges(const TokenSet& set, const LocalRangeRemap& table) {
  std::vector<U32Range> ranges;
  for (const U32Range& r : set.ranges()) {
    const auto it = table.find({r.start, r.end});
    if (it == table.end()) fail_internal_invariant("precomputed token-range remap must cover every source range");
    ranges.insert(ranges.end(), it->second->ranges().begin(), it->second->ranges().end());
  }
  return TokenSet::from_ranges(ranges);
}

Weight remap_weight_with_identity_tsids(const Weight& w, const TokenKernels& tokens) {
  if (w.is_empty() || w.is_full()) return w;
  TokenImages images(tokens);
  return w.remap_token_sets_preserving_tsid_ranges([&](const SharedTokenSet& set) { return images(set); });
}

Weight remap_weight_with_injective_maps(const Weight& w, const InjectiveLocalMap& tsids,
                                        const InjectiveLocalMap& tokens, const TokenSetRemap* precomputed) {
  if (w.is_empty() || w.is_full()) return w;
  TokenImages images(TokenKernels{&tokens, nullptr, precomputed, nullptr});
  std::vector<weight::WeightRangeEntry> runs;
  for (const auto& e : w.range_entries()) {
    const SharedTokenSet image = images(e.set);
    if (image->empty()) continue;
    for (std::uint64_t t = e.start; t <= e.end && t < tsids.targets.size(); ++t) {
      if (tsids.targets[t] != kUnmapped) runs.push_back({image, tsids.targets[t], tsids.targets[t]});
    }
  }
  if (runs.empty()) return Weight::empty();
  return from_runs(std::move(runs), tsids.order_preserving);
}

std::optional<Weight> remap_weight_with_disjoint_tsid_runs(const Weight& w, const DisjointRunLocalMap& tsids,
                                                           const TokenKernels& tokens) {
  if (w.is_empty()) return w;
  if (w.is_full()) return std::nullopt;
  TokenImages images(tokens);
  std::vector<weight::WeightRangeEntry> runs;
  for (const auto& e : w.range_entries()) {
    const SharedTokenSet image = images(e.set);
    if (image->empty()) continue;
    if (tsids.run_starts) {
      const auto& s = *tsids.run_starts;
      const auto& x = *tsids.run_ends;
      if (e.start < s.size() && e.end < x.size() && s[e.start] != kUnmapped && x[e.end] != kUnmapped &&
          x[e.end] >= s[e.start]) {
        runs.push_back({image, s[e.start], x[e.end]});
      }
      continue;
    }
    for (std::uint64_t t = e.start; t <= e.end; ++t) {
      if (t >= tsids.runs.size()) return std::nullopt;
      for (const U32Range& r : tsids.runs[t]) runs.push_back({image, r.start, r.end});
    }
  }
  if (runs.empty()) return Weight::empty();
  return from_runs(std::move(runs), tsids.order_preserving);
}

}  // namespace quenlor::artifact

// The multiway union: one pass over all entries of all input weights.
//
// The inputs' entries are merged by TSID start. Over each elementary segment (between
// consecutive entry starts and ends) the sets of the covering entries are
// united; equal neighbouring results merge in the builder. Below 64 entries a
// flat rescan of the boundaries is cheapest; from 64 on an incremental sweep
// keeps the active sets in a sorted multiset updated only where entries
// start or end. The result depends neither on input order nor on the sweep.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/token_union.h"

namespace quenlor::weight {
namespace {

constexpr std::size_t kIncrementalFrom = 64;
constexpr std::size_t kCoalesceFrom = 2048;
constexpr std::uint64_t kCoalesceRatio = 32;
constexpr std::uint64_t kNoPosition = std::numeric_limits<std::uint64_t>::max();

std::uintptr_t identity(const SharedTokenSet* set) { return reinterpret_cast<std::uintptr_t>(set->get()); }

void sort_and_dedupe_by_identity(std::vector<const SharedTokenSet*>& sets) {
  std::sort(sets.begin(), sets.end(), [](auto* a, auto* b) { return identity(a) < identity(b); });
  sets.erase(std::unique(sets.begin(), sets.end(), [](auto* a, auto* b) { return identity(a) == identity(b); }),
             sets.end());
}

}  // namespace

bool coalesce_repeated_token_body_ranges(EntryList& entries) {
  if (entries.size() < kCoalesceFrom) return false;
  absl::flat_hash_map<std::uintptr_t, std::size_t> group_of;
  for (const WeightRangeEntry& e : entries) group_of.try_emplace(reinterpret_cast<std::uintptr_t>(e.set.get()), 0);
  const std::uint64_t distinct = group_of.size();
  // Distinct sets are at most the entry count, so the product cannot overflow.
  if (distinct * kCoalesceRatio > entries.size()) return false;
  struct Group {
    SharedTokenSet set;
    std::vector<U32Range> ranges;
  };
  std::vector<Group> groups;
  group_of.clear();
  for (const WeightRangeEntry& e : entries) {
    auto [it, inserted] = group_of.try_emplace(reinterpret_cast<std::uintptr_t>(e.set.get()), groups.size());
    if (inserted) groups.push_back({e.set, {}});
    groups[it->second].ranges.push_back({e.start, e.end});
  }
  EntryList merged;
  for (Group& g : groups) {
    std::sort(g.ranges.begin(), g.ranges.end(),
              [](const U32Range& a, const U32Range& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
    std::size_t first = merged.size();
    for (const U32Range& r : g.ranges) {
      if (merged.size() > first && std::uint64_t{r.start} <= std::uint64_t{merged.back().end} + 1) {
        merged.back().end = std::max(merged.back().end, r.end);
      } else {
        merged.push_back({g.set, r.start, r.end});
      }
    }
  }
  if (merged.size() * kCoalesceRatio > entries.size()) return false;
  entries = std::move(merged);
  return true;
}

namespace {

// An entry whose set stays owned by its input weight while a union runs, so
// gathering and ordering the entries moves no shared counts.
struct BorrowedEntry {
  const SharedTokenSet* set;
  std::uint32_t start;
  std::uint32_t end;  // inclusive
};

const SharedTokenSet* set_ref(const WeightRangeEntry& e) { return &e.set; }
const SharedTokenSet* set_ref(const BorrowedEntry& e) { return e.set; }

using EndEvent = std::pair<std::uint64_t, const SharedTokenSet*>;
// Where each sorted run begins, then the end of the last.
using RunStarts = absl::InlinedVector<std::size_t, 8>;

template <typename E>
std::vector<EndEvent> sorted_ends(absl::Span<const E> entries) {
  std::vector<EndEvent> ends;
  ends.reserve(entries.size());
  for (const E& e : entries) ends.emplace_back(std::uint64_t{e.end} + 1, set_ref(e));
  std::sort(ends.begin(), ends.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return ends;
}

// Merges the sorted runs items[runs[i], runs[i + 1]) pairwise until one run
// is left; ties keep the earlier run first, as a stable sort of the
// concatenation would.
template <typename T, typename Less>
void merge_sorted_runs(std::vector<T>& items, RunStarts runs, Less less) {
  if (runs.size() <= 2) return;
  std::vector<T> scratch(items.size());
  while (runs.size() > 2) {
    RunStarts merged{0};
    std::size_t r = 0;
    for (; r + 2 < runs.size(); r += 2) {
      std::merge(items.begin() + runs[r], items.begin() + runs[r + 1], items.begin() + runs[r + 1],
                 items.begin() + runs[r + 2], scratch.begin() + runs[r], less);
      merged.push_back(runs[r + 2]);
    }
    if (r + 1 < runs.size()) {
      std::copy(items.begin() + runs[r], items.begin() + runs[r + 1], scratch.begin() + runs[r]);
      merged.push_back(runs[r + 1]);
    }
    items.swap(scratch);
    runs = std::move(merged);
  }
}

// One item per entry of the weights, ordered by `key`. Each input's entries
// are sorted and disjoint, so both their starts and their ends ascend: its
// items form a sorted run, and a run whose first key is not below the
// previous item's joins the run before.
template <typename T, typename Key, typename Make>
std::vector<T> merged_runs(absl::Span<const Weight* const> weights, std::size_t total, Key key, Make make) {
  std::vector<T> items;
  RunStarts runs{0};
  items.reserve(total);
  for (const Weight* w : weights) {
    const absl::Span<const TsidMapEntry> own = w->range_entries();
    if (own.empty()) continue;
    if (items.size() > runs.back() && key(make(own.front())) < key(items.back())) runs.push_back(items.size());
    for (const TsidMapEntry& e : own) items.push_back(make(e));
  }
  runs.push_back(items.size());
  merge_sorted_runs(items, std::move(runs), [&](const T& a, const T& b) { return key(a) < key(b); });
  return items;
}

template <typename E>
Weight rescan_sweep(absl::Span<const E> sorted, TokenUnionCache& cache) {
  std::vector<std::uint64_t> bounds;
  bounds.reserve(sorted.size() * 2);
  for (const E& e : sorted) {
    bounds.push_back(e.start);
    bounds.push_back(std::uint64_t{e.end} + 1);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  if (bounds.size() < 2) return Weight::empty();
  CompactRangeBuilder builder;
  std::vector<const SharedTokenSet*> active;
  std::size_t lower = 0;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const auto x = static_cast<std::uint32_t>(bounds[k]);
    const auto last = static_cast<std::uint32_t>(bounds[k + 1] - 1);
    while (lower < sorted.size() && sorted[lower].end < x) ++lower;
    active.clear();
    for (std::size_t j = lower; j < sorted.size() && sorted[j].start <= x; ++j) {
      if (sorted[j].end >= last) active.push_back(set_ref(sorted[j]));
    }
    sort_and_dedupe_by_identity(active);
    if (SharedTokenSet u = union_active_token_sets(active, cache)) {
      builder.push(x, last, std::move(u));
    } else {
      builder.flush();
    }
  }
  return std::move(builder).finish();
}

// `ends` holds each entry's end + 1 with its set, ascending.
template <typename E>
Weight incremental_sweep(absl::Span<const E> sorted, absl::Span<const EndEvent> ends, TokenUnionCache& cache) {
  // The sets of the current entries in ascending identity, each with the
  // number of current entries carrying it. Flat arrays: `sets` is the list the
  // token union takes, and an insertion costs no more than the copy a tree
  // would need per segment.
  std::vector<std::uintptr_t> ids;
  std::vector<const SharedTokenSet*> sets;
  std::vector<std::size_t> counts;
  std::uint64_t key_hash = 0;  // of `ids`, kept as they change
  CompactRangeBuilder builder;
  std::size_t next_start = 0, next_end = 0;
  auto next_position = [&] {
    const std::uint64_t s = next_start < sorted.size() ? sorted[next_start].start : kNoPosition;
    const std::uint64_t e = next_end < ends.size() ? ends[next_end].first : kNoPosition;
    return std::min(s, e);
  };
  while (true) {
    const std::uint64_t w = next_position();
    if (w == kNoPosition) break;
    for (; next_end < ends.size() && ends[next_end].first == w; ++next_end) {
      const std::uintptr_t id = identity(ends[next_end].second);
      const auto it = std::lower_bound(ids.begin(), ids.end(), id);
      QUENLOR_INVARIANT(it != ids.end() && *it == id, "an entry ends before it starts");
      const auto k = static_cast<std::size_t>(it - ids.begin());
      if (--counts[k] == 0) {
        key_hash -= TokenUnionCache::hash_term(id);
        ids.erase(it);
        sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(k));
        counts.erase(counts.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
    for (; next_start < sorted.size() && sorted[next_start].start == w; ++next_start) {
      const SharedTokenSet* set = set_ref(sorted[next_start]);
      const std::uintptr_t id = identity(set);
      const auto it = std::lower_bound(ids.begin(), ids.end(), id);
      const auto k = static_cast<std::size_t>(it - ids.begin());
      if (it != ids.end() && *it == id) {
        ++counts[k];
        continue;
      }
      key_hash += TokenUnionCache::hash_term(id);
      ids.insert(it, id);
      sets.insert(sets.begin() + static_cast<std::ptrdiff_t>(k), set);
      counts.insert(counts.begin() + static_cast<std::ptrdiff_t>(k), 1);
    }
    const std::uint64_t b = next_position();
    if (b == kNoPosition) break;
    if (sets.empty()) {
      builder.flush();
      continue;
    }
    SharedTokenSet u = union_active_token_sets(sets, ids, key_hash, cache);
    QUENLOR_INVARIANT(u != nullptr, "non-empty active set has a token union");
    builder.push(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(b - 1), std::move(u));
  }
  return std::move(builder).finish();
}

// `ends_of()` gives the entries' ends in ascending order, asked for only when
// the incremental sweep needs them.
template <typename E, typename EndsOf>
Weight sweep_sorted(absl::Span<const E> sorted, TokenUnionCache& cache, EndsOf ends_of) {
  bool disjoint = true;
  for (std::size_t i = 1; i < sorted.size() && disjoint; ++i) disjoint = sorted[i - 1].end < sorted[i].start;
  if (disjoint) {
    CompactRangeBuilder builder;
    for (const E& e : sorted) builder.push(e.start, e.end, *set_ref(e));
    return std::move(builder).finish();
  }
  if (sorted.size() < kIncrementalFrom) return rescan_sweep(sorted, cache);
  const std::vector<EndEvent> ends = ends_of();
  return incremental_sweep(sorted, absl::MakeConstSpan(ends), cache);
}

// The coalescing road: it regroups entries by set, so they are copied and
// sorted afresh.
Weight union_coalesced(absl::Span<const Weight* const> weights, std::size_t total, TokenUnionCache& cache) {
  EntryList entries;
  entries.reserve(total);
  for (const Weight* w : weights) {
    for (const TsidMapEntry& e : w->range_entries()) entries.push_back({e.set, e.start, e.end});
  }
  coalesce_repeated_token_body_ranges(entries);
  std::sort(entries.begin(), entries.end(),
            [](const WeightRangeEntry& a, const WeightRangeEntry& b) { return a.start < b.start; });
  const auto sorted = absl::MakeConstSpan(entries);
  return sweep_sorted(sorted, cache, [&] { return sorted_ends(sorted); });
}

}  // namespace

Weight union_all_multiway_rescan_with_cache(absl::Span<const WeightRangeEntry> sorted, TokenUnionCache& cache) {
  return rescan_sweep(sorted, cache);
}

Weight union_all_multiway_incremental_with_cache(absl::Span<const WeightRangeEntry> sorted, TokenUnionCache& cache) {
  return incremental_sweep(sorted, absl::MakeConstSpan(sorted_ends(sorted)), cache);
}

Weight union_all_multiway_impl_with_token_cache(absl::Span<const Weight* const> weights, bool coalesce,
                                                TokenUnionCache& cache) {
  std::size_t total = 0;
  for (const Weight* w : weights) total += w->range_entries().size();
  if (total == 0) return Weight::empty();
  if (coalesce && total >= kCoalesceFrom) return union_coalesced(weights, total, cache);
  const std::vector<BorrowedEntry> entries = merged_runs<BorrowedEntry>(
      weights, total, [](const BorrowedEntry& e) { return e.start; },
      [](const TsidMapEntry& e) { return BorrowedEntry{&e.set, e.start, e.end}; });
  auto merged_ends = [&] {
    return merged_runs<EndEvent>(
        weights, total, [](const EndEvent& e) { return e.first; },
        [](const TsidMapEntry& e) { return EndEvent{std::uint64_t{e.end} + 1, &e.set}; });
  };
  return sweep_sorted(absl::MakeConstSpan(entries), cache, merged_ends);
}

Weight union_all_multiway_with_token_cache(absl::Span<const Weight* const> weights, TokenUnionCache& cache) {
  return union_all_multiway_impl_with_token_cache(weights, false, cache);
}

Weight union_all_multiway_impl(absl::Span<const Weight* const> weights, bool coalesce) {
  TokenUnionCache cache;
  return union_all_multiway_impl_with_token_cache(weights, coalesce, cache);
}

Weight union_all_multiway(absl::Span<const Weight* const> weights) { return union_all_multiway_impl(weights, false); }

}  // namespace quenlor::weight

// Range containers: sorted vectors of inclusive u32 ranges.
//
// A sorted vector beats a tree here: token sets and TSID maps are built once,
// mostly by appending in ascending order, and then only read. Arithmetic on
// range ends goes through u64 so that an end of 0xFFFFFFFF never wraps.
#include "quenlor/weight/range_set.h"

#include <algorithm>

#include "quenlor/invariant/invariant.h"
#include "token_ranges.h"

namespace quenlor::weight {
namespace {

std::uint64_t width(const U32Range& r) { return std::uint64_t{r.end} - r.start + 1; }

}  // namespace

RangeSet RangeSet::from_ranges(absl::Span<const U32Range> ranges) {
  Ranges sorted;
  sorted.reserve(ranges.size());
  for (const U32Range& r : ranges) {
    if (r.start <= r.end) sorted.push_back(r);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const U32Range& a, const U32Range& b) { return a.start < b.start; });
  return from_canonical(merge_sorted_token_ranges(sorted));
}

RangeSet::Ranges merge_sorted_token_ranges(absl::Span<const U32Range> sorted) {
  RangeSet::Ranges out;
  for (const U32Range& r : sorted) {
    if (!out.empty() && std::uint64_t{r.start} <= std::uint64_t{out.back().end} + 1) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

RangeSet RangeSet::from_values(absl::Span<const std::uint32_t> values) {
  // Values mostly come ascending (token ids read in order): those merge
  // into runs in one pass; any other order is sorted as ranges first.
  Ranges runs;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t v = values[i];
    if (i > 0 && v < values[i - 1]) {
      Ranges ranges;
      ranges.reserve(values.size());
      for (std::uint32_t u : values) ranges.push_back({u, u});
      return from_ranges(ranges);
    }
    if (!runs.empty() && std::uint64_t{v} <= std::uint64_t{runs.back().end} + 1) {
      runs.back().end = v;
    } else {
      runs.push_back({v, v});
    }
  }
  return from_canonical(std::move(runs));
}

RangeSet RangeSet::from_canonical(Ranges ranges) {
  RangeSet out;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    QUENLOR_INVARIANT(ranges[i].start <= ranges[i].end, "token range end lies below its start");
    QUENLOR_INVARIANT(i == 0 || std::uint64_t{ranges[i - 1].end} + 1 < ranges[i].start,
                      "token ranges must be sorted, disjoint and non-touching");
    out.count_ += width(ranges[i]);
  }
  out.ranges_ = std::move(ranges);
  return out;
}

void RangeSet::insert(std::uint32_t start, std::uint32_t end) {
  if (end < start) return;
  // Ranges that overlap or touch [start, end] form one block [lo, hi).
  auto lo = std::lower_bound(ranges_.begin(), ranges_.end(), start, [](const U32Range& r, std::uint32_t s) {
    return std::uint64_t{r.end} + 1 < s;
  });
  auto hi = lo;
  U32Range merged{start, end};
  while (hi != ranges_.end() && std::uint64_t{hi->start} <= std::uint64_t{end} + 1) {
    merged.start = std::min(merged.start, hi->start);
    merged.end = std::max(merged.end, hi->end);
    count_ -= width(*hi);
    ++hi;
  }
  count_ += width(merged);
  if (lo == hi) {
    ranges_.insert(lo, merged);
  } else {
    *lo = merged;
    ranges_.erase(lo + 1, hi);
  }
}

bool RangeSet::contains(std::uint32_t value) const {
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), value,
                             [](const U32Range& r, std::uint32_t v) { return r.end < v; });
  return it != ranges_.end() && it->start <= value;
}

bool RangeSet::is_subset_of(const RangeSet& other) const {
  if (count_ > other.count_) return false;
  auto it = other.ranges_.begin();
  for (const U32Range& r : ranges_) {
    while (it != other.ranges_.end() && it->end < r.start) ++it;
    // Both sets are non-touching, so a containing range must hold r whole.
    if (it == other.ranges_.end() || it->start > r.start || it->end < r.end) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const RangeSet& set) {
  os << '{';
  const char* sep = "";
  for (const U32Range& r : set.ranges()) {
    os << sep << r.start;
    if (r.end != r.start) os << "..=" << r.end;
    sep = ", ";
  }
  return os << '}';
}

bool same_shared_token_set(const SharedTokenSet& a, const SharedTokenSet& b) {
  return a == b || *a == *b;
}

void TsidMap::insert(std::uint32_t start, std::uint32_t end, SharedTokenSet set) {
  if (end < start) return;
  auto touches_equal = [&](const TsidMapEntry& e) { return same_shared_token_set(e.set, set); };
  // Fast path: builders append in ascending order.
  if (entries_.empty() || entries_.back().end < start) {
    covered_ += width({start, end});
    if (!entries_.empty() && std::uint64_t{entries_.back().end} + 1 == start && touches_equal(entries_.back())) {
      entries_.back().end = end;
    } else {
      entries_.push_back({start, end, std::move(set)});
    }
    return;
  }
  // General path: [lo, hi) are the entries overlapping [start, end].
  auto lo = std::lower_bound(entries_.begin(), entries_.end(), start,
                             [](const TsidMapEntry& e, std::uint32_t s) { return e.end < s; });
  auto hi = lo;
  while (hi != entries_.end() && hi->start <= end) ++hi;
  Entries replacement;
  if (lo != hi && lo->start < start) replacement.push_back({lo->start, start - 1, lo->set});
  replacement.push_back({start, end, set});
  if (lo != hi && (hi - 1)->end > end) replacement.push_back({end + 1, (hi - 1)->end, (hi - 1)->set});
  for (auto it = lo; it != hi; ++it) covered_ -= width({it->start, it->end});
  for (const TsidMapEntry& e : replacement) covered_ += width({e.start, e.end});
  std::size_t at = static_cast<std::size_t>(lo - entries_.begin());
  entries_.erase(lo, hi);
  entries_.insert(entries_.begin() + at, replacement.begin(), replacement.end());
  // Merge the new range with equal touching neighbours; trimmed pieces carry
  // their old set, so they merge too when it equals the new one.
  std::size_t first = at > 0 ? at - 1 : 0;
  std::size_t last = std::min(entries_.size(), at + replacement.size() + 1);
  Entries merged;
  for (std::size_t i = first; i < last; ++i) {
    TsidMapEntry& e = entries_[i];
    if (!merged.empty() && std::uint64_t{merged.back().end} + 1 == e.start &&
        same_shared_token_set(merged.back().set, e.set)) {
      merged.back().end = e.end;
    } else {
      merged.push_back(std::move(e));
    }
  }
  entries_.erase(entries_.begin() + first, entries_.begin() + last);
  entries_.insert(entries_.begin() + first, std::make_move_iterator(merged.begin()),
                  std::make_move_iterator(merged.end()));
}

const TsidMapEntry* TsidMap::find(std::uint32_t key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const TsidMapEntry& e, std::uint32_t k) { return e.end < k; });
  return it != entries_.end() && it->start <= key ? &*it : nullptr;
}

std::ostream& operator<<(std::ostream& os, const TsidMap& map) {
  os << '{';
  const char* sep = "";
  for (const TsidMapEntry& e : map.entries()) {
    os << sep << e.start << "..=" << e.end << ": " << *e.set;
    sep = ", ";
  }
  return os << '}';
}

}  // namespace quenlor::weight

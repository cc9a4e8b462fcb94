// Difference, complement, the subset and disjointness tests, and the
// entry-by-entry rewrites (point and range overrides, coordinate lifting).
//
// The difference keeps the first operand's own handle when nothing was
// removed from it, and the token-set difference keeps S's handle when S and
// O are disjoint, so unchanged data keeps its identity.
#include <algorithm>

#include "absl/container/inlined_vector.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weight/op_memo.h"
#include "quenlor/weight/weight.h"

namespace quenlor::weight {
namespace {

bool have_common_token(const TokenSet& a, const TokenSet& b) {
  auto ia = a.ranges().begin(), ib = b.ranges().begin();
  while (ia != a.ranges().end() && ib != b.ranges().end()) {
    if (std::max(ia->start, ib->start) <= std::min(ia->end, ib->end)) return true;
    if (ia->end < ib->end) {
      ++ia;
    } else {
      ++ib;
    }
  }
  return false;
}

RangeSet::Ranges subtract_ranges(const TokenSet& s, const TokenSet& o) {
  RangeSet::Ranges out;
  auto io = o.ranges().begin();
  for (const U32Range& r : s.ranges()) {
    std::uint64_t p = r.start;
    while (io != o.ranges().end() && io->end < p) ++io;
    for (auto k = io; k != o.ranges().end() && k->start <= r.end && p <= r.end; ++k) {
      if (p < k->start) out.push_back({static_cast<std::uint32_t>(p), k->start - 1});
      p = std::uint64_t{k->end} + 1;
    }
    if (p <= r.end) out.push_back({static_cast<std::uint32_t>(p), r.end});
  }
  return out;
}

// S − O without the memo; null when empty.
SharedTokenSet token_difference(const SharedTokenSet& s, const SharedTokenSet& o) {
  if (same_shared_token_set(s, o)) return nullptr;
  if (s->count() <= o->count() && s->is_subset_of(*o)) return nullptr;
  if (!have_common_token(*s, *o)) return s;
  RangeSet::Ranges d = subtract_ranges(*s, *o);
  if (d.empty()) return nullptr;
  return shared_rangeset(TokenSet::from_canonical(std::move(d)));
}

// Adds entries to a list in TSID order, merging a touching entry with the
// same set into the last one and skipping empty ones.
template <typename List>
void add_merged(List& list, std::uint32_t start, std::uint32_t end, const SharedTokenSet& set) {
  if (end < start || set->empty()) return;
  if (!list.empty()) {
    WeightRangeEntry& last = list.back();
    if (last.end != kSentinelId && last.end + 1 == start && same_shared_token_set(last.set, set)) {
      last.end = end;
      return;
    }
  }
  list.push_back({set, start, end});
}

}  // namespace

Weight Weight::difference(const Weight& other) const {
  if (is_empty() || other.is_full()) return Weight::empty();
  if (other.is_empty()) return *this;
  if (map_ == other.map_) return Weight::empty();
  if (is_full()) return all();
  if (auto hit = lookup_memoized_weight_op(WeightOpKind::kDifference, *this, other)) return *std::move(hit);
  Weight r = difference_uncached(*this, other);
  store_memoized_weight_op(WeightOpKind::kDifference, *this, other, r);
  return r;
}

Weight Weight::difference_uncached(const Weight& a, const Weight& b) {
  const auto eb = b.range_entries();
  CompactRangeBuilder builder;
  bool keep = true;
  std::size_t j = 0;
  for (const TsidMapEntry& x : a.range_entries()) {
    std::uint32_t p = x.start;
    while (j < eb.size() && eb[j].end < p) ++j;
    while (true) {
      if (j == eb.size() || eb[j].start > x.end) {
        builder.push(p, x.end, x.set);
        break;
      }
      const TsidMapEntry& o = eb[j];
      if (p < o.start) {
        builder.push(p, o.start - 1, x.set);
        p = o.start;
      }
      const std::uint32_t hi = std::min(o.end, x.end);
      if (SharedTokenSet d = token_difference(x.set, o.set)) {
        keep = keep && same_shared_token_set(d, x.set);
        builder.push(p, hi, std::move(d));
      } else {
        keep = false;
        builder.flush();
      }
      if (x.end < o.end) break;
      ++j;
      if (o.end == x.end) break;
      p = hi + 1;
    }
  }
  if (keep) return a;
  return std::move(builder).finish();
}

Weight Weight::complement() const { return is_empty() ? all() : empty(); }

bool Weight::is_disjoint(const Weight& other) const {
  if (is_empty() || other.is_empty()) return true;
  if (map_ == other.map_ || is_full() || other.is_full()) return false;
  const auto ea = range_entries(), eb = other.range_entries();
  std::size_t i = 0, j = 0;
  while (i < ea.size() && j < eb.size()) {
    if (std::max(ea[i].start, eb[j].start) <= std::min(ea[i].end, eb[j].end) &&
        have_common_token(*ea[i].set, *eb[j].set)) {
      return false;
    }
    if (eb[j].end < ea[i].end) {
      ++j;
    } else {
      ++i;
    }
  }
  return true;
}

bool Weight::is_subset(const Weight& other) const {
  if (is_empty() || other.is_full()) return true;
  if (other.is_empty() || is_full()) return false;
  const auto ea = range_entries(), eb = other.range_entries();
  std::size_t j = 0;
  for (const TsidMapEntry& x : ea) {
    std::uint32_t p = x.start;
    while (true) {
      while (j < eb.size() && eb[j].end < p) ++j;
      if (j == eb.size() || eb[j].start > p) return false;
      const TsidMapEntry& o = eb[j];
      if (x.set->count() > o.set->count() || !x.set->is_subset_of(*o.set)) return false;
      if (o.end >= x.end) {
        if (o.end == x.end) ++j;
        break;
      }
      p = o.end + 1;
      ++j;
    }
  }
  return true;
}

Weight Weight::with_sparse_tsid_overrides(absl::Span<const TsidPointOverride> overrides) const {
  if (overrides.empty() || is_full()) return *this;
  CompactRangeBuilder builder;
  std::size_t k = 0;
  auto put = [&](const TsidPointOverride& o) {
    if (!o.second->empty()) builder.push(o.first, o.first, o.second);
  };
  for (const TsidMapEntry& e : range_entries()) {
    for (; k < overrides.size() && overrides[k].first < e.start; ++k) put(overrides[k]);
    std::uint64_t c = e.start;
    for (; k < overrides.size() && overrides[k].first <= e.end; ++k) {
      const std::uint32_t t = overrides[k].first;
      if (c < t) builder.push(static_cast<std::uint32_t>(c), t - 1, e.set);
      put(overrides[k]);
      c = std::uint64_t{t} + 1;
    }
    if (c <= e.end) builder.push(static_cast<std::uint32_t>(c), e.end, e.set);
  }
  for (; k < overrides.size(); ++k) put(overrides[k]);
  return std::move(builder).finish();
}

Weight Weight::with_sparse_tsid_range_overrides_intersection(absl::Span<const TsidRangeOverride> overrides,
                                                             const Weight& other) const {
  if (is_empty() || other.is_empty()) return empty();
  if (is_full() || overrides.empty()) return intersection(other);
  absl::InlinedVector<WeightRangeEntry, 16> overlay;
  const auto entries = range_entries();
  std::size_t i = 0;
  // The part of entry i not yet placed starts at `from`.
  std::uint64_t from = entries[0].start;
  auto next_entry = [&] {
    if (++i < entries.size()) from = entries[i].start;
  };
  for (const TsidRangeOverride& o : overrides) {
    while (i < entries.size() && entries[i].end < o.start) {
      add_merged(overlay, static_cast<std::uint32_t>(from), entries[i].end, entries[i].set);
      next_entry();
    }
    if (i < entries.size() && from < o.start) {
      add_merged(overlay, static_cast<std::uint32_t>(from), o.start - 1, entries[i].set);
    }
    add_merged(overlay, o.start, o.end, o.set);
    while (i < entries.size() && entries[i].end <= o.end) next_entry();
    if (i < entries.size() && from <= o.end) from = std::uint64_t{o.end} + 1;
  }
  for (; i < entries.size(); next_entry()) {
    add_merged(overlay, static_cast<std::uint32_t>(from), entries[i].end, entries[i].set);
  }
  CompactRangeBuilder builder;
  if (other.is_full()) {
    for (const WeightRangeEntry& e : overlay) builder.push(e.start, e.end, e.set);
    return std::move(builder).finish();
  }
  const auto eo = other.range_entries();
  absl::InlinedVector<std::pair<std::pair<const TokenSet*, const TokenSet*>, SharedTokenSet>, 8> results;
  std::size_t j = 0;
  for (const WeightRangeEntry& p : overlay) {
    while (j < eo.size() && eo[j].end < p.start) ++j;
    if (j == eo.size()) break;
    for (std::size_t k = j; k < eo.size() && eo[k].start <= p.end; ++k) {
      const std::pair<const TokenSet*, const TokenSet*> key{p.set.get(), eo[k].set.get()};
      auto found = std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.first == key; });
      if (found == results.end()) {
        results.emplace_back(key, shared_token_intersection(p.set, eo[k].set));
        found = results.end() - 1;
      }
      if (found->second) builder.push(std::max(p.start, eo[k].start), std::min(p.end, eo[k].end), found->second);
    }
  }
  return std::move(builder).finish();
}

Weight Weight::lift_sorted_coordinate_runs(absl::Span<const CoordinateRun> runs) const {
  const auto entries = range_entries();
  CompactRangeBuilder builder;
  std::size_t i = 0;
  for (const CoordinateRun& run : runs) {
    while (i < entries.size() && entries[i].end < run.source) ++i;
    if (i == entries.size()) break;
    if (entries[i].start > run.source) continue;
    builder.push(run.start, run.end, entries[i].set);
  }
  return std::move(builder).finish();
}

}  // namespace quenlor::weight

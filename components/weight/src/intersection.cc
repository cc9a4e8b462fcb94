// Weight intersection, the token-set intersection strategies and the
// intersection index.
//
// Intersection is the hottest operation of the algebra, so every path tries
// to hand back an operand's own handle: the token-set strategies return an
// operand when the intersection equals it, and the core merge sweep tracks
// whether one whole operand survives unchanged and returns it instead of
// interning a rebuilt copy.
#include <algorithm>
#include <atomic>

#include "absl/container/inlined_vector.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weight/op_memo.h"
#include "quenlor/weight/weight.h"
#include "entry_segments.h"

namespace quenlor::weight {
namespace {

RangeSet::Ranges merge_intersection(const TokenSet& a, const TokenSet& b) {
  RangeSet::Ranges out;
  auto ia = a.ranges().begin(), ib = b.ranges().begin();
  while (ia != a.ranges().end() && ib != b.ranges().end()) {
    const std::uint32_t lo = std::max(ia->start, ib->start);
    const std::uint32_t hi = std::min(ia->end, ib->end);
    if (lo <= hi) out.push_back({lo, hi});
    const std::uint32_t ea = ia->end, eb = ib->end;
    if (ea <= eb) ++ia;
    if (eb <= ea) ++ib;
  }
  return out;
}

// Interns a non-empty result; null for none.
SharedTokenSet intern_or_none(RangeSet::Ranges ranges) {
  if (ranges.empty()) return nullptr;
  return shared_rangeset(TokenSet::from_canonical(std::move(ranges)));
}

SharedTokenSet none_if_empty(SharedTokenSet set) {
  if (set == nullptr || set->empty()) return nullptr;
  return set;
}

SharedTokenSet plain_token_intersection(const SharedTokenSet& a, const SharedTokenSet& b) {
  if (a == b || *a == *b) return a;
  if (a->count() <= b->count() && a->is_subset_of(*b)) return a;
  if (b->count() <= a->count() && b->is_subset_of(*a)) return b;
  if (SharedTokenSet hit = lookup_memoized_token_set_op(WeightOpKind::kIntersection, a, b)) return none_if_empty(hit);
  SharedTokenSet result = intern_or_none(merge_intersection(*a, *b));
  store_memoized_token_set_op(WeightOpKind::kIntersection, a, b, result ? result : empty_rangeset());
  return result;
}

bool within(const TsidMapEntry& inner, const TsidMapEntry& outer) {
  return outer.start <= inner.start && inner.end <= outer.end;
}

Weight intersect_two_single_entries(const TsidMapEntry& a, const TsidMapEntry& b) {
  CompactRangeBuilder builder;
  for_each_two_entry_segment(a, b, [&](std::uint32_t start, std::uint32_t end, bool in_a, bool in_b) {
    if (!in_a || !in_b) return;
    if (SharedTokenSet t = shared_token_intersection(a.set, b.set)) builder.push(start, end, std::move(t));
  });
  return std::move(builder).finish();
}

Weight intersect_sweep(const Weight& a, const Weight& b) {
  const auto ea = a.range_entries(), eb = b.range_entries();
  CompactRangeBuilder builder;
  bool keep_a = true, keep_b = true;
  std::size_t i = 0, j = 0;
  while (i < ea.size() && j < eb.size()) {
    const TsidMapEntry& x = ea[i];
    const TsidMapEntry& y = eb[j];
    const std::uint32_t lo = std::max(x.start, y.start), hi = std::min(x.end, y.end);
    if (lo <= hi) {
      SharedTokenSet t = shared_token_intersection(x.set, y.set);
      if (t) {
        keep_a = keep_a && within(x, y) && t == x.set;
        keep_b = keep_b && within(y, x) && t == y.set;
        builder.push(lo, hi, std::move(t));
      } else {
        keep_a = keep_b = false;
      }
    } else if (x.end < y.start) {
      keep_a = false;
    } else {
      keep_b = false;
    }
    const std::uint32_t xe = x.end, ye = y.end;
    if (xe <= ye) ++i;
    if (ye <= xe) ++j;
  }
  const bool a_done = i == ea.size(), b_done = j == eb.size();
  if (a_done && b_done) {
    if (keep_a) return a;
    if (keep_b) return b;
  } else if (a_done) {
    if (keep_a) return a;
  } else if (keep_b) {
    return b;
  }
  return std::move(builder).finish();
}

// Remembered set results of one call, keyed by identities.
template <std::size_t N>
using ResultList = absl::InlinedVector<std::pair<std::pair<const TokenSet*, const TokenSet*>, SharedTokenSet>, N>;

template <std::size_t N>
SharedTokenSet remembered_intersection(ResultList<N>& list, const SharedTokenSet& p, const SharedTokenSet& q) {
  const std::pair<const TokenSet*, const TokenSet*> key{p.get(), q.get()};
  for (const auto& [k, r] : list) {
    if (k == key) return r;
  }
  SharedTokenSet r = shared_token_intersection(p, q);
  list.emplace_back(key, r);
  return r;
}

}  // namespace

SharedTokenSet shared_token_intersection(const SharedTokenSet& a, const SharedTokenSet& b) {
  switch (token_intersection_mode()) {
    case TokenIntersectionMode::kMemo:
      return shared_token_intersection_cached(a, b, false);
    case TokenIntersectionMode::kSweep:
      return shared_token_intersection_cached(a, b, true);
    case TokenIntersectionMode::kPlain:
      break;
  }
  return plain_token_intersection(a, b);
}

SharedTokenSet shared_token_intersection_cached(const SharedTokenSet& a, const SharedTokenSet& b, bool sweep) {
  if (a == b || a->empty()) return none_if_empty(a);
  if (b->empty()) return nullptr;
  if (SharedTokenSet hit = lookup_memoized_token_set_op(WeightOpKind::kIntersection, a, b)) {
    if (hit->count() == a->count()) return a;
    if (hit->count() == b->count()) return b;
    return none_if_empty(std::move(hit));
  }
  SharedTokenSet r;
  if (!sweep) {
    if (a->count() <= b->count() && a->is_subset_of(*b)) {
      r = a;
    } else if (b->count() <= a->count() && b->is_subset_of(*a)) {
      r = b;
    } else {
      RangeSet::Ranges ranges = merge_intersection(*a, *b);
      r = ranges.empty() ? empty_rangeset() : shared_rangeset(TokenSet::from_canonical(std::move(ranges)));
    }
  } else {
    absl::InlinedVector<U32Range, 8> overlap;
    std::uint64_t count = 0;
    auto ia = a->ranges().begin(), ib = b->ranges().begin();
    while (ia != a->ranges().end() && ib != b->ranges().end()) {
      const std::uint32_t lo = std::max(ia->start, ib->start), hi = std::min(ia->end, ib->end);
      if (lo <= hi) {
        overlap.push_back({lo, hi});
        count += std::uint64_t{hi} - lo + 1;
      }
      const std::uint32_t ea = ia->end, eb = ib->end;
      if (ea <= eb) ++ia;
      if (eb <= ea) ++ib;
    }
    if (count == a->count()) {
      r = a;
    } else if (count == b->count()) {
      r = b;
    } else if (count == 0) {
      r = empty_rangeset();
    } else {
      r = shared_rangeset(TokenSet::from_canonical(RangeSet::Ranges(overlap.begin(), overlap.end())));
    }
  }
  store_memoized_token_set_op(WeightOpKind::kIntersection, a, b, r);
  return none_if_empty(std::move(r));
}

Weight Weight::intersection(const Weight& other) const {
  if (is_empty() || other.is_empty()) return Weight::empty();
  if (map_ == other.map_) return *this;
  if (is_full()) return other;
  if (other.is_full()) return *this;
  if (auto hit = lookup_public_weight_intersection(*this, other)) return *std::move(hit);
  Weight r = intersection_uncached_impl(*this, other);
  store_public_weight_intersection(*this, other, r);
  return r;
}

Weight Weight::intersection_uncached(const Weight& other) const {
  if (is_empty() || other.is_empty()) return Weight::empty();
  if (map_ == other.map_) return *this;
  if (is_full()) return other;
  if (other.is_full()) return *this;
  return intersection_uncached_impl(*this, other);
}

Weight Weight::intersection_uncached_impl(const Weight& a, const Weight& b) {
  if (a.is_empty() || b.is_empty()) return Weight::empty();
  const auto ea = a.range_entries(), eb = b.range_entries();
  if (ea.size() == 1 && eb.size() == 1) return intersect_two_single_entries(ea[0], eb[0]);
  if (ea.size() == 1) return intersect_single_entry_with_weight({ea[0].set, ea[0].start, ea[0].end}, b);
  if (eb.size() == 1) return intersect_single_entry_with_weight({eb[0].set, eb[0].start, eb[0].end}, a);
  return intersect_sweep(a, b);
}

Weight Weight::intersect_single_parts(std::uint32_t start, std::uint32_t end, const SharedTokenSet& set) const {
  return intersect_single_entry_with_weight({set, start, end}, *this);
}

Weight intersect_single_entry_with_weight(const WeightRangeEntry& entry, const Weight& w) {
  const auto entries = w.range_entries();
  if (entries.empty()) return Weight::empty();
  const SharedTokenSet& s = entry.set;
  if (entry.start == entry.end) {
    const std::uint32_t t = entry.start;
    const TsidMapEntry* hit = nullptr;
    if (entries[0].start <= t && t <= entries[0].end) {
      hit = &entries[0];
    } else if (t < entries[0].start) {
      return Weight::empty();
    } else {
      hit = w.shared_map()->find(t);
      if (hit == nullptr) return Weight::empty();
    }
    SharedTokenSet r = same_shared_token_set(hit->set, s) ? s : shared_token_intersection(s, hit->set);
    if (!r) return Weight::empty();
    CompactRangeBuilder builder;
    builder.push(t, t, std::move(r));
    return std::move(builder).finish();
  }
  CompactRangeBuilder builder;
  absl::InlinedVector<std::pair<const TokenSet*, SharedTokenSet>, 8> results;
  auto it = std::lower_bound(entries.begin(), entries.end(), entry.start,
                             [](const TsidMapEntry& e, std::uint32_t v) { return e.end < v; });
  for (; it != entries.end() && it->start <= entry.end; ++it) {
    const std::uint32_t lo = std::max(it->start, entry.start), hi = std::min(it->end, entry.end);
    if (same_shared_token_set(it->set, s)) {
      builder.push(lo, hi, s);
      continue;
    }
    auto found = std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.first == it->set.get(); });
    if (found == results.end()) {
      results.emplace_back(it->set.get(), shared_token_intersection(s, it->set));
      found = results.end() - 1;
    }
    if (found->second) builder.push(lo, hi, found->second);
  }
  return std::move(builder).finish();
}

WeightIntersectionIndex Weight::intersection_index() const { return WeightIntersectionIndex(*this); }

Weight Weight::intersection_with_index(const WeightIntersectionIndex& index) const {
  const Weight& w = index.weight();
  if (is_empty() || w.is_empty()) return Weight::empty();
  if (map_ == w.map_) return *this;
  if (is_full()) return w;
  if (w.is_full()) return *this;
  if (auto hit = lookup_public_weight_intersection(*this, w)) return *std::move(hit);
  Weight r = intersect_weight_with_index(*this, index.entries());
  store_public_weight_intersection(*this, w, r);
  return r;
}

Weight intersect_weight_with_index(const Weight& w, absl::Span<const WeightRangeEntry> entries) {
  CompactRangeBuilder builder;
  ResultList<8> results;
  for (const TsidMapEntry& e : w.range_entries()) {
    auto j = std::lower_bound(entries.begin(), entries.end(), e.start,
                              [](const WeightRangeEntry& x, std::uint32_t v) { return x.end < v; });
    for (; j != entries.end() && j->start <= e.end; ++j) {
      SharedTokenSet r = remembered_intersection(results, e.set, j->set);
      if (r) builder.push(std::max(e.start, j->start), std::min(e.end, j->end), std::move(r));
    }
  }
  return std::move(builder).finish();
}

}  // namespace quenlor::weight

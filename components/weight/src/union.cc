// Weight union: two-way, many-way and over per-TSID point entries.
//
// The two-way core merges the two entry lists: operands with disjoint TSID
// spans are concatenated, two single-entry operands are split at their (at
// most four) boundaries, everything else goes through a merge sweep that
// unites token sets where entries overlap. Results go through the builder and
// the interner, so a result equal to a live weight is that weight's handle.
// The many-way entries drop empty, full and repeated inputs, try the
// single-TSID short cut, then fold pairwise (up to four inputs) or run the
// multiway union.
#include <algorithm>

#include "absl/container/btree_map.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/op_memo.h"
#include "quenlor/weight/token_union.h"
#include "quenlor/weight/weight.h"
#include "entry_segments.h"

namespace quenlor::weight {
namespace {

constexpr std::size_t kFoldUpTo = 4;

void push_all(CompactRangeBuilder& builder, absl::Span<const TsidMapEntry> entries) {
  for (const TsidMapEntry& e : entries) builder.push(e.start, e.end, e.set);
}

Weight union_two_single_entries(const TsidMapEntry& a, const TsidMapEntry& b) {
  CompactRangeBuilder builder;
  for_each_two_entry_segment(a, b, [&](std::uint32_t start, std::uint32_t end, bool in_a, bool in_b) {
    if (in_a && in_b) {
      builder.push(start, end, shared_token_union(a.set, b.set));
    } else if (in_a || in_b) {
      builder.push(start, end, in_a ? a.set : b.set);
    }
  });
  return std::move(builder).finish();
}

Weight union_sweep(absl::Span<const TsidMapEntry> a_entries, absl::Span<const TsidMapEntry> b_entries) {
  CompactRangeBuilder builder;
  std::size_t ia = 0, ib = 0;
  // Current entries; their starts rise as overlapping parts are emitted.
  TsidMapEntry ca = a_entries[0], cb = b_entries[0];
  while (ia < a_entries.size() || ib < b_entries.size()) {
    if (ib == b_entries.size()) {
      builder.push(ca.start, ca.end, ca.set);
      push_all(builder, a_entries.subspan(ia + 1));
      break;
    }
    if (ia == a_entries.size()) {
      builder.push(cb.start, cb.end, cb.set);
      push_all(builder, b_entries.subspan(ib + 1));
      break;
    }
    auto advance_a = [&] {
      if (++ia < a_entries.size()) ca = a_entries[ia];
    };
    auto advance_b = [&] {
      if (++ib < b_entries.size()) cb = b_entries[ib];
    };
    if (ca.end < cb.start) {
      builder.push(ca.start, ca.end, ca.set);
      advance_a();
      continue;
    }
    if (cb.end < ca.start) {
      builder.push(cb.start, cb.end, cb.set);
      advance_b();
      continue;
    }
    if (ca.start < cb.start) {
      builder.push(ca.start, cb.start - 1, ca.set);
      ca.start = cb.start;
    } else if (cb.start < ca.start) {
      builder.push(cb.start, ca.start - 1, cb.set);
      cb.start = ca.start;
    }
    const std::uint32_t m = std::min(ca.end, cb.end);
    builder.push(ca.start, m, shared_token_union(ca.set, cb.set));
    if (ca.end == m && cb.end == m) {
      advance_a();
      advance_b();
    } else if (ca.end == m) {
      cb.start = m + 1;
      advance_a();
    } else {
      QUENLOR_INVARIANT(cb.end == m, "one of two overlapping entries ends at the overlap end");
      ca.start = m + 1;
      advance_b();
    }
  }
  return std::move(builder).finish();
}

Weight fold_union(absl::Span<const Weight* const> refs, detail::PairUnion pair_union) {
  Weight result = *refs[0];
  for (const Weight* w : refs.subspan(1)) result = pair_union(result, *w);
  return result;
}

void sort_and_dedupe(WeightRefs& refs) {
  std::sort(refs.begin(), refs.end(), [](const Weight* a, const Weight* b) { return a->ptr_key() < b->ptr_key(); });
  refs.erase(std::unique(refs.begin(), refs.end(),
                         [](const Weight* a, const Weight* b) { return a->ptr_key() == b->ptr_key(); }),
             refs.end());
}

// Appends the per-TSID table as one-TSID runs; equal neighbours merge.
Weight finish_point_table(const absl::btree_map<std::uint32_t, SharedTokenSet>& table) {
  CompactRangeBuilder builder;
  for (const auto& [tsid, set] : table) builder.push(tsid, tsid, set);
  return std::move(builder).finish();
}

void add_point(absl::btree_map<std::uint32_t, SharedTokenSet>& table, std::uint32_t tsid, const SharedTokenSet& set) {
  auto [it, inserted] = table.try_emplace(tsid, set);
  if (!inserted) it->second = shared_token_union(it->second, set);
}

}  // namespace

Weight Weight::union_with(const Weight& other) const {
  if (is_full() || other.is_full()) return all();
  if (is_empty()) return other;
  if (other.is_empty() || map_ == other.map_) return *this;
  if (auto hit = lookup_memoized_weight_op(WeightOpKind::kUnion, *this, other)) return *std::move(hit);
  Weight result = union_uncached(*this, other);
  store_memoized_weight_op(WeightOpKind::kUnion, *this, other, result);
  return result;
}

Weight Weight::union_uncached(const Weight& a, const Weight& b) {
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  const auto ea = a.range_entries();
  const auto eb = b.range_entries();
  if (ea.back().end < eb.front().start || eb.back().end < ea.front().start) {
    const bool a_first = ea.back().end < eb.front().start;
    CompactRangeBuilder builder;
    push_all(builder, a_first ? ea : eb);
    push_all(builder, a_first ? eb : ea);
    return std::move(builder).finish();
  }
  if (ea.size() == 1 && eb.size() == 1) return union_two_single_entries(ea[0], eb[0]);
  return union_sweep(ea, eb);
}

std::optional<Weight> union_all_single_tsid_entries(absl::Span<const Weight* const> weights) {
  for (const Weight* w : weights) {
    const auto entries = w->range_entries();
    if (entries.size() != 1 || entries[0].start != entries[0].end || entries[0].start == kSentinelId) {
      return std::nullopt;
    }
  }
  absl::btree_map<std::uint32_t, SharedTokenSet> table;
  for (const Weight* w : weights) {
    const TsidMapEntry& e = w->range_entries()[0];
    add_point(table, e.start, e.set);
  }
  return finish_point_table(table);
}

Weight Weight::union_single_tsid_shared_entries(absl::Span<const std::pair<std::uint32_t, SharedTokenSet>> pairs) {
  absl::btree_map<std::uint32_t, SharedTokenSet> table;
  for (const auto& [tsid, set] : pairs) add_point(table, tsid, set);
  return finish_point_table(table);
}

Weight Weight::union_sorted_point_entries(absl::Span<const std::pair<std::uint32_t, SharedTokenSet>> pairs) {
  CompactRangeBuilder builder;
  std::optional<std::pair<std::uint32_t, SharedTokenSet>> pending;
  for (const auto& [tsid, set] : pairs) {
    if (set->empty()) continue;
    if (pending && pending->first == tsid) {
      pending->second = shared_token_union(pending->second, set);
      continue;
    }
    if (pending) builder.push(pending->first, pending->first, std::move(pending->second));
    pending.emplace(tsid, set);
  }
  if (pending) builder.push(pending->first, pending->first, std::move(pending->second));
  return std::move(builder).finish();
}

Weight Weight::union_all_reconstruction(absl::Span<const Weight> weights) {
  WeightRefs refs;
  if (!detail::collect_union_inputs(weights, refs)) return all();
  return detail::union_all_collected(refs, true);
}

namespace detail {

Weight union_all_collected(WeightRefs& refs, bool coalesce) {
  return union_all_collected_with(
      refs, [](const Weight& a, const Weight& b) { return a.union_with(b); },
      [&](absl::Span<const Weight* const> ws) { return union_all_multiway_impl(ws, coalesce); });
}

Weight union_all_collected_with(WeightRefs& refs, PairUnion pair_union, MultiwayUnion multiway) {
  if (refs.empty()) return Weight::empty();
  if (refs.size() == 1) return *refs[0];
  if (refs.size() <= kFoldUpTo) {
    if (auto r = union_all_single_tsid_entries(refs)) return *std::move(r);
    return fold_union(refs, pair_union);
  }
  sort_and_dedupe(refs);
  if (refs.size() == 1) return *refs[0];
  if (auto r = union_all_single_tsid_entries(refs)) return *std::move(r);
  if (refs.size() > kFoldUpTo) return multiway(refs);
  return fold_union(refs, pair_union);
}

Weight union_all_direct_collected(WeightRefs& refs) {
  sort_and_dedupe(refs);
  if (refs.empty()) return Weight::empty();
  if (refs.size() == 1) return *refs[0];
  if (auto r = union_all_single_tsid_entries(refs)) return *std::move(r);
  return union_all_multiway(refs);
}

}  // namespace detail
}  // namespace quenlor::weight

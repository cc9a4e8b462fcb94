// The switch snapshot, shared records and the domain-restricted weight
// comparisons of the acyclic minimiser.
#include <algorithm>
#include <deque>
#include <limits>
#include <bit>

#include "automata/switches.h"
#include "automata/weighted_u32/minimize_acyclic_detail.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/fx_hash.h"

namespace quenlor::weighted_automata::minimize_acyclic {

using weight::TsidMapEntry;
using weight::U32Range;

// ---- switches ----------------------------------------------------------------

RouteCounters& route_counters() {
  static RouteCounters counters;
  return counters;
}

// ---- records -------------------------------------------------------------------

std::optional<std::vector<std::uint32_t>> compute_topo_order(const DWA& dwa) {
  const std::size_t n = dwa.states.size();
  std::vector<std::uint32_t> in_degree(n, 0);
  for (const DWAState& s : dwa.states) {
    auto it = s.transitions.entries();
    while (auto e = it.next()) {
      if (e->target < n) ++in_degree[e->target];
    }
  }
  std::vector<std::uint32_t> order;
  order.reserve(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (in_degree[s] == 0) order.push_back(s);
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto it = dwa.states[order[i]].transitions.entries();
    while (auto e = it.next()) {
      if (e->target < n && --in_degree[e->target] == 0) order.push_back(e->target);
    }
  }
  if (order.size() != n) return std::nullopt;
  return order;
}

ExactGroupSummary build_exact_group_summary(absl::Span<const std::size_t> members, absl::Span<const Weight> domains,
                                            absl::Span<const ClassProfile> profiles) {
  ExactGroupSummary out;
  std::vector<const Weight*> ds, finals;
  absl::btree_map<std::int32_t, std::vector<const Weight*>> by_label;
  for (std::size_t m : members) {
    QUENLOR_INVARIANT(m < domains.size() && m < profiles.size(), "group summary member out of range");
    ds.push_back(&domains[m]);
    if (profiles[m].final_weight) finals.push_back(&*profiles[m].final_weight);
    for (const auto& [label, w] : profiles[m].weight_edges) by_label[label].push_back(&w);
  }
  out.domain = Weight::union_all(ds);
  if (!finals.empty()) out.final_weight = Weight::union_all(finals);
  for (const auto& [label, list] : by_label) out.transitions.emplace_back(label, Weight::union_all(list));
  return out;
}

// ---- token-level tests ----------------------------------------------------------

namespace {

using Ranges = absl::Span<const U32Range>;

bool sets_meet(Ranges a, Ranges b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::max(a[i].start, b[j].start) <= std::min(a[i].end, b[j].end)) return true;
    if (a[i].end < b[j].end) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// The common ranges of a and b.
absl::InlinedVector<U32Range, 4> common_ranges(Ranges a, Ranges b) {
  absl::InlinedVector<U32Range, 4> out;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint32_t lo = std::max(a[i].start, b[j].start), hi = std::min(a[i].end, b[j].end);
    if (lo <= hi) out.push_back({lo, hi});
    if (a[i].end < b[j].end) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

// Whether every token of `domain` lies in both a and b or in neither.
bool membership_agrees(Ranges a, Ranges b, Ranges domain) {
  std::size_t i = 0, j = 0;
  for (const U32Range& d : domain) {
    std::uint64_t p = d.start;
    while (p <= d.end) {
      while (i < a.size() && a[i].end < p) ++i;
      while (j < b.size() && b[j].end < p) ++j;
      const bool in_a = i < a.size() && a[i].start <= p, in_b = j < b.size() && b[j].start <= p;
      if (in_a != in_b) return false;
      const std::uint64_t next_a = i < a.size() ? (in_a ? std::uint64_t{a[i].end} + 1 : a[i].start) : ~std::uint64_t{0};
      const std::uint64_t next_b = j < b.size() ? (in_b ? std::uint64_t{b[j].end} + 1 : b[j].start) : ~std::uint64_t{0};
      p = std::min(next_a, next_b);
    }
  }
  return true;
}

bool same_set(const TokenSet* a, const TokenSet* b) { return a == b || (a->count() == b->count() && *a == *b); }

// Cursor over one weight's entries, moving forward only.
struct EntryCursor {
  absl::Span<const TsidMapEntry> entries;
  std::size_t i = 0;
  const TokenSet* at(std::uint64_t t) {
    while (i < entries.size() && entries[i].end < t) ++i;
    return i < entries.size() && entries[i].start <= t ? entries[i].set.get() : nullptr;
  }
  // The first TSID after t where the covering entry may change.
  std::uint64_t next(std::uint64_t t) const {
    if (i >= entries.size()) return std::uint64_t{1} << 32;
    if (entries[i].start <= t) return std::uint64_t{entries[i].end} + 1;
    return entries[i].start;
  }
};

// Cuts [lo, hi] at the entry boundaries of a and b; `piece(A, B)` judges
// each piece by the two covering sets (null when uncovered).
template <typename Piece>
bool for_each_piece(std::uint64_t lo, std::uint64_t hi, EntryCursor& ca, EntryCursor& cb, Piece&& piece) {
  std::uint64_t x = lo;
  while (x <= hi) {
    const TokenSet* a = ca.at(x);
    const TokenSet* b = cb.at(x);
    if (!piece(a, b)) return false;
    x = std::min({hi + 1, ca.next(x), cb.next(x)});
  }
  return true;
}

}  // namespace

bool token_sets_intersect_three(const TokenSet& a, const TokenSet& b, const TokenSet& c) {
  const Ranges ra = a.ranges(), rb = b.ranges(), rc = c.ranges();
  std::size_t i = 0, j = 0, k = 0;
  while (i < ra.size() && j < rb.size() && k < rc.size()) {
    const std::uint32_t lo = std::max({ra[i].start, rb[j].start, rc[k].start});
    const std::uint32_t hi = std::min({ra[i].end, rb[j].end, rc[k].end});
    if (lo <= hi) return true;
    if (ra[i].end == hi) ++i;
    if (rb[j].end == hi) ++j;
    if (rc[k].end == hi) ++k;
  }
  return false;
}

bool weights_equal_on_domain(const Weight& a_in, const Weight& b_in, const Weight& d) {
  if (a_in.ptr_key() == b_in.ptr_key() || d.is_empty()) return true;
  if (d.is_full()) return a_in == b_in;
  // Inside d a full weight holds exactly d's pairs.
  const Weight& a = a_in.is_full() ? d : a_in;
  const Weight& b = b_in.is_full() ? d : b_in;
  if (a.ptr_key() == b.ptr_key()) return true;
  EntryCursor ca{a.range_entries()}, cb{b.range_entries()};
  for (const TsidMapEntry& e : d.range_entries()) {
    const Ranges dr = e.set->ranges();
    if (dr.empty()) continue;
    const bool ok = for_each_piece(e.start, e.end, ca, cb, [&](const TokenSet* x, const TokenSet* y) {
      if (!x && !y) return true;
      if (x && y) return same_set(x, y) || membership_agrees(x->ranges(), y->ranges(), dr);
      return !sets_meet((x ? x : y)->ranges(), dr);
    });
    if (!ok) return false;
  }
  return true;
}

namespace {

// Walks the overlaps of d1's and d2's entries whose token sets meet;
// `overlap(lo, hi, D1, D2)` returns false to stop with false.
template <typename Overlap>
bool for_each_domain_overlap(const Weight& d1, const Weight& d2, Overlap&& overlap) {
  const auto e1 = d1.range_entries(), e2 = d2.range_entries();
  std::size_t i = 0, j = 0;
  while (i < e1.size() && j < e2.size()) {
    if (e1[i].end < e2[j].start) {
      ++i;
      continue;
    }
    if (e2[j].end < e1[i].start) {
      ++j;
      continue;
    }
    const std::uint32_t lo = std::max(e1[i].start, e2[j].start), hi = std::min(e1[i].end, e2[j].end);
    if (sets_meet(e1[i].set->ranges(), e2[j].set->ranges()) && !overlap(lo, hi, *e1[i].set, *e2[j].set)) return false;
    const std::uint32_t end1 = e1[i].end, end2 = e2[j].end;
    if (end1 <= end2) ++i;
    if (end2 <= end1) ++j;
  }
  return true;
}

}  // namespace

bool weights_equal_on_domain_intersection(const Weight& a_in, const Weight& b_in, const Weight& d1, const Weight& d2) {
  if (a_in.ptr_key() == b_in.ptr_key() || d1.is_empty() || d2.is_empty()) return true;
  if (d1.is_full()) return weights_equal_on_domain(a_in, b_in, d2);
  if (d2.is_full()) return weights_equal_on_domain(a_in, b_in, d1);
  const Weight& a = a_in.is_full() ? d1 : a_in;
  const Weight& b = b_in.is_full() ? d1 : b_in;
  if (a.ptr_key() == b.ptr_key()) return true;
  EntryCursor ca{a.range_entries()}, cb{b.range_entries()};
  return for_each_domain_overlap(d1, d2, [&](std::uint32_t lo, std::uint32_t hi, const TokenSet& s1, const TokenSet& s2) {
    std::optional<absl::InlinedVector<U32Range, 4>> common;
    return for_each_piece(lo, hi, ca, cb, [&](const TokenSet* x, const TokenSet* y) {
      if (!x && !y) return true;
      if (x && y) {
        if (same_set(x, y)) return true;
        if (!common) common = common_ranges(s1.ranges(), s2.ranges());
        return membership_agrees(x->ranges(), y->ranges(), *common);
      }
      return !token_sets_intersect_three(x ? *x : *y, s1, s2);
    });
  });
}

bool weight_is_disjoint_from_domain_intersection(const Weight& w_in, const Weight& d1, const Weight& d2) {
  if (w_in.is_empty() || d1.is_empty() || d2.is_empty()) return true;
  if (d1.is_full() && d2.is_full()) return false;
  if (d1.is_full()) return w_in.is_disjoint(d2);
  if (d2.is_full()) return w_in.is_disjoint(d1);
  const Weight& w = w_in.is_full() ? d1 : w_in;
  const auto ew = w.range_entries();
  std::size_t k = 0;
  return for_each_domain_overlap(d1, d2, [&](std::uint32_t lo, std::uint32_t hi, const TokenSet& s1, const TokenSet& s2) {
    while (k < ew.size() && ew[k].end < lo) ++k;
    for (std::size_t m = k; m < ew.size() && ew[m].start <= hi; ++m) {
      if (token_sets_intersect_three(*ew[m].set, s1, s2)) return false;
    }
    return true;
  });
}

bool sorted_weights_compatible_on_domain_intersection(absl::Span<const std::pair<std::int32_t, Weight>> xs,
                                                      absl::Span<const std::pair<std::int32_t, Weight>> ys,
                                                      const Weight& d1, const Weight& d2) {
  std::size_t i = 0, j = 0;
  while (i < xs.size() && j < ys.size()) {
    if (xs[i].first == ys[j].first) {
      const Weight& x = xs[i].second;
      const Weight& y = ys[j].second;
      if (!(x == y)) {
        const bool p = weight_is_disjoint_from_domain_intersection(x, d1, d2);
        const bool q = weight_is_disjoint_from_domain_intersection(y, d1, d2);
        if (p != q) return false;
        if (!p && !weights_equal_on_domain_intersection(x, y, d1, d2)) return false;
      }
      ++i;
      ++j;
    } else if (xs[i].first < ys[j].first) {
      if (!weight_is_disjoint_from_domain_intersection(xs[i++].second, d1, d2)) return false;
    } else {
      if (!weight_is_disjoint_from_domain_intersection(ys[j++].second, d1, d2)) return false;
    }
  }
  for (; i < xs.size(); ++i) {
    if (!weight_is_disjoint_from_domain_intersection(xs[i].second, d1, d2)) return false;
  }
  for (; j < ys.size(); ++j) {
    if (!weight_is_disjoint_from_domain_intersection(ys[j].second, d1, d2)) return false;
  }
  return true;
}

std::size_t PairKeyHash::operator()(const std::pair<std::uintptr_t, std::uintptr_t>& k) const {
  return weight::FxHasher().add(k.first).add(k.second).finish();
}

Weight memoized_intersection(IntersectionMemo& memo, const Weight& a, const Weight& b,
                             const weight::WeightIntersectionIndex* index) {
  if (a.is_empty() || b.is_empty()) return Weight::empty();
  if (a.is_full()) return b;
  if (b.is_full()) return a;
  const std::uintptr_t ka = a.ptr_key(), kb = b.ptr_key();
  const std::pair<std::uintptr_t, std::uintptr_t> key{std::min(ka, kb), std::max(ka, kb)};
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  Weight r = index ? a.intersection_with_index(*index) : a.intersection(b);
  memo.emplace(key, r);
  return r;
}

}  // namespace quenlor::weighted_automata::minimize_acyclic

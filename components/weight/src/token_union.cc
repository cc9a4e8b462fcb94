// Two-set token union with its per-thread memo, and the union of an active
// list of sets through the token-union cache.
//
// Identical, equal and nested operands are answered without building a set,
// so the result is an operand's own handle whenever the union equals one.
#include "quenlor/weight/token_union.h"

#include <algorithm>

#include "quenlor/weight/fx_hash.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weight/op_memo.h"
#include "token_ranges.h"

namespace quenlor::weight {

namespace {

bool by_start_then_end(const U32Range& a, const U32Range& b) {
  return a.start != b.start ? a.start < b.start : a.end < b.end;
}

}  // namespace

SharedTokenSet shared_token_union(const SharedTokenSet& a, const SharedTokenSet& b) {
  if (a == b || *a == *b) return b;
  if (a->count() <= b->count() && a->is_subset_of(*b)) return b;
  if (b->count() <= a->count() && b->is_subset_of(*a)) return a;
  if (SharedTokenSet hit = lookup_memoized_token_set_op(WeightOpKind::kUnion, a, b)) return hit;
  std::vector<U32Range> both;
  both.reserve(a->range_count() + b->range_count());
  std::merge(a->ranges().begin(), a->ranges().end(), b->ranges().begin(), b->ranges().end(),
             std::back_inserter(both), by_start_then_end);
  SharedTokenSet result = shared_rangeset(TokenSet::from_canonical(merge_sorted_token_ranges(both)));
  store_memoized_token_set_op(WeightOpKind::kUnion, a, b, result);
  return result;
}

std::uint64_t TokenUnionCache::hash_term(std::uintptr_t id) {
  // Identities are aligned addresses: fold the high product bits down so
  // that the table's low control bits vary.
  const std::uint64_t h = fx_step(0, id);
  return h ^ (h >> 29);
}

std::uint64_t TokenUnionCache::hash_of(absl::Span<const std::uintptr_t> key) {
  std::uint64_t h = 0;
  for (std::uintptr_t id : key) h += hash_term(id);
  return h;
}

std::size_t TokenUnionCache::KeyHash::operator()(absl::Span<const std::uintptr_t> key) const { return hash_of(key); }

SharedTokenSet TokenUnionCache::find(absl::Span<const std::uintptr_t> key, std::uint64_t hash) {
  auto it = entries_.find(key, hash);
  if (it == entries_.end()) return nullptr;
  ++hits_;
  return it->second.value;
}

void TokenUnionCache::insert(absl::Span<const SharedTokenSet* const> sets, absl::Span<const std::uintptr_t> key,
                             SharedTokenSet value) {
  Entry entry{std::move(value), {}};
  entry.keys_alive.reserve(sets.size());
  for (const SharedTokenSet* set : sets) entry.keys_alive.emplace_back(*set);
  entries_.emplace(std::vector<std::uintptr_t>(key.begin(), key.end()), std::move(entry));
}

SharedTokenSet union_active_token_sets(absl::Span<const SharedTokenSet* const> sets, TokenUnionCache& cache) {
  if (sets.size() <= 2) return union_active_token_sets(sets, {}, 0, cache);
  absl::InlinedVector<std::uintptr_t, 8> key;
  for (const SharedTokenSet* set : sets) key.push_back(reinterpret_cast<std::uintptr_t>(set->get()));
  return union_active_token_sets(sets, key, TokenUnionCache::hash_of(key), cache);
}

SharedTokenSet union_active_token_sets(absl::Span<const SharedTokenSet* const> sets,
                                       absl::Span<const std::uintptr_t> key, std::uint64_t hash,
                                       TokenUnionCache& cache) {
  if (sets.empty()) return nullptr;
  if (sets.size() == 1) return *sets[0];
  if (sets.size() == 2) return shared_token_union(*sets[0], *sets[1]);
  if (SharedTokenSet hit = cache.find(key, hash)) return hit;
  std::vector<U32Range> ranges;
  for (const SharedTokenSet* set : sets) ranges.insert(ranges.end(), (*set)->ranges().begin(), (*set)->ranges().end());
  if (ranges.empty()) return nullptr;
  std::sort(ranges.begin(), ranges.end(), by_start_then_end);
  SharedTokenSet result = shared_rangeset(TokenSet::from_canonical(merge_sorted_token_ranges(ranges)));
  cache.insert(sets, key, result);
  return result;
}

}  // namespace quenlor::weight

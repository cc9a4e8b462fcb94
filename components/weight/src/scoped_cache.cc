// The job-scoped operation cache: short cuts first (the memo-free cores it
// calls do not recognise the full weight), then one probe per operation.
#include "quenlor/weight/scoped_cache.h"

#include "quenlor/weight/fx_hash.h"

namespace quenlor::weight {

bool ScopedWeightOpEntry::matches(const Weight& a, const Weight& b) const {
  const auto x = first.lock();
  if (!x) return false;
  const auto y = second.lock();
  if (!y) return false;
  return x == a.shared_map() && y == b.shared_map();
}

std::size_t ScopedWeightOpCache::KeyHash::operator()(const Key& k) const {
  return FxHasher().add(k.first).add(k.second).finish();
}

template <typename F>
Weight ScopedWeightOpCache::cached(Table& table, const Weight& first, const Weight& second, F&& compute) {
  const Key key{first.ptr_key(), second.ptr_key()};
  if (auto it = table.find(key); it != table.end()) {
    if (it->second.matches(first, second)) return it->second.result;
    table.erase(it);
  }
  Weight result = std::forward<F>(compute)();
  table.insert_or_assign(key, ScopedWeightOpEntry{first.shared_map(), second.shared_map(), result});
  return result;
}

Weight ScopedWeightOpCache::union_with(const Weight& a, const Weight& b) {
  if (a.is_full() || b.is_full()) return Weight::all();
  if (a.is_empty()) return b;
  if (b.is_empty() || a.ptr_key() == b.ptr_key()) return a;
  const auto& [lo, hi] = a.ptr_key() < b.ptr_key() ? std::tie(a, b) : std::tie(b, a);
  return cached(unions_, lo, hi, [&] { return Weight::union_uncached(a, b); });
}

Weight ScopedWeightOpCache::intersection(const Weight& a, const Weight& b) {
  if (a.is_empty() || b.is_empty()) return Weight::empty();
  if (a.ptr_key() == b.ptr_key() || b.is_full()) return a;
  if (a.is_full()) return b;
  const auto& [lo, hi] = a.ptr_key() < b.ptr_key() ? std::tie(a, b) : std::tie(b, a);
  return cached(intersections_, lo, hi, [&] { return Weight::intersection_uncached_impl(a, b); });
}

Weight ScopedWeightOpCache::difference(const Weight& a, const Weight& b) {
  if (a.is_empty() || b.is_full() || a.ptr_key() == b.ptr_key()) return Weight::empty();
  if (b.is_empty()) return a;
  if (a.is_full()) return Weight::all();
  return cached(differences_, a, b, [&] { return Weight::difference_uncached(a, b); });
}

Weight ScopedWeightOpCache::union_all_collected(WeightRefs& refs) {
  return detail::union_all_collected_with(
      refs, [this](const Weight& a, const Weight& b) { return union_with(a, b); },
      [this](absl::Span<const Weight* const> ws) { return union_all_multiway_with_token_cache(ws, token_unions_); });
}

}  // namespace quenlor::weight

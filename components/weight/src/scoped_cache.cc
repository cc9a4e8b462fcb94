// The job-scoped operation cache: short cuts first (the memo-free cores it
// calls do not recognise the full weight), then one probe per operation.
#include "quenlor/weight/scoped_cache.h"

#include "quenlor/weight/fx_hash.h"

namespace quenlor::weight {

// Neither weak pointer is locked: liveness alone settles identity.
bool ScopedWeightOpEntry::operands_alive() const { return !first.expired() && !second.expired(); }

std::size_t ScopedWeightOpCache::KeyHash::operator()(const Key& k) const {
  return FxHasher().add(k.first).add(k.second).finish();
}

template <typename F>
Weight ScopedWeightOpCache::cached(Table& table, const Weight& first, const Weight& second, F&& compute) {
  const Key key{first.ptr_key(), second.ptr_key()};
  if (auto it = table.find(key); it != table.end()) {
    if (it->second.operands_alive()) return it->second.result;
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

std::size_t PinnedWeightOps::KeyHash::operator()(const Key& k) const {
  return FxHasher().add(k.first).add(k.second).finish();
}

std::size_t PinnedWeightOps::ListHash::operator()(const std::vector<std::uintptr_t>& k) const {
  FxHasher h;
  h.add(k.size());
  for (std::uintptr_t p : k) h.add(p);
  return h.finish();
}

std::size_t PinnedWeightOps::ListHash::operator()(absl::Span<const Weight* const> k) const {
  FxHasher h;
  h.add(k.size());
  for (const Weight* w : k) h.add(w->ptr_key());
  return h.finish();
}

bool PinnedWeightOps::ListEq::operator()(const std::vector<std::uintptr_t>& a,
                                         absl::Span<const Weight* const> b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]->ptr_key()) return false;
  }
  return true;
}

template <typename F>
const Weight& PinnedWeightOps::memo(Table& table, const Weight& a, const Weight& b, F&& compute) {
  const Key key{a.ptr_key(), b.ptr_key()};
  if (auto it = table.find(key); it != table.end()) return it->second.result;
  return table.emplace(key, Entry{a, b, std::forward<F>(compute)()}).first->second.result;
}

const Weight& PinnedWeightOps::intersection(const Weight& a, const Weight& b) {
  return memo(intersections_, a, b, [&] { return ops_.intersection(a, b); });
}

const Weight& PinnedWeightOps::union_with(const Weight& a, const Weight& b) {
  return memo(unions_, a, b, [&] { return ops_.union_with(a, b); });
}

const Weight& PinnedWeightOps::union_all(absl::Span<const Weight* const> weights) {
  if (auto it = lists_.find(weights); it != lists_.end()) return it->second.result;
  if (weights.size() > kMaxListOperands) {
    unremembered_ = Weight::union_all(weights);
    return unremembered_;
  }
  std::vector<std::uintptr_t> key;
  ListEntry entry;
  key.reserve(weights.size());
  entry.operands.reserve(weights.size());
  for (const Weight* w : weights) {
    key.push_back(w->ptr_key());
    entry.operands.push_back(*w);
  }
  entry.result = Weight::union_all(weights);
  // A full memo starts over: a miss gives the same weight, only later.
  if (lists_.size() >= kMaxLists || list_operands_ + weights.size() > kMaxListOperands) {
    lists_.clear();
    list_operands_ = 0;
  }
  list_operands_ += weights.size();
  return lists_.emplace(std::move(key), std::move(entry)).first->second.result;
}

}  // namespace quenlor::weight

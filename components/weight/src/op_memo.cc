// Per-thread operation memos.
//
// Commutative operations put the smaller operand address first in the key so
// both operand orders share one entry; difference keeps call order. Every
// 1024 stores a memo is purged of the entries that can never hit again: a
// dead result, or a dead operand (its address stays taken while the entry
// holds it, so no later lookup meets it). The purge also gives back the
// table's slack, and a store that finds a memo at its capacity first empties
// it: a thread's memos are bounded by their capacities, whatever the
// compiles that ran on it.
#include "quenlor/weight/op_memo.h"

#include <algorithm>
#include <utility>

#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/fx_hash.h"
#include "quenlor/weight/intern.h"
#include "weight_access.h"

namespace quenlor::weight {
namespace {

struct ThreadMemos {
  WeightOpMemo op;
  PublicWeightIntersectionMemo intersection;
  bool op_borrowed = false;
  bool intersection_borrowed = false;
};

// Drops the entries `dead` picks; then, when the table holds under a quarter
// of its slots, gives back the rest.
template <typename Table, typename Dead>
void purge_table(Table& table, Dead dead) {
  absl::erase_if(table, dead);
  if (table.size() < table.capacity() / 4) table.rehash(0);
}

ThreadMemos& thread_memos() {
  thread_local ThreadMemos memos;
  return memos;
}

WeightOpKey make_key(WeightOpKind kind, std::uintptr_t left, std::uintptr_t right) {
  if (kind != WeightOpKind::kDifference && right < left) std::swap(left, right);
  return {kind, left, right};
}

// Both token-set operations are commutative: smaller address first.
WeightOpKey token_set_key(WeightOpKind kind, const SharedTokenSet& left, const SharedTokenSet& right) {
  const auto a = reinterpret_cast<std::uintptr_t>(left.get());
  const auto b = reinterpret_cast<std::uintptr_t>(right.get());
  return {kind, std::min(a, b), std::max(a, b)};
}

}  // namespace

std::size_t WeightOpKeyHash::operator()(const WeightOpKey& k) const {
  return FxHasher().add(static_cast<std::uint8_t>(k.kind)).add(k.first).add(k.second).finish();
}

std::size_t PublicWeightIntersectionMemo::PairHash::operator()(
    const std::pair<std::uintptr_t, std::uintptr_t>& k) const {
  return FxHasher().add(k.first).add(k.second).finish();
}

template <typename T>
std::shared_ptr<const T> WeightOpMemo::lookup_in(Table<T>& table, const WeightOpKey& key) {
  if (table.empty()) return nullptr;
  auto it = table.find(key);
  if (it == table.end()) return nullptr;
  if (it->second.left.expired() || it->second.right.expired()) {
    table.erase(it);
    return nullptr;
  }
  return it->second.result.lock();
}

void WeightOpMemo::make_room() {
  if (stores_ >= kPurgeEvery) {
    auto dead = [](const auto& kv) {
      return kv.second.result.expired() || kv.second.left.expired() || kv.second.right.expired();
    };
    purge_table(weight_ops_, dead);
    purge_table(token_set_ops_, dead);
    stores_ = 0;
  }
  if (weight_ops_.size() + token_set_ops_.size() >= max_entries_) clear_all();
}

std::optional<Weight> WeightOpMemo::lookup(WeightOpKind kind, const Weight& left, const Weight& right) {
  auto result = lookup_in(weight_ops_, make_key(kind, left.ptr_key(), right.ptr_key()));
  if (!result) return std::nullopt;
  return WeightAccess::wrap(std::move(result));
}

void WeightOpMemo::store(WeightOpKind kind, const Weight& left, const Weight& right, const Weight& result) {
  make_room();
  weight_ops_.insert_or_assign(make_key(kind, left.ptr_key(), right.ptr_key()),
                               Entry<TsidMap>{result.shared_map(), left.shared_map(), right.shared_map()});
  ++stores_;
}

SharedTokenSet WeightOpMemo::lookup_token_set(WeightOpKind kind, const SharedTokenSet& left,
                                              const SharedTokenSet& right) {
  return lookup_in(token_set_ops_, token_set_key(kind, left, right));
}

void WeightOpMemo::store_token_set(WeightOpKind kind, const SharedTokenSet& left, const SharedTokenSet& right,
                                   const SharedTokenSet& result) {
  make_room();
  token_set_ops_.insert_or_assign(token_set_key(kind, left, right), Entry<TokenSet>{result, left, right});
  ++stores_;
}

void WeightOpMemo::clear_all() {
  Table<TsidMap>().swap(weight_ops_);
  Table<TokenSet>().swap(token_set_ops_);
  stores_ = 0;
}

std::optional<Weight> PublicWeightIntersectionMemo::lookup(const Weight& a, const Weight& b) {
  const auto& [lo, hi] = std::minmax(a, b, [](const Weight& x, const Weight& y) { return x.ptr_key() < y.ptr_key(); });
  auto it = table_.find(std::make_pair(lo.ptr_key(), hi.ptr_key()));
  if (it == table_.end()) return std::nullopt;
  auto smaller = it->second.smaller.lock();
  auto larger = it->second.larger.lock();
  auto result = it->second.result.lock();
  auto same_object = [](const auto& x, const auto& y) { return !x.owner_before(y) && !y.owner_before(x); };
  if (smaller && larger && result && same_object(smaller, lo.shared_map()) && same_object(larger, hi.shared_map())) {
    return WeightAccess::wrap(std::move(result));
  }
  table_.erase(it);
  return std::nullopt;
}

void PublicWeightIntersectionMemo::store(const Weight& a, const Weight& b, const Weight& result) {
  if (stores_ >= kPurgeEvery) {
    purge_table(table_, [](const auto& kv) {
      return kv.second.result.expired() || kv.second.smaller.expired() || kv.second.larger.expired();
    });
    stores_ = 0;
  }
  if (table_.size() >= kCapacity) clear();
  ++stores_;
  const auto& [lo, hi] = std::minmax(a, b, [](const Weight& x, const Weight& y) { return x.ptr_key() < y.ptr_key(); });
  table_.insert_or_assign(std::make_pair(lo.ptr_key(), hi.ptr_key()),
                          Entry{lo.shared_map(), hi.shared_map(), result.shared_map()});
}

namespace {

// The calling thread's memo of one kind and its borrowed flag.
std::pair<WeightOpMemo*, bool*> thread_slot(ThreadMemos& memos, const WeightOpMemo*) {
  return {&memos.op, &memos.op_borrowed};
}
std::pair<PublicWeightIntersectionMemo*, bool*> thread_slot(ThreadMemos& memos, const PublicWeightIntersectionMemo*) {
  return {&memos.intersection, &memos.intersection_borrowed};
}

void clear_for_generation(WeightOpMemo& memo) { memo.clear_all(); }
void clear_for_generation(PublicWeightIntersectionMemo& memo) { memo.clear(); }

}  // namespace

template <typename Memo>
ThreadMemoBorrow<Memo>::ThreadMemoBorrow() {
  const auto [memo, borrowed] = thread_slot(thread_memos(), static_cast<const Memo*>(nullptr));
  QUENLOR_INVARIANT(!*borrowed, "already borrowed");
  *borrowed = true;
  memo_ = memo;
  const std::uint64_t generation = weight_op_memo_generation();
  if (memo_->generation_ != generation) {
    clear_for_generation(*memo_);
    memo_->generation_ = generation;
  }
}

template <typename Memo>
ThreadMemoBorrow<Memo>::~ThreadMemoBorrow() {
  *thread_slot(thread_memos(), static_cast<const Memo*>(nullptr)).second = false;
}

template class ThreadMemoBorrow<WeightOpMemo>;
template class ThreadMemoBorrow<PublicWeightIntersectionMemo>;

CurrentThreadMemoCounts current_thread_memo_counts() {
  ThreadMemos& memos = thread_memos();
  return {memos.op.weight_op_count(), memos.op.token_set_op_count(), memos.intersection.size()};
}

std::optional<Weight> lookup_memoized_weight_op(WeightOpKind kind, const Weight& left, const Weight& right) {
  return with_weight_op_memo([&](WeightOpMemo& memo) { return memo.lookup(kind, left, right); });
}

void store_memoized_weight_op(WeightOpKind kind, const Weight& left, const Weight& right, const Weight& result) {
  with_weight_op_memo([&](WeightOpMemo& memo) { memo.store(kind, left, right, result); });
}

SharedTokenSet lookup_memoized_token_set_op(WeightOpKind kind, const SharedTokenSet& left,
                                            const SharedTokenSet& right) {
  return with_weight_op_memo([&](WeightOpMemo& memo) { return memo.lookup_token_set(kind, left, right); });
}

void store_memoized_token_set_op(WeightOpKind kind, const SharedTokenSet& left, const SharedTokenSet& right,
                                 const SharedTokenSet& result) {
  with_weight_op_memo([&](WeightOpMemo& memo) { memo.store_token_set(kind, left, right, result); });
}

std::optional<Weight> lookup_public_weight_intersection(const Weight& left, const Weight& right) {
  return with_public_weight_intersection_memo([&](PublicWeightIntersectionMemo& memo) { return memo.lookup(left, right); });
}

void store_public_weight_intersection(const Weight& left, const Weight& right, const Weight& result) {
  with_public_weight_intersection_memo([&](PublicWeightIntersectionMemo& memo) { memo.store(left, right, result); });
}

}  // namespace quenlor::weight

// Per-thread operation memos.
//
// Commutative operations put the smaller operand address first in the key so
// both operand orders share one entry; difference keeps call order. The
// operation memo is purged every 1024 stores, and only of dead results (an
// entry whose operands died is removed when a lookup meets it); the public
// intersection memo is bounded by a full clear at its capacity.
#include "quenlor/weight/op_memo.h"

#include <algorithm>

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

void WeightOpMemo::purge_if_due() {
  if (stores_ >= kPurgeEvery) {
    absl::erase_if(weight_ops_, [](const auto& kv) { return kv.second.result.expired(); });
    absl::erase_if(token_set_ops_, [](const auto& kv) { return kv.second.result.expired(); });
    stores_ = 0;
  }
}

std::optional<Weight> WeightOpMemo::lookup(WeightOpKind kind, const Weight& left, const Weight& right) {
  auto result = lookup_in(weight_ops_, make_key(kind, left.ptr_key(), right.ptr_key()));
  if (!result) return std::nullopt;
  return WeightAccess::wrap(std::move(result));
}

void WeightOpMemo::store(WeightOpKind kind, const Weight& left, const Weight& right, const Weight& result) {
  purge_if_due();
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
  purge_if_due();
  token_set_ops_.insert_or_assign(token_set_key(kind, left, right), Entry<TokenSet>{result, left, right});
  ++stores_;
}

void WeightOpMemo::clear_all() {
  weight_ops_.clear();
  token_set_ops_.clear();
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
  if (table_.size() >= kCapacity) table_.clear();
  const auto& [lo, hi] = std::minmax(a, b, [](const Weight& x, const Weight& y) { return x.ptr_key() < y.ptr_key(); });
  table_.insert_or_assign(std::make_pair(lo.ptr_key(), hi.ptr_key()),
                          Entry{lo.shared_map(), hi.shared_map(), result.shared_map()});
}

WeightOpMemoBorrow::WeightOpMemoBorrow() {
  ThreadMemos& memos = thread_memos();
  QUENLOR_INVARIANT(!memos.op_borrowed, "already borrowed");
  memos.op_borrowed = true;
  memo_ = &memos.op;
  const std::uint64_t generation = weight_op_memo_generation();
  if (memo_->generation_ != generation) {
    memo_->clear_all();
    memo_->generation_ = generation;
  }
}

WeightOpMemoBorrow::~WeightOpMemoBorrow() { thread_memos().op_borrowed = false; }

PublicIntersectionMemoBorrow::PublicIntersectionMemoBorrow() {
  ThreadMemos& memos = thread_memos();
  QUENLOR_INVARIANT(!memos.intersection_borrowed, "already borrowed");
  memos.intersection_borrowed = true;
  memo_ = &memos.intersection;
  const std::uint64_t generation = weight_op_memo_generation();
  if (memo_->generation_ != generation) {
    memo_->clear();
    memo_->generation_ = generation;
  }
}

PublicIntersectionMemoBorrow::~PublicIntersectionMemoBorrow() { thread_memos().intersection_borrowed = false; }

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

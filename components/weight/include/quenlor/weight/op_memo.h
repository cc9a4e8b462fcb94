// Per-thread memos of weight and token-set operation results.
//
// Keys are operand identities (addresses), never contents. Every entry holds
// weak references to its operands and its result: a weak reference keeps the
// allocation, so no other value can take a remembered address while the
// entry exists, and each lookup checks that the operands are still alive.
// A memo keeps nothing alive, but a remembered dead value keeps its
// allocation, and results such as the empty weight never die: so every 1024
// stores a memo drops the entries that can never hit again (a dead operand
// or result), and a store that finds the memo at its capacity empties it
// first. Each thread has its own memos; raising the process-wide operation
// generation (intern.h) empties every thread's memos at that thread's next
// access. A memo is borrowed for each call; borrowing
// it again on the same thread while borrowed raises an invariant violation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "quenlor/weight/weight.h"

namespace quenlor::weight {

template <typename Memo>
class ThreadMemoBorrow;

enum class WeightOpKind : std::uint8_t { kUnion = 0, kIntersection = 1, kDifference = 2 };

struct WeightOpKey {
  WeightOpKind kind;
  std::uintptr_t first;
  std::uintptr_t second;
  friend bool operator==(const WeightOpKey&, const WeightOpKey&) = default;
};

struct WeightOpKeyHash {
  std::size_t operator()(const WeightOpKey& k) const;
};

// Entries a thread's operation memo holds at most, both tables together:
// QUENLOR_WEIGHT_OP_MEMO_MAX_ENTRIES, a number read where a memo is made (0
// or unparsable: the default, 262144).
std::size_t weight_op_memo_max_entries();

class WeightOpMemo {
 public:
  // Stores before the tables are purged of entries that can never hit again.
  static constexpr std::uint64_t kPurgeEvery = 1024;
  static constexpr std::size_t kDefaultMaxEntries = 262144;

  explicit WeightOpMemo(std::size_t max_entries = weight_op_memo_max_entries()) : max_entries_(max_entries) {}

  // The remembered result while both operands and the result live. An entry
  // whose operand died is removed; one whose result died stays until purged.
  std::optional<Weight> lookup(WeightOpKind kind, const Weight& left, const Weight& right);
  void store(WeightOpKind kind, const Weight& left, const Weight& right, const Weight& result);
  // The same for token sets (all token-set operations are commutative);
  // null means no entry.
  SharedTokenSet lookup_token_set(WeightOpKind kind, const SharedTokenSet& left, const SharedTokenSet& right);
  void store_token_set(WeightOpKind kind, const SharedTokenSet& left, const SharedTokenSet& right,
                       const SharedTokenSet& result);
  void clear_all();

  std::size_t weight_op_count() const { return weight_ops_.size(); }
  std::size_t token_set_op_count() const { return token_set_ops_.size(); }
  std::uint64_t stores_since_purge() const { return stores_; }
  std::size_t max_entries() const { return max_entries_; }

 private:
  template <typename T>
  struct Entry {
    std::weak_ptr<const T> result;
    std::weak_ptr<const T> left;
    std::weak_ptr<const T> right;
  };
  template <typename T>
  using Table = absl::flat_hash_map<WeightOpKey, Entry<T>, WeightOpKeyHash>;
  template <typename T>
  static std::shared_ptr<const T> lookup_in(Table<T>& table, const WeightOpKey& key);
  void make_room();

  Table<TsidMap> weight_ops_;
  Table<TokenSet> token_set_ops_;
  std::uint64_t stores_ = 0;
  std::size_t max_entries_;

  template <typename>
  friend class ThreadMemoBorrow;
  std::uint64_t generation_ = 0;
};

class PublicWeightIntersectionMemo {
 public:
  // A store that finds this many entries first empties the table.
  static constexpr std::size_t kCapacity = 262144;
  // Stores before the table is purged of entries that can never hit again.
  static constexpr std::uint64_t kPurgeEvery = 1024;

  std::optional<Weight> lookup(const Weight& a, const Weight& b);
  void store(const Weight& a, const Weight& b, const Weight& result);
  void clear() {
    table_.clear();
    stores_ = 0;
  }
  std::size_t size() const { return table_.size(); }

 private:
  struct Entry {
    std::weak_ptr<const TsidMap> smaller;
    std::weak_ptr<const TsidMap> larger;
    std::weak_ptr<const TsidMap> result;
  };
  struct PairHash {
    std::size_t operator()(const std::pair<std::uintptr_t, std::uintptr_t>& k) const;
  };
  absl::flat_hash_map<std::pair<std::uintptr_t, std::uintptr_t>, Entry, PairHash> table_;
  std::uint64_t stores_ = 0;

  template <typename>
  friend class ThreadMemoBorrow;
  std::uint64_t generation_ = 0;
};

// An exclusive borrow of the calling thread's memo of kind `Memo`,
// synchronised with the current generation on entry; a second borrow of the
// same kind on the thread is an invariant failure.
template <typename Memo>
class ThreadMemoBorrow {
 public:
  ThreadMemoBorrow();
  ~ThreadMemoBorrow();
  ThreadMemoBorrow(const ThreadMemoBorrow&) = delete;
  ThreadMemoBorrow& operator=(const ThreadMemoBorrow&) = delete;
  Memo& memo() { return *memo_; }

 private:
  Memo* memo_;
};

using WeightOpMemoBorrow = ThreadMemoBorrow<WeightOpMemo>;
using PublicIntersectionMemoBorrow = ThreadMemoBorrow<PublicWeightIntersectionMemo>;

// Runs `f` on the calling thread's memo. `f` must not use the memo again.
template <typename F>
decltype(auto) with_weight_op_memo(F&& f) {
  WeightOpMemoBorrow borrow;
  return std::forward<F>(f)(borrow.memo());
}
template <typename F>
decltype(auto) with_public_weight_intersection_memo(F&& f) {
  PublicIntersectionMemoBorrow borrow;
  return std::forward<F>(f)(borrow.memo());
}

std::optional<Weight> lookup_memoized_weight_op(WeightOpKind kind, const Weight& left, const Weight& right);
void store_memoized_weight_op(WeightOpKind kind, const Weight& left, const Weight& right, const Weight& result);
SharedTokenSet lookup_memoized_token_set_op(WeightOpKind kind, const SharedTokenSet& left,
                                            const SharedTokenSet& right);
void store_memoized_token_set_op(WeightOpKind kind, const SharedTokenSet& left, const SharedTokenSet& right,
                                 const SharedTokenSet& result);
std::optional<Weight> lookup_public_weight_intersection(const Weight& left, const Weight& right);
void store_public_weight_intersection(const Weight& left, const Weight& right, const Weight& result);

}  // namespace quenlor::weight

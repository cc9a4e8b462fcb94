// Sharded interners of token sets and weights, the structural hash and its
// per-thread memo.
//
// Each interner maps a u64 content key to the weak references of the values
// with that key. One key's search-compare-insert runs under its shard's
// write lock, so threads interning equal content at once end with one
// object. Token sets are keyed by their ranges, weights by their entries and
// the identities of their token sets (which are interned first), so a weight
// key costs three words per entry.
#include "quenlor/weight/intern.h"

#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quenlor/base/heap.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/weight/fx_hash.h"
#include "weight_access.h"

namespace quenlor::weight {
namespace {

constexpr std::uint64_t kSweepEvery = 1024;
constexpr std::size_t kShardBits = 6;

std::atomic<std::uint64_t> g_deferral_depth{0};
std::atomic<std::uint64_t> g_op_memo_generation{0};
std::atomic<std::uint64_t> g_hash_memo_generation{0};
std::atomic<StaleSweepHandOff> g_hand_off{nullptr};
// Whether a sweep was handed over and has not started yet: one is enough.
// A forked child, which has no queue of the parent's, starts with none.
std::atomic<bool> g_sweep_handed{false};
std::atomic<void (*)()> g_sweep_shard_hook{nullptr};

template <typename T>
class Interner {
 public:
  template <typename Equal>
  std::shared_ptr<const T> intern(std::uint64_t key, T&& value, Equal equal) {
    return intern_made(key, value, equal,
                       [&] { return std::allocate_shared<const T>(base::heap::Allocator<T>(), std::move(value)); });
  }
  template <typename Equal>
  std::shared_ptr<const T> intern_copy(std::uint64_t key, const T& value, Equal equal) {
    return intern_made(key, value, equal,
                       [&] { return std::allocate_shared<const T>(base::heap::Allocator<T>(), value); });
  }

 private:
  // `make` gives the new entry's value, equal to `value`.
  template <typename Equal, typename Make>
  std::shared_ptr<const T> intern_made(std::uint64_t key, const T& value, Equal equal, const Make& make) {
    std::shared_ptr<const T> fresh;
    {
      Shard& shard = shard_of(key);
      std::unique_lock lock(shard.mutex);
      auto& list = shard.lists[key];
      for (std::size_t i = 0; i < list.size();) {
        std::shared_ptr<const T> live = list[i].lock();
        if (!live) {
          list[i] = std::move(list.back());
          list.pop_back();
          continue;
        }
        if (equal(*live, value)) return live;
        ++i;
      }
      // One block for the count and the value (on the private heap, as
      // every compile interns thousands): the weak slot keeps the
      // allocation, so the address is never reused while any identity-keyed
      // table remembers it.
      fresh = make();
      list.push_back(fresh);
    }
    if (g_deferral_depth.load(std::memory_order_acquire) == 0) {
      const std::uint64_t n = insertions_.fetch_add(1, std::memory_order_relaxed) + 1;
      std::uint8_t idle = 0;
      if (n >= kSweepEvery && sweeping_.compare_exchange_strong(idle, 1)) {
        insertions_.store(0, std::memory_order_relaxed);
        sweep(/*automatic=*/true);
        sweeping_.store(0);
      }
    }
    return fresh;
  }

 public:
  // Erases the expired entries. An automatic sweep stops at the first shard
  // where it finds a deferral open (what is left waits for the next sweep):
  // the open compile's memos may come to know an expired value's address.
  // Returns whether every shard was swept.
  bool sweep(bool automatic) {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      if (automatic && g_deferral_depth.load(std::memory_order_acquire) != 0) return false;
      if (void (*hook)() = g_sweep_shard_hook.load(std::memory_order_acquire)) hook();
      for (auto it = shard.lists.begin(); it != shard.lists.end();) {
        auto& list = it->second;
        std::erase_if(list, [](const std::weak_ptr<const T>& w) { return w.expired(); });
        if (list.empty()) {
          shard.lists.erase(it++);
        } else {
          ++it;
        }
      }
    }
    return true;
  }

  // Waits out a sweep inside any shard: one that started before a deferral
  // opened then either has finished that shard or stops at it.
  void pass_every_shard() {
    for (Shard& shard : shards_) std::unique_lock lock(shard.mutex);
  }

  // Held by the forking thread across a fork, so that no shard is left
  // locked in the child by a thread the child does not have. The child
  // gets fresh locks: the forking thread has another id there, so the
  // lock would not take its unlock as the writer's.
  void lock_for_fork() {
    for (Shard& shard : shards_) shard.mutex.lock();
  }
  void unlock_after_fork_in_parent() {
    for (Shard& shard : shards_) shard.mutex.unlock();
  }
  void renew_after_fork_in_child() {
    for (Shard& shard : shards_) new (&shard.mutex) std::shared_mutex;
  }

  void reset_counters() {
    insertions_.store(0, std::memory_order_relaxed);
    sweeping_.store(0);
  }

  std::uint64_t insertions() const { return insertions_.load(std::memory_order_relaxed); }

  struct Counts {
    std::uint64_t keys = 0;
    std::uint64_t entries = 0;
    std::uint64_t live = 0;
  };
  Counts counts() {
    Counts c;
    for (Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      c.keys += shard.lists.size();
      for (const auto& [key, list] : shard.lists) {
        c.entries += list.size();
        for (const auto& w : list) c.live += w.expired() ? 0 : 1;
      }
    }
    return c;
  }

 private:
  // Each shard starts on its own cache line: threads on different shards
  // do not contend for one.
  struct alignas(64) Shard {
    std::shared_mutex mutex;
    using List = base::heap::Vector<std::weak_ptr<const T>>;
    absl::flat_hash_map<std::uint64_t, List, absl::Hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                        base::heap::Allocator<std::pair<const std::uint64_t, List>>>
        lists;
  };
  Shard& shard_of(std::uint64_t key) { return shards_[key >> (64 - kShardBits)]; }

  std::array<Shard, std::size_t{1} << kShardBits> shards_;
  std::atomic<std::uint64_t> insertions_{0};
  std::atomic<std::uint8_t> sweeping_{0};
};

// Registers the fork handlers of the interner `get` returns; its
// construction registers them, so they run for every fork after its first
// use. They take the shards after every fork-safe lock, so a holder of one
// may intern while a fork waits for it.
template <typename T, Interner<T>& (*get)()>
Interner<T>* held_across_forks(Interner<T>* interner) {
  fork_safe::hold_across_forks([] { get().lock_for_fork(); }, [] { get().unlock_after_fork_in_parent(); },
                               [] {
                                 get().renew_after_fork_in_child();
                                 g_sweep_handed.store(false);
                               });
  return interner;
}

// Never destroyed: weights may be released by other static destructors.
Interner<TokenSet>& rangeset_interner() {
  static auto* interner = held_across_forks<TokenSet, rangeset_interner>(new Interner<TokenSet>());
  return *interner;
}
Interner<TsidMap>& weight_interner() {
  static auto* interner = held_across_forks<TsidMap, weight_interner>(new Interner<TsidMap>());
  return *interner;
}

// Both made as the library loads: a thread a fork stopped inside the first
// use's guard would leave the child waiting on that guard forever.
[[maybe_unused]] const bool interners_made = (rangeset_interner(), weight_interner(), true);

std::uint64_t token_set_hash(const TokenSet& set) {
  FxHasher h;
  for (const U32Range& r : set.ranges()) h.add(r.start).add(r.end);
  return h.finish();
}

std::uint64_t weight_key(const TsidMap& map) {
  FxHasher h;
  for (const TsidMapEntry& e : map.entries()) {
    h.add(e.start).add(e.end).add(reinterpret_cast<std::uintptr_t>(e.set.get()));
  }
  return h.finish();
}

bool same_entries(const TsidMap& a, const TsidMap& b) {
  const auto ea = a.entries();
  const auto eb = b.entries();
  return std::equal(ea.begin(), ea.end(), eb.begin(), eb.end(), [](const TsidMapEntry& x, const TsidMapEntry& y) {
    return x.start == y.start && x.end == y.end && same_shared_token_set(x.set, y.set);
  });
}

void sweep_both() {
  rangeset_interner().sweep(/*automatic=*/false);
  weight_interner().sweep(/*automatic=*/false);
  rangeset_interner().reset_counters();
  weight_interner().reset_counters();
}

void sweep_unless_deferred() {
  g_sweep_handed.store(false, std::memory_order_release);
  if (rangeset_interner().sweep(/*automatic=*/true)) weight_interner().sweep(/*automatic=*/true);
  rangeset_interner().reset_counters();
  weight_interner().reset_counters();
}

// The sweep as the last deferral ends. A compile ends there, and its
// predecessors' dead entries (thousands after a large one, each a cold
// block to read and free) would count in its time; so the sweep goes to the
// hand-off when one is set, which runs it later under the same rule.
void sweep_after_deferral() {
  const StaleSweepHandOff hand_off = g_hand_off.load(std::memory_order_acquire);
  if (hand_off == nullptr) {
    sweep_unless_deferred();
  } else if (!g_sweep_handed.exchange(true, std::memory_order_acq_rel)) {
    hand_off([] { sweep_unless_deferred(); });
  }
}

// Content hash memo of the calling thread, keyed by weight identity.
struct WeightHashMemo {
  struct Entry {
    std::weak_ptr<const TsidMap> weight;
    std::uint64_t hash;
  };
  struct AddressHash {
    std::size_t operator()(std::uintptr_t a) const { return fx_step(0, a); }
  };
  absl::flat_hash_map<std::uintptr_t, Entry, AddressHash> table;
  std::uint64_t inserts = 0;
  std::uint64_t generation = 0;
};

WeightHashMemo& thread_hash_memo() {
  thread_local WeightHashMemo memo;
  return memo;
}

}  // namespace

SharedTokenSet shared_rangeset(TokenSet tokens) {
  if (tokens.empty()) return empty_rangeset();
  const std::uint64_t key = token_set_hash(tokens);
  return rangeset_interner().intern(key, std::move(tokens), [](const TokenSet& a, const TokenSet& b) { return a == b; });
}

Weight finalize_weight_map(TsidMap map) {
  if (map.empty()) return Weight::empty();
  const std::uint64_t key = weight_key(map);
  return WeightAccess::wrap(weight_interner().intern(key, std::move(map), same_entries));
}

Weight finalize_weight_map_copy(const TsidMap& map) {
  if (map.empty()) return Weight::empty();
  const std::uint64_t key = weight_key(map);
  return WeightAccess::wrap(weight_interner().intern_copy(key, map, same_entries));
}

SharedTokenSet shared_rangeset_artifact_local(TokenSet tokens) {
  return std::make_shared<const TokenSet>(std::move(tokens));
}

Weight finalize_weight_map_artifact_local(TsidMap map) {
  if (map.empty()) return Weight::empty();
  return WeightAccess::wrap(std::make_shared<const TsidMap>(std::move(map)));
}

void clear_stale_weights() { sweep_both(); }

WeightInternerCleanupDeferral::WeightInternerCleanupDeferral() {
  // Every guard waits for a sweep under way to leave the shard it is in, not
  // only the first: a guard opened while the first still waits would
  // otherwise start its compile beside that sweep.
  g_deferral_depth.fetch_add(1, std::memory_order_acq_rel);
  rangeset_interner().pass_every_shard();
  weight_interner().pass_every_shard();
}

void WeightInternerCleanupDeferral::finish() {
  if (!open_) return;
  open_ = false;
  if (g_deferral_depth.fetch_sub(1, std::memory_order_acq_rel) == 1) sweep_after_deferral();
}

void hand_stale_sweeps_to(StaleSweepHandOff hand_off) noexcept {
  g_hand_off.store(hand_off, std::memory_order_release);
}

void run_inside_each_swept_shard_for_testing(void (*hook)()) noexcept {
  g_sweep_shard_hook.store(hook, std::memory_order_release);
}

void raise_weight_op_memo_generation() { g_op_memo_generation.fetch_add(1, std::memory_order_acq_rel); }
void raise_weight_hash_memo_generation() { g_hash_memo_generation.fetch_add(1, std::memory_order_acq_rel); }
std::uint64_t weight_op_memo_generation() { return g_op_memo_generation.load(std::memory_order_acquire); }
std::uint64_t weight_hash_memo_generation() { return g_hash_memo_generation.load(std::memory_order_acquire); }

std::uint64_t token_set_insertions_since_sweep() { return rangeset_interner().insertions(); }
std::uint64_t weight_insertions_since_sweep() { return weight_interner().insertions(); }

std::uint64_t current_thread_weight_hash_count() { return thread_hash_memo().table.size(); }

WeightCacheStats weight_cache_stats() {
  const auto sets = rangeset_interner().counts();
  const auto weights = weight_interner().counts();
  const CurrentThreadMemoCounts memos = current_thread_memo_counts();
  return WeightCacheStats{
      .token_set_entries = sets.entries,
      .live_token_set_entries = sets.live,
      .weight_buckets = weights.keys,
      .weight_entries = weights.entries,
      .live_weight_entries = weights.live,
      .current_thread_weight_ops = memos.weight_ops,
      .current_thread_token_set_ops = memos.token_set_ops,
      .current_thread_public_intersections = memos.public_intersections,
      .current_thread_weight_hashes = current_thread_weight_hash_count(),
      .weight_op_generation = weight_op_memo_generation(),
      .weight_hash_generation = weight_hash_memo_generation(),
  };
}

std::uint64_t Weight::structural_hash() const {
  if (is_full()) return FxHasher().add(1).finish();
  FxHasher h;
  h.add(0);
  for (const TsidMapEntry& e : map_->entries()) {
    h.add(e.start).add(e.end).add(0).add(e.set->count()).add(e.set->range_count());
    for (const U32Range& r : e.set->ranges()) h.add(r.start).add(r.end);
  }
  return h.finish();
}

std::uint64_t Weight::structural_hash_cached() const {
  WeightHashMemo& memo = thread_hash_memo();
  const std::uint64_t generation = weight_hash_memo_generation();
  if (memo.generation != generation) {
    memo.table.clear();
    memo.inserts = 0;
    memo.generation = generation;
  } else if (memo.inserts >= kSweepEvery) {
    absl::erase_if(memo.table, [](const auto& kv) { return kv.second.weight.expired(); });
    memo.inserts = 0;
  }
  // An entry's map alive at this map's address is this map: no lock needed.
  auto [it, inserted] = memo.table.try_emplace(ptr_key());
  if (!inserted && !it->second.weight.expired()) return it->second.hash;
  it->second = {map_, structural_hash()};
  ++memo.inserts;
  return it->second.hash;
}

}  // namespace quenlor::weight

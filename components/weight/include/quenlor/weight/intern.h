// Process-wide interners of token sets and weights.
//
// The interners hold weak references only: while a value lives, interning an
// equal value returns that very object; once its last handle is gone the
// value dies and its slot is swept later (after every 1024 new values, on
// `clear_stale_weights`, or when the last open cleanup deferral ends). An
// automatic sweep stops where it finds a deferral open.
// A compilation keeps a `WeightInternerCleanupDeferral` open so that no sweep
// runs while its identity-keyed caches are alive. All functions here are safe
// to call from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "quenlor/weight/range_set.h"
#include "quenlor/weight/weight.h"

namespace quenlor::weight {

// The live shared set equal to `tokens`, or `tokens` itself, now registered.
// An empty set gives the shared empty set.
SharedTokenSet shared_rangeset(TokenSet tokens);
// The live weight with the same entries over the same (or equal) token sets,
// or a new weight, now registered. An empty map gives the empty weight. The
// map's sets should be interned: weights are keyed by set identity.
Weight finalize_weight_map(TsidMap map);
// The same weight; `map` is copied only when it is new.
Weight finalize_weight_map_copy(const TsidMap& map);
// Never registered: for values that belong to one loaded artifact. The set
// is wrapped as given, even when empty; an empty map gives the empty weight.
SharedTokenSet shared_rangeset_artifact_local(TokenSet tokens);
Weight finalize_weight_map_artifact_local(TsidMap map);

// Sweeps both interners now and resets their sweep counters.
void clear_stale_weights();

// Where the end of the last open deferral sends its sweep: `hand_off(sweep)`
// must call `sweep()` once, on any thread, at any later time (the sweep then
// stops where it finds a deferral open). One sweep waits at a time: an end
// that finds one handed over and not started hands over nothing. Unset
// (null, the default), the end sweeps on its own thread.
using StaleSweepHandOff = void (*)(void (*sweep)()) noexcept;
void hand_stale_sweeps_to(StaleSweepHandOff hand_off) noexcept;

// Calls `hook` inside each shard a sweep is about to sweep, its lock held;
// null (the default) calls nothing. For tests of what waits for a sweep.
void run_inside_each_swept_shard_for_testing(void (*hook)()) noexcept;

// While at least one guard is open, neither interner is swept automatically;
// ending the last open guard sweeps both, or hands that sweep over. Opening
// a guard waits for a sweep under way to leave its shard.
class WeightInternerCleanupDeferral {
 public:
  WeightInternerCleanupDeferral();
  ~WeightInternerCleanupDeferral() { finish(); }
  WeightInternerCleanupDeferral(const WeightInternerCleanupDeferral&) = delete;
  WeightInternerCleanupDeferral& operator=(const WeightInternerCleanupDeferral&) = delete;
  // Ends the guard; a second end does nothing.
  void finish();

 private:
  bool open_ = true;
};

// Generations of the per-thread memos. Raising one empties every thread's
// memos of that kind at the thread's next access.
void raise_weight_op_memo_generation();
void raise_weight_hash_memo_generation();
std::uint64_t weight_op_memo_generation();
std::uint64_t weight_hash_memo_generation();

struct WeightCacheStats {
  std::uint64_t token_set_entries;
  std::uint64_t live_token_set_entries;
  std::uint64_t weight_buckets;
  std::uint64_t weight_entries;
  std::uint64_t live_weight_entries;
  std::uint64_t current_thread_weight_ops;
  std::uint64_t current_thread_token_set_ops;
  std::uint64_t current_thread_public_intersections;
  std::uint64_t current_thread_weight_hashes;
  std::uint64_t weight_op_generation;
  std::uint64_t weight_hash_generation;
};
WeightCacheStats weight_cache_stats();

// Insertions counted towards the next automatic sweep, per interner (for
// tests and statistics).
std::uint64_t token_set_insertions_since_sweep();
std::uint64_t weight_insertions_since_sweep();

}  // namespace quenlor::weight

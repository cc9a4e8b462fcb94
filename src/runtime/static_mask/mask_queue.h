// The work list of the static mask walk: items are (parser-DWA state, stack
// graph still to be read from it), handed out deepest graph first. Every DWA
// step pops one value off every stack it moves, so once the first item of
// depth d is popped every item of that depth is already queued; items that
// share a target are combined before they are expanded, so one expansion
// covers them all. The discipline is fixed per process by
// QUENLOR_MASK_QUEUE_MODE; every mode gives the same walk result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/btree_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/glr/gss/leveled_gss.h"
#include "runtime/static_mask/dense_mask_acc.h"
#include "runtime/switches.h"

namespace quenlor::runtime::static_mask {

using MaskGss = glr::LeveledGSS<DenseMaskAcc>;

const char* mask_queue_mode_name(MaskQueueMode mode);

struct MaskQueueCounters {
  std::uint64_t enqueue_calls = 0;
  std::uint64_t merge_hits = 0;
  std::uint64_t insert_without_merge_count = 0;
  std::uint64_t fuse_calls = 0;
  std::uint64_t fuse_changed_depth = 0;
  std::uint64_t stale_skips = 0;
  std::uint64_t popped_items = 0;
  // Moved by the walk.
  std::uint64_t seed_decompose_callbacks = 0;
  std::uint64_t loop_decompose_callbacks = 0;
  std::uint64_t parser_dwa_transitions_enqueued = 0;
};

// Nanoseconds spent in the queue, kept only by a timed queue (the inner
// mask profile): the whole of `enqueue`, and inside it finding a pending
// graph, merging, inserting and fusing.
struct MaskQueueTimers {
  std::uint64_t enqueue_total_ns = 0;
  std::uint64_t queue_lookup_ns = 0;
  std::uint64_t queue_merge_ns = 0;
  std::uint64_t queue_insert_ns = 0;
  std::uint64_t fuse_ns = 0;
};

// Adds the nanoseconds since it started to `sum` when it is destroyed;
// does nothing when `sum` is null.
class ScopedNs {
 public:
  explicit ScopedNs(std::uint64_t* sum);
  ~ScopedNs();
  ScopedNs(const ScopedNs&) = delete;
  ScopedNs& operator=(const ScopedNs&) = delete;

 private:
  std::uint64_t* sum_;
  std::int64_t start_ = 0;
};

// Writes the line and a newline to standard output, then appends it to
// `file` when that is set and not empty; file errors are ignored.
void emit_line_with_optional_file(const std::string& line, const std::optional<std::string>& file);

// "[quenlor/debug][mask_queue] mode=... enqueue_calls=... ..." for one walk.
std::string mask_queue_debug_line(MaskQueueMode mode, const MaskQueueCounters& counters);

class MaskQueue {
 public:
  explicit MaskQueue(MaskQueueMode mode, bool timed = false) : mode_(mode), timed_(timed) {}
  MaskQueueMode mode() const { return mode_; }
  // Unions of pairs kept across walks by the queue's holder (none keeps
  // none): past a counted run's bound the same two deep graphs meet in
  // every mask, and last mask's pair sits one level under this one's.
  void keep_unions(glr::UpperUnionMemo<DenseMaskAcc>* unions) { unions_ = unions; }
  // Depth-merge mode: an arriving graph that is one accumulator over stacks
  // at least kApartDepth deep unites only with a pending graph of that kind
  // over the same stacks, with the same accumulator or whose union with it
  // the kept unions hold, and every other graph only with the one pending
  // graph not of that kind. Uniting two such graphs of different stacks and
  // accumulators builds a level per value of their shared run, as deep as
  // the stacks: the counts of a counted terminal in an ambiguous run arrive
  // so, one pair per level, and their union then costs its depth at each
  // step. Apart, each costs its top. A pair the kept unions hold (a counted
  // run past its bound meets last mask's pair a level down) unites at once
  // and is walked once. The walk's result is a union over the pending
  // graphs either way.
  void keep_apart(bool on) { apart_ = on; }
  bool apart() const { return apart_; }
  static constexpr std::uint32_t kApartDepth = glr::kRememberedUpperDepth;
  // Graphs a pending list holds apart at most: past it each arrival scans
  // no further and unites with the last.
  static constexpr std::size_t kMaxApart = 256;

  // An empty graph is dropped without touching anything.
  void enqueue(std::uint32_t target, MaskGss graph);
  std::optional<std::pair<std::uint32_t, MaskGss>> pop_next();

  MaskQueueCounters counters;
  MaskQueueTimers timers;

 private:
  std::uint64_t* timer(std::uint64_t& field) { return timed_ ? &field : nullptr; }
  MaskGss unite(const MaskGss& a, const MaskGss& b);
  bool held_apart(const MaskGss& graph) const;
  // The pending graph of `list` that `graph` unites with; none: it is
  // queued beside them.
  std::optional<std::size_t> partner(const absl::InlinedVector<MaskGss, 2>& list, const MaskGss& graph) const;

  MaskQueueMode mode_;
  bool timed_;
  bool apart_ = false;
  glr::UpperUnionMemo<DenseMaskAcc>* unions_ = nullptr;
  // Target mode: one pending graph per target; by_depth may list a target
  // at a depth its graph no longer has (skipped as stale on pop).
  absl::btree_map<std::uint32_t, MaskGss> pending_;
  std::map<std::uint32_t, absl::InlinedVector<std::uint32_t, 4>> by_depth_;
  // Depth modes: depth -> target -> pending graphs. Ordered maps keep the
  // pop order, and so the counters, reproducible.
  std::map<std::uint32_t, absl::btree_map<std::uint32_t, absl::InlinedVector<MaskGss, 2>>> buckets_;
};

}  // namespace quenlor::runtime::static_mask

// The queue graph's merge and child maps are compiled once, in instances.cc.
namespace quenlor::glr {
extern template class SortedChildMap<UpperPtr<runtime::static_mask::DenseMaskAcc>, 2>;
extern template class SortedChildMap<UpperGroup<runtime::static_mask::DenseMaskAcc>, 4>;
extern template UpperPtr<runtime::static_mask::DenseMaskAcc> merge_upper(
    const UpperPtr<runtime::static_mask::DenseMaskAcc>&, const UpperPtr<runtime::static_mask::DenseMaskAcc>&);
}  // namespace quenlor::glr

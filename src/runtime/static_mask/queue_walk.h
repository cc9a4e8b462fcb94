// The general static mask road: the parser DWA read over every parser stack
// of a state at once. Each tokenizer state's stacks are converted into
// graphs whose paths carry the internal tokens still allowed (per TSID),
// queued by DWA state and depth, and moved through the DWA one stack value
// per step; transition weights narrow the paths, final weights (and, at the
// top value, top-accept weights) contribute their tokens to one dense
// internal-token vector.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "absl/container/inlined_vector.h"
#include "quenlor/glr/gss/distinct_accumulators.h"

#include "runtime/constraint/token_masks/token_mask_caches.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/position/parser_state_map.h"
#include "runtime/static_mask/mask_queue.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::static_mask {

// Nanoseconds of the walk's phases, kept only by a timed walk (the inner
// mask profile). `loop_decompose_ns` is the loop's decomposition minus the
// steps it ran per part; `transition_apply_ns` narrows a graph by a
// transition weight, `transition_apply_intersect_ns` of it inside the
// accumulator intersections and `transition_apply_gss_ns` the rest.
struct QueueWalkTimers {
  std::uint64_t seed_decompose_ns = 0;
  std::uint64_t queue_pop_ns = 0;
  std::uint64_t loop_decompose_ns = 0;
  std::uint64_t transition_lookup_ns = 0;
  std::uint64_t transition_apply_ns = 0;
  std::uint64_t transition_apply_intersect_ns = 0;
  std::uint64_t transition_apply_gss_ns = 0;
  std::uint64_t token_accumulation_ns = 0;
};

struct QueueWalkResult {
  Words dense;  // internal_token_dense_words words
  MaskQueueCounters counters;
  MaskQueueTimers queue_timers;
  QueueWalkTimers timers;
  // Some final or top-accept weight was applied.
  bool some_final = false;
  // Every applied final weight met no token set.
  bool nothing_met = true;
  // Tokenizer states whose stacks were read through a wide frontier's rows.
  std::size_t wide_frontier_seeds = 0;
};

// What one state's walks keep from mask to mask: a commit past a count
// bound pushes a level over stacks the last commit left, so the graphs of
// the next mask share their lower levels with the last one's. Each memo
// holds the results of branch nodes of one map: `seeds` the tokenizer
// state's conversion of its stacks (tag: the tokenizer state), `narrowed`
// a transition's narrowing (tag: the transition's DWA state and value),
// `accs` the distinct accumulators under a node when there are at most
// kKeptAccs (none past that), which a final weight reads.
// Only graphs at least kRememberedDepth deep use them; shallow ones cost
// less to walk than to remember. They are kept by scan (one walk), at most
// kEntriesPerWalk stored a walk, so a state holds at most 2 x 16,384
// entries in each: a walk converts and narrows a graph per count of a
// counted run, and meets a few new levels in each. Only nodes within
// kLevelsKept levels of their graph's top are kept: the first walk over
// stacks that many commits built would otherwise keep their lowest levels,
// and each later walk would rebuild the rest. `unions` keeps the queue's
// unions of two graphs meeting in one DWA state: past a count bound two
// graphs as deep as the stacks meet in every walk, one level taller than in
// the last, so without it each walk unites them level by level anew; it is
// bounded by the levels its results hold a walk (UpperUnionMemo). `parts`
// keeps a deep seed's stacks of one accumulator (the walk splits such a
// seed per accumulator; tag: the accumulator's index in `part_accs`, which
// only grows, and is emptied with `parts` when it is full): a commit pushes
// a level over the last mask's seed, so its parts are a level apart too.
// Owned by one state, never shared with a clone, and used by one walk at a
// time.
struct QueueWalkMemos {
  static constexpr std::uint32_t kRememberedDepth = glr::kRememberedUpperDepth;
  static constexpr std::size_t kKeptAccs = 4;
  static constexpr std::size_t kEntriesPerWalk = 16384;
  static constexpr std::uint32_t kLevelsKept = 1024;
  using Accs = glr::KeptAccumulators<DenseMaskAcc, kKeptAccs>;
  glr::UpperNodeMemo<glr::DisallowAlternatives, glr::UpperPtr<DenseMaskAcc>> seeds{kEntriesPerWalk, kLevelsKept};
  glr::UpperNodeMemo<DenseMaskAcc, glr::UpperPtr<DenseMaskAcc>> narrowed{kEntriesPerWalk, kLevelsKept};
  glr::UpperNodeMemo<DenseMaskAcc, Accs> accs{kEntriesPerWalk, kLevelsKept};
  glr::UpperUnionMemo<DenseMaskAcc> unions;
  static constexpr std::size_t kPartAccs = 16;
  glr::UpperNodeMemo<DenseMaskAcc, glr::UpperPtr<glr::UnitAcc>> parts{kEntriesPerWalk, kLevelsKept};
  absl::InlinedVector<DenseMaskAcc, 4> part_accs;

  // The tag of `acc`'s parts.
  std::uint64_t part_tag(const DenseMaskAcc& acc) {
    const auto known = std::find(part_accs.begin(), part_accs.end(), acc);
    if (known != part_accs.end()) return static_cast<std::uint64_t>(known - part_accs.begin());
    if (part_accs.size() == kPartAccs) {
      part_accs.clear();
      parts.clear();
    }
    part_accs.push_back(acc);
    return part_accs.size() - 1;
  }

  void end_scan() {
    unions.end_scan();
    seeds.end_scan();
    narrowed.end_scan();
    accs.end_scan();
    parts.end_scan();
  }
};

// The index of a graph's wide-frontier entry in the tables' list; none when
// the graph is no wide frontier (its stacks are then read one by one).
using WideFrontierIndex = std::function<std::optional<std::size_t>(const glr::ParserGss&)>;

// The internal tokens allowed next from the stacks of `states`.
// `scan` answers the seed pairs the tables lack.
// `timed` keeps the phase timers. `parser` (the constraint's) says which
// terminals a top state shifts, for direct-regular completions. Without a
// parser and with a start state without edges, a graph `wide` finds is read
// through its wide frontier's dense rows, one row per TSID, instead of stack
// by stack: the same tokens. `debug` (the request's) says where the walk's
// debug line goes. `memos`, when given, are the state's (see
// QueueWalkMemos); the mask is the same without them. `apart` keeps deep
// graphs of one accumulator apart in the queue (MaskQueue::keep_apart): the
// same result.
QueueWalkResult walk_static_queue(const StaticMaskTables& tables, const ParserStateMap& states, MaskQueueMode mode,
                                  const BlockedTokenScan& scan = {}, bool timed = false,
                                  const parser_backend::TemplateParser* parser = nullptr,
                                  const WideFrontierIndex* wide = nullptr, const MaskQueueDebug& debug = {},
                                  QueueWalkMemos* memos = nullptr, bool apart = false);

// ORs what a final weight allows the accumulator into `dense`; true when
// no entry met a token set.
bool merge_final_weight_to_internal(const RuntimeWeightRef& weight, const DenseMaskAcc& acc, const DenseRows& rows,
                                    std::span<std::uint64_t> dense);

// The caller's body mask from the queue walk: zeroed, then the walk's
// internal tokens expanded through `caches`.
QueueWalkResult fill_static_queue_mask(const StaticMaskTables& tables, const TokenMaskCaches& caches,
                                       const ParserStateMap& states, MaskQueueMode mode,
                                       std::span<std::uint32_t> body);

}  // namespace quenlor::runtime::static_mask

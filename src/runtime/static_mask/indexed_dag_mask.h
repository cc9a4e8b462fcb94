// The indexed-DAG mask road: for states holding several parser stacks, the
// stacks of every tokenizer state are converted to dense accumulators, the
// parser DWA's first step is taken on every top value, and all resulting
// graphs are flattened into one indexed DAG (quenlor/glr/gss/indexed_dag.h)
// over which a memoising evaluator reads the DWA. It allows the tokens the
// queue walk allows.
//
// Results for the shared lower parts of the stacks are kept from mask to
// mask in an `IndexedDagMaskRuntime` owned by the state, keyed by the
// identity of the lower node (held alive by the runtime, so the key names
// that node alone) and by an interned accumulator id. The runtime is
// bounded: past 65,536 accumulator ids it starts over at the next mask, and
// source slots outgrowing twice the current mask's use plus 64 are pruned to
// those used by this mask or the previous one.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/glr/gss/indexed_dag.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/position/parser_state_map.h"
#include "runtime/static_mask/dense_mask_acc.h"
#include "runtime/static_mask/tables/indexed_dag_tables.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::static_mask {

using IndexedMaskDag = glr::IndexedLeveledGss<DenseMaskAcc>;
using IndexedMaskNode = glr::IndexedLeveledGssNode<DenseMaskAcc>;
using IndexedMaskScratch = glr::IndexedDagScratch<DenseMaskAcc>;

// Per source slot: the single-TSID transfers computed below its lower node,
// searched linearly (a node meets few (DWA state, TSID) pairs).
struct SingleSourceMemo {
  struct LowerEntry {
    SharedWords result;  // null: nothing allowed
    std::uint32_t state = 0;
    std::uint32_t tsid = 0;
  };
  struct SegmentEntry {
    SharedWords result;
    std::size_t depth = 0;
    std::uint32_t state = 0;
    std::uint32_t tsid = 0;
  };
  absl::InlinedVector<LowerEntry, 8> lower_entries;
  absl::InlinedVector<SegmentEntry, 8> segment_entries;
  glr::LowerPtr node;  // keeps the key's node alive
  std::uintptr_t key = 0;
  std::uint64_t last_used_epoch = 0;
};

// An accumulator's identity: (TSID, address and length of its word vector)
// per entry; equal exactly when the very same vectors are held.
using DenseAccIdentity = absl::InlinedVector<std::tuple<std::uint32_t, std::uintptr_t, std::size_t>, 2>;
DenseAccIdentity dense_acc_identity(const DenseMaskAcc& acc);

struct IndexedDagMaskRuntime {
  static constexpr std::size_t kMaxAccumulators = 65536;
  // Accumulators pin their word vectors; at full-vocabulary width 65,536 of
  // them would hold about 1 GiB, so the held words are bounded too (64 MiB).
  static constexpr std::size_t kMaxAccumulatorWords = std::size_t{8} << 20;
  static constexpr std::size_t kMaxRetainedNodes = 16384;
  static constexpr std::uint32_t kUpperSlot = 0xFFFFFFFFu;

  std::vector<SingleSourceMemo> sources;
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> source_slots;
  std::vector<DenseMaskAcc> accumulators;
  std::size_t accumulator_words = 0;
  absl::flat_hash_map<DenseAccIdentity, std::uint32_t> accumulator_ids;
  absl::flat_hash_map<std::tuple<std::uint32_t, std::uintptr_t, std::uint32_t>, std::optional<DenseMaskAcc>> lower_memo;
  absl::flat_hash_map<std::tuple<std::uintptr_t, std::size_t, std::uint32_t, std::uint32_t>,
                      std::optional<DenseMaskAcc>>
      segment_memo;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::optional<DenseMaskAcc>> final_memo;
  absl::flat_hash_map<std::uintptr_t, glr::IndexedLowerIdentity> lower_identities;
  // The last DAG's containers (records emptied), reused by the next mask.
  IndexedMaskScratch index_scratch;
  std::uint64_t mask_epoch = 0;
  std::uint64_t touched_sources = 0;

  // The next epoch (1 after 0 and after 2^64 - 1); a runtime holding more
  // than kMaxAccumulators ids or kMaxAccumulatorWords words starts over,
  // keeping the epoch.
  void begin_mask();
  // Keeps the DAG's containers for the next mask unless the DAG had more
  // than kMaxRetainedNodes records; the records are dropped either way, so
  // no node stays held through them.
  void retain_index_scratch(IndexedMaskScratch scratch, std::size_t indexed_nodes);
  // Past 2 * touched_sources + 64 slots, drops the sources not used by this
  // mask or the previous one, with every memo entry and identity of theirs.
  void prune_stale_sources_if_needed();
};

// The ten counters of one evaluation, in the profile line's order.
struct IndexedDagEvalCounters {
  std::uint64_t upper_calls = 0, upper_hits = 0, lower_calls = 0, lower_hits = 0, segment_calls = 0,
                segment_hits = 0, memo_result_entries = 0, memo_dense_words = 0, memo_nonzero_words = 0,
                memo_max_nonzero_words = 0;
};

struct IndexedDagMaskProfile {
  std::uint64_t index_ns = 0, eval_ns = 0, indexed_nodes = 0, upper_entries = 0;
  std::uint64_t lower_entries_added = 0, lower_entries_total = 0, segment_entries_added = 0,
                segment_entries_total = 0, accumulator_entries_added = 0, accumulator_entries_total = 0;
  IndexedDagEvalCounters counters;
};

// Whether `tables` hold the road's indexed tables, one row and one final
// entry per DWA state; the plan's rung asks this once, at finish.
bool indexed_dag_tables_built(const StaticMaskTables& tables);
// Whether the road serves `states` (over tables it was planned on): at
// least two stacks in all.
bool indexed_dag_mask_applies(const ParserStateMap& states);

// The internal tokens the stacks allow (internal_token_dense_words words),
// through the runtime of the state whose stacks these are. `profile`, when
// given, is filled (and the memo statistics kept).
Words indexed_dag_internal(const StaticMaskTables& tables, const ParserStateMap& states,
                           const parser_backend::TemplateParser* parser, const BlockedTokenScan& scan,
                           IndexedDagMaskRuntime& runtime, IndexedDagMaskProfile* profile = nullptr);

std::string indexed_dag_mask_profile_line(std::uint64_t total_ns, const IndexedDagMaskProfile& p);

// A word vector being accumulated: written in place only once it is this
// builder's own copy.
struct IndexedWordsBuilder {
  SharedWords shared;
  std::shared_ptr<Words> own;

  void set(SharedWords v) {
    shared = std::move(v);
    own.reset();
  }
  Words& writable() {
    if (!own) {
      own = std::make_shared<Words>(shared ? *shared : Words{});
      shared = own;
    }
    return *own;
  }
};

// The single-TSID transfer's word steps. x restricted to the mask's window:
// x itself when nothing changes, none when nothing is left, else cut after
// its last non-zero word.
SharedWords indexed_intersect_single(const SharedWords& x, const IndexedDagDenseMask& m);
// r |= x ∩ m, writing r in place only once it is the builder's own copy.
void indexed_merge_single(IndexedWordsBuilder& r, const SharedWords& x, const IndexedDagDenseMask& m);

// What a state keeps for the road: its runtime, moved out for one mask
// under the lock and put back afterwards.
struct IndexedDagMaskScratch {
  fork_safe::Mutex mutex;
  IndexedDagMaskRuntime runtime;
};

}  // namespace quenlor::runtime::static_mask

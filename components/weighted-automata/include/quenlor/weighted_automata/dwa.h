// Deterministic weighted automaton over i32 labels and u32 state ids.
//
// A state's outgoing row exists in three forms behind one read view (an
// ordered map label -> (target, weight)): an owned map, a map shared by
// reference between states with equal rows, and a packed row that points
// into a decoded artifact's row pool and builds its map once, on first read.
// Writes go through copy-on-write: a shared map held by this state alone is
// taken over, any other shared map and every packed row are copied.
//
// The weight of a label word is the intersection of the weights along its
// path from the start state with the final weight of the state it ends in;
// a broken path, a state without final weight, or a state id that names no
// state gives the empty weight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/types/span.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/fork_safe/once_value.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::weighted_automata {

struct DwaArc {
  std::uint32_t target;
  Weight weight;
  friend bool operator==(const DwaArc&, const DwaArc&) = default;
};
using DwaRowMap = absl::btree_map<std::int32_t, DwaArc>;

// The decoded rows of one packed automaton, shared by its packed rows.
struct PackedDwaRowPool {
  std::vector<std::vector<std::int32_t>> labels;
  std::vector<std::vector<std::uint32_t>> targets;
  std::vector<std::vector<std::uint32_t>> weight_ids;
  std::shared_ptr<const std::vector<Weight>> weights;
};

// One packed row: entry i is (labels[label_id][i], targets[target_id][i],
// weights[weight_ids[weight_id][i]]). The reader guarantees equal component
// lengths, indices in range and strictly ascending labels. The map walks the
// components up to the shortest (a repeated label keeps its later entry);
// the in-place entry walk raises the invariant violation on a row breaking
// those guarantees.
struct PackedDwaTransitionRow {
  std::shared_ptr<const PackedDwaRowPool> pool;
  std::size_t label_id = 0;
  std::size_t target_id = 0;
  std::size_t weight_id = 0;
  fork_safe::OnceValue<DwaRowMap> materialized;

  // The row's length, from its label component alone.
  std::size_t len() const;
  // The row's map, built once; concurrent first readers build it once.
  const DwaRowMap& map() const;
  // Checks the components and returns them.
  struct Components {
    absl::Span<const std::int32_t> labels;
    absl::Span<const std::uint32_t> targets;
    absl::Span<const std::uint32_t> weight_ids;
    const std::vector<Weight>* weights;
  };
  Components components() const;
};

struct DwaEntry {
  std::int32_t label;
  std::uint32_t target;
  const Weight* weight;
};

class DwaTransitionMap;
struct PackedDwaTokenSetInventory;

// The entries of one row in ascending label order; a packed row is walked
// in place without building its map.
class DwaTransitionEntries {
 public:
  std::optional<DwaEntry> next();

 private:
  friend class DwaTransitionMap;
  DwaRowMap::const_iterator it_, end_;
  std::optional<PackedDwaTransitionRow::Components> packed_;
  std::size_t index_ = 0;
};

class DwaTransitionMap {
 public:
  enum class Form { kOwned, kShared, kPacked };

  DwaTransitionMap() = default;
  explicit DwaTransitionMap(DwaRowMap owned) : row_(std::move(owned)) {}
  // A shared map is never changed in place; the one holder left may take it
  // over on write.
  explicit DwaTransitionMap(std::shared_ptr<DwaRowMap> shared) : row_(std::move(shared)) {}
  explicit DwaTransitionMap(std::shared_ptr<const PackedDwaTransitionRow> packed) : row_(std::move(packed)) {}

  Form form() const { return static_cast<Form>(row_.index()); }
  // The read view; materialises a packed row.
  const DwaRowMap& view() const;
  // The write view: turns the row into an owned map first.
  DwaRowMap& write();
  // Never materialises.
  std::size_t len() const;
  DwaTransitionEntries entries() const;
  // The shared map or packed row behind this row, or null.
  const DwaRowMap* shared_map() const { return row_.index() == 1 ? std::get<1>(row_).get() : nullptr; }
  const PackedDwaTransitionRow* packed_row() const { return row_.index() == 2 ? std::get<2>(row_).get() : nullptr; }

  // Packed rows pointing to one packed row are equal at once; anything else
  // compares read views entry by entry.
  friend bool operator==(const DwaTransitionMap& a, const DwaTransitionMap& b);

 private:
  std::variant<DwaRowMap, std::shared_ptr<DwaRowMap>, std::shared_ptr<const PackedDwaTransitionRow>> row_;
};

struct DWAState {
  DwaTransitionMap transitions;
  std::optional<Weight> final_weight;
  friend bool operator==(const DWAState& a, const DWAState& b);
};

struct DwaStats {
  std::uint64_t states = 0;
  std::uint64_t transitions = 0;
  // Per state, the number of distinct targets among its entries, summed.
  std::uint64_t distinct_targets = 0;
  // TSID entries of every distinct weight plus ranges of every distinct
  // token set (both by identity) among final and transition weights.
  std::uint64_t interned_ranges = 0;
  friend bool operator==(const DwaStats&, const DwaStats&) = default;
};

// FX hash of a row over its length and (label, target, weight identity) per
// entry; the empty row hashes to 0.
std::uint64_t dwa_row_hash(const DwaTransitionMap& row);

class DWA {
 public:
  // One state (empty owned row, no final weight), start state 0.
  DWA();

  // Open to builders; whoever edits `states` directly calls
  // `invalidate_graph_caches` afterwards.
  std::vector<DWAState> states;
  std::uint32_t start_state = 0;
  // Set once rows were deduplicated, or when the rows came from a packed
  // form; later writers choose their construction path by it.
  bool shared_transition_rows = false;

  std::uint32_t add_state();
  // Replaces the label's entry when present. An out-of-range source drops
  // the weight; the caches are cleared either way.
  void add_transition(std::uint32_t source, std::int32_t label, std::uint32_t target, Weight weight);
  void set_final_weight(std::uint32_t state, Weight weight);
  void invalidate_graph_caches();

  // Sum of row lengths; packed rows are not materialised. Cached.
  std::size_t num_transitions() const;
  // All states take part, reachable or not. Cached.
  bool is_acyclic() const;
  bool compute_is_acyclic() const;
  bool transition_count_cached() const { return transition_count_cache_.is_filled(); }
  bool acyclicity_cached() const { return acyclic_cache_.is_filled(); }

  // States with equal owned rows end up sharing one map (the first such
  // state's); every owned row becomes shared and the flag is set. Rows are
  // hashed in parallel from 4096 states in a pool of two threads or more.
  DWA share_exact_transition_rows_owned() &&;
  DwaStats stats() const;
  // State i of the NWA is state i here; the start list is [start_state].
  NWA to_nwa() const;
  Weight eval_word(absl::Span<const std::int32_t> word) const;

  // The "DWP6" bytes (packed_dwp6.h); never fails. The bytes depend only on
  // the automaton and on which of its parts are shared objects.
  // QUENLOR_PROFILE_DWA_SERIALIZATION (presence, per call) prints the phase
  // lines; QUENLOR_DWA_DIRECT_ARTIFACT_ROWS (presence, per call) keeps direct
  // rows for automata of 100000 row entries or more.
  std::vector<std::uint8_t> to_packed_bytes() const;
  // What a saved constraint stores: the same bytes.
  std::vector<std::uint8_t> artifact_packed_bytes() const;
  // Reads "DWP6" bytes into shared rows (mode 0) or packed rows over one
  // row pool (mode 1), `shared_transition_rows` set. Empties the calling
  // thread's inventory slot first and, for row mode 1, fills it on success.
  static Expected<DWA, std::string> from_packed_bytes(absl::Span<const std::uint8_t> bytes);
  // The same, with the inventory taken out of the slot and returned.
  static Expected<std::pair<DWA, std::optional<PackedDwaTokenSetInventory>>, std::string> from_artifact_packed_bytes(
      absl::Span<const std::uint8_t> bytes);

 private:
  fork_safe::OnceValue<std::size_t> transition_count_cache_;
  fork_safe::OnceValue<bool> acyclic_cache_;
};

// Counts the stored size of distinct weights and token sets by identity.
class InternedRangeCounter {
 public:
  void add(const Weight& w);
  std::uint64_t total() const { return total_; }

 private:
  absl::flat_hash_set<std::uintptr_t> weights_;
  absl::flat_hash_set<const weight::TokenSet*> sets_;
  std::uint64_t total_ = 0;
};

}  // namespace quenlor::weighted_automata

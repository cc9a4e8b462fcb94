// Scoped ids of the virtual tokenizer states of a composition's leaves.
//
// A leaf tokenizer's physical states get fixed scoped ids from the layout's
// per-leaf offsets; the states its virtual runtimes create on demand cannot
// be numbered in advance, so this table hands out scoped ids for them as
// they appear and keeps the mapping both ways. It belongs to the overlay of
// one composed constraint, is shared by every copy of that overlay and by
// every state and thread running it, and only grows for the constraint's
// life: each lookup or insertion holds its lock for one map probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "quenlor/fork_safe/mutex.h"

namespace quenlor::runtime {

class RecursiveVirtualTokenizerStates {
 public:
  // Ids stay below the virtual runtimes' high-bit tag.
  static constexpr std::uint32_t kIdLimit = 0x80000000u;

  // Interning stops at `max_states` distinct states (a resource limit).
  explicit RecursiveVirtualTokenizerStates(std::uint64_t max_states);
  // The cap read from QUENLOR_VIRTUAL_TOKENIZER_MAX_STATES (once, here).
  RecursiveVirtualTokenizerStates();

  // The scoped id of (leaf, local), interning a new one at or above
  // `min_id` (the layout's physical scoped state count). Absent for a leaf
  // past u32 and once the id space below kIdLimit is used up (only
  // `next_state` then moves). Past the cap it raises
  // CompilationResourceLimit "composed virtual tokenizer states reached N
  // (raise QUENLOR_VIRTUAL_TOKENIZER_MAX_STATES)", the table unchanged.
  std::optional<std::uint32_t> scoped_state(std::size_t min_id, std::size_t leaf, std::uint32_t local);
  // (leaf, local) of an id handed out; absent for any other.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> local_state(std::uint32_t scoped) const;

  std::uint64_t max_states() const { return max_states_; }
  // Distinct states interned so far.
  std::size_t size() const;

 private:
  const std::uint64_t max_states_;
  mutable fork_safe::Mutex mutex_;
  std::uint32_t next_state_ = 0;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> scoped_by_local_;
  absl::flat_hash_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> local_by_scoped_;
};

}  // namespace quenlor::runtime

// The id space of a tokenizer's on-demand states: the allocator that hands
// them out and the owner table that says which runtime answers for an id.
//
// Layout. Ids below `physical_state_count` are DFA states; the roots of the
// virtual runtimes are among them (appended by the installers, one per
// runtime). Ids from `physical_state_count` up to 0x7FFFFFFF are created one
// at a time, on demand, by the residual and repeat-intersection runtimes
// from one allocator shared by all runtimes of that kind on one tokenizer
// (their ids interleave). Bit 31 is never handed out: the dynamic mask engine
// tags its own NFA ids with it. The unit-repeat runtime owns a fixed range and
// uses neither object.
//
// Sharing and locks. Both objects are shared by reference counting between
// the runtimes of one installation and every copy of the tokenizer, and both
// grow for the life of the constraint. Allocation is a lock-free
// compare-and-swap. The owner table's fixed part (the roots) is immutable and
// read without a lock; its dynamic part sits behind its own mutex. A runtime
// registers an id while it holds its store mutex; the tokenizer asks for an
// owner before taking any store mutex and drops the owner lock before calling
// the runtime: store mutex first, owner mutex second, never the reverse.
//
// Which runtime created an id depends on the order in which threads ask, so
// ids are never compared or kept in results.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

// Caps the ids one tokenizer's allocator creates (0 gives the default).
inline constexpr char kVirtualTokenizerMaxStatesVariable[] = "QUENLOR_VIRTUAL_TOKENIZER_MAX_STATES";
inline constexpr std::uint64_t kDefaultVirtualTokenizerMaxStates = 16'777'216;
// Its value (number; 0 gives the default), read at every call: once per
// virtual-state allocator and once per composed virtual-state table.
std::uint64_t virtual_tokenizer_max_states();

// The owner-table entry of an id no runtime owns.
inline constexpr std::uint32_t UNOWNED_VIRTUAL_STATE = 0xFFFFFFFF;

// The two stops of an allocation, worded per runtime kind. Both are internal
// invariant failures: they end the operation.
struct VirtualStateIdMessages {
  const char* exhausted;   // the allocator reached bit 31
  const char* lost_owner;  // the fresh id is already another runtime's
};
inline constexpr VirtualStateIdMessages kResidualStateIdMessages{
    "exact residual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag",
    "residual virtual state owner index must follow shared allocator"};
inline constexpr VirtualStateIdMessages kRepeatStateIdMessages{
    "exact virtual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag",
    "virtual repeat state owner index must follow shared allocator"};

// Hands out dynamic ids from `first` upward. Besides the id-space stop, it
// caps the number of ids it creates (QUENLOR_VIRTUAL_TOKENIZER_MAX_STATES):
// past the cap an allocation raises CompilationResourceLimit, which commit
// and mask report as a resource limit with the state left as it was.
class VirtualStateAllocator {
 public:
  VirtualStateAllocator(std::uint32_t first, std::uint64_t max_lazy_states)
      : first_(first), max_lazy_states_(max_lazy_states), next_(first) {}
  VirtualStateAllocator(const VirtualStateAllocator&) = delete;
  VirtualStateAllocator& operator=(const VirtualStateAllocator&) = delete;

  // The allocator of one installation, its cap read from the environment
  // now (once per installation, never per step).
  static std::shared_ptr<VirtualStateAllocator> for_installation(std::uint32_t first);

  std::uint32_t first() const { return first_; }
  std::uint64_t max_lazy_states() const { return max_lazy_states_; }
  // The id the next allocation would hand out.
  std::uint32_t peek_next() const { return next_.load(std::memory_order_acquire); }
  // Ids handed out so far.
  std::uint64_t lazy_state_count() const { return std::uint64_t{peek_next()} - first_; }

  // The next id. Raises InternalInvariantViolation with `messages.exhausted`
  // once 0x7FFFFFFF has been handed out, CompilationResourceLimit past the
  // cap; neither consumes an id.
  std::uint32_t allocate(const VirtualStateIdMessages& messages);

 private:
  const std::uint32_t first_;
  const std::uint64_t max_lazy_states_;
  std::atomic<std::uint32_t> next_;
};

class VirtualRuntimeStateOwners {
 public:
  // Fixed state i (normally runtime i's root) is owned by runtime i. Null
  // when a fixed state is not below `physical_state_count`, occurs twice, or
  // the list is longer than u32 indexes.
  static std::shared_ptr<VirtualRuntimeStateOwners> create(std::uint32_t physical_state_count,
                                                           std::span<const std::uint32_t> fixed_states);

  std::uint32_t physical_state_count() const { return physical_state_count_; }
  // The runtime index owning the state; none for an unlisted physical id, a
  // gap entry or an id beyond every registered one.
  std::optional<std::uint32_t> owner_index(std::uint32_t state) const;
  // Records `runtime_index` as the owner of a dynamic id, filling the gap up
  // to it with unowned entries. True when the id was unowned or already this
  // runtime's; false (entry kept) when another runtime owns it, and for ids
  // below physical_state_count.
  bool register_virtual(std::uint32_t state, std::uint32_t runtime_index);

  // Use create.
  VirtualRuntimeStateOwners(std::uint32_t physical_state_count,
                            absl::flat_hash_map<std::uint32_t, std::uint32_t> root_owners)
      : physical_state_count_(physical_state_count), root_owners_(std::move(root_owners)) {}

 private:
  const std::uint32_t physical_state_count_;
  const absl::flat_hash_map<std::uint32_t, std::uint32_t> root_owners_;
  mutable fork_safe::SharedMutex mutex_;
  std::vector<std::uint32_t> virtual_owners_;  // by id - physical_state_count
};

// The first dynamic id when `runtime_count` roots are appended after
// `physical` states: physical + runtime_count, or none unless that stays
// below 0x80000000 (the installers' refusal).
std::optional<std::uint32_t> virtual_first_dynamic_state(std::uint64_t physical, std::uint64_t runtime_count);

// A fresh id for `runtime_index`: allocation, then registration. A failed
// registration raises InternalInvariantViolation with `messages.lost_owner`.
std::uint32_t allocate_virtual_state(VirtualStateAllocator& allocator, VirtualRuntimeStateOwners& owners,
                                     std::uint32_t runtime_index, const VirtualStateIdMessages& messages);

// The stored runtime list: a u64 count, then per record its kind (u32
// variant index), terminal and root state (u32 each), 12 bytes a record.
void write_virtual_runtime_metadata(std::span<const VirtualTokenizerRuntimeMetadata> list, base::RecordWriter& out);
// Refuses a kind above 2 with the record encoding's variant-index message.
Expected<std::vector<VirtualTokenizerRuntimeMetadata>, std::string> read_virtual_runtime_metadata(base::RecordReader& in);

}  // namespace quenlor::lexer

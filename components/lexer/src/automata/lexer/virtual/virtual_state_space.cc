// The shared allocator and owner table of on-demand tokenizer states; see
// virtual_state_space.h for the id layout and the lock order.
#include "quenlor/lexer/virtual/virtual_state_space.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

std::shared_ptr<VirtualStateAllocator> VirtualStateAllocator::for_installation(std::uint32_t first) {
  return std::make_shared<VirtualStateAllocator>(first, virtual_tokenizer_max_states());
}

std::uint32_t VirtualStateAllocator::allocate(const VirtualStateIdMessages& messages) {
  std::uint32_t current = next_.load(std::memory_order_acquire);
  for (;;) {
    if (current >= VIRTUAL_STATE_ID_LIMIT) fail_internal_invariant(messages.exhausted);
    if (std::uint64_t{current} - first_ >= max_lazy_states_) {
      fail_compilation_resource_limit("virtual tokenizer runtimes created " + std::to_string(max_lazy_states_) +
                                      " states (raise " + kVirtualTokenizerMaxStatesVariable + ")",
                                      {kVirtualTokenizerMaxStatesVariable});
    }
    // A failed exchange reloads `current`; the checks run again on it.
    if (next_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return current;
    }
  }
}

std::shared_ptr<VirtualRuntimeStateOwners> VirtualRuntimeStateOwners::create(
    std::uint32_t physical_state_count, std::span<const std::uint32_t> fixed_states) {
  if (fixed_states.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> roots;
  roots.reserve(fixed_states.size());
  for (std::size_t i = 0; i < fixed_states.size(); ++i) {
    if (fixed_states[i] >= physical_state_count) return nullptr;
    if (!roots.emplace(fixed_states[i], static_cast<std::uint32_t>(i)).second) return nullptr;
  }
  return std::make_shared<VirtualRuntimeStateOwners>(physical_state_count, std::move(roots));
}

std::optional<std::uint32_t> VirtualRuntimeStateOwners::owner_index(std::uint32_t state) const {
  if (state < physical_state_count_) {
    auto it = root_owners_.find(state);
    if (it == root_owners_.end()) return std::nullopt;
    return it->second;
  }
  const std::size_t index = state - physical_state_count_;
  std::shared_lock lock(mutex_);
  if (index >= virtual_owners_.size() || virtual_owners_[index] == UNOWNED_VIRTUAL_STATE) return std::nullopt;
  return virtual_owners_[index];
}

bool VirtualRuntimeStateOwners::register_virtual(std::uint32_t state, std::uint32_t runtime_index) {
  if (state < physical_state_count_) return false;
  const std::size_t index = state - physical_state_count_;
  std::unique_lock lock(mutex_);
  if (index >= virtual_owners_.size()) virtual_owners_.resize(index + 1, UNOWNED_VIRTUAL_STATE);
  std::uint32_t& entry = virtual_owners_[index];
  if (entry != UNOWNED_VIRTUAL_STATE && entry != runtime_index) return false;
  entry = runtime_index;
  return true;
}

std::optional<std::uint32_t> virtual_first_dynamic_state(std::uint64_t physical, std::uint64_t runtime_count) {
  constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
  if (physical > kMaxU32 || runtime_count > kMaxU32 || physical + runtime_count >= VIRTUAL_STATE_ID_LIMIT) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(physical + runtime_count);
}

std::uint32_t allocate_virtual_state(VirtualStateAllocator& allocator, VirtualRuntimeStateOwners& owners,
                                     std::uint32_t runtime_index, const VirtualStateIdMessages& messages) {
  const std::uint32_t id = allocator.allocate(messages);
  if (!owners.register_virtual(id, runtime_index)) fail_internal_invariant(messages.lost_owner);
  return id;
}

void write_virtual_runtime_metadata(std::span<const VirtualTokenizerRuntimeMetadata> list, base::RecordWriter& out) {
  out.u64(list.size());
  for (const VirtualTokenizerRuntimeMetadata& entry : list) {
    out.u32(static_cast<std::uint32_t>(entry.kind));
    out.u32(entry.terminal);
    out.u32(entry.root_state);
  }
}

Expected<std::vector<VirtualTokenizerRuntimeMetadata>, std::string> read_virtual_runtime_metadata(base::RecordReader& in) {
  constexpr std::size_t kRecordBytes = 12;
  Expected<std::uint64_t, std::string> count = in.u64();
  if (!count) return Unexpected(std::move(count.error()));
  std::vector<VirtualTokenizerRuntimeMetadata> list;
  list.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, in.remaining() / kRecordBytes)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    Expected<std::uint32_t, std::string> kind = in.u32();
    if (!kind) return Unexpected(std::move(kind.error()));
    if (*kind > 2) {
      return Unexpected("invalid value: integer `" + std::to_string(*kind) + "`, expected variant index 0 <= i < 3");
    }
    Expected<std::uint32_t, std::string> terminal = in.u32();
    if (!terminal) return Unexpected(std::move(terminal.error()));
    Expected<std::uint32_t, std::string> root = in.u32();
    if (!root) return Unexpected(std::move(root.error()));
    list.push_back({static_cast<VirtualTokenizerRuntimeKind>(*kind), *terminal, *root});
  }
  return list;
}

}  // namespace quenlor::lexer

#include "runtime/constraint/composition/recursive_virtual_tokenizer_states.h"

#include <algorithm>
#include <limits>
#include <string>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/virtual/virtual_state_space.h"

namespace quenlor::runtime {

RecursiveVirtualTokenizerStates::RecursiveVirtualTokenizerStates(std::uint64_t max_states) : max_states_(max_states) {}

RecursiveVirtualTokenizerStates::RecursiveVirtualTokenizerStates()
    : RecursiveVirtualTokenizerStates(lexer::virtual_tokenizer_max_states()) {}

std::optional<std::uint32_t> RecursiveVirtualTokenizerStates::scoped_state(std::size_t min_id, std::size_t leaf,
                                                                           std::uint32_t local) {
  if (leaf > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const std::pair key(static_cast<std::uint32_t>(leaf), local);
  std::lock_guard lock(mutex_);
  if (auto hit = scoped_by_local_.find(key); hit != scoped_by_local_.end()) return hit->second;
  if (scoped_by_local_.size() >= max_states_) {
    fail_compilation_resource_limit("composed virtual tokenizer states reached " + std::to_string(max_states_) +
                                    " (raise " + lexer::kVirtualTokenizerMaxStatesVariable + ")",
                                    {lexer::kVirtualTokenizerMaxStatesVariable});
  }
  const std::uint64_t id = std::max<std::uint64_t>(next_state_, std::min<std::uint64_t>(min_id, kIdLimit));
  next_state_ = static_cast<std::uint32_t>(id);
  if (id >= kIdLimit) return std::nullopt;
  next_state_ = static_cast<std::uint32_t>(id + 1);
  scoped_by_local_.emplace(key, static_cast<std::uint32_t>(id));
  local_by_scoped_.emplace(static_cast<std::uint32_t>(id), key);
  return static_cast<std::uint32_t>(id);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> RecursiveVirtualTokenizerStates::local_state(
    std::uint32_t scoped) const {
  std::lock_guard lock(mutex_);
  if (auto hit = local_by_scoped_.find(scoped); hit != local_by_scoped_.end()) return hit->second;
  return std::nullopt;
}

std::size_t RecursiveVirtualTokenizerStates::size() const {
  std::lock_guard lock(mutex_);
  return scoped_by_local_.size();
}

}  // namespace quenlor::runtime

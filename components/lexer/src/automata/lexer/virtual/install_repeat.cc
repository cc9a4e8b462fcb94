// Installing the repeat runtimes into a tokenizer, and the routing helpers
// that find the repeat runtime answering for a state. Every installer checks
// everything (bounds included) before its first change, so a refusal leaves
// the tokenizer as it was.
#include <limits>
#include <set>

#include "quenlor/lexer/virtual/repeat_runtimes.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

const VirtualBinaryRepeatIntersectionRuntime* Tokenizer::repeat_intersection_owner(std::uint32_t state) const {
  if (virtual_repeat_intersections_.empty()) return nullptr;
  const std::optional<std::uint32_t> index = virtual_repeat_intersections_.front()->owner_index(state);
  if (!index || *index >= virtual_repeat_intersections_.size()) return nullptr;
  return virtual_repeat_intersections_[*index].get();
}

const VirtualZeroMinUnitRepeatRuntime* Tokenizer::unit_repeat_owner(std::uint32_t state) const {
  if (virtual_unit_repeat_ == nullptr || !virtual_unit_repeat_->owns(state)) return nullptr;
  return virtual_unit_repeat_.get();
}

bool Tokenizer::install_virtual_unit_repeat(base::U8Set body, std::uint64_t min, std::uint64_t max) {
  if (!virtual_repeat_intersections_.empty() || !virtual_residuals_.empty() || num_terminals_ != 1) return false;
  if (num_states() != 1 || dfa_.has_epsilon_transitions() || !dfa_.transitions(0).empty()) return false;
  auto runtime = VirtualZeroMinUnitRepeatRuntime::create(body, min, max, 0, 1, 1, 0);
  if (runtime == nullptr) return false;
  invalidate_derived_caches();
  dfa_.ensure_group_capacity(1);
  dfa_.set_group_u8set(0, body);
  base::BitSet futures(1);
  futures.set(0);
  dfa_.overwrite_state_metadata(0, base::BitSet(1), std::move(futures));
  virtual_unit_repeat_ = std::move(runtime);
  invalidate_derived_caches();
  return true;
}

bool Tokenizer::install_virtual_unit_repeat_component(base::U8Set body, std::uint64_t min, std::uint64_t max,
                                                      std::uint32_t terminal) {
  if (has_virtual_runtime() || terminal >= num_terminals_) return false;
  const std::uint64_t p = dfa_.num_states();
  // The runtime's own bounds, checked before anything changes.
  if (p == 0 || p >= VIRTUAL_STATE_ID_LIMIT - 1) return false;
  auto runtime = VirtualZeroMinUnitRepeatRuntime::create(body, min, max, terminal, num_terminals_,
                                                         static_cast<std::uint32_t>(p + 1),
                                                         static_cast<std::uint32_t>(p));
  if (runtime == nullptr) return false;
  invalidate_derived_caches();
  dfa_.ensure_group_capacity(num_terminals_);
  dfa_.set_group_u8set(terminal, body);
  const std::uint32_t entry = dfa_.add_state();
  base::BitSet futures(num_terminals_);
  futures.set(terminal);
  dfa_.overwrite_state_metadata(entry, base::BitSet(num_terminals_), futures);
  dfa_.add_epsilon_transition(0, entry);
  base::BitSet start_futures = dfa_.states()[0].possible_future_group_ids;
  start_futures.union_with(futures);
  base::BitSet start_finals = dfa_.states()[0].finalizers;
  dfa_.overwrite_state_metadata(0, std::move(start_finals), std::move(start_futures));
  virtual_unit_repeat_ = std::move(runtime);
  invalidate_derived_caches();
  return true;
}

bool Tokenizer::install_virtual_binary_repeat_intersection_components(
    std::vector<std::pair<VirtualBinaryRepeatIntersectionDescriptor, std::uint32_t>> components) {
  if (has_virtual_runtime() || components.empty()) return false;
  for (const auto& [descriptor, terminal] : components) {
    if (terminal >= num_terminals_ || descriptor.byte_support.is_empty()) return false;
  }
  std::set<std::uint32_t> seen;
  for (const auto& component : components) {
    if (!seen.insert(component.second).second) return false;
  }
  const std::uint64_t p = dfa_.num_states();
  const std::uint64_t n = components.size();
  if (p > std::numeric_limits<std::uint32_t>::max() || n > std::numeric_limits<std::uint32_t>::max() ||
      p + n >= VIRTUAL_STATE_ID_LIMIT) {
    return false;
  }
  const auto d = static_cast<std::uint32_t>(p + n);
  std::vector<std::uint32_t> roots;
  for (std::uint64_t i = 0; i < n; ++i) roots.push_back(static_cast<std::uint32_t>(p + i));
  auto owners = VirtualRuntimeStateOwners::create(d, roots);
  if (owners == nullptr) return false;
  auto allocator = VirtualStateAllocator::for_installation(d);
  std::vector<std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime>> runtimes;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto runtime = VirtualBinaryRepeatIntersectionRuntime::create(components[i].first, i, components[i].second,
                                                                  num_terminals_, d, roots[i], allocator, owners);
    if (runtime == nullptr) return false;
    runtimes.push_back(std::move(runtime));
  }
  invalidate_derived_caches();
  dfa_.ensure_group_capacity(num_terminals_);
  for (std::uint32_t i = 0; i < n; ++i) {
    dfa_.set_group_u8set(components[i].second, components[i].first.byte_support);
    const std::uint32_t root = dfa_.add_state();
    dfa_.add_epsilon_transition(0, root);
  }
  base::BitSet start_futures = dfa_.states()[0].possible_future_group_ids;
  for (std::uint32_t i = 0; i < n; ++i) {
    base::BitSet futures(num_terminals_);
    if (runtimes[i]->residual_has_future(ProductResidual{})) {
      futures.set(components[i].second);
      start_futures.set(components[i].second);
    }
    dfa_.overwrite_state_metadata(roots[i], base::BitSet(num_terminals_), std::move(futures));
  }
  base::BitSet start_finals = dfa_.states()[0].finalizers;
  dfa_.overwrite_state_metadata(0, std::move(start_finals), std::move(start_futures));
  virtual_repeat_intersections_ = std::move(runtimes);
  invalidate_derived_caches();
  return true;
}

bool Tokenizer::install_virtual_binary_repeat_intersection_component(
    VirtualBinaryRepeatIntersectionDescriptor descriptor, std::uint32_t terminal) {
  std::vector<std::pair<VirtualBinaryRepeatIntersectionDescriptor, std::uint32_t>> components;
  components.emplace_back(std::move(descriptor), terminal);
  return install_virtual_binary_repeat_intersection_components(std::move(components));
}

}  // namespace quenlor::lexer

// The unit-repeat counter runtime and its mask projection map; see
// repeat_runtimes.h.
#include <cstring>

#include "quenlor/lexer/virtual/repeat_runtimes.h"

namespace quenlor::lexer {

VirtualZeroMinUnitRepeatRuntime::VirtualZeroMinUnitRepeatRuntime(base::U8Set body, std::uint64_t min, std::uint64_t max,
                                                                 std::uint32_t terminal, std::uint32_t num_terminals,
                                                                 std::uint32_t physical_state_count,
                                                                 std::uint32_t root_state)
    : body_(body),
      min_(min),
      max_(max),
      physical_state_count_(physical_state_count),
      root_state_(root_state),
      terminal_(terminal),
      accepting_(num_terminals),
      dead_(num_terminals),
      accepting_list_{terminal} {
  accepting_.set(terminal);
  live_ = accepting_;
}

std::shared_ptr<const VirtualZeroMinUnitRepeatRuntime> VirtualZeroMinUnitRepeatRuntime::create(
    base::U8Set body, std::uint64_t min, std::uint64_t max, std::uint32_t terminal, std::uint32_t num_terminals,
    std::uint32_t physical_state_count, std::uint32_t root_state) {
  if (max > 0xFFFFFFFFu || min > max || max == 0 || body.is_empty()) return nullptr;
  if (root_state >= physical_state_count || physical_state_count == 0 || physical_state_count > 0x7FFFFFFFu) {
    return nullptr;
  }
  if (std::uint64_t{physical_state_count} + max > 0xFFFFFFFFu) return nullptr;
  if (terminal >= num_terminals) return nullptr;
  if (std::uint64_t{physical_state_count} + max > VIRTUAL_STATE_ID_LIMIT) return nullptr;
  return std::make_shared<const VirtualZeroMinUnitRepeatRuntime>(body, min, max, terminal, num_terminals,
                                                                 physical_state_count, root_state);
}

std::optional<std::uint32_t> VirtualZeroMinUnitRepeatRuntime::step(std::uint32_t state, std::uint8_t byte) const {
  if (!owns(state)) return std::nullopt;
  const std::uint64_t k = count(state);
  if (k >= max_ || !body_.contains(byte)) return std::nullopt;
  return static_cast<std::uint32_t>(physical_state_count_ + k);
}

std::vector<CharTransition> VirtualZeroMinUnitRepeatRuntime::transitions(std::uint32_t state) const {
  std::vector<CharTransition> out;
  if (!owns(state) || count(state) >= max_) return out;
  const auto target = static_cast<std::uint32_t>(physical_state_count_ + count(state));
  base::U8SetIter it = body_.iter();
  while (std::optional<std::uint8_t> b = it.next()) out.push_back({*b, target});
  return out;
}

const base::BitSet* VirtualZeroMinUnitRepeatRuntime::finalizers(std::uint32_t state) const {
  if (state < physical_state_count_) return nullptr;
  const std::uint64_t k = std::uint64_t{state} - physical_state_count_;
  return k < max_ && k + 1 >= min_ ? &accepting_ : &dead_;
}

std::optional<std::span<const std::uint32_t>> VirtualZeroMinUnitRepeatRuntime::finalizer_list(
    std::uint32_t state) const {
  const base::BitSet* set = finalizers(state);
  if (set == nullptr) return std::nullopt;
  if (set == &accepting_) return std::span<const std::uint32_t>(accepting_list_);
  return std::span<const std::uint32_t>();
}

const base::BitSet* VirtualZeroMinUnitRepeatRuntime::futures(std::uint32_t state) const {
  if (state == root_state_) return &live_;
  if (state < physical_state_count_) return nullptr;
  const std::uint64_t k = std::uint64_t{state} - physical_state_count_;
  return k + 1 < max_ ? &live_ : &dead_;
}

std::optional<std::uint32_t> VirtualZeroMinUnitRepeatMaskProjection::project(std::uint32_t state) const {
  if (state < full_physical_state_count) return state;
  const std::uint64_t k = std::uint64_t{state} - full_physical_state_count + 1;  // the count
  if (k > full_max) return std::nullopt;
  if (k < lower_start) return deep_lower_state == 0xFFFFFFFF ? std::nullopt : std::optional(deep_lower_state);
  if (k < full_min) return static_cast<std::uint32_t>(lower_offset + (k - lower_start));
  if (k < upper_start) return interior_state == 0xFFFFFFFF ? std::nullopt : std::optional(interior_state);
  return static_cast<std::uint32_t>(upper_offset + (k - upper_start));
}

std::vector<std::uint8_t> VirtualZeroMinUnitRepeatMaskProjection::observation_descriptor() const {
  const std::uint32_t fields[10] = {full_min,         full_max,    full_physical_state_count,
                                    mask_state_count, deep_lower_state, lower_start,
                                    lower_offset,     interior_state,   upper_start,
                                    upper_offset};
  std::vector<std::uint8_t> out;
  out.reserve(40);
  for (const std::uint32_t v : fields) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return out;
}

}  // namespace quenlor::lexer

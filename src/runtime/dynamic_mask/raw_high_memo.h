// Direct-mapped memos for raw tokenizer states at or above 1024, so that a
// tokenizer with large or sparse state numbers allocates nothing in
// proportion to the state number. A colliding key overwrites its slot; the
// loser is recomputed when met again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quenlor::runtime::dynamic_mask::raw_high_memo {

// Raw states from here on use the memos (while the bounded memo is on).
inline constexpr std::uint32_t kFirstHighRawState = 1024;

// N slots of (key, value); empty until the first insert.
template <std::size_t N>
class TaggedMemo {
  static_assert(N == 256 || N == 64, "tagged memos come in 256 and 64 slots");

 public:
  static std::size_t slot(std::uint64_t key) noexcept {
    const std::uint64_t mixed = key ^ (key >> 8) ^ (key >> 24);
    return static_cast<std::size_t>(mixed * (N == 256 ? 177u : 49u)) % N;
  }
  bool allocated() const noexcept { return !slots_.empty(); }
  std::optional<std::uint64_t> find(std::uint64_t key) const noexcept {
    if (slots_.empty()) return std::nullopt;
    const auto& [k, v] = slots_[slot(key)];
    if (k != key) return std::nullopt;
    return v;
  }
  void insert(std::uint64_t key, std::uint64_t value) {
    if (slots_.empty()) slots_.assign(N, {~std::uint64_t{0}, 0});
    slots_[slot(key)] = {key, value};
  }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> slots_;
};

}  // namespace quenlor::runtime::dynamic_mask::raw_high_memo

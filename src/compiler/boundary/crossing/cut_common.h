// What the two cut walks share: the cut support over a tokenizer's segments
// and the prepared cut query over the components' reset automata. Both read
// per walk position an observation (the terminals matched there and those
// still possible, as bit words) and carry per cut a pair of follow-mask ids:
// own (follow masks of own terminals completed there) and foreign (those of
// foreign terminals, and of every terminal completed after a crossing).
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/boundary/crossing/token_support.h"

namespace quenlor::compiler::boundary_cut_common {

using Words = std::vector<std::uint64_t>;

// What both walks admit: terminals per tokenizer, and the words their
// follow masks may hold together.
inline constexpr std::uint32_t kMaxTerminals = 65536;
inline constexpr std::uint64_t kMaxFollowMaskWords = 4000000;

struct Observation {
  Words matched;
  Words future;
  auto operator<=>(const Observation&) const = default;
};

struct Pair {
  std::uint32_t own = 0;
  std::uint32_t foreign = 0;
};

// Joins `transfer` into `cut`. Own side: own into own, foreign into foreign.
// Crossed side: both into foreign, since after a crossing every completion
// counts as foreign. False when a join fails.
bool propagate(boundary_token_support::FollowMasks& masks, Pair transfer, bool crossed_side, Pair& cut);

// Whether a path carrying `mask` ends in or past a terminal it may cross
// into: on the crossed side any allowed terminal matched or still possible,
// on the own side only a foreign one.
bool endpoint(const Observation& o, const Words& mask, const Words& foreign, bool crossed_side);

// The follow masks the matched terminals of an observation hand on under a
// follow mask, split by whether the completed terminal is foreign; memoised
// by (observation key, mask id) up to kMaxMemo entries. `rows(u)` gives
// terminal u's follow mask id, or nothing to fail the call. Borrows the
// masks, the foreign flags and the two counters for the walk's profile.
template <typename Rows>
class Transfers {
 public:
  static constexpr std::size_t kMaxMemo = 262144;

  Transfers(boundary_token_support::FollowMasks& masks, const std::vector<bool>& foreign, Rows rows,
            std::uint64_t max_events, std::uint64_t& events, std::uint64_t& memo_entries)
      : masks_(masks),
        foreign_(foreign),
        rows_(std::forward<Rows>(rows)),
        max_events_(max_events),
        events_(events),
        memo_entries_(memo_entries) {}

  // Nothing past max_events matched terminals read, for a terminal beyond
  // the foreign flags, or when a row or a join fails.
  std::optional<Pair> get(std::uint32_t key, const Words& matched, std::uint32_t m) {
    if (m == 0) return Pair{};
    const std::uint64_t memo_key = std::uint64_t{key} << 32 | m;
    if (auto it = memo_.find(memo_key); it != memo_.end()) return it->second;
    Pair out;
    // A copy: the joins below append to the stored masks and may move them.
    const Words mask = masks_.words(m);
    for (std::size_t k = 0; k < matched.size(); ++k) {
      for (std::uint64_t w = matched[k] & mask[k]; w != 0; w &= w - 1) {
        const std::size_t u = k * 64 + static_cast<std::size_t>(__builtin_ctzll(w));
        if (events_ >= max_events_) return std::nullopt;
        ++events_;
        if (u >= foreign_.size()) return std::nullopt;
        const std::optional<std::uint32_t> row = rows_(static_cast<std::uint32_t>(u));
        if (!row) return std::nullopt;
        std::uint32_t& into = foreign_[u] ? out.foreign : out.own;
        const std::optional<std::uint32_t> joined = masks_.join(into, *row);
        if (!joined) return std::nullopt;
        into = *joined;
      }
    }
    if (memo_.size() < kMaxMemo) {
      memo_.emplace(memo_key, out);
      memo_entries_ = memo_.size();
    }
    return out;
  }

 private:
  boundary_token_support::FollowMasks& masks_;
  const std::vector<bool>& foreign_;
  Rows rows_;
  std::uint64_t max_events_;
  std::uint64_t& events_;
  std::uint64_t& memo_entries_;
  std::unordered_map<std::uint64_t, Pair> memo_;
};

}  // namespace quenlor::compiler::boundary_cut_common

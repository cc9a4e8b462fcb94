// The output of a tokenizer state as terminal interchangeability sees it: two
// sorted terminal sets (matched, possible future), and the transposition of
// a set under the exchange of two terminals, the elementary step of every
// swap certificate.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quenlor::terminal_dwa::terminal_interchange {

// A sorted set of terminal ids without repetition.
class OutputBits {
 public:
  OutputBits() = default;
  // `sorted` must be increasing.
  explicit OutputBits(std::vector<std::uint32_t> sorted) : values_(std::move(sorted)) {}
  OutputBits(std::initializer_list<std::uint32_t> sorted) : values_(sorted) {}
  static OutputBits from_span(std::span<const std::uint32_t> sorted) {
    return OutputBits(std::vector<std::uint32_t>(sorted.begin(), sorted.end()));
  }

  std::span<const std::uint32_t> values() const { return values_; }
  bool contains(std::uint32_t t) const { return std::binary_search(values_.begin(), values_.end(), t); }

  // The set with a and b exchanged; unchanged without a pair, with a = b,
  // or when both or neither are members.
  OutputBits mapped(std::optional<std::pair<std::uint32_t, std::uint32_t>> swap) const {
    if (!swap || swap->first == swap->second) return *this;
    const bool has_a = contains(swap->first);
    if (has_a == contains(swap->second)) return *this;
    const std::uint32_t gone = has_a ? swap->first : swap->second;
    const std::uint32_t added = has_a ? swap->second : swap->first;
    std::vector<std::uint32_t> out;
    out.reserve(values_.size());
    for (std::uint32_t t : values_) {
      if (t != gone) out.push_back(t);
    }
    out.insert(std::lower_bound(out.begin(), out.end(), added), added);
    return OutputBits(std::move(out));
  }

  // Whether `mapped({a, b})` equals `other`, without building the mapped set:
  // the swap checks of the searches ask this for every transition.
  bool mapped_equals(std::uint32_t a, std::uint32_t b, const OutputBits& other) const {
    if (values_.size() != other.values_.size()) return false;
    const bool has_a = contains(a);
    if (a == b || has_a == contains(b)) return values_ == other.values_;
    const std::uint32_t gone = has_a ? a : b;
    const std::uint32_t added = has_a ? b : a;
    if (!other.contains(added)) return false;
    // Equal sizes, `added` in other: equal exactly when the rests agree.
    auto x = values_.begin(), y = other.values_.begin();
    while (true) {
      if (x != values_.end() && *x == gone) ++x;
      if (y != other.values_.end() && *y == added) ++y;
      if (x == values_.end() || y == other.values_.end()) return x == values_.end() && y == other.values_.end();
      if (*x != *y) return false;
      ++x;
      ++y;
    }
  }

  friend bool operator==(const OutputBits&, const OutputBits&) = default;
  friend auto operator<=>(const OutputBits&, const OutputBits&) = default;

 private:
  std::vector<std::uint32_t> values_;
};

// A state's output: matched terminals first, possible futures second.
struct OutputPair {
  OutputBits first;
  OutputBits second;
  friend bool operator==(const OutputPair&, const OutputPair&) = default;
  friend auto operator<=>(const OutputPair&, const OutputPair&) = default;
};

// Calls `visit(t, side)` once per terminal of either set, ascending, with
// side 0 (matched only), 1 (future only) or 2 (both).
template <typename Visit>
void for_each_terminal_side(const OutputPair& output, Visit&& visit) {
  const auto first = output.first.values();
  const auto second = output.second.values();
  std::size_t i = 0, j = 0;
  while (i < first.size() || j < second.size()) {
    if (j == second.size() || (i < first.size() && first[i] < second[j])) {
      visit(first[i++], 0);
    } else if (i == first.size() || second[j] < first[i]) {
      visit(second[j++], 1);
    } else {
      ++j;
      visit(first[i++], 2);
    }
  }
}

}  // namespace quenlor::terminal_dwa::terminal_interchange

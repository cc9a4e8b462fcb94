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

}  // namespace quenlor::terminal_dwa::terminal_interchange

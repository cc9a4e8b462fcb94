// Counts of copies of a counted repeat, and when a repeat of a repeat is one
// repeat: the rule the lexer's optimizer and the grammar lowering share.
#pragma once

#include <cstdint>
#include <optional>

namespace quenlor::lexer {

// How many copies a counted repeat admits: [min, max], max none for no bound.
struct RepeatCounts {
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;
  bool operator==(const RepeatCounts&) const = default;
};

// What a count past 64 bits does to `nested_repeat_counts`: no answer, or
// saturation (a maximum to none, a minimum to the largest count), which
// differs from the exact counts only beyond 2^64 - 1 copies, a length no
// text a run commits reaches.
enum class RepeatCountOverflow : std::uint8_t { Refuse, Saturate };

// The counts of (r{inner}){outer} as one repeat of r, when they form one
// range: j copies of r{a,b} match r exactly n times for each n in
// [j*a, j*b], so the nest matches r n times for n in the union of those
// ranges over j in [c, d], which is the one range [c*a, d*b] when j is
// fixed or consecutive ranges touch ((j+1)*a <= j*b + 1; the slack grows
// with j, so j = c decides). Nothing when they do not, or when a maximum is
// below its minimum.
std::optional<RepeatCounts> nested_repeat_counts(const RepeatCounts& inner, const RepeatCounts& outer,
                                                 RepeatCountOverflow overflow);

}  // namespace quenlor::lexer

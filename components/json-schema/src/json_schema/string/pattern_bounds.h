// How a string pattern relates to `minLength`/`maxLength`, on the parsed IR.
//
// Before it builds terminals for a pattern with length keywords, the string
// lowering asks: do the two contradict each other (nothing matches), does the
// pattern already imply the bounds (no length constraint needed), can one
// repetition of the pattern absorb the bounds exactly (the pattern is
// rewritten), and how large would the exact product of the pattern with a
// character counter be (a structural score checked against the import's
// complexity limits). Lengths count decoded characters (scalar values).
// Pattern texts handed in are already preprocessed (`preprocess_ascii_shorthand`)
// unless an operation says otherwise. Nothing here fails: a pattern that does
// not parse gives no answer, "not applicable" or the largest score, and the
// lowering that parses it again reports the error.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pattern/syntax.h"

namespace quenlor::json_schema {

// Decoded-character length range of a pattern's matches; no maximum means
// unbounded.
struct PatternLengthBounds {
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;
  bool operator==(const PatternLengthBounds&) const = default;
};

// Number of scalar values in a literal's bytes; nothing for invalid UTF-8.
std::optional<std::uint64_t> decoded_char_count(const std::string& bytes);

// The length range of an alternation: the union of its branches' ranges by
// `bounds_of`, {0, 0} without branches, nothing when a branch has none.
template <typename BoundsOf>
std::optional<PatternLengthBounds> alternation_length_bounds(const std::vector<pattern::Hir>& branches,
                                                             BoundsOf&& bounds_of) {
  if (branches.empty()) return PatternLengthBounds{0, 0};
  std::optional<PatternLengthBounds> out;
  for (const pattern::Hir& branch : branches) {
    const std::optional<PatternLengthBounds> b = bounds_of(branch);
    if (!b) return std::nullopt;
    if (!out) {
      out = b;
      continue;
    }
    out->min = std::min(out->min, b->min);
    out->max = out->max && b->max ? std::optional(std::max(*out->max, *b->max)) : std::nullopt;
  }
  return out;
}

// The length range of the node's matches (captures looked through,
// assertions zero-width); nothing on invalid UTF-8 or overflow. A repetition
// without a maximum is unbounded even when its item can only be empty.
std::optional<PatternLengthBounds> decoded_pattern_length_bounds(const pattern::Hir& node);

// `decoded_pattern_length_bounds` with saturating arithmetic, and a maximum
// of 0 for an unbounded repetition of an item that only matches the empty
// text. Nothing for invalid UTF-8.
std::optional<PatternLengthBounds> decoded_char_bounds(const pattern::Hir& node);

// The one length every match has; nothing when lengths vary, on overflow, or
// when the node contains an assertion.
std::optional<std::uint64_t> fixed_decoded_pattern_length(const pattern::Hir& node);

enum class PatternLengthRelation : std::uint8_t {
  Disjoint,     // no string satisfies both
  Implied,      // every match already lies in [min, max]
  Overlapping,  // anything else
};

// The relation of the pattern's matches (only start and end of text count as
// anchors) to [min, max]; nothing when the pattern does not parse or has no
// length bounds.
std::optional<PatternLengthRelation> pattern_length_envelope_relation(std::string_view pattern, std::uint64_t min,
                                                                      std::uint64_t max, std::uint64_t max_nesting);

struct PatternClamp {
  enum class Kind : std::uint8_t { NotApplicable, Empty, Clamped };
  Kind kind = Kind::NotApplicable;
  std::string pattern;  // Clamped: the rewritten pattern text
};

// For a pattern anchored at the start and end of text made of fixed-width
// items and one variable repetition of a fixed-width item: the pattern with
// that repetition's counts narrowed so that exactly its matches of length
// [min, max] remain (Empty when none do). Anything else: NotApplicable.
PatternClamp clamp_absolute_single_fixed_width_repetition(std::string_view pattern, std::uint64_t min,
                                                          std::uint64_t max, std::uint64_t max_nesting);

// The structural estimate of one sub-tree for a length budget L. Every
// literal and class counts as one unit; arithmetic saturates.
struct PatternLengthComplexity {
  bool max_known = true;
  std::uint64_t max = 0;
  std::uint64_t score = 0;             // cost of an exact product with a counter up to L
  std::uint64_t variable_repeats = 0;  // variable-count repetitions of a non-nullable item
  std::uint64_t min = 0;
  bool variable = false;  // holds a repetition whose count is not fixed
  bool operator==(const PatternLengthComplexity&) const = default;
};

PatternLengthComplexity pattern_hir_length_complexity(const pattern::Hir& node, std::uint64_t budget);

// The score of the pattern with its outer anchors taken off; the largest
// value when it does not parse. Compared against the import's
// `pattern_max_length_*complexity_limit` (a score equal to a limit passes).
std::uint64_t pattern_max_length_complexity_score(std::string_view pattern, std::uint64_t budget, std::uint64_t max_nesting);

// The rating of a pattern as a string item of an array with at most
// `max_length` characters (the pattern's own maximum when absent): the score
// for that budget plus the budget plus 3. Nothing when the pattern does not
// parse, or when no budget is given and the pattern's length is unbounded.
std::optional<std::uint64_t> pattern_array_repeat_complexity_score(std::string_view pattern,
                                                                   std::optional<std::uint64_t> max_length, std::uint64_t max_nesting);

// The body regex that enforces [min, max] beside the pattern `pattern` (not
// preprocessed), counting `body_char` per character: none when there is no
// bound or the pattern already implies them; always the bounded body for the
// pattern ".*".
std::optional<std::string> cheap_pattern_length_bound_body_regex(std::string_view pattern,
                                                                 std::string_view body_char, std::uint64_t min,
                                                                 std::optional<std::uint64_t> max, std::uint64_t max_nesting);

}  // namespace quenlor::json_schema

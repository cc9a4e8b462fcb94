// Length bounds, the single-repetition clamp and the complexity estimate.
//
// Bounds use checked arithmetic (an overflow is no answer); the complexity
// record saturates instead, since it only has to say "too large". The
// complexity score models an exact product of the pattern with a character
// counter up to the budget L: a variable repetition of a non-nullable item
// costs one counter copy per count it can take within L, nested variable
// repetitions multiply by the counter's L + 1 states, and so do several
// variable items side by side. The walks recurse over the IR, whose depth
// the parser bounds.
#include "json_schema/string/pattern_bounds.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "json_schema/string/pattern_anchor.h"
#include "json_schema/string/saturating.h"
#include "json_schema/string/string_chars.h"
#include "json_schema/string/string_value.h"
#include "pattern/utf8.h"

namespace quenlor::json_schema {

using pattern::Hir;
using pattern::HirKind;

namespace {

std::optional<Hir> parse(std::string_view text, std::uint64_t max_nesting) {
  auto hir = pattern::parse_pattern(text, max_nesting);
  if (!hir) return std::nullopt;
  return std::move(*hir);
}

}  // namespace

std::optional<std::uint64_t> decoded_char_count(const std::string& bytes) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto d = pattern::utf8::decode(bytes, i);
    if (d.cp == pattern::utf8::kInvalid) return std::nullopt;
    i += d.length;
    ++count;
  }
  return count;
}

namespace {

// The two arithmetics of the length walk: checked, where an overflow is no
// answer, and saturating, where it stands for "too long".
struct CheckedLengths {
  static std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) { return checked_add(a, b); }
  static std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) { return checked_mul(a, b); }
  // An unbounded repetition of an item of maximum 0 stays unbounded.
  static constexpr bool kEmptyItemRepeatBounded = false;
};
struct SaturatingLengths {
  static std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) { return sat_add(a, b); }
  static std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) { return sat_mul(a, b); }
  static constexpr bool kEmptyItemRepeatBounded = true;
};

template <typename Arith>
std::optional<PatternLengthBounds> length_bounds(const Hir& node) {
  switch (node.kind()) {
    case HirKind::Empty:
    case HirKind::Assertion:
      return PatternLengthBounds{0, 0};
    case HirKind::Literal: {
      const std::optional<std::uint64_t> n = decoded_char_count(node.literal_bytes());
      if (!n) return std::nullopt;
      return PatternLengthBounds{*n, *n};
    }
    case HirKind::Class:
      return PatternLengthBounds{1, 1};
    case HirKind::Capture:
      return length_bounds<Arith>(node.sub());
    case HirKind::Repetition: {
      const std::optional<PatternLengthBounds> sub = length_bounds<Arith>(node.sub());
      if (!sub) return std::nullopt;
      const std::optional<std::uint64_t> min = Arith::mul(sub->min, node.min());
      if (!min) return std::nullopt;
      PatternLengthBounds out{*min, std::nullopt};
      if (sub->max && node.max()) {
        out.max = Arith::mul(*sub->max, *node.max());
        if (!out.max) return std::nullopt;
      } else if (Arith::kEmptyItemRepeatBounded && sub->max == 0u) {
        out.max = 0;
      }
      return out;
    }
    case HirKind::Concatenation: {
      PatternLengthBounds out{0, 0};
      for (const Hir& part : node.subs()) {
        const std::optional<PatternLengthBounds> b = length_bounds<Arith>(part);
        if (!b) return std::nullopt;
        const std::optional<std::uint64_t> min = Arith::add(out.min, b->min);
        if (!min) return std::nullopt;
        out.min = *min;
        if (out.max && b->max) {
          out.max = Arith::add(*out.max, *b->max);
          if (!out.max) return std::nullopt;
        } else {
          out.max.reset();
        }
      }
      return out;
    }
    case HirKind::Alternation:
      return alternation_length_bounds(node.subs(), [](const Hir& branch) { return length_bounds<Arith>(branch); });
  }
  return std::nullopt;
}

}  // namespace

std::optional<PatternLengthBounds> decoded_pattern_length_bounds(const Hir& node) {
  return length_bounds<CheckedLengths>(node);
}

std::optional<PatternLengthBounds> decoded_char_bounds(const Hir& node) { return length_bounds<SaturatingLengths>(node); }

std::optional<std::uint64_t> fixed_decoded_pattern_length(const Hir& node) {
  switch (node.kind()) {
    case HirKind::Empty:
      return 0;
    case HirKind::Literal:
      return decoded_char_count(node.literal_bytes());
    case HirKind::Class:
      return 1;
    case HirKind::Assertion:
      return std::nullopt;
    case HirKind::Capture:
      return fixed_decoded_pattern_length(node.sub());
    case HirKind::Repetition: {
      if (!node.max() || *node.max() != node.min()) return std::nullopt;
      const std::optional<std::uint64_t> width = fixed_decoded_pattern_length(node.sub());
      if (!width) return std::nullopt;
      return checked_mul(*width, node.min());
    }
    case HirKind::Concatenation: {
      std::uint64_t sum = 0;
      for (const Hir& part : node.subs()) {
        const std::optional<std::uint64_t> width = fixed_decoded_pattern_length(part);
        if (!width) return std::nullopt;
        const std::optional<std::uint64_t> next = checked_add(sum, *width);
        if (!next) return std::nullopt;
        sum = *next;
      }
      return sum;
    }
    case HirKind::Alternation: {
      std::optional<std::uint64_t> common;
      for (const Hir& branch : node.subs()) {
        const std::optional<std::uint64_t> width = fixed_decoded_pattern_length(branch);
        if (!width || (common && *common != *width)) return std::nullopt;
        common = width;
      }
      return common;
    }
  }
  return std::nullopt;
}

std::optional<PatternLengthRelation> pattern_length_envelope_relation(std::string_view pattern, std::uint64_t min,
                                                                      std::uint64_t max, std::uint64_t max_nesting) {
  std::optional<Hir> hir = parse(pattern, max_nesting);
  if (!hir) return std::nullopt;
  const StrippedPattern stripped = strip_outer_absolute_anchors(std::move(*hir));
  const std::optional<PatternLengthBounds> bounds = decoded_pattern_length_bounds(stripped.node);
  if (!bounds) return std::nullopt;
  if (bounds->min > max) return PatternLengthRelation::Disjoint;
  if (!stripped.start_anchored || !stripped.end_anchored || !bounds->max) return PatternLengthRelation::Overlapping;
  if (*bounds->max < min) return PatternLengthRelation::Disjoint;
  if (min <= bounds->min && *bounds->max <= max) return PatternLengthRelation::Implied;
  return PatternLengthRelation::Overlapping;
}

PatternClamp clamp_absolute_single_fixed_width_repetition(std::string_view pattern, std::uint64_t min,
                                                          std::uint64_t max, std::uint64_t max_nesting) {
  using Kind = PatternClamp::Kind;
  std::optional<Hir> hir = parse(pattern, max_nesting);
  if (!hir) return {};
  StrippedPattern stripped = strip_outer_absolute_anchors(std::move(*hir));
  if (!stripped.start_anchored || !stripped.end_anchored) return {};
  std::vector<Hir> items;
  if (stripped.node.kind() == HirKind::Concatenation) {
    items = stripped.node.subs();
  } else {
    items.push_back(std::move(stripped.node));
  }
  if (items.empty()) return {};

  std::optional<std::size_t> variable;
  std::uint64_t width = 0;
  std::uint64_t fixed = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Hir& item = items[i];
    const bool variable_repetition =
        item.kind() == HirKind::Repetition && (!item.max() || *item.max() != item.min());
    if (variable_repetition) {
      if (variable) return {};
      const std::optional<std::uint64_t> w = fixed_decoded_pattern_length(item.sub());
      if (!w || *w == 0) return {};
      variable = i;
      width = *w;
      continue;
    }
    const std::optional<std::uint64_t> w = fixed_decoded_pattern_length(item);
    if (!w) return {};
    const std::optional<std::uint64_t> sum = checked_add(fixed, *w);
    if (!sum) return {};
    fixed = *sum;
  }
  if (!variable) return {};
  if (max < fixed) return {Kind::Empty, {}};

  const Hir& item = items[*variable];
  const std::uint64_t lo = min > fixed ? (min - fixed) / width + ((min - fixed) % width != 0 ? 1 : 0) : 0;
  const std::uint64_t hi = (max - fixed) / width;
  const std::uint64_t new_min = std::max<std::uint64_t>(lo, item.min());
  const std::uint64_t new_max = item.max() ? std::min<std::uint64_t>(hi, *item.max()) : hi;
  if (new_max < new_min) return {Kind::Empty, {}};
  constexpr std::uint64_t kCountLimit = std::numeric_limits<std::uint32_t>::max();
  if (new_min > kCountLimit || new_max > kCountLimit) return {};

  Hir sub = item.sub();
  items[*variable] = Hir::repetition(static_cast<std::uint32_t>(new_min), static_cast<std::uint32_t>(new_max),
                                     item.greedy(), std::move(sub));
  std::vector<Hir> anchored;
  anchored.reserve(items.size() + 2);
  anchored.push_back(Hir::assertion(pattern::AssertionKind::Start));
  for (Hir& part : items) anchored.push_back(std::move(part));
  anchored.push_back(Hir::assertion(pattern::AssertionKind::End));
  return {Kind::Clamped, pattern::print_pattern(Hir::concat(std::move(anchored)))};
}

PatternLengthComplexity pattern_hir_length_complexity(const Hir& node, std::uint64_t budget) {
  PatternLengthComplexity out;
  switch (node.kind()) {
    case HirKind::Empty:
    case HirKind::Assertion:
      return out;
    case HirKind::Literal:
    case HirKind::Class:
      out.max = 1;
      out.min = 1;
      return out;
    case HirKind::Capture:
      return pattern_hir_length_complexity(node.sub(), budget);
    case HirKind::Concatenation: {
      std::uint64_t variable_children = 0;
      for (const Hir& part : node.subs()) {
        const PatternLengthComplexity c = pattern_hir_length_complexity(part, budget);
        out.score = sat_add(out.score, c.score);
        out.variable_repeats = sat_add(out.variable_repeats, c.variable_repeats);
        out.min = sat_add(out.min, c.min);
        out.max = sat_add(out.max, c.max);
        out.max_known = out.max_known && c.max_known;
        out.variable = out.variable || c.variable;
        if (c.variable) ++variable_children;
      }
      if (variable_children > 1) {
        out.score = sat_add(out.score, sat_mul(sat_mul(variable_children, variable_children), sat_add(budget, 1)));
      }
      return out;
    }
    case HirKind::Alternation: {
      const std::vector<Hir>& branches = node.subs();
      out.score = branches.empty() ? 0 : branches.size() - 1;
      bool first = true;
      for (const Hir& branch : branches) {
        const PatternLengthComplexity c = pattern_hir_length_complexity(branch, budget);
        out.score = sat_add(out.score, c.score);
        out.variable_repeats = sat_add(out.variable_repeats, c.variable_repeats);
        out.min = first ? c.min : std::min(out.min, c.min);
        out.max = std::max(out.max, c.max);
        out.max_known = out.max_known && c.max_known;
        out.variable = out.variable || c.variable;
        first = false;
      }
      return out;
    }
    case HirKind::Repetition: {
      const PatternLengthComplexity c = pattern_hir_length_complexity(node.sub(), budget);
      const std::uint64_t m = node.min();
      const bool fixed = node.max() && *node.max() == m;
      const std::uint64_t cap = c.min == 0 ? budget : budget / c.min;
      const std::uint64_t upper = node.max() ? std::min<std::uint64_t>(*node.max(), cap) : cap;
      const std::uint64_t k = sat_add(upper >= m ? upper - m : 0, 1);
      const bool counted = c.min > 0 && !fixed;
      out.score = sat_mul(c.score, k);
      out.variable_repeats = c.variable_repeats;
      if (counted) {
        out.score = sat_add(out.score, k);
        out.variable_repeats = sat_add(out.variable_repeats, 1);
      }
      if (!fixed && c.variable_repeats > 0) {
        const std::uint64_t nested = sat_mul(sat_mul(k, sat_add(c.variable_repeats, 1)), sat_add(budget, 1));
        out.score = sat_add(out.score, nested);
      }
      out.min = sat_mul(c.min, m);
      out.max_known = node.max().has_value() && c.max_known;
      out.max = out.max_known ? sat_mul(c.max, *node.max()) : 0;
      out.variable = fixed ? c.variable : true;
      return out;
    }
  }
  return out;
}

std::uint64_t pattern_max_length_complexity_score(std::string_view pattern, std::uint64_t budget, std::uint64_t max_nesting) {
  std::optional<Hir> hir = parse(pattern, max_nesting);
  if (!hir) return kMax64;
  return pattern_hir_length_complexity(strip_outer_anchors(std::move(*hir)).node, budget).score;
}

std::optional<std::uint64_t> pattern_array_repeat_complexity_score(std::string_view pattern,
                                                                   std::optional<std::uint64_t> max_length, std::uint64_t max_nesting) {
  std::optional<Hir> hir = parse(pattern, max_nesting);
  if (!hir) return std::nullopt;
  const Hir node = strip_outer_anchors(std::move(*hir)).node;
  const PatternLengthComplexity unbudgeted = pattern_hir_length_complexity(node, 0);
  if (!max_length && !unbudgeted.max_known) return std::nullopt;
  const std::uint64_t budget = max_length ? *max_length : unbudgeted.max;
  return sat_add(sat_add(pattern_hir_length_complexity(node, budget).score, budget), 3);
}

std::optional<std::string> cheap_pattern_length_bound_body_regex(std::string_view pattern,
                                                                 std::string_view body_char, std::uint64_t min,
                                                                 std::optional<std::uint64_t> max, std::uint64_t max_nesting) {
  if (min == 0 && !max) return std::nullopt;
  const std::string pre = preprocess_ascii_shorthand(pattern);
  if (pre != ".*" && max &&
      pattern_length_envelope_relation(pre, min, *max, max_nesting) == PatternLengthRelation::Implied) {
    return std::nullopt;
  }
  return bounded_json_string_body_regex(body_char, min, max);
}

}  // namespace quenlor::json_schema

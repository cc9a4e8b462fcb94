// The complex anchored pattern plan: branch analysis and the repetition
// search. Recursion follows the IR, whose depth the parser bounds.
#include "json_schema/string/pattern_plan.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "json_schema/string/format.h"
#include "json_schema/string/pattern_anchor.h"
#include "json_schema/string/pattern_anchor_resolve.h"
#include "json_schema/string/saturating.h"
#include "json_schema/string/string_value.h"
#include "pattern/utf8.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::json_schema {

using pattern::Hir;
using pattern::HirKind;

namespace {

// A repetition shorter than this stays inside one terminal.
constexpr std::uint64_t kMinCountedRepeat = 24;
// Copies times item nodes above this make the repetition complex.
constexpr std::uint64_t kComplexRepeatNodes = 255;
// A counted branch has at most this many chunk ranges before its last one.
constexpr std::uint64_t kCountedRanges = 32;
constexpr std::uint64_t kMinChunk = 8;

bool recognized_format(const std::optional<std::string>& format) {
  return format && (*format == "date" || *format == "date-time" || recognized_string_format_body_regex(format));
}

}  // namespace

std::uint64_t hir_node_count(const Hir& node) {
  std::uint64_t count = 1;
  if (node.kind() == HirKind::Repetition || node.kind() == HirKind::Capture ||
      node.kind() == HirKind::Concatenation || node.kind() == HirKind::Alternation) {
    for (const Hir& sub : node.subs()) count = sat_add(count, hir_node_count(sub));
  }
  return count;
}

std::vector<Hir> top_level_branches(const Hir& node) {
  Hir bare = strip_outer_captures(node);
  if (bare.kind() == HirKind::Alternation) return bare.subs();
  return {std::move(bare)};
}

bool repetition_is_complex(std::uint64_t count, const Hir& item) {
  const std::optional<PatternLengthBounds> bounds = decoded_char_bounds(item);
  if (!bounds || bounds->max == bounds->min) return false;
  return sat_mul(count, hir_node_count(item)) > kComplexRepeatNodes;
}

RepeatSearch extract_unique_repeat(const Hir& node) {
  using Kind = RepeatSearch::Kind;
  const Hir bare = strip_outer_captures(node);
  if (bare.kind() == HirKind::Repetition) {
    if (bare.min() != 0 || !bare.max() || *bare.max() < kMinCountedRepeat) return {};
    const std::optional<PatternLengthBounds> bounds = decoded_char_bounds(bare.sub());
    if (!bounds || bounds->min < 1 || !repetition_is_complex(*bare.max(), bare.sub())) return {};
    return {Kind::One, RepeatContext{bare.sub(), {}, {}, *bare.max()}};
  }
  if (bare.kind() != HirKind::Concatenation) return {};
  const std::vector<Hir>& parts = bare.subs();
  std::optional<std::size_t> holder;
  RepeatSearch found;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    RepeatSearch inner = extract_unique_repeat(parts[i]);
    if (inner.kind == Kind::None) continue;
    if (inner.kind == Kind::Several || holder) return {Kind::Several, std::nullopt};
    holder = i;
    found = std::move(inner);
  }
  if (!holder) return {};
  RepeatContext& context = *found.context;
  std::vector<Hir> prefix(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(*holder));
  for (Hir& part : context.prefix) prefix.push_back(std::move(part));
  std::vector<Hir> suffix = std::move(context.suffix);
  suffix.insert(suffix.end(), parts.begin() + static_cast<std::ptrdiff_t>(*holder) + 1, parts.end());
  context.prefix = std::move(prefix);
  context.suffix = std::move(suffix);
  return found;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> counted_branch_ranges(std::uint64_t count, std::uint64_t chunk) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  const std::uint64_t q = count / chunk;
  for (std::uint64_t k = 0; k < q; ++k) ranges.emplace_back(k * chunk, k * chunk + chunk - 1);
  ranges.emplace_back(q * chunk, count);
  return ranges;
}

namespace {

// Whether the ranges cover 0..count once each, in order.
bool tiles_counts(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::uint64_t count) {
  std::uint64_t next = 0;
  for (const auto& [lo, hi] : ranges) {
    if (lo != next || hi < lo || hi > count) return false;
    next = hi + 1;
  }
  return !ranges.empty() && ranges.back().second == count;
}

}  // namespace

Expected<std::optional<ComplexPatternPlan>, std::string> analyze_complex_anchored_pattern(
    std::string_view pattern_text, std::uint64_t min, std::optional<std::uint64_t> max, std::uint64_t max_nesting) {
  auto hir = pattern::parse_pattern(pattern_text, max_nesting);
  if (!hir) return Unexpected("invalid string pattern " + debug_quote(pattern_text) + ": " + hir.error());
  ComplexPatternPlan plan;
  bool counted = false;
  std::optional<std::uint64_t> smallest_min;
  std::uint64_t largest_max = 0;
  bool every_max_known = true;
  for (Hir& branch : top_level_branches(*hir)) {
    StrippedPattern stripped = strip_outer_anchors(std::move(branch));
    // Anchors inside take the general road, which resolves them.
    if (!stripped.start_anchored || !stripped.end_anchored || hir_has_absolute_anchor(stripped.node)) {
      return std::nullopt;
    }
    const std::optional<PatternLengthBounds> bounds = decoded_char_bounds(stripped.node);
    if (!bounds) return std::nullopt;
    smallest_min = smallest_min ? std::min(*smallest_min, bounds->min) : bounds->min;
    if (bounds->max) {
      largest_max = std::max(largest_max, *bounds->max);
    } else {
      every_max_known = false;
    }
    RepeatSearch search = extract_unique_repeat(stripped.node);
    if (search.kind == RepeatSearch::Kind::Several) return std::nullopt;
    ComplexPatternBranch out;
    if (search.kind == RepeatSearch::Kind::One) {
      RepeatContext& context = *search.context;
      const std::uint64_t n = context.count;
      const std::uint64_t chunk = std::min(n, std::max(n / kCountedRanges + (n % kCountedRanges != 0), kMinChunk));
      if (!tiles_counts(counted_branch_ranges(n, chunk), n)) return std::nullopt;
      out.counted = CountedPatternBranch{Hir::concat(std::move(context.prefix)), std::move(context.item),
                                         Hir::concat(std::move(context.suffix)), n, chunk};
      counted = true;
    } else {
      out.plain = std::move(stripped.node);
    }
    plan.push_back(std::move(out));
  }
  if (!counted) return std::nullopt;
  if (min > smallest_min.value_or(0)) return std::nullopt;
  if (max && (!every_max_known || largest_max > *max)) return std::nullopt;
  return plan;
}

Expected<std::optional<ComplexPatternPlan>, std::string> complex_anchored_pattern_plan(JsonStringCompatMode mode,
                                                                                      bool split_complex,
                                                                                      const StringSchema& schema, std::uint64_t max_nesting) {
  if (!schema.pattern || !split_complex || mode != JsonStringCompatMode::Full) return std::nullopt;
  if (recognized_format(schema.format)) return std::nullopt;
  return analyze_complex_anchored_pattern(preprocess_ascii_shorthand(*schema.pattern), schema.min_length,
                                          schema.max_length, max_nesting);
}

}  // namespace quenlor::json_schema

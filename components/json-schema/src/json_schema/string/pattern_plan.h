// Plans for anchored patterns that one terminal would make very large.
//
// Two shapes: a fully anchored pattern holding one long optional repetition
// of a variable-width item (say, up to a few hundred comma-separated words),
// and a start-anchored fixed-width prefix followed by any text under a large
// `maxLength`. For the first, a counted branch cuts the repetition count
// 0..N into ranges of c = max(ceil(N/32), 8) counts: a prefix terminal, k
// copies of a chunk terminal (exactly c items) and a tail terminal (up to c-1
// items, or up to N mod c after q = N / c chunks), so the number of
// alternatives stays at most 33 whatever N is. For the second, the prefix
// becomes one terminal and the rest is counted body characters. The string
// lowering turns a plan into terminals and a nonterminal rule; a query that
// answers nothing sends it down its other roads. Only a pattern that does not
// parse is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_schema/load/ast.h"
#include "json_schema/entry/compat_mode.h"
#include "json_schema/entry/config.h"
#include "json_schema/string/pattern_bounds.h"
#include "pattern/syntax.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

// Number of IR nodes (saturating).
std::uint64_t hir_node_count(const pattern::Hir& node);

// The alternatives of the node, captures looked through; any other node is
// its own single branch.
std::vector<pattern::Hir> top_level_branches(const pattern::Hir& node);

// Whether `count` copies of a variable-width item are too many IR nodes
// (over 255) for one terminal.
bool repetition_is_complex(std::uint64_t count, const pattern::Hir& item);

// One long optional repetition found in a branch, with what stands around it.
struct RepeatContext {
  pattern::Hir item;
  std::vector<pattern::Hir> prefix;
  std::vector<pattern::Hir> suffix;
  std::uint64_t count = 0;  // the repetition's maximum; its minimum is 0
};

struct RepeatSearch {
  enum class Kind : std::uint8_t { None, One, Several };
  Kind kind = Kind::None;
  std::optional<RepeatContext> context;  // for One
};

// The one repetition {0,N} with N >= 24 of a complex item of positive
// minimum length, in the node itself or (recursively) in exactly one item of
// a concatenation; repetitions are not searched inside.
RepeatSearch extract_unique_repeat(const pattern::Hir& node);

struct CountedPatternBranch {
  pattern::Hir prefix;
  pattern::Hir item;
  pattern::Hir suffix;
  std::uint64_t count = 0;
  std::uint64_t chunk = 0;
};

// A branch lowered as a whole (`counted` empty; `plain` is the branch with its
// anchors taken off) or around its long repetition.
struct ComplexPatternBranch {
  pattern::Hir plain;
  std::optional<CountedPatternBranch> counted;
};

using ComplexPatternPlan = std::vector<ComplexPatternBranch>;

// The count ranges of a counted branch: [k*c, k*c + c - 1] for k < q = N / c,
// then [q*c, N]. The lowering builds one alternative per range.
std::vector<std::pair<std::uint64_t, std::uint64_t>> counted_branch_ranges(std::uint64_t count, std::uint64_t chunk);

// The plan of a preprocessed pattern whose every branch is anchored at both
// ends, with at least one counted branch, and whose own lengths already
// imply `min`/`max`; nothing otherwise. A parse error is "invalid string
// pattern {quoted}: {parser message}".
Expected<std::optional<ComplexPatternPlan>, std::string> analyze_complex_anchored_pattern(
    std::string_view pattern, std::uint64_t min, std::optional<std::uint64_t> max, std::uint64_t max_nesting);

// The plan of a string schema: only with a pattern, the split-complex switch
// on, full JSON mode and no recognised format; the pattern is preprocessed.
Expected<std::optional<ComplexPatternPlan>, std::string> complex_anchored_pattern_plan(JsonStringCompatMode mode,
                                                                                      bool split_complex,
                                                                                      const StringSchema& schema, std::uint64_t max_nesting);

// A start-anchored fixed-width prefix followed by between `min` and `max`
// more body characters of any kind (the lengths left after the prefix).
struct AnchoredPrefixPlan {
  pattern::Hir prefix;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
};

}  // namespace quenlor::json_schema

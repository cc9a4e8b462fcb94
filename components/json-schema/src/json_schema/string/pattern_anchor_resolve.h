// Start and end anchors anywhere in a parsed string pattern, resolved into
// anchor-free parts.
//
// A pattern matches a piece of the string, and an anchor inside it holds only
// where that piece touches the string's start or end. So a node stands for
// up to four anchor-free languages, one per set of edges its piece has to
// touch (none, the start, the end, both). Concatenation, alternation and
// repetition combine these exactly: an anchor forces what stands between it
// and its edge to match the empty text there, and a neighbour that must
// consume gives the empty language. So `x(^|,)y` is `x,y` anywhere (the
// start cannot follow x), `(^|,)x` is `x` at the start or `,x` anywhere, and
// `a(b|$)` is `ab` anywhere or `a` at the end.
//
// Only the absolute anchors (start and end of text) are resolved; line
// anchors and word boundaries stay in the nodes for the lowering to judge.
// The walk recurses once per IR level, which the pattern parser's nesting
// bound limits; the size of what it builds is bounded by
// QUENLOR_JSON_SCHEMA_PATTERN_ANCHOR_MAX_NODES (read once per process).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json_schema/entry/switches.h"
#include "pattern/syntax.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

// One anchor-free language of a node and the edges its piece must touch.
struct AnchorFreePart {
  pattern::Hir node;
  bool start_anchored = false;
  bool end_anchored = false;
  bool operator==(const AnchorFreePart&) const = default;
};

// The default node limit; the limit in force is pattern_anchor_max_nodes()
// (switches.h).
inline constexpr std::uint64_t kDefaultPatternAnchorMaxNodes = 100'000;

// Whether a start or end of text anchor occurs anywhere in the node.
bool hir_has_absolute_anchor(const pattern::Hir& node);

// The parts of `node` (no edge, start, end, both, in this order), those that
// match nothing left out: a text piece matches `node` exactly when it matches
// one part's node and touches that part's edges. The error is the node-limit
// message.
Expected<std::vector<AnchorFreePart>, std::string> resolve_pattern_anchors(const pattern::Hir& node);

}  // namespace quenlor::json_schema

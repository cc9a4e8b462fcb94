// Outer anchors and capture groups of a parsed string pattern.
//
// A JSON Schema pattern matches anywhere in the string, so the lowering has
// to know, per top-level alternative, whether the pattern is tied to the
// start and to the end of the string. These helpers take the anchors (and
// the capture groups around them) off the outside of the IR and report what
// they took: the body is then lowered without them, and the flags decide
// whether free string text may stand in front of or behind it. Anchors
// anywhere else stay in the node. Nothing here fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pattern/syntax.h"

namespace quenlor::json_schema {

// A pattern body with the outer anchors taken off, and which ones were.
struct StrippedPattern {
  pattern::Hir node;
  bool start_anchored = false;
  bool end_anchored = false;
};

// `node` without its enclosing capture groups.
pattern::Hir strip_outer_captures(pattern::Hir node);

// The node without its leading start anchor (start of text or start of line;
// the absolute variant: start of text only), or nothing when it has none.
// Enclosing captures are removed first; the anchor itself must be the node or
// the first item of a concatenation, not inside a capture.
std::optional<pattern::Hir> strip_outer_start_anchor(const pattern::Hir& node);
std::optional<pattern::Hir> strip_outer_absolute_start_anchor(const pattern::Hir& node);
// The mirror images on the last item, with end anchors.
std::optional<pattern::Hir> strip_outer_end_anchor(const pattern::Hir& node);
std::optional<pattern::Hir> strip_outer_absolute_end_anchor(const pattern::Hir& node);

// Takes off the anchors of the whole pattern, or, for an alternation, the
// anchor every branch starts (ends) with; a side is stripped from the
// branches only when all of them carry it. So ^(a|b)$ and (^a$|^b$) both give
// a|b anchored on both sides, and (^a|b) keeps ^a and is not start anchored.
StrippedPattern strip_outer_anchors(pattern::Hir node);
// The same with start and end of text only; line anchors stay.
StrippedPattern strip_outer_absolute_anchors(pattern::Hir node);

// Whether the node matches the empty string (assertions count as empty).
bool hir_can_match_empty(const pattern::Hir& node);

// For a raw pattern "^literal$" whose inner bytes are printable ASCII other
// than white space, the quotation mark and the pattern metacharacters
// ($ ( ) * + . ? [ ] \ ^ { } |): the literal (empty for "^$"); otherwise
// nothing.
std::optional<std::string> plain_fully_anchored_ascii_literal(std::string_view pattern);

}  // namespace quenlor::json_schema

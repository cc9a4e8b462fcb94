// A string pattern cut into its top-level alternatives, each lowered to a
// JSON-body regex or expression with the anchors it carried.
//
// A pattern matches anywhere in the string, so every branch is known by two
// flags: whether it is tied to the start and to the end of the string. The
// split of long or unanchored patterns builds terminals from the parts as
// they are; `string_pattern_as_body_regex` instead puts free body characters
// on the open sides and answers one regex for the whole string body. Very
// long patterns lower node by node into grammar expressions (a `Lowerer`
// method, lower.h), so the lexer never gets one huge regex.
//
// A branch that can match nothing is dropped from the regex parts; a pattern
// left with no part matches nothing, which the callers turn into the empty
// choice (no regex text stands for the empty language).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_schema/entry/compat_mode.h"
#include "pattern/syntax.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

// One branch (or anchor-free part of one) as body regex text, and whether it
// is tied to each end of the string.
struct StringPatternPart {
  std::string body;
  bool start_anchored = false;
  bool end_anchored = false;
  bool operator==(const StringPatternPart&) const = default;
};

// One branch as a body expression.
struct ExprPatternPart {
  grammar::GrammarExpr body;
  bool start_anchored = false;
  bool end_anchored = false;
  bool operator==(const ExprPatternPart&) const = default;
};

// The body character free text on an open side is made of: the string
// character of the mode, or for empty key patterns (context 2) in the
// llguidance mode the additional-key form, without \u escapes.
std::string free_text_char_regex(JsonStringCompatMode mode, std::uint8_t context);

// The branch as body regexes: its outer anchors stripped, those inside
// resolved into anchor-free parts (pattern_anchor_resolve.h), the parts that
// match nothing left out.
Expected<std::vector<StringPatternPart>, std::string> lower_string_pattern_branch_parts(
    const pattern::Hir& node, std::uint8_t context, JsonStringCompatMode mode);
// The parts of every top-level alternative (captures looked through), in
// order.
Expected<std::vector<StringPatternPart>, std::string> lower_string_pattern_hir_branch_parts(
    const pattern::Hir& node, std::uint8_t context, JsonStringCompatMode mode);

// `body` with free text on its open sides.
std::string wrap_lowered_string_pattern_branch(std::string_view body, bool start_anchored, bool end_anchored,
                                               std::uint8_t context, JsonStringCompatMode mode);

// The whole string body a pattern admits (without quotation marks): branches
// sharing their anchor flags are joined inside one wrapping, mixed ones
// wrapped one by one. None when the pattern matches nothing. The pattern is
// preprocessed here; a parse error is "invalid string pattern {quoted}:
// {parser message}".
Expected<std::optional<std::string>, std::string> string_pattern_as_body_regex(std::string_view pattern,
                                                                               std::uint8_t context,
                                                                               JsonStringCompatMode mode, std::uint64_t max_nesting);

// The text "invalid string pattern {quoted}: {message}".
std::string invalid_string_pattern_message(std::string_view pattern, std::string_view message);

}  // namespace quenlor::json_schema

// Patterns that the lexer's lenient regex reading would silently change.
//
// EBNF character classes and Lark regexes are written in the notation of
// Python's `re` module, and the lowering reads them with the lexer's lenient
// regex parser, which never fails: what it cannot read becomes literal
// bytes. Where that plainly changes what the author wrote (anchors, inline
// flags and other special groups, `\p{..}` and other escapes the dialect
// lacks, a `{` the lenient parser would take as a repetition, unbalanced
// groups), the front ends refuse the pattern instead. Patterns that both
// readings agree on pass unchanged.
#pragma once

#include <string>
#include <string_view>

namespace quenlor::grammar::text {

// Why a whole pattern would be misread, or empty when it reads as written.
std::string pattern_misreading(std::string_view pattern);

// The same for the body of a character class (without its brackets and
// negation).
std::string class_body_misreading(std::string_view body);

}  // namespace quenlor::grammar::text

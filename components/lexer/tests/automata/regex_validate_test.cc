// The regex validator: one row per accepted pattern or exact refusal message.
#include <gtest/gtest.h>

#include "quenlor/lexer/regex.h"

namespace quenlor::lexer {
namespace {

TEST(ValidateRegularRegex, Table) {
  const std::string anchors = "regex anchors are not supported; QLOR regexes already use full-match semantics";
  const std::string postfix = "postfix regex quantifier has no preceding atom";
  const std::string bounded_no_atom = "bounded regex repetition has no preceding atom";
  const std::string lookaround =
      "lookaround, conditionals, inline flags, and other special regex groups are not supported";
  const std::string malformed = "unterminated or malformed bounded regex repetition";
  struct Case {
    std::string pattern;
    std::string error;  // empty: valid
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"^a", anchors},
           {"a$", anchors},
           {"a\\$", ""},
           {"[$^]", ""},
           {"a**", postfix},
           {"a*?", ""},
           {"a??", ""},
           {"a???", postfix},
           {"(a)*", ""},
           {"(*a)", postfix},
           {"|*", postfix},
           {"{2}", bounded_no_atom},
           {"a{2}{3}", bounded_no_atom},
           {"a{,3}", "bounded regex repetition requires a lower bound"},
           {"a{", "bounded regex repetition requires a lower bound"},
           {"a{3,2}", "regex repetition upper bound 2 is smaller than lower bound 3"},
           {"a{2,}", ""},
           {"a{2}?", ""},
           {"a{2,5}", ""},
           {"a{2,", malformed},
           {"a{2", malformed},
           {"a{2x}", malformed},
           {"a{2,x}", malformed},
           {"a{99999999999999999999}", "regex repetition bound is too large"},
           {"a{1,99999999999999999999}", "regex repetition bound is too large"},
           {"a{18446744073709551615}", ""},
           {"\\1", "regex backreferences are not supported"},
           {"\\q", "unsupported regex escape \\q"},
           {"\\b", "unsupported regex escape \\b"},
           {"\\p{L}", "unsupported regex escape \\p"},
           {"a\\x4", "incomplete \\x escape"},
           {"\\xZZ", "invalid \\x escape"},
           {"\\u00E9", ""},
           {"\\U0001F600", ""},
           {"\\u12", "incomplete \\u escape"},
           {"\\U0001F60G", "invalid \\U escape"},
           {"\\uD800", ""},
           {"\\d\\D\\s\\S\\w\\W\\n\\r\\t\\.\\ \\é", ""},
           {"a\\", "trailing backslash in regex"},
           {"(?i)a", lookaround},
           {"(?=a)", lookaround},
           {"(?!a)", lookaround},
           {"(?<=a)", lookaround},
           {"(?<!a)", lookaround},
           {"(?Px)", lookaround},
           {"(?", lookaround},
           {"(?<>a)", "empty named regex group"},
           {"(?<a", "unterminated named regex group"},
           {"(?P<n>a)", ""},
           {"(?:a|b)+", ""},
           {"(a", "unterminated '(' group in regex"},
           {"a)", "unmatched ')' in regex"},
           {"a}", "unmatched '}' in regex"},
           {"[a", "unterminated character class"},
           {"[\\", "trailing backslash in character class"},
           {"[\\q]", ""},
           {"[]a]", ""},
           {"[é-ü]+", ""},
           {"(?<a)b>)", "regex contains unsupported or malformed syntax"},
       }) {
    auto verdict = validate_regular_regex(c.pattern);
    if (c.error.empty()) {
      EXPECT_TRUE(verdict) << c.pattern << ": " << verdict.error();
    } else {
      ASSERT_FALSE(verdict) << c.pattern;
      EXPECT_EQ(verdict.error(), c.error) << c.pattern;
    }
  }
}

}  // namespace
}  // namespace quenlor::lexer

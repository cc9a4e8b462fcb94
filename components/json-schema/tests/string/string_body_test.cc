// JSON string bodies: the forms of single characters, counted body
// terminals and their chunking, character classes and whole patterns over
// the JSON body. The pattern translations are checked against the reference
// of json_body_reference.h: every JSON writing of every short decoded string
// over a small alphabet, accepted exactly when the decoded string matches
// the pattern and each character is written in a form its mode admits.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "json_body_reference.h"
#include "json_schema/string/char_class_body.h"
#include "json_schema/lower/lower.h"
#include "json_schema/string/pattern_body.h"
#include "json_schema/string/string_chars.h"
#include "json_test_util.h"
#include "pattern/search.h"
#include "pattern/utf8.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::json_schema {
namespace {

// ---- Single characters ----

TEST(JsonCharForms, PatternLiteralsRegexAndExpression) {
  struct Case {
    std::uint32_t cp;
    std::vector<std::string> full_yes, compat_yes, both_no;
  };
  const Case cases[] = {
      {'A', {"A", "\\u0041"}, {"A"}, {"\\u0041x", "a"}},
      {'J', {"J", "\\u004a", "\\u004A"}, {"J"}, {"\\u004j"}},
      {0x09, {"\\t"}, {"\\t"}, {"\\u0009", "\t"}},
      {'/', {"/", "\\/", "\\u002f", "\\u002F"}, {"/"}, {}},
      {'"', {"\\\""}, {"\\\""}, {"\"", "\\u0022"}},
      {0x01, {"\\u0001"}, {"\\u0001"}, {"\x01"}},
      {0x4E2D, {"\xE4\xB8\xAD", "\\u4e2d", "\\u4E2D", "\\u4e2D"}, {"\xE4\xB8\xAD"}, {}},
      {0x1F600, {"\xF0\x9F\x98\x80"}, {"\xF0\x9F\x98\x80"}, {"\\ud83d\\ude00"}},
  };
  for (const Case& c : cases) {
    for (body_reference::Mode mode : body_reference::kModes) {
      SCOPED_TRACE(std::to_string(c.cp) + (mode == body_reference::Mode::Full ? " full" : " compat"));
      const std::string regex = json_body_char_regex_for_pattern_literal(c.cp, mode);
      const auto& yes = mode == body_reference::Mode::Full ? c.full_yes : c.compat_yes;
      const auto& other = mode == body_reference::Mode::Full ? c.compat_yes : c.full_yes;
      for (const std::string& t : yes) EXPECT_TRUE(body_reference::regex_accepts(regex, t)) << t;
      for (const std::string& t : other) EXPECT_EQ(body_reference::regex_accepts(regex, t), std::find(yes.begin(), yes.end(), t) != yes.end()) << t;
      for (const std::string& t : c.both_no) EXPECT_FALSE(body_reference::regex_accepts(regex, t)) << t;
    }
  }
}

TEST(JsonCharForms, ExpressionFormsMatchTheRegexForms) {
  using namespace body_reference;
  for (Mode mode : kModes) {
    Fixture f(mode);
    for (std::uint32_t cp : kAlphabet) {
      const std::string regex = json_body_char_regex_for_pattern_literal(cp, mode);
      ExprLanguage lang(*f.lowerer, json_body_char_expr_for_pattern_literal(cp, mode));
      for (std::uint32_t other : kAlphabet) {
        for (const std::string& t : candidate_forms(other)) {
          EXPECT_EQ(lang.accepts(t), regex_accepts(regex, t)) << cp << " " << debug_quote(t);
        }
      }
    }
  }
}

TEST(JsonCharForms, PlainAsciiLiteralCharsAndHexDigits) {
  using namespace body_reference;
  struct Case {
    std::uint8_t byte;
    Mode mode;
    bool first;
    std::vector<std::string> yes, no;
  };
  const Case cases[] = {
      {'a', Mode::Full, false, {"a", "\\u0061"}, {"\\u0041"}},
      {'a', Mode::Llguidance, true, {"a", "\\u0061"}, {}},
      {'a', Mode::Llguidance, false, {"a"}, {"\\u0061"}},
      {'/', Mode::Full, false, {"/", "\\/", "\\u002f", "\\u002F"}, {}},
      {'/', Mode::Llguidance, false, {"/"}, {"\\/"}},
      {'J', Mode::Full, false, {"\\u004a", "\\u004A"}, {"\\u004b"}},
  };
  for (const Case& c : cases) {
    Fixture f(c.mode);
    ExprLanguage lang(*f.lowerer, plain_ascii_pattern_char_expr(c.byte, c.mode, c.first));
    for (const auto& t : c.yes) EXPECT_TRUE(lang.accepts(t)) << t;
    for (const auto& t : c.no) EXPECT_FALSE(lang.accepts(t)) << t;
  }
  EXPECT_EQ(hex_digit_exact_regex(7), "7");
  EXPECT_EQ(hex_digit_exact_regex(10), "[Aa]");
  EXPECT_THROW(hex_digit_exact_regex(16), InternalInvariantViolation);
  EXPECT_THROW(exact_hex_digit_expr(16), InternalInvariantViolation);
  try {
    ascii_hex_digit_regex_fragment(17);
  } catch (const InternalInvariantViolation& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: hex nibble out of range: 17");
  }
}

// ---- Counted bodies ----

using testing::ref_name;

TEST(JsonStringBody, ChunkedCountsShareTheirTerminals) {
  using namespace body_reference;
  Fixture f(Mode::Full);
  Lowerer& l = *f.lowerer;
  const G exact64 = l.string_char_exact_ref(64);
  EXPECT_TRUE(ref_name(exact64).starts_with("json_string_char_exact_64_"));
  EXPECT_EQ(l.split_string_exact_expr(128), G::repeat(exact64, grammar::Quantifier::range(2, 2)));
  const G exact2 = l.string_char_exact_ref(2);
  EXPECT_EQ(l.split_string_exact_expr(130),
            G::sequence({G::repeat(exact64, grammar::Quantifier::range(2, 2)), exact2}));
  const G upto_close64 = l.split_string_upto_close_expr(64);
  EXPECT_TRUE(ref_name(upto_close64).starts_with("json_string_char_upto_close_64_"));
  EXPECT_EQ(l.split_string_upto_close_expr(65),
            G::choice({G::sequence({G::repeat(exact64, grammar::Quantifier::range(0, 0)),
                                    l.string_char_upto_close_ref(63)}),
                       G::sequence({G::repeat(exact64, grammar::Quantifier::range(1, 1)),
                                    l.string_char_upto_close_ref(1)})}));
  EXPECT_EQ(l.repeat_exact_string_char(150), G::sequence({exact64, exact64, l.string_char_exact_ref(22)}));
  EXPECT_TRUE(ref_name(l.string_char_unbounded_ref(0, false, true)).starts_with("json_string_char_unbounded_0_close_"));
  EXPECT_TRUE(ref_name(l.string_char_unbounded_ref(3, true, true)).starts_with("json_string_char_unbounded_3_wrapped_"));
  // Zero counts need no terminal; the exact-open one still has its own.
  EXPECT_EQ(l.string_char_exact_ref(0), G::epsilon());
  EXPECT_EQ(l.string_char_upto_ref(0), G::epsilon());
  EXPECT_EQ(l.string_char_upto_close_ref(0), lit("\""));
  EXPECT_TRUE(ref_name(l.string_char_exact_open_ref(0)).starts_with("json_string_char_exact_open_0_"));
  // Equal requests reuse one terminal.
  const std::size_t rules = l.rules().size();
  EXPECT_EQ(l.string_char_exact_ref(64), exact64);
  EXPECT_EQ(l.split_string_upto_close_expr(64), upto_close64);
  EXPECT_EQ(l.rules().size(), rules);
}

// The split forms against their lengths, with a small chunk (and R = 1,
// where every chunk is one character).
TEST(JsonStringBody, SplitFormsAcceptExactlyTheirLengths) {
  using namespace body_reference;
  for (std::uint64_t chunk : {1u, 4u}) {
    for (std::uint64_t n = 0; n <= 10; ++n) {
      Fixture f(Mode::Full, chunk);
      Lowerer& l = *f.lowerer;
      ExprLanguage exact(l, G::sequence({lit("\""), l.split_string_exact_expr(n), lit("\"")}));
      ExprLanguage open(l, G::sequence({l.split_string_exact_open_expr(n), lit("\"")}));
      ExprLanguage upto(l, G::sequence({lit("\""), l.split_string_upto_close_expr(n)}));
      ExprLanguage repeat(l, G::sequence({lit("\""), l.repeat_exact_string_char(n), lit("\"")}));
      for (std::uint64_t len = 0; len <= n + 2; ++len) {
        // Escaped and multi-byte characters count one each.
        std::string body;
        for (std::uint64_t i = 0; i < len; ++i) body += i % 3 == 0 ? "a" : i % 3 == 1 ? "\\n" : "\xC3\xA9";
        const std::string text = "\"" + body + "\"";
        SCOPED_TRACE("chunk " + std::to_string(chunk) + " n " + std::to_string(n) + " len " + std::to_string(len));
        EXPECT_EQ(exact.accepts(text), len == n);
        EXPECT_EQ(open.accepts(text), len == n);
        EXPECT_EQ(repeat.accepts(text), len == n);
        EXPECT_EQ(upto.accepts(text), len <= n);
      }
    }
  }
}

TEST(JsonStringBody, BoundedBodyRegexAndDotTexts) {
  using namespace body_reference;
  EXPECT_EQ(bounded_json_string_body_regex("C", 0, std::nullopt), "(?:C)*");
  EXPECT_EQ(bounded_json_string_body_regex("C", 1, std::nullopt), "(?:C)+");
  EXPECT_EQ(bounded_json_string_body_regex("C", 3, std::nullopt), "(?:C){3,}");
  EXPECT_EQ(bounded_json_string_body_regex("C", 2, 2), "(?:C){2}");
  EXPECT_EQ(bounded_json_string_body_regex("C", 0, 5), "(?:C){0,5}");
  EXPECT_EQ(json_dot_char_regex(Mode::Full).size(), 344u);
  EXPECT_EQ(json_dot_char_regex(Mode::Llguidance).size(), 284u);
  EXPECT_EQ(json_dot_char_regex(Mode::Llguidance, 2).size(), 269u);
  // The llguidance body character has no slash escape and no \u escape of
  // a printable character.
  for (Mode mode : kModes) {
    const std::string c = json_string_char_regex(mode);
    EXPECT_EQ(regex_accepts(c, "\\/"), mode == Mode::Full);
    EXPECT_EQ(regex_accepts(c, "\\u0041"), mode == Mode::Full);
    EXPECT_TRUE(regex_accepts(c, "\\u007f"));
  }
}

TEST(JsonStringBody, PatternCharacterTerminals) {
  using namespace body_reference;
  for (Mode mode : kModes) {
    Fixture f(mode);
    Lowerer& l = *f.lowerer;
    const G ws = l.string_pattern_whitespace_char_ref();
    const G non_ws = l.string_pattern_non_whitespace_char_ref();
    const G digit = l.string_pattern_digit_char_ref();
    const G dot = l.string_pattern_dot_char_ref();
    EXPECT_EQ(ref_name(ws), "JSON_STRING_PATTERN_WHITESPACE_CHAR");
    const std::size_t rules = l.rules().size();
    EXPECT_EQ(l.string_pattern_whitespace_char_ref(), ws);
    EXPECT_EQ(l.rules().size(), rules);
    EXPECT_EQ(l.terminal_partition_classes().at("JSON_STRING_PATTERN_DOT_CHAR"), JsonTerminalPartitionClass::Pattern);
    const bool compat = mode == Mode::Llguidance;
    struct Case {
      const G* expr;
      std::string text;
      bool yes;
    };
    const Case cases[] = {
        {&ws, " ", true},          {&ws, "\\n", true},         {&ws, "\xE2\x80\xA8", true},
        {&ws, "\\u0009", true},  {&ws, "a", false},          {&non_ws, "a", true},
        {&non_ws, "\\t", false},   {&non_ws, "\\\"", true},    {&non_ws, "\xE3\x80\x80", false},
        {&digit, "7", true},       {&digit, "\\u0037", !compat}, {&dot, "\\n", false},
        {&dot, "\\u000a", false},  {&dot, "\\u000b", true},    {&dot, "\\r", true},
        {&dot, "\\u0041", !compat},
    };
    for (const Case& c : cases) {
      ExprLanguage lang(l, *c.expr);
      EXPECT_EQ(lang.accepts(c.text), c.yes) << ref_name(*c.expr) << " " << debug_quote(c.text) << " " << compat;
    }
  }
}

// ---- Classes ----

pattern::CharClass cls(std::vector<pattern::ClassRange> ranges) { return pattern::CharClass(std::move(ranges)); }

TEST(JsonBodyClasses, RecognisersAndFixedTexts) {
  using namespace body_reference;
  const pattern::CharClass digit = pattern::unicode_digit_class();
  pattern::CharClass non_digit = digit;
  non_digit.negate();
  const pattern::CharClass space = pattern::unicode_space_class();
  pattern::CharClass non_space = space;
  non_space.negate();
  const pattern::CharClass dot = parse(".").char_class();
  EXPECT_TRUE(is_unicode_decimal_digit_class(digit));
  EXPECT_TRUE(is_unicode_non_decimal_digit_class(non_digit));
  EXPECT_TRUE(is_unicode_pattern_whitespace_class(space));
  EXPECT_TRUE(is_unicode_pattern_non_whitespace_class(non_space));
  EXPECT_TRUE(is_dot_like_unicode_class(dot));
  EXPECT_FALSE(is_unicode_decimal_digit_class(cls({{'0', '9'}})));
  EXPECT_FALSE(is_unicode_pattern_whitespace_class(cls({{' ', ' '}})));
  EXPECT_TRUE(hir_contains_pattern_non_whitespace_class(parse("a(b|\\S+)")));
  EXPECT_FALSE(hir_contains_pattern_non_whitespace_class(parse("a(b|\\s+)")));

  EXPECT_EQ(lower_decoded_class_to_json_body_regex(digit, 0, false, Mode::Llguidance), "[0-9]");
  EXPECT_EQ(lower_decoded_class_to_json_body_regex(dot, 0, true, Mode::Full)->size(), 344u);
  EXPECT_EQ(lower_decoded_class_to_json_body_regex(dot, 0, false, Mode::Llguidance)->size(), 284u);
  EXPECT_EQ(lower_decoded_class_to_json_body_regex(dot, 2, true, Mode::Llguidance)->size(), 269u);
  const std::string full_digit = *lower_decoded_class_to_json_body_regex(digit, 0, true, Mode::Full);
  EXPECT_TRUE(regex_accepts(full_digit, "\\u0037"));
  EXPECT_FALSE(regex_accepts(full_digit, "\xD9\xA3"));  // ARABIC-INDIC THREE
  // The empty class has no text at all.
  for (Mode mode : kModes) EXPECT_EQ(lower_decoded_class_to_json_body_regex(cls({}), 0, true, mode), std::nullopt);

  EXPECT_EQ(json_unicode_escape_regex_for_ascii_codes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}),
            "\\\\u003[0-9]");
  EXPECT_EQ(json_unicode_escape_regex_for_ascii_codes({}), std::nullopt);
  EXPECT_EQ(json_unicode_escape_range_regex_string(0x20, 0x1F), std::nullopt);
}

TEST(JsonBodyClasses, RegexTable) {
  using namespace body_reference;
  struct Case {
    pattern::CharClass cls;
    Mode mode;
    std::vector<std::string> yes, no;
  };
  const Case cases[] = {
      {cls({{'a', 'c'}}), Mode::Full, {"a", "c", "\\u0061", "\\u0063"}, {"d", "\\u0064", "\\u006"}},
      {cls({{'a', 'c'}}), Mode::Llguidance, {"a", "b", "c"}, {"\\u0061"}},
      {cls({{0, 0x1F}}),
       Mode::Llguidance,
       {"\\u0000", "\\u001F", "\\u001f", "\\b", "\\t", "\\n", "\\f", "\\r"},
       {"\x01", "\\u0020", " "}},
      {[] {
         pattern::CharClass c({{'"', '"'}});
         c.negate();
         return c;
       }(),
       Mode::Full,
       {"a", "\\\\", "\\/", "\\u00e9", "\xC3\xA9", "\\uFFFF", "\xF0\x9F\x98\x80"},
       {"\\\"", "\\u0022", "\\ud800", "\\uDFFF"}},
      // Broad: every other non-ASCII character too, but no non-ASCII space.
      {cls({{0x3C0, 0x3C0}, {0x4E2D, 0x4E2D}, {0x1F600, 0x1F600}}),
       Mode::Llguidance,
       {"\xCF\x80", "\xC3\x9F", "\xF0\x9F\x98\x81"},
       {"a", "\xC2\xA0", "\xE2\x80\xA8"}},
      {cls({{0x1F600, 0x1F602}}), Mode::Full, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x82"}, {"a", "S", "\\ud83d\\ude00"}},
  };
  for (const Case& c : cases) {
    auto regex = lower_decoded_class_to_json_body_regex(c.cls, 0, c.mode == Mode::Full, c.mode);
    ASSERT_TRUE(regex.has_value());
    SCOPED_TRACE(*regex);
    for (const auto& t : c.yes) EXPECT_TRUE(regex_accepts(*regex, t)) << debug_quote(t);
    for (const auto& t : c.no) EXPECT_FALSE(regex_accepts(*regex, t)) << debug_quote(t);
  }
}

TEST(JsonBodyClasses, ExpressionForms) {
  using namespace body_reference;
  for (Mode mode : kModes) {
    Fixture f(mode);
    Lowerer& l = *f.lowerer;
    const bool compat = mode == Mode::Llguidance;
    EXPECT_EQ(l.lower_decoded_class_to_json_body_expr(pattern::unicode_digit_class()), r("JSON_STRING_PATTERN_DIGIT_CHAR"));
    EXPECT_EQ(l.lower_decoded_class_to_json_body_expr(pattern::unicode_space_class()),
              r("JSON_STRING_PATTERN_WHITESPACE_CHAR"));
    EXPECT_EQ(l.lower_decoded_class_to_json_body_expr(parse("\\S").char_class()),
              r("JSON_STRING_PATTERN_NON_WHITESPACE_CHAR"));
    const auto non_digit = l.lower_decoded_class_to_json_body_expr(parse("\\D").char_class());
    ASSERT_TRUE(non_digit.has_value());
    if (compat) EXPECT_EQ(*non_digit, G::subtract(r("JSON_STRING_CHAR"), r("JSON_STRING_PATTERN_DIGIT_CHAR")));
    EXPECT_TRUE(non_digit->is<G::Subtract>());
    // A class that only passes the shorthand probes has no shorthand form.
    EXPECT_EQ(l.lower_decoded_class_to_json_body_expr(parse("[^\\sx]").char_class()).has_value(), compat);
    const auto dot = l.lower_decoded_class_to_json_body_expr(parse(".").char_class());
    EXPECT_EQ(dot.has_value(), compat);
    if (dot) EXPECT_EQ(*dot, r("JSON_STRING_PATTERN_DOT_CHAR"));
    EXPECT_EQ(l.lower_decoded_class_to_json_body_expr(cls({{'a', 'c'}})).has_value(), compat);
    EXPECT_EQ(l.lower_decoded_class_to_json_body_expr(cls({})), std::nullopt);
  }
}

// The shorthand terminals against the regexes of their classes, on every
// writing of characters around them (escapes of digits and white space, the
// non-ASCII digit U+0661, surrogate escapes), and a few texts whose decoded
// meaning decides.
TEST(JsonBodyClasses, ShorthandExpressionsAcceptWhatTheirClassRegexesDo) {
  using namespace body_reference;
  pattern::CharClass non_digit = pattern::unicode_digit_class();
  non_digit.negate();
  const pattern::CharClass classes[] = {pattern::unicode_digit_class(), non_digit, parse("[^0-9]").char_class(),
                                        pattern::unicode_space_class(), parse("\\S").char_class()};
  const std::uint32_t alphabet[] = {'0', '7', 'a', 'x', ' ', 0x09, 0x0B, '"', '\\', '/', 0x01, 0x7F,
                                    0xE9, 0xA0, 0x0661, 0x2000, 0x3000, 0x1F600};
  std::vector<std::string> texts{"\\ud800", "\\uDFFF", "\\ud83d\\ude00"};
  for (std::uint32_t cp : alphabet) {
    for (const std::string& t : candidate_forms(cp)) texts.push_back(t);
  }
  for (Mode mode : kModes) {
    Fixture f(mode);
    const bool full = mode == Mode::Full;
    for (const pattern::CharClass& c : classes) {
      const auto expr = f.lowerer->lower_decoded_class_to_json_body_expr(c);
      ASSERT_TRUE(expr.has_value());
      const std::string regex = *lower_decoded_class_to_json_body_regex(c, 0, full, mode);
      ExprLanguage lang(*f.lowerer, *expr);
      for (const std::string& t : texts) {
        EXPECT_EQ(lang.accepts(t), regex_accepts(regex, t)) << regex.substr(0, 40) << " " << debug_quote(t) << " " << full;
      }
    }
    struct Case {
      const char* pattern;
      const char* text;
      bool yes;
    };
    // Decoded "7" is a digit, decoded "0" no \D, a tab and a space white space.
    const Case cases[] = {{"\\s", "\\u0009", true}, {"\\s", "\\u0020", full},  {"\\s", "\\u2000", full},
                          {"\\S", "\\u0020", false}, {"\\S", "\\u0041", full},  {"\\D", "\\u0030", false},
                          {"\\D", "\\u0041", full},  {"[^0-9]", "\\u0661", full}, {"\\D", "\\u0661", false}};
    for (const Case& c : cases) {
      ExprLanguage lang(*f.lowerer, *f.lowerer->lower_decoded_class_to_json_body_expr(parse(c.pattern).char_class()));
      EXPECT_EQ(lang.accepts(c.text), c.yes) << c.pattern << " " << c.text << " " << full;
    }
    ExprLanguage digit(*f.lowerer, f.lowerer->string_pattern_digit_char_ref());
    EXPECT_EQ(digit.accepts("\\u0037"), full);
  }
}

// ---- Whole patterns ----

TEST(JsonBodyPatterns, PreprocessingAndTranslationTable) {
  using namespace body_reference;
  EXPECT_EQ(preprocess_ascii_shorthand("a\\d"), "a[0-9]");
  EXPECT_EQ(preprocess_ascii_shorthand("[\\w-]"), "[A-Za-z0-9_-]");
  EXPECT_EQ(preprocess_ascii_shorthand("\\s\\D\\\\d"), "\\s\\D\\\\d");
  EXPECT_EQ(preprocess_ascii_shorthand("[\\d]\\d\\"), "[0-9][0-9]\\");

  struct Case {
    const char* pattern;
    Mode mode;
    std::optional<std::string> regex;  // none: matches nothing
  };
  const Case cases[] = {
      {"(?m)^a$", Mode::Llguidance, "a"},
      {"(a){0}", Mode::Llguidance, "(?:a){0}"},
      {"a*b+c?d{2}e{2,}f{1,3}?", Mode::Llguidance, "(?:a)*(?:b)+(?:c)?(?:d){2}(?:e){2,}(?:f){1,3}"},
      {"(?P<x>a|bc)", Mode::Llguidance, "(?:a|bc)"},
      {"[^\\s\\S]", Mode::Full, std::nullopt},
      {"a[^\\s\\S]b", Mode::Full, std::nullopt},
      {"ab|[^\\s\\S]", Mode::Llguidance, "(?:ab)"},
      {"x(?:[^\\s\\S])*y", Mode::Llguidance, "xy"},
      {"x(?:[^\\s\\S])+y", Mode::Llguidance, std::nullopt},
  };
  for (const Case& c : cases) {
    auto regex = lower_decoded_regex_hir_to_json_body_regex(parse(c.pattern), 0, c.mode);
    ASSERT_TRUE(regex.has_value()) << c.pattern;
    EXPECT_EQ(*regex, c.regex) << c.pattern;
  }
  // Start and end of text are resolved before this lowering: one met here
  // is refused, never dropped.
  for (const char* p : {"\\bfoo", "a\\B", "^ab$", "a$b"}) {
    auto regex = lower_decoded_regex_hir_to_json_body_regex(parse(p), 0, Mode::Full);
    ASSERT_FALSE(regex.has_value());
    EXPECT_TRUE(regex.error().starts_with("unsupported zero-width assertion in string pattern: ")) << regex.error();
    Fixture f(Mode::Full);
    EXPECT_FALSE(f.lowerer->lower_decoded_regex_hir_to_json_body_expr(parse(p)).has_value());
  }
}

TEST(JsonBodyPatterns, RegexesAcceptExactlyTheJsonWritingsOfMatchingStrings) {
  using namespace body_reference;
  const char* literals[] = {"a", "ab", "\"\\\\", "/", "\\x01\\t", "\\x7f", "\\u00e9\\u4e2d", "\\u{1F600}", "\\u2028"};
  const char* classes[] = {"[ab\"]*", "[\\\\/0]{1,2}", "[\\u00e9-\\u4e2d]", "[\\x7f-\\u00e9]"};
  // Classes holding a control character or DEL.
  const char* control_classes[] = {"[\\x00-\\x1fa]+", "[\\x01\\x7f\"]", "[^b]{2}", "[^a]",
                                   "[^\"a]?", "\\s",  "\\S",      "(?s:.)?"};
  const char* mixed[] = {"a(b|\\u00e9)*", "(?:ab|\\u4e2d)?\\u{1F600}", "[a-b]{2}|0", "\\d", "\\w+", "(a|b)(a|b)|"};
  for (Mode mode : kModes) {
    for (const char* p : literals) check_exact_language(p, mode, Kind::Literal);
    for (const char* p : classes) check_exact_language(p, mode, Kind::Class);
    for (const char* p : control_classes) check_exact_language(p, mode, Kind::Class);
    for (const char* p : mixed) check_exact_language(p, mode, Kind::Literal);
    check_exact_language(".", mode, Kind::Dot);
  }
}

// Where a pattern has an expression form, it accepts what its regex does
// (the shorthand terminals excepted, which keep their own escape rules).
TEST(JsonBodyPatterns, ExpressionsAgreeWithRegexes) {
  using namespace body_reference;
  const char* patterns[] = {"ab(cd|\\u00e9)*", "[a-c]{2,}", "a{0}b", "x.?", "(?:ab|/){1,2}", "[\\x00-\\x1f]"};
  for (Mode mode : kModes) {
    Fixture f(mode);
    for (const char* p : patterns) {
      SCOPED_TRACE(std::string(p) + (mode == Mode::Full ? " full" : " compat"));
      const pattern::Hir hir = parse(p);
      auto expr = f.lowerer->lower_decoded_regex_hir_to_json_body_expr(hir);
      ASSERT_TRUE(expr.has_value()) << expr.error();
      const bool has_class = std::string_view(p).find_first_of("[.") != std::string_view::npos;
      EXPECT_EQ(expr->has_value(), !has_class || mode == Mode::Llguidance);
      if (!*expr) continue;
      const std::string regex = **lower_decoded_regex_hir_to_json_body_regex(hir, 0, mode);
      ExprLanguage lang(*f.lowerer, **expr);
      for (const auto& decoded : decoded_sample()) {
        if (decoded.size() > 1) continue;
        for (const char* prefix : {"", "a", "ab", "x"}) {
          for (const std::string& form : decoded.empty() ? std::set<std::string>{""} : candidate_forms(decoded[0])) {
            const std::string text = prefix + form;
            EXPECT_EQ(lang.accepts(text), regex_accepts(regex, text)) << debug_quote(text);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quenlor::json_schema

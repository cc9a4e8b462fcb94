// Numbers: the range expressions (exact texts, and their languages against
// the numeric value of every text in a small grid), the multiple patterns,
// the shared integer atoms, and number schemas end to end with their errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lowering_fixture.h"
#include "grammar_membership.h"
#include "import/numeric_range.h"
#include "json_schema/entry/compat_mode.h"
#include "json_schema/load/load.h"
#include "json_schema/lower/lower.h"
#include "json_schema/entry/mod.h"
#include "json_schema/lower/number.h"
#include "json_test_util.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/json_schema/json_schema.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::json_schema {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
using OptI = std::optional<std::int64_t>;
using OptD = std::optional<double>;

using testing::dfa_matches;

bool pattern_matches(const std::string& pattern, const std::string& text) {
  return testing::expr_matches(lexer::parse_regex(pattern, false), text);
}

std::string int_rx(OptI l, OptI r) {
  auto rx = rx_int_range(l, r);
  return rx ? *rx : "error: " + rx.error();
}

std::string float_rx(OptD l, OptD r, bool li, bool ri) {
  auto rx = rx_float_range(l, r, li, ri);
  return rx ? *rx : "error: " + rx.error();
}

TEST(NumericRange, ExpressionTexts) {
  EXPECT_EQ(int_rx(0, 255), "((([0-9])|(([1-9])[0-9]|(25[0-5]|(2[0-4]|(1)[0-9])[0-9])))|-?0)");
  EXPECT_EQ(int_rx(-5, 10), "((-([0-5])|(([0-9])|(10)))|-?0)");
  EXPECT_EQ(int_rx(10, 19), "(1[0-9])");
  EXPECT_EQ(int_rx(1, {}), "(([1-9])|[1-9][0-9]{1,})");
  EXPECT_EQ(int_rx({}, 5), "((([0-5])|-(([1-9])|[1-9][0-9]{1,}))|-?0)");
  EXPECT_EQ(int_rx(7, 7), "(7)");
  EXPECT_EQ(int_rx(0, 9), "(([0-9])|-?0)");
  EXPECT_EQ(int_rx({}, -3), "-(([3-9])|[1-9][0-9]{1,})");
  EXPECT_EQ(int_rx({}, {}), "-?(0|[1-9][0-9]*)");
  EXPECT_EQ(float_rx(0, 1.5, true, false), R"(((((0)(\.[0-9]+)?)|(1(\.[0-4][0-9]*)?))|-?0(\.0+)?))");
  EXPECT_EQ(float_rx(3, 3.5, false, true), R"((3\.(0[0-9]*[1-9]|[1-4][0-9]*|5)))");
  EXPECT_EQ(float_rx(3, 3.5, true, true), R"((3(\.(0[0-9]*|[1-4][0-9]*|5))?))");
  EXPECT_EQ(float_rx(3.25, 3.75, true, true), R"((3\.(2[5-9][0-9]*|[3-6][0-9]*|7(5|[0-4][0-9]*)|7)))");
  EXPECT_EQ(float_rx(1.5, 1.5, true, true), R"((1\.5))");
  EXPECT_EQ(float_rx(0.5, {}, true, true), R"((((0\.[5-9][0-9]*)|(([1-9])(\.[0-9]+)?))|[1-9][0-9]{1,}(\.[0-9]+)?))");
  EXPECT_EQ(float_rx({}, {}, true, true), R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?)");
}

TEST(NumericRange, Errors) {
  EXPECT_EQ(int_rx(5, 3), "error: Invalid range: left (5) > right (3)");
  EXPECT_EQ(int_rx(kInt64Max, kMin), "error: Invalid range: left (9223372036854775807) > right (-9223372036854775808)");
  EXPECT_EQ(float_rx(5, 3, true, true), "error: Invalid range: left (5) > right (3)");
  EXPECT_EQ(float_rx(2.5, 1e-7, true, true), "error: Invalid range: left (2.5) > right (0.0000001)");
  EXPECT_EQ(float_rx(2.5, 2.5, true, false), "error: Empty range when left equals right and not both inclusive");
  EXPECT_EQ(float_rx(std::numeric_limits<double>::infinity(), {}, true, true), "error: Infinite numbers not supported");
  EXPECT_EQ(lexi_range("12", "3", true, true).error(), "ld and rd must have the same length");
  EXPECT_EQ(lexi_range("5", "5", true, false).error(), "Empty range when ld equals rd and not both inclusive");
  EXPECT_EQ(lexi_0_to_x("", false).error(), "Inclusive flag must be true for an empty string");
  EXPECT_EQ(lexi_0_to_x("0", false).error(), "x0 must be greater than 0 for non-inclusive single character");
}

// Every integer text of -130..130 against its value.
TEST(NumericRange, IntegerLanguagesAgainstValues) {
  const std::vector<OptI> bounds{std::nullopt, -100, -7, -1, 0, 1, 9, 10, 19, 99, 100, 123};
  for (OptI l : bounds) {
    for (OptI r : bounds) {
      if (l && r && *l > *r) continue;
      for (auto* shape : {&rx_int_range, &rx_int_range_flat}) {
      auto rx = shape(l, r);
      ASSERT_TRUE(rx.has_value()) << rx.error();
      const lexer::DFA dfa = lexer::compile_single_expr_dfa(lexer::parse_regex(*rx, false));
      for (std::int64_t i = -130; i <= 130; ++i) {
        const bool inside = (!l || *l <= i) && (!r || i <= *r);
        EXPECT_EQ(dfa_matches(dfa, std::to_string(i)), inside)
            << *rx << " on " << i;
      }
      EXPECT_FALSE(pattern_matches(*rx, "01")) << *rx;
      EXPECT_FALSE(pattern_matches(*rx, "1.0")) << *rx;
      // "-0" is 0: in exactly the intervals that hold 0.
      EXPECT_EQ(pattern_matches(*rx, "-0"), (!l || *l <= 0) && (!r || *r >= 0)) << *rx;
      }
    }
  }
}

// Decimal texts with up to three fraction digits against their value; texts
// with a trailing fraction zero only where the value fits, every spelling of
// zero wherever 0 does.
TEST(NumericRange, DecimalLanguagesAgainstValues) {
  const std::vector<OptD> bounds{std::nullopt, -3.5, -1, -0.25, 0, 0.5, 1, 2.75, 3, 3.25, 10, 12.5};
  const char* fractions[] = {"", "0", "5", "25", "50", "05", "75", "7", "999", "001", "3"};
  struct Text {
    std::string text;
    std::int64_t milli;  // value times 1000
    bool canonical;      // zero, or no trailing fraction zero
  };
  std::vector<Text> texts;
  for (int ip = 0; ip <= 13; ++ip) {
    for (const char* f : fractions) {
      const std::string frac = f;
      std::string padded = frac + std::string(3 - frac.size(), '0');
      const std::int64_t milli = ip * 1000 + std::stoll(padded);
      const std::string body = std::to_string(ip) + (frac.empty() ? "" : "." + frac);
      const bool tidy = frac.empty() || frac.back() != '0';
      texts.push_back({body, milli, tidy || milli == 0});
      texts.push_back({"-" + body, -milli, tidy || milli == 0});
    }
  }
  auto milli = [](double v) { return static_cast<std::int64_t>(v * 1000); };
  for (OptD l : bounds) {
    for (OptD r : bounds) {
      if (l && r && *l > *r) continue;
      for (int flags = 0; flags < 4; ++flags) {
        const bool li = flags & 1, ri = flags & 2;
        if (l && r && *l == *r && !(li && ri)) continue;
        for (auto* shape : {&rx_float_range, &rx_float_range_flat}) {
        auto rx = shape(l, r, li, ri);
        ASSERT_TRUE(rx.has_value()) << rx.error();
        const lexer::DFA dfa = lexer::compile_single_expr_dfa(lexer::parse_regex(*rx, false));
        for (const Text& t : texts) {
          const bool inside = (!l || (li ? milli(*l) <= t.milli : milli(*l) < t.milli)) &&
                              (!r || (ri ? t.milli <= milli(*r) : t.milli < milli(*r)));
          const bool matched = dfa_matches(dfa, t.text);
          if (matched) EXPECT_TRUE(inside) << *rx << " matches " << t.text;
          if (t.canonical && inside) EXPECT_TRUE(matched) << *rx << " misses " << t.text;
        }
        EXPECT_FALSE(pattern_matches(*rx, "1e1")) << *rx;
        }
      }
    }
  }
}

TEST(NumericRange, TrailingZerosAndShortFractions) {
  struct Case {
    OptD l, r;
    bool li, ri;
    std::vector<std::string> in, out;
  };
  const Case cases[] = {
      {{}, 4, true, true, {"4", "4.0", "4.00", "3.99"}, {"4.01", "4.5"}},
      {0, {}, false, true, {"0.5", "0.01"}, {"0.50", "0", "0.0"}},
      {{}, 3.5, true, true, {"3.5", "3.49"}, {"3.50", "3.51"}},
      {0.25, 7.75, true, true, {"7.7", "0.25", "7.75"}, {"7.76", "0.2"}},
      {3.25, 3.75, true, true, {"3.7", "3.3"}, {"3.8", "3.2"}},
      {3, 3.5, false, true, {"3.01", "3.5"}, {"3", "3.0", "3.50"}},
      {{}, 0, true, true, {"0", "-0", "0.0", "-0.00", "-1", "-0.5"}, {"0.5"}},
      {{}, 0, true, false, {"-1", "-0.5"}, {"0", "-0", "-0.0"}},
  };
  for (const Case& c : cases) {
    const std::string rx = float_rx(c.l, c.r, c.li, c.ri);
    for (const std::string& t : c.in) EXPECT_TRUE(pattern_matches(rx, t)) << rx << " should match " << t;
    for (const std::string& t : c.out) EXPECT_FALSE(pattern_matches(rx, t)) << rx << " should not match " << t;
  }
}

// Bounds past 64 bits and at its ends describe their intervals exactly.
TEST(NumericRange, LargeBounds) {
  const std::string full = int_rx(kMin, kInt64Max);
  for (std::string t : {"-9223372036854775808", "9223372036854775807", "-0", "0", "-1", "4611686018427387904"}) {
    EXPECT_TRUE(pattern_matches(full, t)) << t;
  }
  for (std::string t : {"9223372036854775808", "-9223372036854775809", "10000000000000000000"}) {
    EXPECT_FALSE(pattern_matches(full, t)) << t;
  }
  const std::string below = int_rx({}, kMin);
  EXPECT_TRUE(pattern_matches(below, "-9223372036854775808"));
  EXPECT_TRUE(pattern_matches(below, "-99999999999999999999"));
  EXPECT_FALSE(pattern_matches(below, "-9223372036854775807"));

  const std::string from_1e18 = int_rx(1000000000000000000, {});
  EXPECT_TRUE(pattern_matches(from_1e18, "1000000000000000000"));
  EXPECT_TRUE(pattern_matches(from_1e18, "9999999999999999999"));
  EXPECT_TRUE(pattern_matches(from_1e18, "12345678901234567890123"));
  EXPECT_FALSE(pattern_matches(from_1e18, "999999999999999999"));

  const std::string from_1e20 = float_rx(1e20, {}, true, true);
  EXPECT_TRUE(pattern_matches(from_1e20, "100000000000000000000"));
  EXPECT_TRUE(pattern_matches(from_1e20, "100000000000000000000.5"));
  EXPECT_TRUE(pattern_matches(from_1e20, "1000000000000000000000000"));
  EXPECT_FALSE(pattern_matches(from_1e20, "99999999999999999999.9"));

  const std::string between = float_rx(1e20, 2e20, true, false);
  EXPECT_TRUE(pattern_matches(between, "150000000000000000000.25"));
  EXPECT_FALSE(pattern_matches(between, "200000000000000000000"));
  EXPECT_FALSE(pattern_matches(between, "99999999999999999999"));
  const std::string tiny = float_rx(0, 1e-7, false, true);
  EXPECT_TRUE(pattern_matches(tiny, "0.0000001"));
  EXPECT_TRUE(pattern_matches(tiny, "0.00000005"));
  EXPECT_FALSE(pattern_matches(tiny, "0.00000011"));
  // The extreme doubles: the recursive form would nest past the regex
  // parser's limit, so the flat form describes them.
  const std::string widest = float_rx(-1.7976931348623157e308, 5e-324, true, true);
  const std::string max_text = decimal_text(1.7976931348623157e308);
  ASSERT_EQ(max_text.size(), 309u);
  const std::string tiny_prefix = "0." + std::string(323, '0');
  for (const std::string& t : std::vector<std::string>{"-" + max_text, "-" + max_text + ".0", "0", "-1.5",
                                                       tiny_prefix + "4", tiny_prefix + "5"}) {
    EXPECT_TRUE(pattern_matches(widest, t)) << t;
  }
  std::string above_max = max_text;
  above_max.back() = '1';
  for (const std::string& t :
       std::vector<std::string>{"-" + above_max, "-" + max_text + ".1", tiny_prefix + "51", "1", "-1" + max_text}) {
    EXPECT_FALSE(pattern_matches(widest, t)) << t;
  }
  EXPECT_EQ(decimal_text(1e21), "1000000000000000000000");
  EXPECT_EQ(decimal_text(1e23), "100000000000000000000000");
  EXPECT_EQ(max_text, "17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(decimal_text(-2.5e-7), "-0.00000025");
  EXPECT_EQ(decimal_text(0.1), "0.1");
  EXPECT_EQ(decimal_text(123.456), "123.456");
  EXPECT_EQ(decimal_text(3.0), "3");
  EXPECT_EQ(decimal_text(-0.0), "0");
}

TEST(Number, MultiplePatterns) {
  EXPECT_EQ(decimal_multiple_regex(0.5), R"((?:0|[1-9][0-9]*)(?:\.(?:0|5))?)");
  EXPECT_EQ(decimal_multiple_regex(0.25), R"((?:0|[1-9][0-9]*)(?:\.(?:0{1,2}|25|50{0,1}|75))?)");
  EXPECT_EQ(decimal_multiple_regex(0.1), R"((?:0|[1-9][0-9]*)(?:\.(?:[0-9]))?)");
  EXPECT_EQ(decimal_multiple_regex(0.01), R"((?:0|[1-9][0-9]*)(?:\.(?:[0-9]{1,2}))?)");
  EXPECT_EQ(power_of_ten_multiple_regex(false, 10), "(0|[1-9][0-9]*0)");
  EXPECT_EQ(power_of_ten_multiple_regex(true, 100), "-?(0|[1-9][0-9]*00)");
  EXPECT_EQ(power_of_ten_multiple_regex(true, 1), "-?(0|[1-9][0-9]*)");
  for (double m : {0.3, 0.0025, 0.7, 1.5, 3.0}) EXPECT_FALSE(decimal_multiple_regex(m)) << m;
  for (double m : {3.0, 0.5, 1e20, 20.0}) EXPECT_FALSE(power_of_ten_multiple_regex(false, m)) << m;
  // The pattern of 0.25 holds exactly the multiples among these texts.
  const std::string quarter = *decimal_multiple_regex(0.25);
  for (std::string t : {"0", "1.25", "2.5", "2.50", "3.0", "3.00", "7.75"}) EXPECT_TRUE(pattern_matches(quarter, t)) << t;
  for (std::string t : {"0.1", "1.2", "2.55", "3.000", "-1", "1.250"}) EXPECT_FALSE(pattern_matches(quarter, t)) << t;
}

TEST(Number, RemainderAutomaton) {
  auto seven = integer_modulo_expr(7);
  ASSERT_TRUE(seven.has_value());
  const auto* leaf = seven->as<GrammarExpr::LexerDfa>();
  ASSERT_NE(leaf, nullptr);
  const lexer::Expr expr = lexer::Expr::dfa(leaf->dfa);
  for (std::int64_t i = -200; i <= 200; ++i) {
    EXPECT_EQ(testing::expr_matches(expr, std::to_string(i)), i % 7 == 0) << i;
  }
  for (std::string t : {"-0", "0"}) EXPECT_TRUE(testing::expr_matches(expr, t)) << t;
  for (std::string t : {"07", "-07", "00", "-", ""}) EXPECT_FALSE(testing::expr_matches(expr, t)) << t;
  EXPECT_TRUE(integer_modulo_expr(4096).has_value());
  EXPECT_EQ(integer_modulo_expr(4097).error(),
            "integer multipleOf=4097 exceeds the exact remainder-state budget of 4096; supply finite bounds or a "
            "supported compact divisor");
}

TEST(Number, BoundedMultipleChoice) {
  EXPECT_EQ(bounded_integer_multiple_choice(-7, 7, true, 5), choice({lit("-5"), lit("0"), lit("-0"), lit("5")}));
  EXPECT_EQ(bounded_integer_multiple_choice(1, 4, true, 5), GrammarExpr::choice({}));
  EXPECT_EQ(bounded_integer_multiple_choice(kInt64Max - 3, kInt64Max, true, 2),
            choice({lit("9223372036854775804"), lit("9223372036854775806")}));
  EXPECT_EQ(bounded_integer_multiple_choice(kMin, kMin + 1, true, 2), lit("-9223372036854775808"));
  EXPECT_FALSE(bounded_integer_multiple_choice(0, 100000, true, 3));
  EXPECT_FALSE(bounded_integer_multiple_choice(0, 10, false, 5));
  EXPECT_FALSE(bounded_integer_multiple_choice(0, 10, true, 0.5));
}

using testing::load_test_document;

TEST(Number, SharedIntegerAtoms) {
  using Atom = SharedIntegerAtom;
  EXPECT_EQ(collect_shared_integer_atoms(load_test_document(R"({"type": "integer", "minimum": 0, "maximum": 10})")),
            (std::vector<Atom>{{std::nullopt, -1, "JSON_INTEGER_ATOM_0"},
                               {0, 10, "JSON_INTEGER_ATOM_1"},
                               {11, std::nullopt, "JSON_INTEGER_ATOM_2"}}));
  // Cuts from definitions and nested nodes; divisors and numbers add none.
  EXPECT_EQ(collect_shared_integer_atoms(load_test_document(
                R"({"$defs": {"a": {"type": "integer", "exclusiveMinimum": 4.5}},
                    "anyOf": [{"type": "integer", "maximum": -1}, {"type": "integer", "minimum": 7, "multipleOf": 2},
                              {"type": ["integer", "number"], "minimum": 3}]})")),
            (std::vector<Atom>{{std::nullopt, -1, "JSON_INTEGER_ATOM_0"},
                               {0, 4, "JSON_INTEGER_ATOM_1"},
                               {5, std::nullopt, "JSON_INTEGER_ATOM_2"}}));
  EXPECT_TRUE(collect_shared_integer_atoms(load_test_document(R"({"type": "integer"})")).empty());
  EXPECT_TRUE(collect_shared_integer_atoms(
                  load_test_document(R"({"$defs": {"a": {"type": "integer", "minimum": 0}}, "type": "integer", "maximum": 1e30})"))
                  .empty());

  // The schema becomes a reference to its atom; the atom terminals are emitted.
  auto json = parse_json(R"({"type": "integer", "minimum": 0, "maximum": 10})");
  auto g = schema_to_named_grammar(*json);
  ASSERT_TRUE(g.has_value()) << g.error().error.message();
  auto body = [&](const std::string& name) {
    for (const auto& rule : g->rules) {
      if (rule.name == name) return rule.expr;
    }
    return GrammarExpr::literal("<missing>");
  };
  EXPECT_EQ(body("schema_root_0"), r("JSON_INTEGER_ATOM_1"));
  EXPECT_EQ(body("JSON_INTEGER_ATOM_1"), GrammarExpr::regex(*rx_int_range(0, 10)));
  EXPECT_EQ(body("JSON_INTEGER_ATOM_0"), GrammarExpr::regex(*rx_int_range({}, -1)));
  EXPECT_EQ(body("JSON_INTEGER_ATOM_2"), GrammarExpr::regex(*rx_int_range(11, {})));
}

using testing::import_ok;

TEST(Number, Languages) {
  const bool compat = json_string_compat_mode() == JsonStringCompatMode::Llguidance;
  using Case = testing::LanguageCase;
  std::vector<Case> cases = {
      {R"({"type": "integer", "multipleOf": 7})", {"-14", "0", "-0", "49"}, {"07", "50", "7.0"}},
      {R"({"type": "integer", "minimum": 0, "maximum": 20, "multipleOf": 5})",
       {"0", "-0", "5", "10", "15", "20"},
       {"3", "25"}},
      {R"({"type": "integer", "exclusiveMinimum": 0, "maximum": 2.5})", {"1", "2"}, {"0", "3"}},
      {R"({"type": "integer", "minimum": 0, "maximum": 3, "multipleOf": 0.5})", {"0", "1", "3"}, {"4", "1.5"}},
      {R"({"type": "integer", "minimum": 5, "maximum": 3})", {}, {"5", "3", "4"}},
      {R"({"type": "integer", "multipleOf": 100})", {"-300", "0", "100"}, {"50", "1000.0"}},
      {R"({"type": "integer", "minimum": 0, "maximum": 100000, "multipleOf": 3})",
       {"0", "99999", "300"},
       {"100", "100002", "-3"}},
      {R"({"type": "integer", "minimum": 10, "maximum": 1000, "multipleOf": 1000})", {"1000"}, {"0", "2000"}},
      {R"({"type": "number", "multipleOf": 0.5})", {"3", "3.0", "3.5", "-1.5", "-0.5", "-0"}, {"3.25", "3.50", "--1"}},
      {R"({"type": "number", "multipleOf": 10})", {"-20", "0", "30"}, {"25", "-5"}},
      {R"({"type": "number", "multipleOf": 0.25, "maximum": 0})", {"-0.75", "0"}, {"-0.3", "0.25"}},
      {R"({"type": "number", "multipleOf": 0.25, "minimum": 1, "maximum": 2})", {"1", "1.25", "2"}, {"0.75", "2.25"}},
      {R"({"type": "number", "exclusiveMinimum": 3, "maximum": 3.5})", {"3.01", "3.5"}, {"3", "3.0", "3.50"}},
      {R"({"type": "number", "maximum": 4})", {"4.00", "-7.5"}, {"4.5", "4e0"}},
      {R"({"type": "number", "minimum": 0})", {"0.5"}, {"1e5", "-1"}},
      {R"({"type": "number"})", {"1e5"}, {"01"}},
      {R"({"type": "integer", "minimum": -9223372036854775808, "maximum": 9223372036854775807})",
       {"-9223372036854775808", "9223372036854775807", "-0"},
       {"9223372036854775808"}},
      {R"({"type": "integer", "minimum": -1e30})", {"-9223372036854775808", "7"}, {"-9223372036854775809"}},
      {R"({"type": "integer", "minimum": 1e18})", {"1000000000000000000"}, {"999999999999999999"}},
      {R"({"type": "number", "minimum": 1e20})", {"100000000000000000000"}, {"99999999999999999999"}},
      {R"({"type": "integer", "minimum": -10, "maximum": 10, "multipleOf": 2})",
       {"0", "-0", "2", "10"},
       {"12", "3"}},
      // Shared atoms: the reference tiles [5, inf) with two atoms of the
      // document's cuts at 0, 5 and 11.
      {R"({"$defs": {"a": {"type": "integer", "minimum": 0, "maximum": 10}}, "type": "integer", "minimum": 5})",
       {"5", "10", "11", "100"},
       {"4", "-1"}},
      {R"({"$defs": {"a": {"type": "integer", "minimum": 0, "maximum": 10}}, "type": "integer"})",
       {"-5", "0", "10", "11"},
       {"1.5"}},
      {R"({"$defs": {"a": {"type": "integer", "minimum": 0, "maximum": 10}}, "type": ["integer", "number"]})",
       {"-5", "1.5"},
       {"x"}},
  };
  // The llguidance mode clamps bounded integer divisors at 0.
  cases.push_back({R"({"type": "integer", "minimum": -10, "maximum": 10, "multipleOf": 2})",
                   compat ? std::vector<std::string>{} : std::vector<std::string>{"-2", "-10"},
                   compat ? std::vector<std::string>{"-2", "-10"} : std::vector<std::string>{}});
  // An untyped number keyword: number only in llguidance mode, else any
  // other type passes too.
  cases.push_back({R"({"minimum": 2})", compat ? std::vector<std::string>{"2"} : std::vector<std::string>{"2", "\"x\""},
                   compat ? std::vector<std::string>{"1", "\"x\""} : std::vector<std::string>{"1"}});
  for (const Case& c : cases) {
    const grammar::NamedGrammar g = import_ok(c.schema);
    testing::expect_membership(g, c.schema, c.accepted, c.refused);
  }
}

TEST(Number, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type": "number", "multipleOf": 0.3})",
       "multipleOf=0.3 for non-integer numbers is unsupported in the simple importer"},
      {R"({"type": "number", "multipleOf": 0.0025})",
       "multipleOf=0.0025 for non-integer numbers is unsupported in the simple importer"},
      {R"({"type": "number", "multipleOf": 3})", "multipleOf=3 for non-integer numbers is unsupported in the simple importer"},
      {R"({"type": "integer", "multipleOf": 5000})",
       "integer multipleOf=5000 exceeds the exact remainder-state budget of 4096; supply finite bounds or a supported "
       "compact divisor"},
      {R"({"type": "integer", "multipleOf": 0.5})", "integer multipleOf=0.5 is unsupported"},
      {R"({"type": "integer", "multipleOf": 1e20})", "integer multipleOf=100000000000000000000 is unsupported"},
      {R"({"type": "number", "minimum": 5, "maximum": 3})", "Invalid range: left (5) > right (3)"},
      {R"({"$defs": {"n": {"type": "number", "minimum": 5, "maximum": 3}}, "$ref": "#/$defs/n"})",
       "Invalid range: left (5) > right (3)"},
      {R"({"type": "number", "minimum": 2.5, "exclusiveMaximum": 2.5})",
       "Empty range when left equals right and not both inclusive"},
  };
  for (const auto& [schema, message] : cases) {
    auto g = import_json_schema_for_runtime_dynamic(schema, false);
    ASSERT_FALSE(g.has_value()) << schema;
    EXPECT_EQ(g.error().kind, ImportError::Kind::GrammarParse) << schema;
    EXPECT_EQ(g.error().message, message) << schema;
  }
}

}  // namespace
}  // namespace quenlor::json_schema

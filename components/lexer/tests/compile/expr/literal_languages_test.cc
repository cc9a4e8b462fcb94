// Literal languages, suffix bytes, prefix chains, literal tries and the
// literal-choice product, and the direct shapes that use them: pinned shapes,
// the caps as declines, and the direct roads against the NFA road (exact
// language comparison) on a pattern corpus, random expressions and the
// tokenizers of random terminal lists.
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/thrown_message.h"
#include "quenlor/lexer/compile/expr/literal_languages.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "quenlor/lexer/settings.h"
#include "language_support.h"
#include "pipeline_support.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/product/product_component.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/compile/repeat/repeat_suffix.h"
#include "quenlor/lexer/compile/expr/single_expr.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "settings_support.h"

namespace quenlor::lexer {
namespace {

std::vector<std::string> texts(const std::vector<ByteString>& strings) {
  std::vector<std::string> out;
  for (const ByteString& s : strings) out.emplace_back(s.begin(), s.end());
  return out;
}

Expr choice_of(const std::vector<std::string>& words) {
  using namespace testing;
  std::vector<Expr> items;
  for (const std::string& w : words) items.push_back(lit(w));
  return Expr::choice(std::move(items));
}

// `count` distinct words of `len` bytes.
std::vector<std::string> words(std::size_t count, std::size_t len) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string w(len, 'a');
    for (std::size_t k = 0, v = i; k < len && v > 0; ++k, v /= 26) w[len - 1 - k] = static_cast<char>('a' + v % 26);
    out.push_back(w);
  }
  return out;
}

Expr dfa_leaf(const Expr& expr) { return Expr::dfa(std::make_shared<const DFA>(compile_expr_to_dfa(expr))); }

using testing::accepts;
using testing::lex;
using testing::profile_of;

TEST(LiteralLanguage, Collect) {
  using namespace testing;
  using Strings = std::optional<std::vector<std::string>>;
  auto collect = [](const Expr& e) -> Strings {
    auto got = collect_finite_literal_language(e);
    if (!got) return std::nullopt;
    return texts(*got);
  };
  const Expr ab = choice_of({"a", "b"});
  struct Case {
    const char* name;
    Expr expr;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"cross product in order", Expr::seq({ab, choice_of({"c", "d"})}), std::vector<std::string>{"ac", "ad", "bc", "bd"}},
      {"duplicates kept", choice_of({"a", "a"}), std::vector<std::string>{"a", "a"}},
      {"empty choice empties the sequence", Expr::seq({lit("a"), Expr::choice({}), lit("b")}),
       std::vector<std::string>{}},
      {"empty choice", Expr::choice({}), std::vector<std::string>{}},
      {"empty sequence", Expr::seq({}), std::vector<std::string>{""}},
      {"epsilon and empty literal", Expr::choice({Expr::epsilon(), lit("")}), std::vector<std::string>{"", ""}},
      {"shared", Expr::seq({Expr::shared(ab), Expr::shared(Expr::shared(lit("x")))}),
       std::vector<std::string>{"ax", "bx"}},
      {"class", Expr::seq({lit("a"), cls("b")}), std::nullopt},
      {"repeat", Expr::repeat(lit("a"), 0, 1), std::nullopt},
      {"dfa leaf", Expr::choice({lit("a"), dfa_leaf(lit("b"))}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(collect(c.expr), c.expected) << c.name;
}

TEST(LiteralLanguage, Caps) {
  using namespace testing;
  auto size_of = [](const Expr& e) -> std::optional<std::size_t> {
    auto got = collect_finite_literal_language(e);
    if (!got) return std::nullopt;
    return got->size();
  };
  EXPECT_EQ(size_of(Expr::seq({choice_of(words(64, 2)), choice_of(words(64, 2))})), 4096u);
  EXPECT_EQ(size_of(Expr::seq({choice_of(words(17, 2)), choice_of(words(241, 2))})), std::nullopt);
  EXPECT_EQ(size_of(choice_of(words(4096, 1))), 4096u);
  EXPECT_EQ(size_of(choice_of(words(4097, 1))), std::nullopt);
  const Expr ten = choice_of(words(10, 1));
  EXPECT_EQ(size_of(Expr::seq({ten, ten, ten})), 1000u);
  EXPECT_EQ(size_of(Expr::seq({ten, ten, ten, ten})), std::nullopt);
  // 4,096 strings of 256 bytes are exactly 1 MiB; one more byte each is not.
  const Expr wide = Expr::seq({choice_of(words(64, 128)), choice_of(words(64, 128))});
  EXPECT_EQ(size_of(wide), 4096u);
  EXPECT_EQ(size_of(Expr::seq({wide, lit("x")})), std::nullopt);
  // A choice's byte total is capped too.
  EXPECT_EQ(size_of(Expr::choice({lit(std::string(1'048'576, 'a')), lit("")})), 2u);
  EXPECT_EQ(size_of(Expr::choice({lit(std::string(1'048'576, 'a')), lit("b")})), std::nullopt);
}

TEST(LiteralLanguage, SuffixBytes) {
  using namespace testing;
  auto suffix = [](std::vector<Expr> parts) -> std::optional<std::string> {
    auto got = collect_suffix_bytes(parts);
    if (!got) return std::nullopt;
    return std::string(got->begin(), got->end());
  };
  EXPECT_EQ(suffix({lit("ab"), Expr::shared(lit("c"))}), "abc");
  EXPECT_EQ(suffix({Expr::shared(Expr::shared(lit("c")))}), std::nullopt);
  EXPECT_EQ(suffix({lit("")}), std::nullopt);
  EXPECT_EQ(suffix({}), std::nullopt);
  EXPECT_EQ(suffix({lit("a"), cls("b")}), std::nullopt);
  EXPECT_EQ(suffix({lit(""), lit("z")}), "z");
}

TEST(LiteralLanguage, PrependPrefix) {
  using namespace testing;
  DFA two = make_dfa(2, 1, {{0, 'a', 1}, {1, 'a', 1}}, {{1, {0}}}, {{0, 1}});
  two.set_group_u8set(0, base::U8Set::from_bytes("a"));
  two.recompute_possible_futures();
  EXPECT_EQ(prepend_literal_prefix_to_dfa({}, two, AutomatonSettings::read()), two);

  const std::string xy = "xy";
  const DFA out = prepend_literal_prefix_to_dfa(ByteString(xy.begin(), xy.end()), two, AutomatonSettings::read());
  ASSERT_EQ(out.num_states(), 4u);
  EXPECT_EQ(out.step(0, 'x'), 1u);
  EXPECT_EQ(out.step(1, 'y'), 2u);
  EXPECT_EQ(out.transitions(0).size(), 1u);
  EXPECT_EQ(out.step(2, 'a'), 3u);
  EXPECT_EQ(out.step(3, 'a'), 3u);
  for (std::uint32_t s : {0u, 1u}) {
    EXPECT_TRUE(out.states()[s].finalizers.is_empty());
    EXPECT_EQ(members(out.states()[s].possible_future_group_ids), std::vector<std::uint32_t>{0});
  }
  EXPECT_EQ(out.states()[3].finalizers, two.states()[1].finalizers);
  EXPECT_EQ(out.states()[2].possible_future_group_ids, two.states()[0].possible_future_group_ids);
  EXPECT_FALSE(out.has_epsilon_transitions());
  ASSERT_EQ(out.num_groups(), 1u);
  EXPECT_TRUE(out.group_id_to_u8set()[0].is_empty());
}

TEST(LiteralLanguage, TrieDfa) {
  const std::vector<std::string> strings = {"a", "ab", "ac", "ab", ""};
  std::vector<ByteString> bytes;
  for (const std::string& s : strings) bytes.emplace_back(s.begin(), s.end());
  const DFA trie = build_finite_literal_language_dfa(std::span(bytes).first(4), base::U8Set::from_bytes("abc"),
                                                     AutomatonSettings::read());
  ASSERT_EQ(trie.num_states(), 4u);  // root, a, ab, ac in creation order
  EXPECT_EQ(trie.step(0, 'a'), 1u);
  EXPECT_EQ(trie.step(1, 'b'), 2u);
  EXPECT_EQ(trie.step(1, 'c'), 3u);
  EXPECT_TRUE(trie.states()[0].finalizers.is_empty());
  for (std::uint32_t s : {1u, 2u, 3u}) EXPECT_TRUE(trie.states()[s].finalizers.contains(0)) << s;
  EXPECT_EQ(trie.group_id_to_u8set()[0], base::U8Set::from_bytes("abc"));
  EXPECT_TRUE(build_finite_literal_language_dfa(bytes, base::U8Set(), AutomatonSettings::read())
                  .states()[0]
                  .finalizers.contains(0));
}

// The DFAs built directly, without a subset construction, are bounded by the
// state limit of the settings their build passes, whatever the environment
// says.
TEST(LiteralLanguage, PassedSettingsDecideTheDirectStateLimit) {
  using namespace testing;
  AutomatonSettings small;
  small.determinize_max_states = 3;
  const std::string refused =
      "lexer DFA construction exceeded 3 DFA states (raise QUENLOR_LEXER_DETERMINIZE_MAX_STATES)";
  const std::string abcd = "abcd";
  const std::vector<ByteString> words{ByteString(abcd.begin(), abcd.end())};
  const DFA one = compile_expr(lit("a"));
  const SettingsRoads roads = {
      {"prepend_literal_prefix_to_dfa",
       [&](const AutomatonSettings& s) { (void)prepend_literal_prefix_to_dfa(words[0], one, s); }},
      {"build_finite_literal_language_dfa",
       [&](const AutomatonSettings& s) { (void)build_finite_literal_language_dfa(words, base::U8Set(), s); }},
      {"check_literal_chain_states",
       [&](const AutomatonSettings& s) { check_literal_chain_states(std::vector<Expr>{lit("abcd")}, s); }},
      {"combine_lexer_components_under_epsilon_root",
       [&](const AutomatonSettings& s) {
         std::vector<LexerComponent> components;
         components.push_back({{0}, compile_expr(lit("abcd")), false});
         (void)combine_lexer_components_under_epsilon_root(std::move(components), 1, s);
       }},
      {"build_bounded_repeat_with_suffix_dfa_with_cache",
       [&](const AutomatonSettings& s) {
         (void)build_bounded_repeat_with_suffix_dfa_with_cache(std::vector<Expr>{rep(lit("a"), 1, 4), lit(";")},
                                                               nullptr, s);
       }},
  };
  expect_passed_settings_decide(kLexerDeterminizeMaxStatesVariable, "3", small, refused, roads);
}

// A limit set past 32-bit state ids cannot let a DFA wrap them.
TEST(LiteralLanguage, DirectStateLimitStopsAtStateIds) {
  AutomatonSettings unbounded;
  unbounded.determinize_max_states = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t ids = std::uint64_t{std::numeric_limits<std::uint32_t>::max()};
  check_direct_dfa_states(ids, unbounded);
  const auto past = [&] { check_direct_dfa_states(ids + 1, unbounded); };
  EXPECT_EQ(test_support::thrown_message<CompilationResourceLimit>(past),
            "lexer DFA construction exceeded 4294967295 DFA states (raise QUENLOR_LEXER_DETERMINIZE_MAX_STATES)");
}

// Identifiers: [a-z]+ as a DFA leaf.
Expr identifier_leaf() { return dfa_leaf(testing::plus(testing::range('a', 'z'))); }

TEST(LiteralChoice, Declines) {
  using namespace testing;
  ScopedEnv off("QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT", std::nullopt);
  const Expr d = identifier_leaf();
  DFA two_groups = make_dfa(2, 2, {{0, 'a', 1}}, {{1, {0, 1}}});
  DFA with_epsilon = make_dfa(2, 1, {{0, 'a', 1}}, {{1, {0}}}, {{0, 1}});
  struct Case {
    const char* name;
    Expr expr;
  };
  const std::vector<Case> cases = {
      {"literals only", choice_of({"a", "b"})},
      {"dfa arms only", Expr::choice({d, d})},
      {"not a choice", Expr::seq({lit("a"), d})},
      {"two-group arm", Expr::choice({lit("a"), Expr::dfa(std::make_shared<const DFA>(two_groups))})},
      {"epsilon-edge arm", Expr::choice({lit("a"), Expr::dfa(std::make_shared<const DFA>(with_epsilon))})},
      {"two-byte class in a fixed sequence", Expr::choice({lit("a"), d, Expr::seq({cls("x"), cls("yz")})})},
      {"repeat alternative", Expr::choice({lit("a"), d, star(lit("x"))})},
  };
  for (const Case& c : cases) EXPECT_FALSE(build_dfas_with_literal_choice(c.expr)) << c.name;

  const Expr good = Expr::choice({lit("if"), d});
  EXPECT_TRUE(build_dfas_with_literal_choice(good));
  ScopedEnv on("QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT", "");
  EXPECT_FALSE(build_dfas_with_literal_choice(good));
}

TEST(LiteralChoice, Shapes) {
  using namespace testing;
  ScopedEnv off("QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT", std::nullopt);
  const Expr d = identifier_leaf();
  // "if" | "in" | identifier: a four-node trie beside the identifier DFA.
  const Expr keywords = Expr::choice({lit("if"), lit("in"), d});
  std::optional<DFA> dfa;
  const std::string err = profile_of([&] { dfa = build_dfas_with_literal_choice(keywords); });
  ASSERT_TRUE(dfa);
  EXPECT_TRUE(test_support::contains_all(err, {
      "[quenlor/profile][tokenizer] dfa_literal_choice_direct dfa_arms=1 trie_nodes=4 classes="}));
  EXPECT_TRUE(same_language(*dfa, compile_expr_to_dfa(keywords)));
  EXPECT_EQ(dfa->num_states(), 2u);  // the keywords are identifiers: minimal [a-z]+
  EXPECT_EQ(dfa->group_id_to_u8set()[0], base::U8Set::from_range('a', 'z'));

  // 'a' accepts; 'b' enters a sink that reads every byte.
  DFA with_sink = make_dfa(3, 1, {{0, 'a', 2}, {0, 'b', 1}}, {{2, {0}}});
  for (int b = 0; b < 256; ++b) with_sink.add_transition(1, static_cast<std::uint8_t>(b), 1);
  struct Case {
    const char* name;
    Expr expr;
  };
  const std::vector<Case> cases = {
      {"empty literal", Expr::choice({dfa_leaf(lit("ab")), Expr::epsilon()})},
      {"shared literal", Expr::choice({Expr::shared(lit("x1")), d, Expr::shared(d)})},
      {"fixed sequence road", Expr::choice({lit("9"), d, Expr::seq({cls("x"), lit("7"), cls("y")})})},
      {"fixed sequence road with a dead state",
       Expr::choice({Expr::dfa(std::make_shared<const DFA>(with_sink)), Expr::seq({cls("b"), lit("a")}), lit("")})},
  };
  for (const Case& c : cases) {
    std::optional<DFA> got = build_dfas_with_literal_choice(c.expr);
    ASSERT_TRUE(got) << c.name;
    EXPECT_TRUE(same_language(*got, compile_expr_to_dfa(c.expr))) << c.name;
    EXPECT_EQ(got->num_states(), got->minimize().num_states()) << c.name;
  }
  EXPECT_TRUE(build_dfas_with_literal_choice(cases[0].expr)->states()[0].finalizers.contains(0));
}

TEST(LiteralChoice, CapsFallBackToTheNfaRoad) {
  using namespace testing;
  ScopedEnv off("QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT", std::nullopt);
  // 32,768 three-byte literals: the trie alone has more states than the cap.
  std::vector<std::string> many;
  for (int i = 0; i < 32 * 32 * 32; ++i) {
    many.push_back({static_cast<char>('0' + i / 1024), static_cast<char>('0' + i / 32 % 32),
                    static_cast<char>('0' + i % 32)});
  }
  std::vector<Expr> items = {dfa_leaf(lit("zz"))};
  for (const std::string& w : many) items.push_back(lit(w));
  const Expr too_many_states = Expr::choice(items);
  EXPECT_FALSE(build_dfas_with_literal_choice(too_many_states));
  items.resize(1 + 30 * 32 * 32);
  EXPECT_TRUE(build_dfas_with_literal_choice(Expr::choice(items)));
  const DFA fallback = compile_single_expr_dfa(too_many_states);
  for (const char* s : {"zz", "000", "VVV", "0V0", "z", "00", "0000"}) {
    EXPECT_EQ(accepts(fallback, s), expr_matches(too_many_states, s)) << s;
  }

  // Every two-byte string over 0..127 beside a sink-free any-byte star:
  // about 16,500 states of 129 classes each pass 2,000,000 transitions.
  std::vector<Expr> pairs = {dfa_leaf(star(Expr::u8class(base::U8Set::all())))};
  for (int x = 0; x < 128; ++x) {
    for (int y = 0; y < 128; ++y) pairs.push_back(lit(std::string{static_cast<char>(x), static_cast<char>(y)}));
  }
  EXPECT_FALSE(build_dfas_with_literal_choice(Expr::choice(pairs)));
  pairs.resize(1 + 100 * 128);
  EXPECT_TRUE(build_dfas_with_literal_choice(Expr::choice(pairs)));
}

TEST(FiniteLiteralTrie, DirectShape) {
  using namespace testing;
  ScopedEnv off("QUENLOR_DISABLE_FINITE_LITERAL_TRIE_DIRECT", std::nullopt);
  // Not a fixed sequence; its language is a, ab, ac.
  const Expr three = Expr::seq({lit("a"), Expr::choice({Expr::epsilon(), lit("b"), lit("c")})});
  DFA dfa;
  std::string err = profile_of([&] { dfa = compile_single_expr_dfa(three); });
  EXPECT_TRUE(test_support::contains_all(err, {
      "[quenlor/profile][tokenizer] finite_literal_trie_direct alternatives=3 trie_nodes=4 "
      "final_states=3 final_transitions=3 total_ms=",
      "single_expr_path path=direct states=3 transitions=3"}));
  EXPECT_FALSE(dfa.states()[0].finalizers.contains(0));
  EXPECT_TRUE(same_language(dfa, compile_expr_to_dfa(three)));
  EXPECT_EQ(dfa.group_id_to_u8set()[0], base::U8Set::from_bytes("abc"));

  // A single string never takes the trie.
  err = profile_of([&] { (void)compile_single_expr_dfa(Expr::seq({Expr::choice({lit("ab")}), lit("")})); });
  EXPECT_EQ(err.find("finite_literal_trie_direct"), std::string::npos) << err;

  // The switch is read by presence: "0" still skips the trie.
  ScopedEnv on("QUENLOR_DISABLE_FINITE_LITERAL_TRIE_DIRECT", "0");
  err = profile_of([&] { dfa = compile_single_expr_dfa(three); });
  EXPECT_EQ(err.find("finite_literal_trie_direct"), std::string::npos) << err;
  EXPECT_TRUE(test_support::contains_all(err, {"path=nfa_dfa"}));
  EXPECT_FALSE(compile_product_component_dfa_direct_with_options_and_cache(three, false));
}

// Choices of literals, DFA leaves and single-byte sequences, and sequences of
// literal choices, over a, b, c; mixed with the general random expressions.
class LiteralHeavyExpr {
 public:
  explicit LiteralHeavyExpr(std::uint32_t seed) : rng_(seed), general_(seed + 1) {}

  Expr operator()(int depth) {
    switch (pick(0, 6)) {
      case 0:
      case 1: {
        std::vector<Expr> items;
        for (int i = pick(2, 5); i > 0; --i) items.push_back(alternative(depth));
        return Expr::choice(std::move(items));
      }
      case 2:
      case 3: {
        std::vector<Expr> items;
        for (int i = pick(2, 3); i > 0; --i) items.push_back(pick(0, 3) ? literal_choice() : word());
        return Expr::seq(std::move(items));
      }
      case 4:
        return Expr::seq({literal_choice(), general_(depth - 1)});
      case 5: {
        // A literal prefix before a bounded repeat, then maybe more.
        std::vector<Expr> items{testing::lit(std::string(1, static_cast<char>('a' + pick(0, 2))) + text())};
        const Expr body = pick(0, 1) ? testing::lit(std::string(1, static_cast<char>('a' + pick(0, 2))) + text())
                                     : testing::cls(pick(0, 1) ? "ab" : "c");
        const std::uint64_t min = pick(0, 2);
        items.push_back(Expr::repeat(body, min, min + pick(0, 3)));
        if (pick(0, 1)) items.push_back(pick(0, 2) ? word() : general_(depth - 1));
        return Expr::seq(std::move(items));
      }
      default:
        return general_(depth);
    }
  }

 private:
  Expr word() { return testing::lit(text()); }
  std::string text() {
    std::string s;
    for (int i = pick(0, 3); i > 0; --i) s.push_back(static_cast<char>('a' + pick(0, 2)));
    return s;
  }
  Expr literal_choice() {
    std::vector<Expr> items;
    for (int i = pick(0, 3); i > 0; --i) items.push_back(pick(0, 5) ? word() : Expr::epsilon());
    return Expr::choice(std::move(items));
  }
  Expr alternative(int depth) {
    switch (pick(0, 6)) {
      case 0:
        return Expr::epsilon();
      case 1:
        return Expr::shared(word());
      case 2: {
        std::vector<Expr> items;
        for (int i = pick(1, 3); i > 0; --i) items.push_back(pick(0, 1) ? testing::cls(std::string(1, 'a' + pick(0, 2))) : word());
        return Expr::seq(std::move(items));
      }
      case 3:
      case 4:
        return Expr::dfa(std::make_shared<const DFA>(compile_expr_to_dfa(general_(depth - 1))));
      default:
        return word();
    }
  }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::mt19937 rng_;
  testing::RandomExpr general_;
};

// The direct shapes, with both switches off and on, against the NFA road.
void expect_roads_agree(const Expr& expr, const std::string& name) {
  using namespace testing;
  const DFA nfa_road = compile_expr_to_dfa(expr);
  ASSERT_TRUE(same_language(compile_single_expr_dfa(expr), nfa_road)) << name << "\n" << expr;
  ASSERT_TRUE(same_language(compile_product_component_materialized_dfa_with_options_and_cache(expr, false), nfa_road))
      << name << "\n" << expr;
  ScopedEnv choice("QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT", "1");
  ScopedEnv trie("QUENLOR_DISABLE_FINITE_LITERAL_TRIE_DIRECT", "1");
  ASSERT_TRUE(same_language(compile_single_expr_dfa(expr), nfa_road)) << name << " (switches set)\n" << expr;
}

TEST(DirectShapes, CorpusAgreesWithTheNfaRoad) {
  using namespace testing;
  ScopedEnv choice("QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT", std::nullopt);
  ScopedEnv trie("QUENLOR_DISABLE_FINITE_LITERAL_TRIE_DIRECT", std::nullopt);
  const char* patterns[] = {
      R"("([^"\\\x00-\x1f]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*")",
      R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)",
      R"([ \t\n\r]+)",
      R"([A-Za-z_][A-Za-z0-9_]*)",
      R"([0-9]+(\.[0-9]+)?)",
      R"("([^"\\\n]|\\.)*")",
      R"(//[^\n]*)",
      R"(/\*([^*]|\*+[^*/])*\*+/)",
      R"((if|in|int|for|float|while))",
      R"((true|false|null)(,|;)?)",
      R"((\+|-)(\+|=)?)",
      R"((a|b)(c|d))",
      R"((0x|0X)?(1|2|3)(u|l|ul)?)",
      R"([a-z]{0,40}x)",
      R"(\\u[0-9a-f]{4})",
      R"((ab|cd)(ef|)(gh|ij|kl))",
  };
  for (const char* pattern : patterns) {
    for (bool utf8 : {false, true}) expect_roads_agree(parse_regex(pattern, utf8), pattern);
  }
  // Keywords beside ready identifier and number DFAs.
  const Expr ident = dfa_leaf(parse_regex("[A-Za-z_][A-Za-z0-9_]*", false));
  const Expr number = dfa_leaf(parse_regex("[0-9]+", false));
  expect_roads_agree(Expr::choice({lit("if"), lit("in"), ident, lit("0x"), number, lit("")}), "keywords");
  expect_roads_agree(Expr::choice({lit("-"), number, Expr::seq({cls("+"), lit("="), cls("=")})}), "operators");
}

TEST(DirectShapes, RandomExpressionsAgreeWithTheNfaRoad) {
  using namespace testing;
  ScopedEnv choice("QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT", std::nullopt);
  ScopedEnv trie("QUENLOR_DISABLE_FINITE_LITERAL_TRIE_DIRECT", std::nullopt);
  LiteralHeavyExpr random(30);
  int choices = 0, tries = 0, prefixed = 0;
  for (int round = 0; round < 2000; ++round) {
    const Expr expr = random(3);
    expect_roads_agree(expr, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
    choices += build_dfas_with_literal_choice(expr).has_value();
    auto strings = strip_shared(expr).as<Expr::Seq>() ? collect_finite_literal_language(expr) : std::nullopt;
    tries += strings && strings->size() >= 2;
    if (const auto* seq = strip_shared(expr).as<Expr::Seq>()) {
      prefixed += build_prefixed_bounded_repeat_with_suffix_dfa_with_options_and_cache(seq->items, false, nullptr)
                      .has_value();
    }
  }
  // The corpus reaches both shapes often.
  EXPECT_GT(choices, 300);
  EXPECT_GT(tries, 300);
  EXPECT_GT(prefixed, 100);
}

TEST(DirectShapes, TokenizersLexAlikeWithTheSwitches) {
  using namespace testing;
  LiteralHeavyExpr random(31);
  std::mt19937 rng(31);
  const auto samples = all_strings("abc", 4);
  for (int round = 0; round < 60; ++round) {
    std::vector<Expr> exprs;
    std::vector<std::uint32_t> ids;
    for (int i = 2 + static_cast<int>(rng() % 5); i > 0; --i) {
      exprs.push_back(random(2));
      ids.push_back(rng() % 2);
    }
    auto build = [&] { return exact_partitioned_tokenizer(exprs, ids); };
    const Tokenizer plain = build();
    ScopedEnv choice("QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT", "1");
    ScopedEnv trie("QUENLOR_DISABLE_FINITE_LITERAL_TRIE_DIRECT", "1");
    const Tokenizer switched = build();
    for (const std::string& s : samples) {
      ASSERT_EQ(lex(plain, s), lex(switched, s)) << "round " << round << " '" << s << "'";
      const auto expected = reference_lexemes(exprs, s);
      ASSERT_EQ(lex(plain, s), expected) << "round " << round << " '" << s << "'\n" << ::testing::PrintToString(exprs);
    }
  }
}

}  // namespace
}  // namespace quenlor::lexer

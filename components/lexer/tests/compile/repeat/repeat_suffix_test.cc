// Bounded repeats with suffixes, the repeat-base cache and the repeat
// horizon: pinned layouts from their defining cases, refusals as absent
// results, and random repeat-then-suffix expressions checked against the
// NFA road and the brute-force matcher.
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/lexer/compile/repeat/repeat_suffix.h"
#include "quenlor/lexer/settings.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "automata_support.h"
#include "language_support.h"
#include "quenlor/lexer/compile/repeat/bounded_repeat.h"
#include "quenlor/lexer/compile/expr/literal_languages.h"
#include "quenlor/lexer/compile/product/product_component.h"
#include "quenlor/lexer/compile/repeat/repeat_horizon.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/compile/expr/single_expr.h"
#include "quenlor/lexer/compile/repeat/zero_min_repeat_suffix.h"

namespace quenlor::lexer {
namespace {

using testing::cls;
using testing::lit;
using testing::rep;

bool accepts_group0(const DFA& dfa, std::string_view s) {
  std::uint32_t state = 0;
  for (char ch : s) {
    auto next = dfa.step(state, static_cast<std::uint8_t>(ch));
    if (!next) return false;
    state = *next;
  }
  const base::BitSet& f = dfa.states()[state].finalizers;
  return f.len() > 0 && f.contains(0);
}

// Literal suffix over a repeat base: the layout is pinned, and only the
// layer starts from min on read the suffix.
TEST(RepeatSuffix, LiteralSuffixLayers) {
  const std::vector<Expr> items{rep(lit("a"), 2, 40), lit(";")};
  auto built = build_bounded_repeat_with_suffix_dfa_with_cache(items, nullptr, AutomatonSettings::read());
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->second);
  const DFA& dfa = built->first;
  const std::uint32_t c = compile_expr_to_dfa(lit("a")).num_states();
  ASSERT_EQ(dfa.num_states(), 41u * c + 1);
  for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
    const bool exit = s % c == 0 && s / c >= 2 && s / c <= 40;
    EXPECT_EQ(dfa.step(s, ';').has_value(), exit) << s;
    if (exit) EXPECT_EQ(*dfa.step(s, ';'), 41u * c);
  }
  for (int n = 0; n <= 42; ++n) {
    EXPECT_EQ(accepts_group0(dfa, std::string(n, 'a') + ";"), n >= 2 && n <= 40) << n;
  }
  EXPECT_EQ(direct_bounded_suffix_state_count_estimate(Expr::seq(items), AutomatonSettings::read()), 41u * c + 1);
}

TEST(RepeatSuffix, LiteralSuffixRefusalsAndEmptyRange) {
  // The suffix's first byte could continue the body.
  EXPECT_FALSE(build_bounded_repeat_with_suffix_dfa_with_cache(
      std::vector<Expr>{rep(cls("abcdefghijklmnopqrstuvwxyz;"), 1, 5), lit(";")}, nullptr, AutomatonSettings::read()));
  // Not a repeat base (nullable body), no literal suffix, a single item.
  EXPECT_FALSE(build_bounded_repeat_with_suffix_dfa_with_cache(
      std::vector<Expr>{rep(rep(lit("a"), 0, std::nullopt), 1, 5), lit(";")}, nullptr, AutomatonSettings::read()));
  EXPECT_FALSE(build_bounded_repeat_with_suffix_dfa_with_cache(
      std::vector<Expr>{rep(lit("a"), 1, 5), cls(";,")}, nullptr, AutomatonSettings::read()));
  EXPECT_FALSE(build_bounded_repeat_with_suffix_dfa_with_cache(std::vector<Expr>{rep(lit("a"), 1, 5)}, nullptr,
                                                               AutomatonSettings::read()));
  // max below min: built, but nothing reaches the suffix.
  auto empty = build_bounded_repeat_with_suffix_dfa_with_cache(std::vector<Expr>{rep(lit("a"), 5, 3), lit(";")},
                                                               nullptr, AutomatonSettings::read());
  ASSERT_TRUE(empty);
  for (int n = 0; n <= 7; ++n) EXPECT_FALSE(accepts_group0(empty->first, std::string(n, 'a') + ";"));
}

TEST(RepeatSuffix, RegexSuffixRefusals) {
  const Expr a = lit("a");
  struct Case {
    const char* name;
    std::vector<Expr> items;
  };
  const Case cases[] = {
      {"max 0", {rep(a, 0, 0), lit("b")}},
      {"nullable body", {rep(rep(a, 0, std::nullopt), 1, 3), lit("b")}},
      {"nullable suffix", {rep(a, 1, 3), rep(lit("b"), 0, 1)}},
      // After "ab" the body may continue with c or the suffix start with c.
      {"ambiguous byte", {rep(Expr::choice({lit("ab"), lit("abc")}), 1, 3), lit("cx")}},
      {"two suffix runs", {rep(lit("a"), 1, 3), lit("aab")}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(build_bounded_repeat_with_regex_suffix_with_options_and_cache(c.items, false, nullptr)) << c.name;
  }
  auto built = build_bounded_repeat_with_regex_suffix_with_options_and_cache(
      std::vector<Expr>{rep(lit("ab"), 0, 3), cls("xy")}, false, nullptr);
  ASSERT_TRUE(built);
  for (const char* s : {"x", "aby", "ababx", "abababy"}) EXPECT_TRUE(accepts_group0(built->first, s)) << s;
  for (const char* s : {"", "ab", "ababababx", "abx y"}) EXPECT_FALSE(accepts_group0(built->first, s)) << s;
}

// A suffix that surely matches the empty string declines before it is
// determinized (with a small work bound the determinization would stop the
// compile), and the answer is the one the determinized suffix gives, for
// nullable suffixes and for suffixes that only look close to them.
TEST(RepeatSuffix, RegexSuffixDeclinesANullableSuffixFromItsShape) {
  const Expr b = lit("b");
  const Expr opt = rep(lit("ab"), 0, 1);
  Expr deep = opt;
  for (int i = 0; i < 80; ++i) deep = Expr::seq({deep, opt});  // past the shape's depth: determinized
  struct Case {
    const char* name;
    std::vector<Expr> suffix;
  };
  const Case cases[] = {
      {"optional", {rep(b, 0, 1)}},
      {"optionals", {opt, opt, opt}},
      {"choice with epsilon", {Expr::choice({b, Expr::epsilon()})}},
      {"shared", {Expr::shared(opt), lit("")}},
      {"repeat of a nullable body", {rep(rep(b, 0, 1), 2, 3)}},
      {"deep", {deep}},
      {"one required item", {opt, b, opt}},
      {"plus", {rep(b, 1, 2)}},
      {"choice of literals", {Expr::choice({b, lit("cb")})}},
  };
  for (const Case& c : cases) {
    std::vector<Expr> items{rep(lit("a"), 1, 3)};
    items.insert(items.end(), c.suffix.begin(), c.suffix.end());
    const auto shaped = build_bounded_repeat_with_regex_suffix_with_options_and_cache(items, false, nullptr);
    test_support::ScopedEnv off("QUENLOR_DISABLE_LEXER_SUFFIX_NULLABLE_CHECK", "");
    const auto determinized = build_bounded_repeat_with_regex_suffix_with_options_and_cache(items, false, nullptr);
    ASSERT_EQ(shaped.has_value(), determinized.has_value()) << c.name;
    if (shaped) EXPECT_TRUE(shaped->first == determinized->first) << c.name;
  }
  std::vector<Expr> many{rep(lit("a"), 1, 3)};
  for (int i = 0; i < 300; ++i) many.push_back(opt);
  test_support::ScopedEnv small("QUENLOR_LEXER_DETERMINIZE_MAX_WORK", "1000");
  EXPECT_FALSE(build_bounded_repeat_with_regex_suffix_with_options_and_cache(many, false, nullptr));
  test_support::ScopedEnv off("QUENLOR_DISABLE_LEXER_SUFFIX_NULLABLE_CHECK", "");
  EXPECT_ANY_THROW(build_bounded_repeat_with_regex_suffix_with_options_and_cache(many, false, nullptr));
}

// With min 0 the dominance automaton serves, prefix-free body or not, and
// no product is built; with the options flag it comes unminimized, exactly
// as the dominance construction traces it.
TEST(RepeatSuffix, RegexSuffixZeroMinTakesTheDominanceAutomaton) {
  quenlor::test_support::ScopedEnv profile("QUENLOR_PROFILE_TOKENIZER_TIMING", "");
  const Expr body = Expr::choice({lit("a"), lit("ab")});  // not prefix-free
  const std::vector<Expr> items{rep(body, 0, 3), cls("bc")};
  ::testing::internal::CaptureStderr();
  auto built = build_bounded_repeat_with_regex_suffix_with_options_and_cache(items, false, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built);
  EXPECT_TRUE(test_support::contains_all(err, {
      "[quenlor/profile][tokenizer] bounded_repeat_regex_suffix_dominance body_states="}));
  EXPECT_EQ(err.find("bounded_repeat_regex_suffix body_states="), std::string::npos) << err;
  const Expr expr = Expr::seq(items);
  for (const std::string& s : testing::all_strings("abc", 7)) {
    EXPECT_EQ(accepts_group0(built->first, s), testing::expr_matches(expr, s)) << s;
  }
  auto traced = build_bounded_repeat_with_regex_suffix_with_options_and_cache(items, true, nullptr);
  ASSERT_TRUE(traced);
  auto eager = build_zero_min_repeat_suffix_dominance_dfa_internal(compile_expr_to_dfa(body), compile_expr_to_dfa(cls("bc")),
                                                                   3, true, AutomatonSettings::read());
  ASSERT_TRUE(eager);
  EXPECT_EQ(traced->first, std::get<0>(*eager));
  // A minimum above 0 keeps the product road, which needs a prefix-free body.
  EXPECT_FALSE(build_bounded_repeat_with_regex_suffix_with_options_and_cache(
      std::vector<Expr>{rep(body, 1, 3), cls("bc")}, false, nullptr));
}

TEST(RepeatSuffix, Shapes) {
  const Expr body = rep(cls("ab"), 1, 9);
  auto shape = direct_bounded_suffix_shape(Expr::seq({lit("x"), body, lit("y"), lit("z")}));
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->prefix, std::vector<std::uint8_t>{'x'});
  EXPECT_EQ(shape->suffix, (std::vector<std::uint8_t>{'y', 'z'}));
  EXPECT_EQ(shape->min, 1u);
  EXPECT_EQ(shape->max, 9u);
  // One nested Seq level is flattened.
  EXPECT_TRUE(direct_bounded_suffix_shape(Expr::seq({Expr::seq({lit("x"), body}), lit("y")})));
  EXPECT_FALSE(direct_bounded_suffix_shape(Expr::seq({body})));
  EXPECT_FALSE(direct_bounded_suffix_shape(Expr::seq({body, lit("y"), rep(lit("z"), 1, 2)})));

  const Expr with_epsilon = Expr::seq({lit("x"), Expr::epsilon(), body, Expr::epsilon(), lit("y")});
  EXPECT_FALSE(direct_bounded_suffix_shape(with_epsilon));
  auto delimited = delimited_literal_repeat_shape(with_epsilon);
  ASSERT_TRUE(delimited);
  EXPECT_EQ(delimited->prefix, std::vector<std::uint8_t>{'x'});
  EXPECT_EQ(delimited->suffix, std::vector<std::uint8_t>{'y'});
  EXPECT_FALSE(delimited_literal_repeat_shape(Expr::seq({body, body, lit("y")})));
  EXPECT_FALSE(delimited_literal_repeat_shape(Expr::seq({body, Expr::epsilon()})));

  // The largest estimate anywhere in the tree.
  const Expr small = Expr::seq({rep(lit("a"), 1, 3), lit(";")});
  const Expr large = Expr::seq({rep(lit("a"), 1, 30), lit(";")});
  EXPECT_EQ(max_direct_bounded_suffix_state_count_estimate(Expr::choice({small, Expr::shared(large)})),
            direct_bounded_suffix_state_count_estimate(large, AutomatonSettings::read()));
  EXPECT_FALSE(max_direct_bounded_suffix_state_count_estimate(lit("abc")));
}

// Random body{min,max} suffix sequences: the direct shapes, when they build,
// accept what the NFA road and the brute-force matcher accept.
TEST(RepeatSuffix, RandomExpressionsMatchNfaRoad) {
  std::mt19937 rng(30117);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const char* alphabet = "ab;";
  auto random_leaf = [&]() -> Expr {
    switch (pick(4)) {
      case 0: return lit(std::string(1, alphabet[pick(3)]));
      case 1: return lit(std::string(1, alphabet[pick(3)]) + alphabet[pick(3)]);
      case 2: return cls(pick(2) ? "ab" : "a;");
      default: return rep(lit(std::string(1, alphabet[pick(3)])), pick(2), pick(2) ? std::optional<std::uint64_t>{}
                                                                                 : std::optional<std::uint64_t>{2});
    }
  };
  auto random_small = [&]() -> Expr {
    switch (pick(3)) {
      case 0: return random_leaf();
      case 1: return Expr::seq({random_leaf(), random_leaf()});
      default: return Expr::choice({random_leaf(), random_leaf()});
    }
  };
  // The prefixed forms: prefix body{min,max}; prefix body{min,max} suffix;
  // prefix (body{min,max} suffix)? literal; prefix (body{min,max} suffix)?.
  auto prefixed = [&](const std::vector<Expr>& items) -> Expr {
    std::vector<Expr> prefix{lit(std::string(1, alphabet[pick(3)]))};
    if (pick(2)) prefix.push_back(Expr::shared(lit(std::string(1, alphabet[pick(3)]))));
    const Expr lead = pick(3) == 0 ? Expr::seq(prefix) : prefix.front();
    const Expr optional = pick(2) ? Expr::choice({Expr::seq(items), Expr::epsilon()})
                                  : Expr::choice({Expr::epsilon(), Expr::seq(items)});
    switch (pick(4)) {
      case 0: return Expr::seq({lead, items[0]});
      case 1: {
        std::vector<Expr> all{lead};
        all.insert(all.end(), items.begin(), items.end());
        return Expr::seq(std::move(all));
      }
      case 2: return Expr::seq({lead, optional, lit(std::string(1, alphabet[pick(3)]))});
      default: return Expr::seq({lead, optional});
    }
  };
  int built_literal = 0, built_regex = 0, built_prefixed = 0;
  const auto strings = testing::all_strings(alphabet, 7);
  for (int round = 0; round < 800; ++round) {
    const std::uint64_t min = pick(3);
    const std::uint64_t max = pick(6) == 0 ? 40 : min + pick(4) - 1;  // sometimes below min
    const Expr head = rep(random_small(), min, max);
    std::vector<Expr> items{head};
    const int suffix_items = 1 + pick(2);
    for (int i = 0; i < suffix_items; ++i) items.push_back(pick(2) ? lit(std::string(1, alphabet[pick(3)])) : random_small());
    // A leading Seq is spliced by the regex-suffix builder; Shared is seen through.
    if (pick(5) == 0) items[0] = Expr::seq({items[0], random_small()});
    if (pick(5) == 0) items[0] = Expr::shared(items[0]);
    const bool with_prefix = round % 2 == 1;
    const Expr expr = with_prefix ? prefixed(items) : Expr::seq(items);
    if (with_prefix && max >= kVirtualRepeatMaxThreshold) {
      // A maximum below min wrapped around: no road builds it, unless the
      // body is a star whose counts the optimizer merges into its own.
      const Expr merged = Expr(head).optimize();
      const auto* repeat = merged.as<Expr::Repeat>();
      if (repeat != nullptr && repeat->max && *repeat->max >= kVirtualRepeatMaxThreshold) {
        EXPECT_ANY_THROW(compile_single_expr_dfa(expr)) << expr;
      }
      continue;
    }
    auto direct = compile_product_component_dfa_direct_with_options_and_cache(expr, false);
    if (!direct) continue;
    const bool literal =
        build_bounded_repeat_with_suffix_dfa_with_cache(items, nullptr, AutomatonSettings::read()).has_value();
    (with_prefix ? built_prefixed : literal ? built_literal : built_regex)++;
    if (with_prefix) {
      ASSERT_TRUE(testing::same_language(direct->first, compile_expr_to_dfa(expr))) << "round " << round << "\n" << expr;
      continue;
    }
    const DFA nfa_road = compile_expr_to_dfa(expr);
    for (const std::string& s : strings) {
      const bool want = testing::expr_matches(expr, s);
      ASSERT_EQ(accepts_group0(nfa_road, s), want) << "round " << round << " '" << s << "'";
      ASSERT_EQ(accepts_group0(direct->first, s), want) << "round " << round << " literal " << literal << " '" << s << "'";
    }
  }
  EXPECT_GT(built_literal, 20);
  EXPECT_GT(built_regex, 20);
  EXPECT_GT(built_prefixed, 100);
}

// The four prefixed forms, pinned, and their declines.
TEST(RepeatSuffix, PrefixedForms) {
  const Expr a13 = rep(lit("a"), 1, 3);
  const Expr b = lit("b");
  const std::uint32_t c = compile_expr_to_dfa(lit("a")).num_states();
  struct Case {
    const char* name;
    std::vector<Expr> items;
    bool builds;
    std::uint32_t states;  // 0: not pinned
  };
  const std::vector<Case> cases = {
      {"prefix then a bounded repeat", {lit("x"), Expr::shared(lit("y")), rep(lit("a"), 2, 40)}, true, 2 + 41 * c},
      {"nested prefix then repeat and suffix", {Expr::seq({lit("x"), lit("y")}), a13, lit(";")}, true, 2 + 4 * c + 1},
      {"prefix, repeat, regex suffix", {lit("x"), a13, cls("b;")}, true, 0},
      {"optional tail then a literal", {lit("x"), Expr::choice({Expr::seq({a13, b}), Expr::epsilon()}), lit(";")},
       true, 0},
      {"optional tail last", {lit("xy"), Expr::choice({Expr::epsilon(), Expr::seq({a13, b})})}, true, 0},
      // Declines: a class prefix, a single part, a suffix that starts the tail.
      {"class prefix", {cls("xy"), a13, lit(";")}, false, 0},
      {"one part", {Expr::seq({a13})}, false, 0},
      {"suffix byte starts the tail", {lit("x"), Expr::choice({Expr::seq({a13, b}), Expr::epsilon()}), lit("a")}, false, 0},
  };
  for (const Case& k : cases) {
    auto built = build_prefixed_bounded_repeat_with_suffix_dfa_with_options_and_cache(k.items, false, nullptr);
    if (!k.builds) {
      EXPECT_FALSE(built) << k.name;
      continue;
    }
    ASSERT_TRUE(built) << k.name;
    EXPECT_FALSE(built->second) << k.name;
    if (k.states != 0) EXPECT_EQ(built->first.num_states(), k.states) << k.name;
    EXPECT_TRUE(testing::same_language(built->first, compile_expr_to_dfa(Expr::seq(k.items)))) << k.name;
    DFA refreshed = built->first;
    refreshed.recompute_possible_futures();
    EXPECT_EQ(built->first, refreshed) << k.name << ": futures";
  }
  // The prefix chain reads the prefix, then the rest starts at state 2.
  auto built = build_prefixed_bounded_repeat_with_suffix_dfa_with_options_and_cache(cases[0].items, false, nullptr);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->first.step(0, 'x'), 1u);
  EXPECT_EQ(built->first.step(1, 'y'), 2u);
  // (a*b){1,3}[cd] re-enters its start on 'a': a bypass from there would
  // accept "xa;", so the form declines.
  const Expr star_a_b = Expr::seq({rep(lit("a"), 0, std::nullopt), b});
  const std::vector<Expr> reentered{
      lit("x"), Expr::choice({Expr::seq({rep(star_a_b, 1, 3), cls("cd")}), Expr::epsilon()}), lit(";")};
  EXPECT_FALSE(build_prefixed_bounded_repeat_with_suffix_dfa_with_options_and_cache(reentered, false, nullptr));
  EXPECT_FALSE(accepts_group0(compile_single_expr_dfa(Expr::seq(reentered)), "xa;"));
  EXPECT_TRUE(accepts_group0(compile_single_expr_dfa(Expr::seq(reentered)), "xaabc;"));
}

// Behind a literal prefix the layered literal-suffix DFA keeps the futures
// it was built with; they must be the recomputed ones, also in the layer
// states no copy enters (accepting body states) and for bodies whose copies
// cannot reach an exit.
TEST(RepeatSuffix, PrefixedLayersHaveTheRecomputedFutures) {
  const std::vector<Expr> bodies = {
      lit("a"), lit("ab"), cls("ab"), Expr::choice({lit("a"), lit("bc")}),
      Expr::choice({lit("a"), lit("ab")}),  // an accepting state that reads on
      Expr::seq({rep(cls("ab"), 1, 2), lit("c")}), rep(lit("a"), 0, 2), Expr::choice({lit("a"), Expr::epsilon()})};
  int built_count = 0, layered_count = 0;
  for (std::size_t b = 0; b < bodies.size(); ++b) {
    for (std::uint64_t min = 0; min <= 3; ++min) {
      for (std::uint64_t max = std::max<std::uint64_t>(min, 1); max <= min + 3; ++max) {
        for (const char* prefix : {"x", "xy"}) {
          for (const char* suffix : {";", ";;"}) {
            const std::vector<Expr> items{lit(prefix), rep(bodies[b], min, max), lit(suffix)};
            auto built = build_prefixed_bounded_repeat_with_suffix_dfa_with_options_and_cache(items, false, nullptr);
            if (!built) continue;
            ++built_count;
            const std::string name = std::to_string(b) + "{" + std::to_string(min) + "," + std::to_string(max) + "} " +
                                     prefix + suffix;
            EXPECT_TRUE(testing::same_language(built->first, compile_expr_to_dfa(Expr::seq(items)))) << name;
            DFA refreshed = built->first;
            refreshed.recompute_possible_futures();
            EXPECT_EQ(built->first, refreshed) << name;
            // The prefix built in place: the same DFA as prepending it.
            const std::vector<Expr> rest(items.begin() + 1, items.end());
            if (auto layered = build_bounded_repeat_with_suffix_dfa_with_cache(rest, nullptr, AutomatonSettings::read())) {
              const std::string bytes(prefix);
              DFA prepended = prepend_literal_prefix_to_dfa(
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                  std::move(layered->first), AutomatonSettings::read());
              prepended.recompute_possible_futures();
              EXPECT_EQ(built->first, prepended) << name;
              ++layered_count;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(built_count, 200);
  EXPECT_GT(layered_count, 150);
}

TEST(RepeatBaseCache, CountsAndCachesRepeatedBodiesOnly) {
  const Expr ab = lit("ab");
  const Expr nullable = rep(lit("c"), 0, std::nullopt);
  RepeatBaseUseCounts counts;
  // Nested bounded repeats count too; unbounded ones do not.
  count_bounded_repeat_base_uses(
      Expr::seq({rep(Expr::shared(ab), 1, 40), rep(rep(lit("z"), 1, 2), 0, std::nullopt)}), counts);
  EXPECT_EQ(counts.at(ab), 1u);
  EXPECT_EQ(counts.at(lit("z")), 1u);
  EXPECT_EQ(counts.size(), 2u);

  const Expr ops[] = {Expr::seq({rep(ab, 2, 40), lit(";")}), rep(Expr::shared(ab), 0, 50),
                      rep(nullable, 1, 40), Expr::choice({rep(nullable, 1, 3), rep(lit("once"), 1, 33)})};
  const Expr* operands[] = {&ops[0], &ops[1], &ops[2], &ops[3]};
  for (bool serial : {true, false}) {
    auto cache = build_repeat_base_dfa_cache(operands, serial, AutomatonSettings::read());
    ASSERT_TRUE(cache);
    ASSERT_EQ(cache->size(), 1u);  // once-used and nullable bodies are absent
    EXPECT_TRUE(cache->contains(ab));
    EXPECT_EQ(cached_direct_bounded_repeat_base_dfa_unconditionally(Expr::shared(ab), &*cache), cache->at(ab));
  }
  const Expr* single[] = {&ops[0]};
  EXPECT_FALSE(build_repeat_base_dfa_cache(single, true, AutomatonSettings::read()));
}

TEST(RepeatHorizon, Cases) {
  const std::vector<std::string_view> ten_a{"a", "aaaa", "aaaaaaaaaa", "b"};
  VocabularyRepeatHorizonCache cache;
  EXPECT_EQ(cache.horizon_for_expr(lit("a"), ten_a), 10u);

  const std::vector<std::string_view> abab{"abab"};
  const std::vector<std::string_view> ba{"ba", "b"};
  VocabularyRepeatHorizonCache c1, c2;
  EXPECT_EQ(c1.horizon_for_expr(lit("ab"), abab), 2u);
  EXPECT_EQ(c2.horizon_for_expr(lit("ab"), ba), 1u);  // a copy may start mid-token

  // No token byte occurs in the body: nothing is completed.
  VocabularyRepeatHorizonCache c3;
  EXPECT_EQ(c3.horizon_for_expr(lit("xy"), ten_a), 0u);

  VocabularyRepeatHorizonCache absent;
  EXPECT_FALSE(absent.horizon_for_expr(rep(lit("a"), 0, std::nullopt), ten_a));
  EXPECT_FALSE(absent.horizon_for_dfa(DFA(), ten_a));
  EXPECT_FALSE(absent.horizon_for_expr(Expr::intersect(lit("a"), cls("ab")), ten_a));
  EXPECT_EQ(absent.size(), 2u);  // the group-op case is answered without an entry
}

TEST(RepeatHorizon, KeyIgnoresStateNumbering) {
  // ab as 0 -a-> 1 -b-> 2 and as 0 -a-> 2 -b-> 1.
  auto make = [](std::uint32_t mid, std::uint32_t end) {
    DFA dfa(3);
    dfa.ensure_group_capacity(1);
    dfa.add_transition(0, 'a', mid);
    dfa.add_transition(mid, 'b', end);
    base::BitSet fin(1);
    fin.set(0);
    dfa.overwrite_state_metadata(end, fin, base::BitSet(1));
    dfa.recompute_possible_futures();
    return dfa;
  };
  const DFA first = make(1, 2);
  const DFA second = make(2, 1);
  EXPECT_EQ(RepeatBodyLanguageKey::from_dfa(first), RepeatBodyLanguageKey::from_dfa(second));
  VocabularyRepeatHorizonCache cache;
  const std::vector<std::string_view> tokens{"abab", "ba"};
  EXPECT_EQ(cache.horizon_for_dfa(first, tokens), 2u);
  EXPECT_EQ(cache.horizon_for_dfa(second, tokens), 2u);
  EXPECT_EQ(cache.size(), 1u);
}

// The exhaustive stage: the longest token does not reach the bound.
TEST(RepeatHorizon, ExhaustiveWhenLongestTokensFallShort) {
  std::vector<std::string_view> tokens{"bbbbbbbb", "aaa"};
  for (int i = 0; i < 500; ++i) tokens.push_back(std::string_view("aaa", 1 + i % 3));
  VocabularyRepeatHorizonCache cache;
  EXPECT_EQ(cache.horizon_for_expr(lit("a"), tokens), 3u);
}

}  // namespace
}  // namespace quenlor::lexer

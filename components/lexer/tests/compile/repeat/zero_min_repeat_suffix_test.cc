// The dominance construction of body{0,n} suffix: pinned edge cases, the trace
// (composite i is state i), and random bodies and suffixes against the NFA
// road of the same expression.
#include "quenlor/lexer/compile/repeat/zero_min_repeat_suffix.h"
#include "quenlor/lexer/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "language_support.h"
#include "pipeline_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/expr/literal_languages.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

namespace quenlor::lexer {
namespace {

using testing::accepts;

// The closed successor on one byte straight from the definition: step every
// body count and suffix state, then close. The stepper's tables must agree.
ZeroMinRepeatSuffixState step_zero_min_repeat_suffix_state(const ZeroMinRepeatSuffixState& from, std::uint8_t byte,
                                                           const DFA& body, const DFA& suffix, std::uint32_t n) {
  ZeroMinRepeatSuffixState next;
  next.counts.assign(from.counts.size(), kAbsentRepeatCount);
  for (std::uint32_t q = 0; q < from.counts.size(); ++q) {
    if (from.counts[q] == kAbsentRepeatCount) continue;
    if (std::optional<std::uint32_t> t = body.step(q, byte)) next.counts[*t] = std::min(next.counts[*t], from.counts[q]);
  }
  for (std::uint32_t s : from.suffix_states) {
    if (std::optional<std::uint32_t> t = suffix.step(s, byte)) next.suffix_states.push_back(*t);
  }
  close_zero_min_repeat_suffix_state(next.counts, next.suffix_states, body, suffix, n);
  return next;
}

DFA build_dominance_dfa(const Expr& body, const Expr& suffix, std::uint32_t n, bool trace = false) {
  auto built = build_zero_min_repeat_suffix_dominance_dfa_internal(compile_expr_to_dfa(body),
                                                                   compile_expr_to_dfa(suffix), n, trace, AutomatonSettings::read());
  EXPECT_TRUE(built);
  return built ? std::get<0>(*built) : DFA();
}

TEST(ZeroMinRepeatSuffix, Counts) {
  using namespace testing;
  // n = 1: the body runs at most once, then only the suffix continues.
  const DFA once = build_dominance_dfa(lit("a"), lit("b"), 1);
  for (const char* s : {"b", "ab"}) EXPECT_TRUE(accepts(once, s)) << s;
  for (const char* s : {"", "a", "aab", "abb", "ba"}) EXPECT_FALSE(accepts(once, s)) << s;
  // c + 1 = n starts no further iteration, but the suffix still starts.
  const DFA twice = build_dominance_dfa(lit("a"), lit("b"), 2);
  for (const char* s : {"b", "ab", "aab"}) EXPECT_TRUE(accepts(twice, s)) << s;
  EXPECT_FALSE(accepts(twice, "aaab"));
  // A body that can go on after completing ("a" and "ab") keeps both roads.
  const Expr body = Expr::choice({lit("a"), lit("ab")});
  const DFA overlap = build_dominance_dfa(body, lit("b"), 2);
  EXPECT_TRUE(same_language(overlap, compile_expr_to_dfa(Expr::seq({Expr::repeat(body, 0, 2), lit("b")}))));
}

TEST(ZeroMinRepeatSuffix, Refusals) {
  using namespace testing;
  const DFA a = compile_expr_to_dfa(lit("a"));
  const DFA nullable = compile_expr_to_dfa(Expr::repeat(lit("a"), 0, 1));
  EXPECT_FALSE(build_zero_min_repeat_suffix_dominance_dfa_internal(a, a, 0, false, AutomatonSettings::read()));
  EXPECT_FALSE(build_zero_min_repeat_suffix_dominance_dfa_internal(nullable, a, 3, false, AutomatonSettings::read()));
  EXPECT_FALSE(build_zero_min_repeat_suffix_dominance_dfa_internal(a, nullable, 3, false, AutomatonSettings::read()));
  EXPECT_FALSE(build_zero_min_repeat_suffix_dominance_dfa_internal(DFA(), a, 3, false, AutomatonSettings::read()));
  EXPECT_FALSE(build_zero_min_repeat_suffix_dominance_dfa_internal(a, DFA(), 3, false, AutomatonSettings::read()));
}

TEST(ZeroMinRepeatSuffix, TraceNumbersCompositesAsStates) {
  using namespace testing;
  const DFA body = compile_expr_to_dfa(Expr::choice({lit("ab"), lit("c")}));
  const DFA suffix = compile_expr_to_dfa(lit("cb"));
  auto traced = build_zero_min_repeat_suffix_dominance_dfa_internal(body, suffix, 5, true, AutomatonSettings::read());
  ASSERT_TRUE(traced);
  const auto& [dfa, list, ids] = *traced;
  ASSERT_EQ(list.size(), dfa.num_states());
  ASSERT_EQ(ids.size(), list.size());
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(ids.find(list, list[i]), i);
    ZeroMinRepeatSuffixState absent = list[i];
    absent.suffix_states.push_back(99);
    EXPECT_FALSE(ids.find(list, absent)) << i;
    DFA expected(1);
    expected.ensure_group_capacity(1);
    set_zero_min_repeat_suffix_metadata(expected, 0, list[i], suffix);
    EXPECT_EQ(dfa.states()[i].finalizers, expected.states()[0].finalizers) << i;
    EXPECT_EQ(dfa.states()[i].possible_future_group_ids, expected.states()[0].possible_future_group_ids) << i;
    for (int b = 0; b < 256; ++b) {
      const ZeroMinRepeatSuffixState next =
          step_zero_min_repeat_suffix_state(list[i], static_cast<std::uint8_t>(b), body, suffix, 5);
      const std::optional<std::uint32_t> target = dfa.step(i, static_cast<std::uint8_t>(b));
      ASSERT_EQ(target.has_value(), !next.is_dead()) << i << " " << b;
      if (target) EXPECT_EQ(list[*target], next);
    }
  }
  // After "ccb" the composite holds only suffix states: it behaves like the
  // suffix from there.
  std::uint32_t s = 0;
  for (char c : std::string("cccb")) s = *dfa.step(s, static_cast<std::uint8_t>(c));
  EXPECT_TRUE(dfa.states()[s].finalizers.contains(0));
  s = *dfa.step(0, 'c');
  s = *dfa.step(s, 'c');
  std::uint32_t t = *dfa.step(s, 'b');  // "ccb": suffix "cb" done after one body copy
  EXPECT_TRUE(dfa.states()[t].finalizers.contains(0));
  const ZeroMinRepeatSuffixState& only_suffix = list[t];
  EXPECT_TRUE(std::all_of(only_suffix.counts.begin(), only_suffix.counts.end(),
                          [](std::uint32_t c) { return c == kAbsentRepeatCount; }));
  EXPECT_FALSE(dfa.step(t, 'b'));

  // Without the trace the result is minimized and the list and map are empty.
  auto eager = build_zero_min_repeat_suffix_dominance_dfa_internal(body, suffix, 5, false, AutomatonSettings::read());
  ASSERT_TRUE(eager);
  EXPECT_TRUE(std::get<1>(*eager).empty());
  EXPECT_TRUE(std::get<2>(*eager).empty());
  EXPECT_EQ(std::get<0>(*eager), std::get<0>(*eager).minimize());
  EXPECT_TRUE(same_language(std::get<0>(*eager), dfa));
}

// The breadth-first construction over step_zero_min_repeat_suffix_state, a
// class at a time in the builder's class order, each row then expanded to
// its bytes: the construction the builder's tables must reproduce.
std::tuple<DFA, std::vector<ZeroMinRepeatSuffixState>> reference_dominance(const DFA& body, const DFA& suffix,
                                                                           std::uint32_t n) {
  const ZeroMinRepeatSuffixState initial = initial_zero_min_repeat_suffix_state(body, suffix, n);
  DFA dfa(1);
  dfa.ensure_group_capacity(1);
  set_zero_min_repeat_suffix_metadata(dfa, 0, initial, suffix);
  std::vector<ZeroMinRepeatSuffixState> list{initial};
  std::map<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>, std::uint32_t> ids;
  ids[{initial.counts, initial.suffix_states}] = 0;
  const DFA* dfas[] = {&body, &suffix};
  const ProductByteClasses classes = compute_dfa_byte_equivalence_classes(dfas);
  for (std::uint32_t id = 0; id < list.size(); ++id) {
    std::vector<std::uint32_t> target(classes.class_bytes.size(), DEAD_TRANSITION_TARGET);
    for (std::size_t k = 0; k < classes.class_bytes.size(); ++k) {
      ZeroMinRepeatSuffixState next =
          step_zero_min_repeat_suffix_state(list[id], classes.class_bytes[k][0], body, suffix, n);
      if (next.is_dead()) continue;
      auto [it, fresh] = ids.try_emplace({next.counts, next.suffix_states}, static_cast<std::uint32_t>(list.size()));
      if (fresh) {
        set_zero_min_repeat_suffix_metadata(dfa, dfa.add_state(), next, suffix);
        list.push_back(std::move(next));
      }
      target[k] = it->second;
    }
    std::vector<CharTransition> row;
    for (int b = 0; b < 256; ++b) {
      if (target[classes.byte_to_class[b]] != DEAD_TRANSITION_TARGET) {
        row.push_back({static_cast<std::uint8_t>(b), target[classes.byte_to_class[b]]});
      }
    }
    dfa.set_transitions_from_sorted_entries(id, std::move(row));
  }
  return {std::move(dfa), std::move(list)};
}

TEST(ZeroMinRepeatSuffix, TracedBuildMatchesTheByteStepReference) {
  using namespace testing;
  // Random pairs, and the bounded string shape (an escape-aware character
  // body) whose large maxima the tables are for.
  RandomExpr random(2024);
  std::mt19937 rng(2024);
  std::vector<std::tuple<Expr, Expr, std::uint32_t>> cases;
  const Expr ch = Expr::choice({Expr::u8class(base::U8Set::from_range('a', 'z')),
                                Expr::seq({lit("\\"), Expr::u8class(base::U8Set::from_range('n', 't'))})});
  cases.emplace_back(ch, lit("\""), 40);
  // Many classes that step a composite alike, and suffix states that tell
  // some of them apart.
  const Expr utf8 = Expr::choice({ch, Expr::seq({Expr::u8class(base::U8Set::from_range(0xc2, 0xdf)),
                                                 Expr::u8class(base::U8Set::from_range(0x80, 0xbf))})});
  cases.emplace_back(utf8, Expr::choice({lit("\""), lit("\"q"), lit("\"\xc3\xa9")}), 25);
  cases.emplace_back(Expr::choice({lit("a"), lit("ab")}), Expr::choice({lit("b"), lit("bc")}), 7);
  for (int round = 0; round < 300; ++round) cases.emplace_back(random(2), random(2), 1 + rng() % 6);
  int compared = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [body, suffix, n] = cases[i];
    const DFA body_dfa = compile_expr_to_dfa(body);
    const DFA suffix_dfa = compile_expr_to_dfa(suffix);
    auto got = build_zero_min_repeat_suffix_dominance_dfa_internal(body_dfa, suffix_dfa, n, true,
                                                                   AutomatonSettings::read());
    if (!got) continue;
    ++compared;
    const auto& [dfa, list, ids] = *got;
    auto [want_dfa, want_list] = reference_dominance(body_dfa, suffix_dfa, n);
    ASSERT_EQ(list, want_list) << "case " << i;
    ASSERT_EQ(dfa, want_dfa) << "case " << i;
    ASSERT_EQ(ids.size(), list.size()) << "case " << i;
    for (std::uint32_t s = 0; s < list.size(); ++s) ASSERT_EQ(ids.find(list, list[s]), s) << "case " << i;
  }
  EXPECT_GT(compared, 80);
}

TEST(ZeroMinRepeatSuffix, StateLimit) {
  using namespace testing;
  ScopedEnv limit("QUENLOR_LEXER_DETERMINIZE_MAX_STATES", "3");
  EXPECT_NE(thrown_message<CompilationResourceLimit>([] { build_dominance_dfa(lit("a"), lit("b"), 30); })
                .find("zero-min repeat suffix construction exceeded 3 states"),
            std::string::npos);
}

// A prefix built in front gives the DFA that prepending it gives, the same
// composites under the same numbers, and the same limits: the limits count
// composites, the prefix only the direct-DFA bound.
TEST(ZeroMinRepeatSuffix, PrefixInFrontMatchesPrepending) {
  using namespace testing;
  const DFA body = compile_expr_to_dfa(Expr::choice({lit("ab"), lit("c")}));
  const DFA suffix = compile_expr_to_dfa(lit("cb"));
  const std::vector<std::uint8_t> prefix{'x', 'y', 'z'};
  const AutomatonSettings settings = AutomatonSettings::read();
  auto plain = build_zero_min_repeat_suffix_dominance_dfa_internal(body, suffix, 5, true, settings);
  auto prefixed = build_zero_min_repeat_suffix_dominance_dfa_internal(body, suffix, 5, true, settings, 0, prefix);
  ASSERT_TRUE(plain && prefixed);
  const std::size_t composites = std::get<1>(*plain).size();
  EXPECT_EQ(std::get<0>(*prefixed), prepend_literal_prefix_to_dfa(prefix, std::get<0>(*plain), settings));
  EXPECT_EQ(std::get<1>(*prefixed), std::get<1>(*plain));
  const auto& prefixed_list = std::get<1>(*prefixed);
  const ZeroMinRepeatSuffixStateIds& prefixed_ids = std::get<2>(*prefixed);
  ASSERT_EQ(prefixed_ids.size(), composites);
  for (std::uint32_t i = 0; i < composites; ++i) EXPECT_EQ(prefixed_ids.find(prefixed_list, prefixed_list[i]), i);
  const auto limited = [&](std::uint64_t component_max) {
    try {
      (void)build_zero_min_repeat_suffix_dominance_dfa_internal(body, suffix, 5, true, settings, component_max, prefix);
      return true;
    } catch (const CompilationResourceLimit&) {
      return false;
    }
  };
  EXPECT_TRUE(limited(composites));
  EXPECT_FALSE(limited(composites - 1));
}

TEST(ZeroMinRepeatSuffix, RandomAgainstTheNfaRoad) {
  using namespace testing;
  RandomExpr random(114);
  std::mt19937 rng(114);
  int built = 0;
  for (int round = 0; round < 400; ++round) {
    const Expr body = random(2);
    const Expr suffix = random(2);
    const std::uint32_t n = 1 + rng() % 5;
    const DFA body_dfa = compile_expr_to_dfa(body);
    const DFA suffix_dfa = compile_expr_to_dfa(suffix);
    auto got = build_zero_min_repeat_suffix_dominance_dfa_internal(body_dfa, suffix_dfa, n, rng() % 2 == 0, AutomatonSettings::read());
    const bool refuse = body_dfa.states()[0].finalizers.contains(0) || suffix_dfa.states()[0].finalizers.contains(0);
    ASSERT_EQ(got.has_value(), !refuse) << "round " << round;
    if (!got) continue;
    ++built;
    const Expr whole = Expr::seq({Expr::repeat(body, 0, n), suffix});
    ASSERT_TRUE(same_language(std::get<0>(*got), compile_expr_to_dfa(whole))) << "round " << round << "\n" << whole;
  }
  EXPECT_GT(built, 100);
}

}  // namespace
}  // namespace quenlor::lexer

// The ordered grammar normalizer and its stages, checked on small fixtures
// with exact rule lists and on random grammars against the reference
// normalizer, the static shape check and a brute-force sentence enumeration.
#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glr/analysis/null_inlining.h"
#include "grammar_test_util.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/normalization/normalization.h"
#include "bounded_sentences.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/glr/settings.h"

namespace quenlor::glr {
namespace {

using namespace testing;
using normalization::Edit;
using normalization::View;
using ::quenlor::test_support::ScopedEnv;

constexpr NormalizeLimits kGenerous{1000, 1'000'000};

normalization::FreshIdSource counter_from(std::uint32_t& next) {
  return [&next] { return next++; };
}

TEST(RuleEdit, PublishUnitsAndMaxNt) {
  const Rules five = {{0, {T(0)}}, {1, {T(1)}}, {2, {T(2)}}, {3, {T(3)}}, {4, {T(4)}}};
  EXPECT_EQ(Edit(five).publish(), five);
  Edit prefix(five);
  prefix.order = {0, 1, 2};
  EXPECT_EQ(std::move(prefix).publish(), Rules(five.begin(), five.begin() + 3));
  Edit swapped(five);
  swapped.order = {3, 0};
  EXPECT_EQ(std::move(swapped).publish(), (Rules{five[3], five[0]}));

  Edit units({{1, {N(1)}}, {1, {N(1), N(2)}}, {1, {N(2)}}});
  units.retain_non_reflexive_units();
  EXPECT_EQ(std::move(units).publish(), (Rules{{1, {N(1), N(2)}}, {1, {N(2)}}}));

  EXPECT_EQ(View({}).max_nt(), 0u);
  const Rules one = {{5, {T(9)}}};
  EXPECT_EQ(View(one).max_nt(), 5u);
  const Rules two = {{1, {N(7)}}};
  EXPECT_EQ(View(two).max_nt(), 7u);
}

TEST(RightRecursion, RewritesAndInlines) {
  // a, b, c, x, y, z are terminals 0..5.
  using Case = RewriteCase;  // the nonterminal is the first fresh id
  const std::vector<Case> cases = {
      {"direct", {{0, {T(0), N(0)}}, {0, {T(1)}}}, 1,
       {{0, {T(1)}}, {0, {N(1), T(1)}}, {1, {T(0)}}, {1, {N(1), T(0)}}}},
      {"indirect then direct",
       {{0, {T(3), N(1)}}, {1, {T(4), N(0)}}, {1, {T(5)}}},
       2,
       {{1, {T(4), N(0)}}, {1, {T(5)}}, {0, {T(3), T(5)}}, {0, {N(2), T(3), T(5)}}, {2, {T(3), T(4)}},
        {2, {N(2), T(3), T(4)}}}},
      {"fresh ids follow ascending heads, groups appended in that order",
       {{7, {T(0), N(7)}}, {3, {T(1), N(3)}}, {7, {T(2)}}, {3, {T(2)}}, {5, {T(0)}}},
       8,
       {{5, {T(0)}}, {3, {T(2)}}, {3, {N(8), T(2)}}, {8, {T(1)}}, {8, {N(8), T(1)}}, {7, {T(2)}},
        {7, {N(9), T(2)}}, {9, {T(0)}}, {9, {N(9), T(0)}}}},
      {"only direct recursion runs no inlining",
       {{0, {T(0), N(0)}}, {0, {N(0), T(1)}}, {0, {T(2)}}},
       1,
       {{0, {N(0), T(1)}}, {0, {T(2)}}, {0, {N(1), N(0), T(1)}}, {0, {N(1), T(2)}}, {1, {T(0)}},
        {1, {N(1), T(0)}}}},
  };
  for (const Case& c : cases) {
    Rules rules = c.input;
    std::uint32_t next = c.nonterminal;
    EXPECT_TRUE(normalization::eliminate_right_recursion(rules, counter_from(next))) << c.name;
    EXPECT_EQ(rules, c.expected) << c.name;
  }
}

TEST(RightRecursion, InlineAtTheRightBoundary) {
  // A = 0, B = 1, N = 2 nullable; x = 0, y = 1.
  Edit edit({{0, {T(0), N(1), N(2)}}, {1, {T(1)}}, {1, {N(0)}}, {2, {}}});
  const auto nullable = normalization::Nullable::compute(edit.view());
  auto graph = normalization::BoundaryGraph::build(edit.view(), nullable, true);
  graph.first_indirect_cycle();
  EXPECT_EQ(graph.successors[0], (std::vector<std::uint32_t>{1, 2}));
  normalization::inline_right_end(edit, 0, 1, nullable, kGenerous);
  EXPECT_EQ(std::move(edit).publish(),
            (Rules{{0, {T(0), T(1), N(2)}}, {0, {T(0), N(0), N(2)}}, {1, {T(1)}}, {1, {N(0)}}, {2, {}}}));
  // With N not nullable only A -> N is a boundary edge.
  const Rules plain = {{0, {T(0), N(1), N(2)}}, {2, {T(1)}}};
  const auto none = normalization::Nullable::compute(View(plain));
  EXPECT_EQ(none.nullable_count, 0u);
  EXPECT_EQ(normalization::BoundaryGraph::build(View(plain), none, true).successors[0],
            (std::vector<std::uint32_t>{2}));
}

// A -> a B, B -> b A | b B: every inlining re-creates the cycle.
const Rules kRecreatedCycle = {{0, {T(0), N(1)}}, {1, {T(1), N(0)}}, {1, {T(1), N(1)}}};

TEST(RightRecursion, BudgetExhaustion) {
  Rules rules = kRecreatedCycle;
  std::uint32_t next = 2;
  EXPECT_FALSE(normalization::eliminate_right_recursion(rules, counter_from(next)));
  // 200 inlinings add one A rule each; then both direct recursions are
  // rewritten, A's 200 recursive rules moving to A' = 2.
  EXPECT_EQ(next, 4u);
  EXPECT_EQ(std::count_if(rules.begin(), rules.end(), [](const Rule& r) { return r.lhs == 2; }), 400);

  for (const auto& run : std::vector<std::function<void(Rules&)>>{
           [](Rules& r) { normalization::normalize_impl(r, 0, {1, 1'000'000}, Settings::read()); },
           [](Rules& r) { normalization_reference::normalize_grammar(r, 0, {1, 1'000'000}, Settings::read()); }}) {
    Rules copy = kRecreatedCycle;
    try {
      run(copy);
      ADD_FAILURE() << "no limit raised";
    } catch (const CompilationResourceLimit& e) {
      EXPECT_EQ(e.message(),
                "grammar normalization did not converge within 1 iterations "
                "(QUENLOR_GRAMMAR_NORMALIZE_MAX_ITERATIONS)");
    }
  }
  Rules big = kRecreatedCycle;
  EXPECT_THROW(
      {
        try {
          normalize_grammar(big, 0, {1000, 50});
        } catch (const CompilationResourceLimit& e) {
          EXPECT_NE(e.message().find("above the limit 50 (QUENLOR_GRAMMAR_NORMALIZE_MAX_RULES)"), std::string::npos);
          throw;
        }
      },
      CompilationResourceLimit);
}

// S -> R | a, R -> S | R R: every right-end inlining multiplies R's rules
// and lengthens them, so one call can outgrow memory; both normalizers stop
// inside the call, on whichever limit the growth reaches first.
TEST(RightRecursion, InliningStopsAtTheRuleAndSymbolLimits) {
  const Rules doubling = {{0, {N(1)}}, {0, {T(0)}}, {1, {N(0)}}, {1, {N(1), N(1)}}};
  struct Case {
    NormalizeLimits limits;
    const char* variable;
  };
  for (const Case& c : {Case{{100, 1000}, "(QUENLOR_GRAMMAR_NORMALIZE_MAX_RULES)"},
                        Case{{100, 1'000'000, 10'000}, "(QUENLOR_GRAMMAR_NORMALIZE_MAX_SYMBOLS)"}}) {
    for (const auto& run : std::vector<std::function<void(Rules&)>>{
             [&](Rules& r) { normalization::normalize_impl(r, 0, c.limits, Settings::read()); },
             [&](Rules& r) { normalization_reference::normalize_grammar(r, 0, c.limits, Settings::read()); }}) {
      Rules rules = doubling;
      try {
        run(rules);
        ADD_FAILURE() << "no limit raised";
      } catch (const CompilationResourceLimit& e) {
        EXPECT_NE(e.message().find(c.variable), std::string::npos) << e.message();
      }
    }
  }
}

// The doubling grammar grows past any bound; the ordered normalizer stops it
// at its growth bound first, naming the variable, while the reference, which
// has no growth bound, runs on to the rule limit. A small input counts as
// the floor's 2,048 rules.
TEST(RightRecursion, OrderedNormalizerStopsAtItsGrowthBound) {
  const Rules doubling = {{0, {N(1)}}, {0, {T(0)}}, {1, {N(0)}}, {1, {N(1), N(1)}}};
  const NormalizeLimits limits{100, 1'000'000, std::uint64_t{1} << 40};
  // Small growths: the doubling rules grow long, and 64 times the floor
  // would take gigabytes to reach.
  for (const std::uint64_t growth : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}}) {
    Settings settings = Settings::read();
    settings.normalize_max_growth = growth;
    Rules rules = doubling;
    try {
      normalization::normalize_impl(rules, 0, limits, settings);
      ADD_FAILURE() << "no limit raised";
    } catch (const CompilationResourceLimit& e) {
      const std::string bound = std::to_string(growth * kNormalizeGrowthFloorInput);
      EXPECT_TRUE(e.message().starts_with("grammar normalization grew 4 rules to ")) << e.message();
      EXPECT_TRUE(e.message().ends_with(", above " + bound + ": " + std::to_string(growth) +
                                        " times the input, counted as at least " +
                                        std::to_string(kNormalizeGrowthFloorInput) +
                                        " rules (QUENLOR_GRAMMAR_NORMALIZE_MAX_GROWTH)"))
          << e.message();
      EXPECT_EQ(e.variables(), std::vector<std::string>{"QUENLOR_GRAMMAR_NORMALIZE_MAX_GROWTH"});
    }
  }
  Rules rules = doubling;
  try {
    normalization_reference::normalize_grammar(rules, 0, {100, 10'000, std::uint64_t{1} << 40}, Settings::read());
    ADD_FAILURE() << "no limit raised";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_EQ(e.variables(), std::vector<std::string>{"QUENLOR_GRAMMAR_NORMALIZE_MAX_RULES"}) << e.message();
  }
}

// The bound scales with a large input: this grammar's 6,000 rules grow to
// 18,000 at their peak, so three times passes, with the unbounded result,
// and twice refuses.
TEST(RightRecursion, GrowthBoundScalesWithTheInput) {
  Rules wide;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    wide.push_back({0, {N(1 + i)}});
    wide.push_back({1 + i, {T(i % 7), N(1 + i)}});
    wide.push_back({1 + i, {}});
  }
  Settings tight = Settings::read();
  tight.normalize_max_growth = 3;
  Settings loose = Settings::read();
  loose.normalize_max_growth = UINT64_MAX;
  Rules a = wide, b = wide;
  normalization::normalize_impl(a, 0, normalize_limits(), tight);
  normalization::normalize_impl(b, 0, normalize_limits(), loose);
  EXPECT_EQ(a, b);
  Settings twice = Settings::read();
  twice.normalize_max_growth = 2;
  Rules c = wide;
  EXPECT_THROW(normalization::normalize_impl(c, 0, normalize_limits(), twice), CompilationResourceLimit);
}

// k optional parts between terminals: null inlining writes 2^k variants.
// They are counted, beside the rules held, before any is written, and both
// the ordered normalizer and the dynamic road's refuse a count past the
// growth bound (here 3 + 2^17 + 2 against 64 x 2,048) with its variable.
TEST(NullInlining, VariantsPastTheGrowthBoundAreRefusedBeforeTheyAreWritten) {
  const auto parts = [](std::uint32_t k) {
    Rule rule{0, {}};
    for (std::uint32_t i = 0; i < k; ++i) {
      rule.rhs.push_back(N(1));
      rule.rhs.push_back(T(1));
    }
    return Rules{rule, {1, {T(0)}}, {1, {}}};
  };
  // The count checked bounds what is written: every rule's variants, the
  // empty one dropped included; a bound of exactly that count passes, one
  // below it refuses.
  for (const std::uint32_t k : {1u, 5u, 12u}) {
    NormalizeLimits exact = normalize_limits();
    exact.max_rules = UINT64_MAX;
    exact.max_grown_rules = (std::uint64_t{1} << k) + 2;
    const Rules out = inline_null_productions(parts(k), 2, Settings::read(), 0, exact);
    EXPECT_EQ(out.size(), (std::uint64_t{1} << k) + 1) << k;
    --exact.max_grown_rules;
    EXPECT_THROW(inline_null_productions(parts(k), 2, Settings::read(), 0, exact), CompilationResourceLimit) << k;
  }
  struct Case {
    std::uint32_t parts;
    std::uint64_t growth;
    bool refused;
  };
  const std::vector<std::function<void(Rules&, const Settings&)>> roads = {
      [](Rules& r, const Settings& s) { normalization::normalize_impl(r, 0, normalize_limits(), s); },
      [](Rules& r, const Settings& s) { normalize_dynamic_glr_grammar(r, 0, s); }};
  for (const Case& c : {Case{16, kNormalizeMaxGrowthDefault, false}, Case{17, kNormalizeMaxGrowthDefault, true},
                        Case{17, 2 * kNormalizeMaxGrowthDefault, false}}) {
    Settings settings = Settings::read();
    settings.normalize_max_growth = c.growth;
    for (std::size_t road = 0; road < roads.size(); ++road) {
      Rules rules = parts(c.parts);
      if (!c.refused) {
        roads[road](rules, settings);
        EXPECT_FALSE(rules.empty());
        continue;
      }
      try {
        roads[road](rules, settings);
        ADD_FAILURE() << "no limit raised on road " << road;
      } catch (const CompilationResourceLimit& e) {
        EXPECT_EQ(e.message(),
                  "grammar normalization grew 3 rules to 131077, above 131072: 64 times the input, counted as at "
                  "least 2048 rules (QUENLOR_GRAMMAR_NORMALIZE_MAX_GROWTH)")
            << road;
        EXPECT_EQ(e.variables(), std::vector<std::string>{"QUENLOR_GRAMMAR_NORMALIZE_MAX_GROWTH"});
      }
    }
  }
}

TEST(LeftRecursion, IndirectTest) {
  struct Case {
    Rules rules;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{{0, {N(1), T(0)}}, {1, {N(0), T(1)}}}, true},
      {{{0, {N(0), T(0)}}}, false},
      {{{0, {N(2), N(1), T(0)}}, {1, {N(0), T(1)}}, {2, {}}}, true},
      {{{0, {N(2), N(1), T(0)}}, {1, {N(0), T(1)}}, {2, {T(2)}}}, false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(normalization::has_indirect_left_recursion(c.rules), c.expected);
}

TEST(HiddenLeftRecursion, Expansions) {
  // x, y, z, t, w = terminals 0..4.
  struct Case {
    const char* name;
    Rules input;
    bool changed;
    Rules expected;
  };
  const std::vector<Case> cases = {
      {"two-node cycle",
       {{0, {N(1), T(0)}}, {1, {N(0), T(1)}}, {1, {T(2)}}},
       true,
       {{1, {T(2)}}, {0, {T(2), T(0)}}, {0, {N(0), T(1), T(0)}}, {1, {N(1), T(0), T(1)}}}},
      {"nullable prefix: null productions inlined, then expanded",
       {{0, {N(2), N(1), T(0)}}, {1, {N(0), T(1)}}, {1, {T(2)}}, {2, {}}, {2, {T(3)}}},
       true,
       {{0, {N(2), N(1), T(0)}},
        {1, {T(2)}},
        {2, {T(3)}},
        {0, {T(2), T(0)}},
        {0, {N(0), T(1), T(0)}},
        {1, {N(1), T(0), T(1)}},
        {1, {N(2), N(1), T(0), T(1)}}}},
      {"direct left recursion stays", {{0, {N(0), T(0)}}, {0, {T(1)}}}, false, {{0, {N(0), T(0)}}, {0, {T(1)}}}},
  };
  for (const Case& c : cases) {
    Edit edit(c.input);
    EXPECT_EQ(normalization::eliminate_hidden_left_recursion(edit, kGenerous, Settings::read()), c.changed) << c.name;
    const Rules out = std::move(edit).publish();
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_EQ(testing::bounded_sentences(out, 0), testing::bounded_sentences(c.input, 0)) << c.name;
  }
  // A -> B x, B -> C y, C -> B z | A w | t: C -> B z leads back onto the
  // path, so expanding would lose the repeats of y z; the component is
  // reordered instead and C carries them as direct left recursion.
  const Rules three_in = {{0, {N(1), T(0)}}, {1, {N(2), T(1)}}, {2, {N(1), T(2)}}, {2, {N(0), T(4)}}, {2, {T(3)}}};
  Edit three(three_in);
  EXPECT_TRUE(normalization::eliminate_hidden_left_recursion(three, kGenerous, Settings::read()));
  const Rules out = std::move(three).publish();
  EXPECT_EQ(out, (Rules{{0, {N(1), T(0)}},
                        {1, {N(2), T(1)}},
                        {2, {N(2), T(1), T(2)}},
                        {2, {N(2), T(1), T(0), T(4)}},
                        {2, {T(3)}}}));
  EXPECT_EQ(testing::bounded_sentences(out, 0), testing::bounded_sentences(three_in, 0));
}

TEST(Normalizer, FixedPointEdgeCases) {
  using Case = RewriteCase;  // the nonterminal is the start
  const std::vector<Case> cases = {
      {"empty list", {}, 0, {}},
      {"normal form loses only unreachable rules",
       {{0, {N(0), T(0)}}, {0, {N(1)}}, {1, {T(1)}}, {2, {T(0), N(2)}}},
       0,
       {{0, {N(0), T(0)}}, {0, {N(1)}}, {1, {T(1)}}}},
      {"reflexive unit rule", {{0, {N(0)}}, {0, {T(0)}}}, 0, {{0, {T(0)}}}},
      {"single-production duplicates",
       {{0, {T(0), N(1)}}, {0, {T(0), N(2)}}, {1, {T(1)}}, {2, {T(1)}}},
       0,
       {{0, {T(0), N(1)}}, {1, {T(1)}}}},
      {"start without rules", {{1, {T(0)}}}, 0, {}},
  };
  for (const Case& c : cases) {
    Rules ordered = c.input;
    normalization::normalize_impl(ordered, c.nonterminal, kGenerous, Settings::read());
    EXPECT_EQ(ordered, c.expected) << c.name;
    Rules reference = c.input;
    normalization_reference::normalize_grammar(reference, c.nonterminal, kGenerous, Settings::read());
    EXPECT_EQ(reference, c.expected) << c.name;
  }
  // Single productions that use each other are not expandable.
  const Rules mutual = {{0, {T(0), N(1)}}, {0, {T(0), N(2)}}, {1, {N(2)}}, {2, {N(1)}}};
  Edit edit(mutual);
  normalization::dedup_edit(edit);
  EXPECT_EQ(std::move(edit).publish(), mutual);
}

TEST(Normalizer, LongFlattenedProductionsStayApart) {
  // B and C each stand for 4097 terminals: the dedup keys keep them literal.
  Rules rules = {{0, {T(0), N(1)}}, {0, {T(0), N(2)}}};
  Rule b{1, {}}, c{2, {}};
  for (int i = 0; i < 4097; ++i) {
    b.rhs.push_back(T(1));
    c.rhs.push_back(T(1));
  }
  rules.push_back(b);
  rules.push_back(c);
  normalization::normalize_impl(rules, 0, kGenerous, Settings::read());
  EXPECT_EQ(rules.size(), 4u);
}

TEST(Normalizer, SwitchesProfileAndDifferenceMessage) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : std::vector<Case>{{" YES ", true}, {"1", true}, {"True", true}, {"2", false},
                                         {"enabled", false}, {"", false}}) {
    ScopedEnv templates("QUENLOR_VALIDATE_COMPILER_TEMPLATES", std::nullopt);
    ScopedEnv env("QUENLOR_VALIDATE_COMPILER_NORMALIZATION", c.value);
    EXPECT_EQ(Settings::read().normalization_validation, c.on) << c.value;
  }
  {
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
    ::testing::internal::CaptureStderr();
    Rules rules = {{0, {T(0), N(0)}}, {0, {T(1)}}};
    normalization::normalize_impl(rules, 0, kGenerous, Settings::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (const char* stage : {"inline_null_productions", "eliminate_right_recursion",
                              "compute_nullable_and_eliminate_hidden_left_recursion", "dedup_rules",
                              "ordered_handle_convergence_check", "publish_and_destroy_iteration",
                              "fixed_point_iteration_total"}) {
      EXPECT_NE(err.find(std::string("[quenlor-profile] normalize_grammar stage=") + stage + " iteration=1 ms="),
                std::string::npos)
          << stage;
    }
    EXPECT_TRUE(std::regex_search(err, std::regex("stage=inline_null_productions iteration=1 ms=[0-9]+\\.[0-9]{3} "
                                                  "rules_before=2 rules_after=2\n")));
  }
  EXPECT_EQ(normalization_difference_message(Rules{{3, {N(4)}}}, Rules{{3, {T(4)}}, {1, {}}}),
            "ordered normalization differs from the d751 compiler reference\n"
            "  left: [Rule { lhs: 3, rhs: [Nonterminal(4)] }]\n"
            " right: [Rule { lhs: 3, rhs: [Terminal(4)] }, Rule { lhs: 1, rhs: [] }]");
}

// Every sentence of length 1..6 that `start` derives.
std::set<std::string> sentences(const Rules& rules, std::uint32_t start) {
  std::set<std::string> out = testing::bounded_sentences(rules, start);
  out.erase("");
  return out;
}

TEST(Normalizer, RandomGrammarsMatchReferenceShapeAndLanguage) {
  ScopedEnv validate("QUENLOR_VALIDATE_COMPILER_NORMALIZATION", " YES ");
  struct Setting {
    bool unit_rule;
    int rounds;
  };
  // Unit rules make the right-recursion rewrite leave empty rules inside
  // left-recursive components, where expanding past them lost sentences.
  for (const Setting& setting : {Setting{false, 500}, Setting{true, 1000}}) {
    testing::Lcg next{45};
    int rewritten = 0;
    int limited = 0;
    for (int round = 0; round < setting.rounds; ++round) {
      const std::uint32_t nonterminals = 2 + next(4);
      const Rules input = testing::random_rules(next, nonterminals, setting.unit_rule);
      Rules output = input;
      try {
        normalize_grammar(output, 0, {10, 1000});  // raises on any difference from the reference
      } catch (const CompilationResourceLimit&) {
        // Both normalizers obey the limits, so no comparison is lost silently.
        ++limited;
        continue;
      }
      if (output != input) ++rewritten;
      if (!output.empty()) {  // an empty list analyses as a self-loop of the augmented start
        grammar::GrammarDef def;
        def.rules = output;
        def.start = 0;
        for (std::uint32_t t = 0; t < 3; ++t) {
          def.terminals.push_back(grammar::Terminal::literal(t, std::string(1, 'a' + t)));
        }
        EXPECT_EQ(AnalyzedGrammar::from_grammar_def(def).check_table_build_normal_form(), std::nullopt)
            << setting.unit_rule << " " << round;
      }
      const std::set<std::string> before = sentences(input, 0), after = sentences(output, 0);
      EXPECT_EQ(after, before) << setting.unit_rule << " " << round;
    }
    EXPECT_GT(rewritten, setting.rounds / 5);
    EXPECT_LT(limited, setting.rounds / 2);
    ::testing::Test::RecordProperty(setting.unit_rule ? "rewritten_with_units" : "rewritten", rewritten);
    ::testing::Test::RecordProperty(setting.unit_rule ? "limited_with_units" : "limited", limited);
  }
}

// Reordering a component: members take the place of earlier members at their
// left edge, and a substituted member's left-recursive repeats move to a
// fresh tail, so every sentence stays and no member leads back to an earlier
// one.
TEST(HiddenLeftRecursion, ReorderedComponentsKeepEverySentence) {
  // 6 -> 6 y | 7 z | t, 7 -> 6 x: 7 takes 6's bases, with and without 6's
  // repeats of y in the tail 8.
  const Rules own = {{6, {N(6), T(1)}}, {6, {N(7), T(2)}}, {6, {T(3)}}, {7, {N(6), T(0)}}};
  const std::vector<std::uint32_t> members = {6, 7};
  std::uint32_t next_fresh = 8;
  const Rules reordered = normalization::order_component_left_corners(own, members, next_fresh, kGenerous);
  EXPECT_EQ(reordered, (Rules{{6, {N(6), T(1)}},
                              {6, {N(7), T(2)}},
                              {6, {T(3)}},
                              {7, {N(7), T(2), T(0)}},
                              {7, {T(3), T(0)}},
                              {7, {N(7), T(2), N(8), T(0)}},
                              {7, {T(3), N(8), T(0)}},
                              {8, {T(1)}},
                              {8, {N(8), T(1)}}}));
  EXPECT_EQ(next_fresh, 9u);
  EXPECT_EQ(testing::bounded_sentences(reordered, 7), testing::bounded_sentences(own, 7));

  // Whole normalizations, checked against the reference normalizer: S -> b S
  // | S S | a, whose right recursion becomes S -> a | S' a, S' -> b | S | S' b
  // | S' S, where expanding S' for S dropped S' -> S' b; S -> S a | r,
  // r -> (empty) | S c | b r, the same through a nullable nonterminal; and
  // two grammars whose right-recursion rewrite turns the unit cycle S -> R,
  // R -> S into an empty rule inside the left-recursive component: S -> a S S
  // | R | a c, R -> S b | (empty) | R R R, where expanding past the empty
  // rule lost sentences, and the empty language S -> S S a | R R | R,
  // R -> S, where expansion and nullable-prefix drops re-added ever longer
  // rules without end.
  ScopedEnv validate("QUENLOR_VALIDATE_COMPILER_NORMALIZATION", "1");
  const std::vector<Rules> inputs = {
      {{0, {T(1), N(0)}}, {0, {N(0), N(0)}}, {0, {T(0)}}},
      {{0, {N(0), T(0)}}, {0, {N(1)}}, {0, {T(1), N(1)}}, {1, {}}, {1, {N(0), T(2)}}},
      {{0, {T(0), N(0), N(0)}}, {0, {N(1)}}, {0, {T(0), T(2)}}, {1, {N(0), T(1)}}, {1, {}}, {1, {N(1), N(1), N(1)}}},
      {{0, {N(0), N(0), T(0)}}, {0, {N(1), N(1)}}, {0, {N(1)}}, {1, {N(0)}}},
  };
  for (const Rules& input : inputs) {
    Rules output = input;
    normalize_grammar(output, 0, kGenerous);
    EXPECT_FALSE(normalization::has_indirect_left_recursion(output));
    EXPECT_EQ(sentences(output, 0), sentences(input, 0));
  }
}

}  // namespace
}  // namespace quenlor::glr

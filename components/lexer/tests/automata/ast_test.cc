// Lexer expressions: the normalising constructors, optimize, nullability,
// equality, hashing and debug text, as tables of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include <absl/hash/hash.h>

#include "automata_support.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/repeat_counts.h"

namespace quenlor::lexer {
namespace {

using testing::cls;
using testing::lit;
// Distinct repeats that optimize leaves alone.
Expr star_of(char c) { return Expr::repeat(cls(std::string(1, c)), 0, std::nullopt); }
const Expr A = star_of('1'), B = star_of('2'), C = star_of('3'), D = star_of('4');

std::vector<Expr> list(std::initializer_list<Expr> items) { return std::vector<Expr>(items); }

struct Case {
  const char* name;
  Expr actual;
  Expr expected;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.name << "\n got " << c.actual << "\nwant " << c.expected;
  }
}

TEST(Expr, MakeSeq) {
  check({
      {"empty", Expr::make_seq({}), Expr::epsilon()},
      {"epsilons", Expr::make_seq(list({Expr::epsilon(), Expr::epsilon()})), Expr::epsilon()},
      {"merge literals and singleton classes", Expr::make_seq(list({lit("ab"), cls("c"), lit("d")})), lit("abcd")},
      {"wide class stays", Expr::make_seq(list({cls("ab"), lit("c")})), Expr::seq(list({cls("ab"), lit("c")}))},
      {"lone singleton class", Expr::make_seq(list({cls("a")})), lit("a")},
      {"single item", Expr::make_seq(list({A})), A},
      {"trailing empty literal merges", Expr::make_seq(list({lit("a"), lit("")})), lit("a")},
      {"leading empty literal stays", Expr::make_seq(list({lit(""), A})), Expr::seq(list({lit(""), A}))},
      {"flatten one level", Expr::make_seq(list({A, Expr::seq(list({B, C})), Expr::epsilon(), D})),
       Expr::seq(list({A, B, C, D}))},
  });
}

TEST(Expr, MakeChoice) {
  check({
      {"empty", Expr::make_choice({}), Expr::choice({})},
      {"single", Expr::make_choice(list({A})), A},
      {"single one-byte literal", Expr::make_choice(list({lit("a")})), lit("a")},
      {"bytes gather", Expr::make_choice(list({lit("a"), lit("b")})), cls("ab")},
      {"class goes last", Expr::make_choice(list({lit("x"), lit("ab"), cls("y")})),
       Expr::choice(list({lit("ab"), cls("xy")}))},
      {"reversed", Expr::make_choice(list({A, B, C})), Expr::choice(list({C, B, A}))},
      {"nested reversed", Expr::make_choice(list({A, Expr::choice(list({B, C})), D})),
       Expr::choice(list({D, C, B, A}))},
      {"empty classes vanish", Expr::make_choice(list({cls(""), cls("")})), Expr::choice({})},
      {"epsilons stay", Expr::make_choice(list({Expr::epsilon(), Expr::epsilon()})),
       Expr::choice(list({Expr::epsilon(), Expr::epsilon()}))},
  });
  EXPECT_FALSE(Expr::make_choice({}).is_nullable());
}

TEST(Expr, Optimize) {
  auto opt = [](Expr e) { return std::move(e).optimize(); };
  const Expr pair = Expr::choice(list({A, B}));
  check({
      {"{1,1} unwraps", opt(Expr::repeat(A, 1, 1)), A},
      {"{0,0} is epsilon", opt(Expr::repeat(A, 0, 0)), Expr::epsilon()},
      {"{1,} stays", opt(Expr::repeat(lit("ab"), 1, std::nullopt)), Expr::repeat(lit("ab"), 1, std::nullopt)},
      {"{0,1} stays", opt(Expr::repeat(lit("ab"), 0, 1)), Expr::repeat(lit("ab"), 0, 1)},
      {"once swaps", opt(pair), Expr::choice(list({B, A}))},
      {"twice restores", opt(opt(pair)), pair},
      {"bottom up", opt(Expr::seq(list({Expr::repeat(lit("a"), 1, 1), Expr::choice(list({lit("b")})), lit("c")}))),
       lit("abc")},
      {"operands stay in place",
       opt(Expr::exclude(Expr::seq(list({lit("a"), lit("b")})), Expr::repeat(lit("c"), 0, 0))),
       Expr::exclude(lit("ab"), Expr::epsilon())},
      {"intersect", opt(Expr::intersect(Expr::choice(list({lit("x"), lit("y")})), A)),
       Expr::intersect(cls("xy"), A)},
  });
}

// (x{a,b}){c,d} matches x n times for n in the sums of j counts in [a, b],
// j in [c, d]; optimize merges it into one repeat exactly when those sums
// form one range, and then into that range. Counts up to 4 or unbounded, the
// sums read up to a horizon past every finite product.
TEST(Expr, OptimizeMergesNestedRepeatsExactlyWhenTheCountsFormOneRange) {
  static constexpr std::uint64_t kHorizon = 40;
  const std::vector<std::optional<std::uint64_t>> counts = {0, 1, 2, 3, 4, std::nullopt};
  const auto top = [](std::optional<std::uint64_t> n) { return n.value_or(kHorizon); };
  for (std::uint64_t a = 0; a <= 4; ++a) {
    for (std::optional<std::uint64_t> b : counts) {
      if (b && (*b < a || (*b == a && a <= 1))) continue;  // {0,0} and {1,1} leave no inner repeat
      for (std::uint64_t c = 0; c <= 4; ++c) {
        for (std::optional<std::uint64_t> d : counts) {
          if (d && (*d < c || *d == 0)) continue;
          std::vector<bool> sums(kHorizon + 1, false);
          for (std::uint64_t j = c; j <= top(d); ++j) {
            // j counts in [a, b] sum to every n in [j*a, j*b].
            for (std::uint64_t n = j * a; n <= std::min(kHorizon, b ? j * *b : kHorizon); ++n) {
              if (j > 0 || n == 0) sums[n] = true;
            }
          }
          const auto first = std::find(sums.begin(), sums.end(), true) - sums.begin();
          const auto last = sums.rend() - std::find(sums.rbegin(), sums.rend(), true) - 1;
          const bool one_range = std::all_of(sums.begin() + first, sums.begin() + last + 1, [](bool s) { return s; });
          const Expr nested = Expr::repeat(Expr::repeat(lit("x"), a, b), c, d);
          const Expr optimized = Expr(nested).optimize();
          const auto* merged = optimized.as<Expr::Repeat>();
          const bool is_merged = merged != nullptr && merged->expr->as<Expr::Repeat>() == nullptr;
          const std::string name = "(x{" + std::to_string(a) + "," + (b ? std::to_string(*b) : "") + "}){" +
                                   std::to_string(c) + "," + (d ? std::to_string(*d) : "") + "}";
          EXPECT_EQ(is_merged, one_range) << name << " gave " << optimized;
          if (!is_merged) continue;
          EXPECT_EQ(merged->min, static_cast<std::uint64_t>(first)) << name;
          EXPECT_EQ(merged->max.value_or(kHorizon), static_cast<std::uint64_t>(last)) << name;
        }
      }
    }
  }
  // Counts whose product passes 64 bits stay nested.
  const Expr huge = Expr::repeat(Expr::repeat(lit("x"), 0, UINT64_MAX / 2), 0, 3);
  EXPECT_EQ(Expr(huge).optimize(), huge);
}

TEST(RepeatCounts, SaturationStandsForCountsPast64Bits) {
  constexpr std::uint64_t kTop = UINT64_MAX;
  using C = RepeatCounts;
  struct Case {
    C inner, outer;
    std::optional<C> refused, saturated;
  };
  for (const Case& c : std::vector<Case>{
           {{2, 3}, {4, 5}, C{8, 15}, C{8, 15}},
           {{1, kTop / 2}, {1, 3}, std::nullopt, C{1, std::nullopt}},
           {{kTop / 2, std::nullopt}, {3, 3}, std::nullopt, C{kTop, std::nullopt}},
           {{2, 3}, {0, 2}, std::nullopt, std::nullopt},  // 0, then 2 to 6: no 1
           {{3, 2}, {1, 1}, std::nullopt, std::nullopt},  // a maximum below its minimum stays
           {{0, 0}, {0, std::nullopt}, C{0, 0}, C{0, 0}},
       }) {
    EXPECT_EQ(nested_repeat_counts(c.inner, c.outer, RepeatCountOverflow::Refuse), c.refused) << c.inner.min;
    EXPECT_EQ(nested_repeat_counts(c.inner, c.outer, RepeatCountOverflow::Saturate), c.saturated) << c.inner.min;
  }
}

TEST(Expr, OptimizeSharedLeavesOtherHoldersAlone) {
  auto inner = std::make_shared<const Expr>(Expr::seq(list({lit("a"), lit("b")})));
  Expr shared = Expr::Shared{inner};
  Expr optimized = std::move(shared).optimize();
  const auto* node = optimized.as<Expr::Shared>();
  ASSERT_NE(node, nullptr);
  EXPECT_NE(node->expr, inner);
  EXPECT_EQ(*node->expr, lit("ab"));
  EXPECT_EQ(*inner, Expr::seq(list({lit("a"), lit("b")})));
}

std::shared_ptr<const DFA> dfa_accepting_at_start(bool start_accepts) {
  DFA dfa(2);
  dfa.ensure_group_capacity(1);
  dfa.add_epsilon_transition(0, 1);
  base::BitSet accept(1);
  accept.set(0);
  dfa.overwrite_state_metadata(start_accepts ? 0 : 1, accept, base::BitSet(1));
  return std::make_shared<const DFA>(std::move(dfa));
}

TEST(Expr, Nullability) {
  const Expr eps = Expr::epsilon();
  struct Nullable {
    const char* name;
    Expr expr;
    bool nullable;
  };
  for (const Nullable& c : std::vector<Nullable>{
           {"empty seq", Expr::seq({}), true},
           {"empty literal", lit(""), true},
           {"class", cls("a"), false},
           {"empty choice", Expr::choice({}), false},
           {"choice with epsilon", Expr::choice(list({lit("a"), eps})), true},
           {"eps minus eps", Expr::exclude(eps, eps), false},
           {"eps minus class", Expr::exclude(eps, cls("a")), true},
           {"eps minus (eps minus eps)", Expr::exclude(eps, Expr::exclude(eps, eps)), true},
           {"intersect", Expr::intersect(eps, lit("a")), false},
           {"star", Expr::repeat(cls("a"), 0, std::nullopt), true},
           {"min above max", Expr::repeat(cls("a"), 2, 1), false},
           {"repeated epsilon", Expr::repeat(eps, 3, std::nullopt), true},
           {"shared", Expr::shared(eps), true},
           {"dfa accepting at start", Expr::dfa(dfa_accepting_at_start(true)), true},
           {"dfa accepting after epsilon", Expr::dfa(dfa_accepting_at_start(false)), true},
           {"dfa without states", Expr::dfa(std::make_shared<const DFA>(0)), false},
       }) {
    EXPECT_EQ(c.expr.is_nullable(), c.nullable) << c.name;
  }
}

TEST(Expr, EqualityAndHashing) {
  struct Pair {
    const char* name;
    Expr a, b;
  };
  const Expr body = cls("a");
  for (const Pair& p : std::vector<Pair>{
           {"alternative order", Expr::choice(list({A, B})), Expr::choice(list({B, A}))},
           {"shared vs bare", Expr::shared(A), A},
           {"no max vs max 0", Expr::repeat(body, 1, std::nullopt), Expr::repeat(body, 1, 0)},
           {"literal vs class", lit("a"), cls("a")},
           {"trailing zero byte", lit(std::string_view("a\0", 2)), lit("a")},
           {"seq vs choice", Expr::seq(list({A, B})), Expr::choice(list({A, B}))},
       }) {
    EXPECT_NE(p.a, p.b) << p.name;
    EXPECT_NE(p.a.stable_hash(), p.b.stable_hash()) << p.name;
  }

  // Different references to equal contents.
  for (const Pair& p : std::vector<Pair>{
           {"equal dfas", Expr::dfa(dfa_accepting_at_start(true)), Expr::dfa(dfa_accepting_at_start(true))},
           {"equal shared", Expr::shared(Expr::seq(list({A, B}))), Expr::shared(Expr::seq(list({A, B})))},
           {"copy", Expr::repeat(Expr::shared(A), 2, 5), Expr(Expr::repeat(Expr::shared(A), 2, 5))},
       }) {
    EXPECT_EQ(p.a, p.b) << p.name;
    EXPECT_EQ(p.a.stable_hash(), p.b.stable_hash()) << p.name;
    EXPECT_EQ(absl::Hash<Expr>{}(p.a), absl::Hash<Expr>{}(p.b)) << p.name;
  }
  EXPECT_NE(Expr::dfa(dfa_accepting_at_start(true)), Expr::dfa(dfa_accepting_at_start(false)));

  // Copies share their DFA and Shared payloads.
  const Expr original = Expr::seq(list({Expr::dfa(dfa_accepting_at_start(true)), Expr::shared(A)}));
  const Expr copy = original;
  const auto& a = original.as<Expr::Seq>()->items;
  const auto& b = copy.as<Expr::Seq>()->items;
  EXPECT_EQ(a[0].as<Expr::Dfa>()->dfa, b[0].as<Expr::Dfa>()->dfa);
  EXPECT_EQ(a[1].as<Expr::Shared>()->expr, b[1].as<Expr::Shared>()->expr);
}

TEST(Expr, DebugText) {
  struct Text {
    Expr expr;
    const char* text;
  };
  for (const Text& t : std::vector<Text>{
           {lit("ab"), "U8Seq([97, 98])"},
           {lit(""), "U8Seq([])"},
           {cls("ab"), "U8Class(U8Set([97, 98]))"},
           {Expr::choice(list({lit("a"), Expr::epsilon()})), "Choice([U8Seq([97]), Epsilon])"},
           {Expr::seq({}), "Seq([])"},
           {Expr::choice({}), "Choice([])"},
           {Expr::intersect(lit("a"), Expr::epsilon()), "Intersect { expr: U8Seq([97]), intersect: Epsilon }"},
           {Expr::exclude(lit("a"), Expr::epsilon()), "Exclude { expr: U8Seq([97]), exclude: Epsilon }"},
           {Expr::repeat(lit("a"), 2, 5), "Repeat { expr: U8Seq([97]), min: 2, max: Some(5) }"},
           {Expr::repeat(lit("a"), 0, std::nullopt), "Repeat { expr: U8Seq([97]), min: 0, max: None }"},
           {Expr::shared(lit("a")), "Shared(U8Seq([97]))"},
           {Expr::dfa(std::make_shared<const DFA>(1)), "Dfa(DFA { .. })"},
       }) {
    EXPECT_EQ(t.expr.debug_string(), t.text);
  }
}

TEST(Dfa, StructuralHashFollowsContent) {
  DFA a(2);
  a.add_transition(0, 'x', 1);
  a.add_epsilon_transition(0, 1);
  a.add_epsilon_transition(0, 1);
  EXPECT_EQ(a.states()[0].epsilon_targets.size(), 1u);
  const std::uint64_t before = a.structural_hash();
  DFA b = a;
  EXPECT_EQ(b, a);
  EXPECT_EQ(b.structural_hash(), before);
  b.add_transition(0, 'y', 1);
  EXPECT_NE(b.structural_hash(), before);  // the mutator emptied the cached hash
  EXPECT_NE(b, a);

  DFA order1(3), order2(3);
  order1.add_epsilon_transition(0, 1);
  order1.add_epsilon_transition(0, 2);
  order2.add_epsilon_transition(0, 2);
  order2.add_epsilon_transition(0, 1);
  EXPECT_NE(order1, order2);
}

}  // namespace
}  // namespace quenlor::lexer

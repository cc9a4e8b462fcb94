// Expression queries and the virtual-runtime recognisers: a case table per
// query, with the cases where `Repeat`, `Shared` and empty lists decide.
#include "quenlor/lexer/compile/expr/expr_queries.h"

#include <gtest/gtest.h>

#include <memory>

#include "automata_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"

namespace quenlor::lexer {
namespace {

using testing::cls;
using testing::lit;

base::U8Set set(std::string_view s) { return base::U8Set::from_bytes(s); }

TEST(ExprQueries, AcceptsEmptyAndEpsilonOnly) {
  struct Case {
    const char* name;
    Expr expr;
    bool accepts_empty;
    bool epsilon_only;
  };
  DFA accepting_start(1);
  accepting_start.ensure_group_capacity(1);
  accepting_start.overwrite_state_metadata(0, base::BitSet::from_sparse_u32(1, std::vector<std::uint32_t>{0}), base::BitSet(1));
  const Case cases[] = {
      {"repeat of epsilon, min 1", Expr::repeat(Expr::epsilon(), 1, 3), false, false},
      {"repeat min 0", Expr::repeat(lit("a"), 0, 2), true, false},
      {"empty seq", Expr::seq({}), true, true},
      {"seq of epsilon and empty literal", Expr::seq({Expr::epsilon(), lit("")}), true, true},
      {"shared epsilon", Expr::shared(Expr::epsilon()), true, true},
      {"choice of only epsilon", Expr::choice({Expr::epsilon()}), true, false},
      {"empty choice", Expr::choice({}), false, false},
      {"exclude", Expr::exclude(Expr::repeat(lit("a"), 0, std::nullopt), lit("")), false, false},
      {"intersect", Expr::intersect(Expr::epsilon(), Expr::repeat(lit("a"), 0, 1)), true, false},
      {"dfa leaf", Expr::dfa(std::make_shared<const DFA>(accepting_start)), true, false},
      {"class", cls("ab"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expr_accepts_empty(c.expr), c.accepts_empty) << c.name;
    EXPECT_EQ(expr_is_epsilon_only(c.expr), c.epsilon_only) << c.name;
  }
  EXPECT_THROW((void)expr_accepts_empty(Expr::dfa(std::make_shared<const DFA>())), InternalInvariantViolation);
}

TEST(ExprQueries, ByteSetsUnitLanguagesAndCounts) {
  DFA leaf(3);
  leaf.add_transition(0, 'x', 1);
  leaf.add_transition(2, 'y', 0);  // unreachable, still counted
  const Expr dfa = Expr::dfa(std::make_shared<const DFA>(leaf));
  EXPECT_EQ(expr_u8set(Expr::exclude(cls("ab"), lit("a"))), set("ab"));
  EXPECT_EQ(expr_u8set(Expr::intersect(cls("ab"), cls("bc"))), set("b"));
  EXPECT_EQ(expr_u8set(Expr::repeat(lit("q"), 0, 0)), set("q"));
  EXPECT_EQ(expr_u8set(Expr::seq({lit("ab"), Expr::shared(dfa)})), set("abxy"));

  EXPECT_EQ(exact_unit_byte_language(Expr::choice({lit("a"), cls("bc")})), set("abc"));
  EXPECT_EQ(exact_unit_byte_language(Expr::choice({lit("a"), lit("bc")})), std::nullopt);
  EXPECT_EQ(exact_unit_byte_language(Expr::intersect(cls("ab"), cls("bc"))), set("b"));
  EXPECT_EQ(exact_unit_byte_language(Expr::choice({})), base::U8Set());
  EXPECT_EQ(exact_unit_byte_language(Expr::shared(lit("z"))), set("z"));
  EXPECT_EQ(exact_unit_byte_language(Expr::seq({lit("z")})), std::nullopt);

  const Expr nested = Expr::seq({Expr::shared(Expr::intersect(lit("a"), Expr::exclude(lit("b"), lit("c")))),
                                 Expr::repeat(Expr::choice({dfa, lit("d")}), 1, 2)});
  EXPECT_EQ(group_op_node_count(nested), 2u);
  EXPECT_TRUE(expr_contains_group_op(nested));
  EXPECT_TRUE(expr_is_shared(nested));
  EXPECT_FALSE(expr_is_shared(Expr::repeat(lit("a"), 0, 1)));
  // seq, shared, intersect(2 leaves + exclude(2)), repeat, choice(2 leaves).
  EXPECT_EQ(expr_structural_size(nested), 1u + (1 + (1 + 1 + 3)) + (1 + 1 + 2));
}

TEST(ExprQueries, SequenceCuts) {
  const Expr ab = Expr::seq({lit("a"), lit("b")});
  EXPECT_EQ(choice_without_first_part(ab), lit("b"));
  EXPECT_EQ(choice_without_last_part(ab), lit("a"));
  EXPECT_EQ(choice_without_first_part(Expr::seq({lit("a")})), Expr::epsilon());
  EXPECT_EQ(choice_without_first_part(lit("ab")), Expr::epsilon());
  EXPECT_EQ(choice_without_last_part(Expr::seq({lit("a"), lit("b"), lit("c")})), ab);
  EXPECT_THROW((void)choice_without_first_part(Expr::seq({})), InternalInvariantViolation);

  EXPECT_EQ(optional_tail_parts(Expr::choice({Expr::epsilon(), ab})), (std::vector<Expr>{lit("a"), lit("b")}));
  EXPECT_EQ(optional_tail_parts(Expr::choice({lit("a"), Expr::epsilon()})), std::vector<Expr>{lit("a")});
  EXPECT_EQ(optional_tail_parts(Expr::choice({lit("a"), lit("b")})), std::nullopt);
  EXPECT_EQ(optional_tail_parts(Expr::choice({Expr::shared(ab), Expr::epsilon()})),
            (std::vector<Expr>{ab}));
  EXPECT_EQ(seq_from_parts({}), Expr::epsilon());
  EXPECT_EQ(seq_from_parts({lit("a")}), lit("a"));
}

TEST(VirtualDescriptors, UnitRepeatsAndLargeRepeats) {
  struct Case {
    const char* name;
    Expr expr;
    std::optional<UnitRepeatDescriptor> expected;
  };
  const Case cases[] = {
      {"largest max", Expr::repeat(cls("ab"), 0, 2147483647), UnitRepeatDescriptor{set("ab"), 0, 2147483647}},
      {"max 2^31", Expr::repeat(cls("ab"), 0, 2147483648u), std::nullopt},
      {"max 0", Expr::repeat(cls("ab"), 0, 0), std::nullopt},
      {"min above max", Expr::repeat(lit("a"), 5, 3), std::nullopt},
      {"not unit bytes", Expr::repeat(Expr::choice({lit("a"), lit("bc")}), 0, 9), std::nullopt},
      {"empty class", Expr::repeat(cls(""), 0, 9), std::nullopt},
      {"no max", Expr::repeat(lit("a"), 0, std::nullopt), std::nullopt},
      {"through shared", Expr::shared(Expr::repeat(lit("a"), 2, 9)), UnitRepeatDescriptor{set("a"), 2, 9}},
  };
  for (const Case& c : cases) EXPECT_EQ(virtual_unit_repeat_descriptor(c.expr), c.expected) << c.name;

  EXPECT_TRUE(expression_contains_large_bounded_repeat(Expr::repeat(lit("x"), 0, 4096)));
  EXPECT_FALSE(expression_contains_large_bounded_repeat(Expr::repeat(lit("x"), 0, 4095)));
  EXPECT_TRUE(expression_contains_large_bounded_repeat(
      Expr::seq({lit("a"), Expr::exclude(lit("b"), Expr::shared(Expr::repeat(lit("x"), 0, 9000)))})));
  EXPECT_TRUE(expression_contains_large_bounded_repeat(
      Expr::repeat(Expr::repeat(lit("x"), 0, 5000), 0, std::nullopt)));
}

}  // namespace
}  // namespace quenlor::lexer

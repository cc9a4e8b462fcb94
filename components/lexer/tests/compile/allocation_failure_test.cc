// Lexer builds whose large allocations fail one after the other: each
// failure unwinds as std::bad_alloc, with no hash table left half grown for
// the unwinding to destroy, and the build is whole once memory is back.
#include <gtest/gtest.h>

#include <cstdint>

#include "pipeline_support.h"
#include "quenlor/invariant/testing/failing_large_allocations.h"
#include "quenlor/lexer/compile/expr/single_expr.h"
#include "quenlor/lexer/compile/product/product.h"

namespace quenlor::lexer {
namespace {

// Digit counts modulo 5, 7, 8, 9 and 11: 27,720 reachable residue tuples,
// whose lookup (exact, or by fingerprint when traced) grows through many
// large arrays.
TEST(ProductDfa, LargeAllocationFailureUnwinds) {
  using namespace testing;
  std::vector<Expr> residues;
  for (std::size_t m : {5, 7, 8, 9, 11}) residues.push_back(star(seq(std::vector<Expr>(m, cls("0123456789")))));
  for (const bool keep_trace : {false, true}) {
    SCOPED_TRACE(keep_trace ? "traced" : "untraced");
    const auto build = [&] {
      return build_product_dfa(residues, std::nullopt, residues.size(), {}, {}, keep_trace, false, false).dfa;
    };
    const DFA reference = build();
    ASSERT_GE(reference.num_states(), 27720u);
    bool whole = false;
    const std::int64_t failed = test_support::sweep_large_allocation_failures(build, [&](const DFA& dfa) {
      whole = true;
      EXPECT_EQ(dfa, reference);
    });
    EXPECT_TRUE(whole);
    EXPECT_GT(failed, 4);
  }
}

// A choice of 6,000 literals, whose trie's child table is laid out for all
// their bytes at once.
TEST(SingleExpr, LargeAllocationFailureUnwinds) {
  using namespace testing;
  std::vector<Expr> words;
  for (int i = 0; i < 6000; ++i) words.push_back(lit("w" + std::to_string(i * 7919 % 100000) + "x"));
  const Expr choice = Expr::choice(std::move(words));
  const DFA reference = compile_expr_to_dfa(choice);
  bool whole = false;
  const std::int64_t failed = test_support::sweep_large_allocation_failures(
      [&] { return compile_expr_to_dfa(choice); },
      [&](const DFA& dfa) {
        whole = true;
        EXPECT_EQ(dfa, reference);
      });
  EXPECT_TRUE(whole);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace quenlor::lexer

// Lowering a grammar of thousands of literals while its large allocations
// fail one after the other: each failure unwinds as std::bad_alloc, with no
// terminal table left half grown for the unwinding to destroy, and the
// lowering is whole once memory is back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "named_rules.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/testing/failing_large_allocations.h"

namespace quenlor::grammar {
namespace {

using namespace testing;

TEST(Lower, LargeAllocationFailureUnwinds) {
  std::vector<GrammarExpr> words;
  for (int i = 0; i < 4000; ++i) words.push_back(lit("w" + std::to_string(i) + "x"));
  const NamedGrammar g = grammar({nt("s", alt(std::move(words)))});
  const auto reference = lower(g);
  ASSERT_TRUE(reference.has_value());
  ASSERT_EQ(reference->terminals.size(), 4000u);
  bool whole = false;
  const std::int64_t failed = test_support::sweep_large_allocation_failures(
      [&] { return lower(g); },
      [&](const auto& def) {
        whole = true;
        ASSERT_TRUE(def.has_value());
        EXPECT_EQ(def->terminals, reference->terminals);
        EXPECT_EQ(def->rules.size(), reference->rules.size());
      });
  EXPECT_TRUE(whole);
  EXPECT_GT(failed, 2);
}

}  // namespace
}  // namespace quenlor::grammar

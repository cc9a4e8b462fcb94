// A product build whose large allocations fail one after the other: each
// failure unwinds as std::bad_alloc, with no state lookup left half grown
// for the unwinding to destroy, and the build is whole once memory is back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "pipeline_support.h"
#include "quenlor/lexer/compile/product/product.h"

// Counted from when a test arms it, the n-th allocation of this thread of
// at least kLargeAllocation bytes fails: large enough to be a table's
// arrays, small enough for a test to reach.
namespace {
constexpr std::size_t kLargeAllocation = std::size_t{64} << 10;
thread_local std::int64_t large_allocations_before_failure = -1;  // -1: disarmed
}  // namespace

void* operator new(std::size_t size) {
  if (size >= kLargeAllocation && large_allocations_before_failure >= 0 && large_allocations_before_failure-- == 0) {
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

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
    std::int64_t failed = 0;
    bool whole = false;
    while (!whole && failed < 1000) {
      large_allocations_before_failure = failed;
      try {
        const DFA dfa = build();
        large_allocations_before_failure = -1;
        whole = true;
        EXPECT_EQ(dfa, reference);
      } catch (const std::bad_alloc&) {
        large_allocations_before_failure = -1;
        ++failed;
      }
    }
    EXPECT_TRUE(whole);
    EXPECT_GT(failed, 4);
  }
}

}  // namespace
}  // namespace quenlor::lexer

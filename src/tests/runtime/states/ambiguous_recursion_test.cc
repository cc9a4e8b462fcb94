// Ambiguous and nullable recursion committed byte by byte, and `forced` on
// grammars whose forced run only ends at its byte bound: the step engine's
// work counters (advance and admission steps, graph operation steps) must
// stay within about four times what these grammars take today. Their live
// stacks grow exponentially with the text or with the nesting, so a graph
// that kept one node or one path per stack, or a step that walked each
// height of a stack set on its own, would pass these bounds by orders of
// magnitude long before the 200th byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/import/source_import.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/state/constraint_state.h"
#include "tests/runtime/dynamic_compile_fixture.h"

namespace quenlor::runtime {
namespace {

const std::vector<std::pair<vocab::TokenId, std::string>> kRecursionTokens = {
    {0, "a"}, {1, "b"}, {2, "+"}, {3, "n"}, {4, "("}, {5, ")"}};

std::shared_ptr<const Constraint> compile(const std::string& source, bool lark) {
  const vocab::Vocab vocab = vocab::Vocab::create(kRecursionTokens);
  return test_fixtures::compile_dynamic_fixture(source, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                                lark ? compiler::parse_lark_to_named : compiler::parse_ebnf_to_named)
      .shared_constraint(0);
}

std::uint64_t work() {
  const glr::ParserWorkCounters c = glr::parser_work_counters();
  return c.advance_steps + c.admission_steps + c.graph_steps;
}

std::string nested_stars(int levels) {
  std::string out = "root ::= " + std::string(static_cast<std::size_t>(levels), '(') + "\"a\"";
  for (int i = 0; i < levels; ++i) out += ")*";
  return out;
}

// A graph that blows up can keep one commit or one `forced` busy for minutes
// before the totals are read again; this budget stops the first graph
// operation that grows past it (only when the budget is not read yet in this
// process, as under ctest, which runs each test alone), unless the
// environment gives its own.
struct LowOperationBudget {
  const char* given = std::getenv("QUENLOR_GSS_MAX_OPERATION_STEPS");
  const test_support::ScopedEnv budget{"QUENLOR_GSS_MAX_OPERATION_STEPS", given ? given : "100000"};
};

TEST(AmbiguousRecursion, CommitWorkStaysPolynomial) {
  const LowOperationBudget low_budget;
  struct Case {
    const char* name;
    std::string source;
    bool lark;
    std::string pattern;  // committed cyclically, one byte per commit
    std::uint64_t bound;  // work of 200 commits
  };
  const std::vector<Case> cases = {
      {"nullable pair recursion", "start: start start \"a\" |", true, "a", 200'000},
      {"pair recursion", "start: start start \"a\" | \"a\"", true, "a", 20'000},
      {"ambiguous sum", "start: start \"+\" start | \"n\"", true, "n+", 10'000},
      {"star of a star of a choice", R"(root ::= (("a" | "ab")*)*)", false, "aab", 20'000},
      {"10 nested stars", nested_stars(10), false, "a", 500'000},
      {"30 nested stars", nested_stars(30), false, "a", 4'000'000},
      {"nested counted repeats", "start: (((\"a\")~0..30)~0..30)~0..30", true, "a", 6'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConstraintState state = start(compile(c.source, c.lark));
    const std::uint64_t before = work();
    for (std::size_t i = 0; i < 200; ++i) {
      ASSERT_FALSE(state.commit_bytes(std::string(1, c.pattern[i % c.pattern.size()])).has_value()) << "byte " << i;
      ASSERT_LE(work() - before, c.bound) << "byte " << i;
    }
  }
}

TEST(AmbiguousRecursion, ForcedEndsAtItsBoundWithBoundedWork) {
  const LowOperationBudget low_budget;
  struct Case {
    const char* name;
    std::string source;
    std::uint32_t token;  // forced all the way
    std::uint64_t bound;
  };
  const std::vector<Case> cases = {
      {"pair recursion", "start: start start | \"a\"", 0, 2'000'000},
      // No token spells "x": nothing closes the nesting.
      {"unclosable nesting", "start: \"(\" start \")\" | \"x\"", 4, 200'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConstraintState state = start(compile(c.source, true));
    const std::uint64_t before = work();
    const std::vector<std::uint32_t> forced = state.forced();
    const std::uint64_t used = work() - before;
    EXPECT_EQ(forced, std::vector<std::uint32_t>(10000, c.token));
    EXPECT_LE(used, c.bound);
  }
}

}  // namespace
}  // namespace quenlor::runtime

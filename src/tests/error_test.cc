#include "quenlor/error.h"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenlor {
namespace {

TEST(Error, DisplayAndDebugTexts) {
  struct Case {
    Error error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {Error::grammar_parse("x"), "Grammar parse error: x", "GrammarParse(\"x\")"},
      {Error::compilation("a \"b\"\\"), "Compilation error: a \"b\"\\", "Compilation(\"a \\\"b\\\"\\\\\")"},
      {Error::internal_invariant("m"), "Internal compiler invariant violated: m", "InternalInvariant(\"m\")"},
      {Error::serialization("bad\nheader"), "Serialization error: bad\nheader",
       "Serialization(\"bad\\nheader\")"},
      {Error::state(""), "Constraint state error: ", "State(\"\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CatchInternalInvariant, TurnsAbortsIntoErrors) {
  auto limit = catch_internal_invariant([]() -> int { fail_compilation_resource_limit(""); });
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().kind(), ErrorKind::Compilation);
  EXPECT_EQ(limit.error().message(), "resource limit exceeded: ");

  auto violation = catch_internal_invariant([]() -> int { fail_internal_invariant("rows differ"); });
  ASSERT_FALSE(violation);
  EXPECT_EQ(violation.error(), Error::internal_invariant("rows differ"));
  EXPECT_EQ(violation.error().display(), "Internal compiler invariant violated: rows differ");
}

// A limit carries the variables that set it: those its message quotes, each
// once, unless the raise names them; the text is unchanged either way.
TEST(CatchInternalInvariant, LimitsCarryTheirVariables) {
  struct Case {
    std::function<void()> raise;
    const char* message;
    std::vector<std::string> variables;
  };
  const Case cases[] = {
      {[] { fail_compilation_resource_limit("x exceeds 4 (raise QUENLOR_A_MAX_B2 or QUENLOR_C; QUENLOR_A_MAX_B2=4)"); },
       "resource limit exceeded: x exceeds 4 (raise QUENLOR_A_MAX_B2 or QUENLOR_C; QUENLOR_A_MAX_B2=4)",
       {"QUENLOR_A_MAX_B2", "QUENLOR_C"}},
      {[] { fail_compilation_resource_limit("ran out of 32-bit ids"); }, "resource limit exceeded: ran out of 32-bit ids",
       {}},
      {[] { fail_compilation_resource_limit("the table is full", {"QUENLOR_T_MAX_ROWS"}); },
       "resource limit exceeded: the table is full", {"QUENLOR_T_MAX_ROWS"}},
      // A returned limit raised again is the same error.
      {[] { raise_error(Error::resource_limit("the table is full", {"QUENLOR_T_MAX_ROWS"})); },
       "resource limit exceeded: the table is full", {"QUENLOR_T_MAX_ROWS"}},
  };
  for (const Case& c : cases) {
    auto result = catch_internal_invariant([&]() -> int {
      c.raise();
      return 0;
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_resource_limit());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().limit_variables(), c.variables);
  }
  EXPECT_FALSE(Error::compilation("resource limit exceeded: QUENLOR_X").is_resource_limit());
}

TEST(CatchInternalInvariant, ReturnedValuesAndErrorsPassUnchanged) {
  auto value = catch_internal_invariant([] { return 5; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 5);

  auto own = catch_internal_invariant([]() -> Result<int> { return Unexpected(Error::grammar_parse("g")); });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), Error::grammar_parse("g"));
  auto raised = catch_internal_invariant([]() -> int { raise_error(Error::compilation("no finite parser")); });
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error(), Error::compilation("no finite parser"));

  EXPECT_THROW((void)catch_internal_invariant([]() -> int { throw std::runtime_error("other"); }),
               std::runtime_error);
}

TEST(CatchInternalInvariant, LimitRaisedOnPoolWorkerMatchesCallingThread) {
  auto pooled = catch_internal_invariant([] {
    tbb::parallel_for(0, 256, [](int i) {
      if (i == 200) fail_compilation_resource_limit("budget");
    });
    return 0;
  });
  auto local = catch_internal_invariant([]() -> int { fail_compilation_resource_limit("budget"); });
  ASSERT_FALSE(pooled);
  ASSERT_FALSE(local);
  EXPECT_EQ(pooled.error(), local.error());
  EXPECT_EQ(pooled.error().display(), "Compilation error: resource limit exceeded: budget");
}

}  // namespace
}  // namespace quenlor

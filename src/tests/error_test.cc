#include "quenlor/error.h"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <stdexcept>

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

TEST(CatchInternalInvariant, ReturnedValuesAndErrorsPassUnchanged) {
  auto value = catch_internal_invariant([] { return 5; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 5);

  auto own = catch_internal_invariant([]() -> Result<int> { return Unexpected(Error::grammar_parse("g")); });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), Error::grammar_parse("g"));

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

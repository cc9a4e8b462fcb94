#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/diagnostics_mute.h"
#include "quenlor/invariant/invariant.h"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <string>

namespace quenlor {
namespace {

TEST(CatchCompilationResourceLimit, ReturnsValueOrLimitMessage) {
  auto ok = catch_compilation_resource_limit([] { return 7; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);

  auto limited = catch_compilation_resource_limit([]() -> int {
    fail_compilation_resource_limit(std::string_view("wave budget").data());
  });
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "wave budget");

  auto empty = catch_compilation_resource_limit([]() -> int { fail_compilation_resource_limit(""); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "");
}

TEST(CatchCompilationResourceLimit, LetsOtherAbortsThrough) {
  try {
    (void)catch_compilation_resource_limit([]() -> int { fail_internal_invariant("broken"); });
    FAIL() << "invariant was swallowed";
  } catch (const InternalInvariantViolation& violation) {
    EXPECT_EQ(violation.message(), "broken");
  }
}

TEST(CatchCompilationResourceLimit, WorkReturningAnErrorPassesUnchanged) {
  auto result = catch_compilation_resource_limit(
      [] { return Expected<int, std::string>(Unexpected(std::string("grammar error"))); });
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "grammar error");
}

// A pool worker's abort must reach the joining thread with its type intact.
TEST(PoolTransport, AbortRaisedOnWorkerKeepsItsType) {
  auto limited = catch_compilation_resource_limit([] {
    tbb::parallel_for(0, 64, [](int i) {
      if (i == 37) fail_compilation_resource_limit(std::string("node limit"));
    });
  });
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "node limit");

  tbb::task_group group;
  group.run([] { fail_internal_invariant("on worker"); });
  EXPECT_THROW(group.wait(), InternalInvariantViolation);
}

TEST(InvariantMacro, EvaluatesMessageOnlyOnFailure) {
  int evaluated = 0;
  auto message = [&] {
    ++evaluated;
    return std::string("bad");
  };
  QUENLOR_INVARIANT(1 + 1 == 2, message());
  EXPECT_EQ(evaluated, 0);
  EXPECT_THROW(QUENLOR_INVARIANT(false, message()), InternalInvariantViolation);
  EXPECT_EQ(evaluated, 1);
}

}  // namespace
}  // namespace quenlor

namespace quenlor {
namespace {

TEST(DebugQuote, EscapesLikeDebugTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string_view("\0\x01\x1f\x7f", 4), "\"\\0\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quote(text), quoted);
}

TEST(Diagnostics, WritesWholeFormattedLines) {
  const std::string long_word(2000, 'x');
  ::testing::internal::CaptureStderr();
  diag::line("[quenlor/profile][t] a=%d b=%.3f", 7, 1.5);
  diag::line("%s", long_word.c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[quenlor/profile][t] a=7 b=1.500\n" + long_word + "\n");
}

// A sink prints exactly what the writer prints when it is on (long lines
// and the thread's mute included) and nothing at all when it is null.
TEST(Diagnostics, SinkPrintsOnlyWhenOn) {
  const std::string long_word(2000, 'y');
  static_assert(!diag::Sink().on() && diag::Sink::when(true).on() && !diag::Sink::when(false).on());
  ::testing::internal::CaptureStderr();
  diag::Sink().line("null %d", 1);
  diag::Sink::when(false).line("off %d", 2);
  const diag::Sink on = diag::Sink::when(true);
  on.line("[quenlor/profile][t] a=%d", 3);
  on.line("%s", long_word.c_str());
  {
    const diag::ScopedMute mute;
    on.line("muted %d", 4);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[quenlor/profile][t] a=3\n" + long_word + "\n");
}

}  // namespace
}  // namespace quenlor

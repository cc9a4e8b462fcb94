// The build remainder trace on private recorders: ids, nesting, explicit
// parents, the sorted printing and when it happens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/build_remainder_trace.h"

namespace quenlor::runtime::remainder_trace {
namespace build_remainder_trace_test {

// A recorder whose clock returns `*now` and which keeps what it prints.
struct Recorder {
  Nanos now = 0;
  std::vector<std::string> printed;
  Trace trace{[this] { return now; }, [this](const std::string& text) { printed.push_back(text); }};
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends in a newline";
  return out;
}

// The line's text after its thread key, which varies by thread.
std::string without_thread(const std::string& line) {
  const std::size_t at = line.find(" thread=");
  const std::size_t next = line.find(" begin_ns=");
  return line.substr(0, at) + line.substr(next);
}

std::string pid_prefix() { return "[quenlor-build-event] pid=" + std::to_string(::getpid()) + " "; }

TEST(BuildRemainderTraceTest, NestedSessionsPrintOnceSortedByBeginThenId) {
  Recorder r;
  {
    Session outer(&r.trace, "dynamic.core");
    EXPECT_EQ(outer.id(), 1u);
    EXPECT_EQ(current_span(), 1u);
    r.now = 5;
    { Span a(&r.trace, "grammar.source_nullability"); }
    {
      // A save inside the compile: its own session prints nothing.
      Session inner(&r.trace, "constraint.snapshot_body");
      Span b(&r.trace, "dynamic.runtime_caches");
      r.now = 7;
    }
    EXPECT_TRUE(r.printed.empty());
    // An explicit parent wins over the thread's current span.
    { Span worker(&r.trace, "o2.core.worker", 3); }
    r.now = 9;
  }
  EXPECT_EQ(current_span(), std::nullopt);
  ASSERT_EQ(r.printed.size(), 1u);
  const std::vector<std::string> got = lines(r.printed[0]);
  ASSERT_EQ(got.size(), 5u);
  const std::string p = pid_prefix();
  // Spans 2, 3, 4 and 5 all begin at 5 and print by id.
  const std::vector<std::string> want = {
      p + "id=1 parent=- native_thread=- begin_ns=0 end_ns=9 label=dynamic.core",
      p + "id=2 parent=1 native_thread=- begin_ns=5 end_ns=5 label=grammar.source_nullability",
      p + "id=3 parent=1 native_thread=- begin_ns=5 end_ns=7 label=constraint.snapshot_body",
      p + "id=4 parent=3 native_thread=- begin_ns=5 end_ns=7 label=dynamic.runtime_caches",
      p + "id=5 parent=3 native_thread=- begin_ns=7 end_ns=7 label=o2.core.worker",
  };
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(without_thread(got[i]), want[i]) << got[i];
  EXPECT_NE(got[0].find(" native_thread=- thread="), std::string::npos) << got[0];

  // Ids keep growing in the next session; a span ended outside any session
  // prints with it.
  { Span loose(&r.trace, "temporary_grammar_analysis.destroy"); }
  EXPECT_EQ(r.printed.size(), 1u);
  r.now = 20;
  { Session next(&r.trace, "o2.outer"); }
  ASSERT_EQ(r.printed.size(), 2u);
  const std::vector<std::string> later = lines(r.printed[1]);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(without_thread(later[0]), p + "id=6 parent=- native_thread=- begin_ns=9 end_ns=9 "
                                          "label=temporary_grammar_analysis.destroy");
  EXPECT_EQ(without_thread(later[1]), p + "id=7 parent=- native_thread=- begin_ns=20 end_ns=20 label=o2.outer");
}

TEST(BuildRemainderTraceTest, SessionsOnTwoThreadsPrintTogetherAfterBothEnd) {
  Recorder r;
  std::optional<Session> main_session;
  main_session.emplace(&r.trace, "dynamic.core");
  std::thread([&] {
    // The worker thread has no current span of its own.
    EXPECT_EQ(current_span(), std::nullopt);
    Session other(&r.trace, "o2.outer");
    EXPECT_EQ(other.id(), 2u);
  }).join();
  EXPECT_TRUE(r.printed.empty());
  main_session.reset();
  ASSERT_EQ(r.printed.size(), 1u);
  const std::vector<std::string> got = lines(r.printed[0]);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(" id=1 parent=- "), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(" id=2 parent=- "), std::string::npos) << got[1];
  // Each line names the thread that ended its span.
  EXPECT_NE(got[0].substr(got[0].find(" thread=")), got[1].substr(got[1].find(" thread=")));
}

TEST(BuildRemainderTraceTest, DisabledSpansRecordNothingAndLeaveTheCurrentSpan) {
  Recorder r;
  Session session(&r.trace, "dynamic.core");
  {
    Span off(nullptr, "dynamic.runtime_caches");
    Session off_session(nullptr, "constraint.snapshot_body");
    EXPECT_EQ(off.id(), std::nullopt);
    EXPECT_EQ(off_session.id(), std::nullopt);
    EXPECT_EQ(current_span(), session.id());
  }
  // The unit tests run without QUENLOR_TRACE_BUILD_REMAINDER.
  EXPECT_EQ(Trace::process(), nullptr);
  EXPECT_EQ(Span("dynamic.core").id(), std::nullopt);
}

TEST(BuildRemainderTraceTest, TimesBeyondSixtyFourBitsPrintInFull) {
  Event event;
  event.id = 3;
  event.label = "x";
  event.thread_text = "t";
  event.begin_ns = static_cast<Nanos>(1) << 64;
  event.end_ns = event.begin_ns + 1;
  EXPECT_EQ(format_events({event}, 42),
            "[quenlor-build-event] pid=42 id=3 parent=- native_thread=- thread=t begin_ns=18446744073709551616 "
            "end_ns=18446744073709551617 label=x\n");
}

}  // namespace build_remainder_trace_test
}  // namespace quenlor::runtime::remainder_trace

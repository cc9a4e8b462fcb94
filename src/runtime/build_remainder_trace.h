// The build remainder trace: timed spans over the stages of a dynamic
// compile and of a constraint save, printed as one line each when the
// outermost traced operation (a `Session`) ends.
//
// Spans form a tree: a span's parent is the innermost span open on its
// thread when it opens, or an explicit parent, which worker jobs take from
// the span that spawned them (the per-thread "current span" does not cross
// threads). Ended spans are collected process-wide; when the count of open
// sessions returns to zero they are sorted by (begin, id) and printed to
// stderr as "[quenlor-build-event] pid=.. id=.. parent=.. native_thread=-
// thread=.. begin_ns=.. end_ns=.. label=..". A session nested in another
// (a save during a compile) therefore prints nothing itself.
//
// QUENLOR_TRACE_BUILD_REMAINDER (runtime/switches.h) turns it on, read once.
// Off, a span costs one check of the lazily created process state: no id,
// no clock, no allocation. Tracing never fails a build.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/fork_safe/mutex.h"

namespace quenlor::runtime::remainder_trace {

// Nanoseconds since the trace's epoch.
using Nanos = unsigned __int128;

// One ended span.
struct Event {
  std::optional<std::uint64_t> parent;
  std::optional<std::uint64_t> native_thread;  // never known in this build
  const char* label = "";
  Nanos begin_ns = 0;
  Nanos end_ns = 0;
  std::string thread_text;  // the ending thread's identifier as std::thread::id prints it
  std::uint64_t id = 0;
};

// The printed lines of `events`, ascending by (begin_ns, id), each ending in
// a newline.
std::string format_events(std::vector<Event> events, std::uint32_t pid);

// The recorder of one process: span ids, the open-session count and the
// ended spans not yet printed. Shared by every thread; spans and sessions
// borrow it and it must outlive them.
class Trace {
 public:
  using Clock = std::function<Nanos()>;
  using Sink = std::function<void(const std::string&)>;

  // Times from a monotonic clock whose epoch is now; prints to stderr.
  Trace();
  // For tests: the given clock and printer.
  Trace(Clock clock, Sink sink);
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // The process trace, created at the first call when the switch is on;
  // null when it is off. Lives until the process ends.
  static Trace* process();

 private:
  friend class Span;
  friend class Session;

  Nanos now() const { return clock_(); }
  void record(Event event);
  void open_session() { active_sessions_.fetch_add(1, std::memory_order_relaxed); }
  void close_session();

  Clock clock_;
  Sink sink_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::uint64_t> active_sessions_{0};
  fork_safe::Mutex events_mutex_;
  std::vector<Event> events_;
};

// The id of the innermost enabled span open on this thread.
std::optional<std::uint64_t> current_span();

// One open span, recorded when it is destroyed. Disabled (records nothing)
// when its trace is null. Not movable: it restores its thread's current
// span at the end, so it ends on the thread that opened it.
class Span {
 public:
  // On the process trace. `parent` overrides the thread's current span.
  explicit Span(const char* label, std::optional<std::uint64_t> parent = std::nullopt)
      : Span(Trace::process(), label, parent) {}
  Span(Trace* trace, const char* label, std::optional<std::uint64_t> parent = std::nullopt);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  // None when disabled.
  std::optional<std::uint64_t> id() const {
    return trace_ != nullptr ? std::optional<std::uint64_t>(id_) : std::nullopt;
  }

 private:
  Trace* trace_;
  const char* label_;
  std::uint64_t id_ = 0;
  std::optional<std::uint64_t> parent_;
  std::optional<std::uint64_t> saved_current_;
  Nanos begin_ns_ = 0;
};

// The scope of one traced call: a root span (a child of the span open on
// this thread, if any) and, for the last session to end, the printing of
// every recorded span.
class Session {
 public:
  explicit Session(const char* label) : Session(Trace::process(), label) {}
  Session(Trace* trace, const char* label);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  std::optional<std::uint64_t> id() const { return root_->id(); }

 private:
  // Counted open before the root span opens.
  static Trace* counted(Trace* trace);

  Trace* trace_;
  std::optional<Span> root_;
};

}  // namespace quenlor::runtime::remainder_trace

// The build remainder trace: span ids, per-thread nesting, collection and
// the sorted printing at the end of the last open session.
#include "runtime/build_remainder_trace.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <utility>

#include "quenlor/fork_safe/mutex.h"
#include "runtime/switches.h"

namespace quenlor::runtime::remainder_trace {
namespace {

thread_local std::optional<std::uint64_t> tls_current_span;

void append_decimal(std::string& out, Nanos value) {
  char digits[40];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void append_optional(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value) {
    out += std::to_string(*value);
  } else {
    out.push_back('-');
  }
}

std::string current_thread_text() {
  std::ostringstream text;
  text << std::this_thread::get_id();
  return std::move(text).str();
}

}  // namespace

std::string format_events(std::vector<Event> events, std::uint32_t pid) {
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.begin_ns != b.begin_ns ? a.begin_ns < b.begin_ns : a.id < b.id;
  });
  std::string out;
  for (const Event& event : events) {
    out += "[quenlor-build-event] pid=";
    out += std::to_string(pid);
    out += " id=";
    out += std::to_string(event.id);
    out += " parent=";
    append_optional(out, event.parent);
    out += " native_thread=";
    append_optional(out, event.native_thread);
    out += " thread=";
    out += event.thread_text;
    out += " begin_ns=";
    append_decimal(out, event.begin_ns);
    out += " end_ns=";
    append_decimal(out, event.end_ns);
    out += " label=";
    out += event.label;
    out.push_back('\n');
  }
  return out;
}

Trace::Trace()
    : Trace(
          [epoch = std::chrono::steady_clock::now()] {
            const auto elapsed = std::chrono::steady_clock::now() - epoch;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
            const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
            return static_cast<Nanos>(seconds.count()) * 1'000'000'000u + static_cast<Nanos>(sub.count());
          },
          [](const std::string& text) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
          }) {}

Trace::Trace(Clock clock, Sink sink) : clock_(std::move(clock)), sink_(std::move(sink)) {}

Trace* Trace::process() {
  // Never destroyed: spans may end on pool threads during process exit.
  static Trace* const trace = trace_build_remainder_enabled() ? new Trace() : nullptr;
  return trace;
}

void Trace::record(Event event) {
  const std::lock_guard<fork_safe::Mutex> lock(events_mutex_);
  events_.push_back(std::move(event));
}

void Trace::close_session() {
  if (active_sessions_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::vector<Event> taken;
  {
    const std::lock_guard<fork_safe::Mutex> lock(events_mutex_);
    taken.swap(events_);
  }
  if (taken.empty()) return;
  sink_(format_events(std::move(taken), static_cast<std::uint32_t>(::getpid())));
}

std::optional<std::uint64_t> current_span() { return tls_current_span; }

Span::Span(Trace* trace, const char* label, std::optional<std::uint64_t> parent) : trace_(trace), label_(label) {
  if (trace_ == nullptr) return;
  id_ = trace_->next_id_.fetch_add(1, std::memory_order_relaxed);
  saved_current_ = tls_current_span;
  tls_current_span = id_;
  parent_ = parent ? parent : saved_current_;
  begin_ns_ = trace_->now();
}

Span::~Span() {
  if (trace_ == nullptr) return;
  tls_current_span = saved_current_;
  // Tracing never fails a build: a span that cannot be recorded is lost.
  try {
    const Nanos end_ns = trace_->now();
    trace_->record(Event{parent_, std::nullopt, label_, begin_ns_, end_ns, current_thread_text(), id_});
  } catch (...) {
  }
}

Trace* Session::counted(Trace* trace) {
  if (trace != nullptr) trace->open_session();
  return trace;
}

Session::Session(Trace* trace, const char* label) : trace_(counted(trace)) { root_.emplace(trace_, label); }

Session::~Session() {
  root_.reset();
  if (trace_ == nullptr) return;
  try {
    trace_->close_session();
  } catch (...) {
  }
}

}  // namespace quenlor::runtime::remainder_trace

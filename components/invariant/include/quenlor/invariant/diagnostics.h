// The one writer of the library's profile and diagnostic lines.
//
// Lines go to standard error, each in a single write, so that lines from
// concurrent threads never interleave mid-line. Callers decide whether to
// print (their switches are read once per request); this writer only formats.
#pragma once

namespace quenlor::diag {

// Formats like printf and writes the text plus a newline to standard error.
// `format` carries no trailing newline.
[[gnu::format(printf, 1, 2)]] void line(const char* format, ...);

// Where an algorithm's profile and diagnostic lines go: the writer above, or
// nowhere. A request decides its sink once, from its switches, and hands it
// down by value; an algorithm prints only through `Sink::line`, so that it
// holds no writer call of its own and a null sink prints nothing. Trivially
// copyable; a copy prints where the original does.
class Sink {
 public:
  // The null sink.
  constexpr Sink() noexcept = default;
  // The writer when `on`, else the null sink.
  static constexpr Sink when(bool on) noexcept {
    Sink sink;
    sink.on_ = on;
    return sink;
  }

  constexpr bool on() const noexcept { return on_; }
  // `line` above when the sink is on; nothing otherwise.
  [[gnu::format(printf, 2, 3)]] void line(const char* format, ...) const;

 private:
  bool on_ = false;
};

}  // namespace quenlor::diag

// The diagnostic line writer (see the header).
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/diagnostics_mute.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace quenlor::diag {
namespace {

thread_local unsigned mutes = 0;

// Formats `args` (the caller ends them) and writes the line.
void write_line(const char* format, std::va_list args) {
  if (mutes != 0) return;
  char small[512];
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  std::string text;
  if (static_cast<std::size_t>(n) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(n));
  } else {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  text.push_back('\n');
  // Buffered stderr writes from other code must come out before this line.
  std::fflush(stderr);
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

ScopedMute::ScopedMute() { ++mutes; }
ScopedMute::~ScopedMute() { --mutes; }

void line(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  write_line(format, args);
  va_end(args);
}

void Sink::line(const char* format, ...) const {
  if (!on_) return;
  std::va_list args;
  va_start(args, format);
  write_line(format, args);
  va_end(args);
}

}  // namespace quenlor::diag

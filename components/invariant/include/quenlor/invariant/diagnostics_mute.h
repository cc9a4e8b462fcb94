// Muting the diagnostic writer on one thread.
//
// A request made only to warm shared caches (a compile's start-mask priming)
// runs the same code as a real one, switches and all; while a mute lives on
// its thread, `diag::line` drops that thread's lines, so the request prints
// nothing and the real requests print what they always print. Mutes nest.
#pragma once

namespace quenlor::diag {

class ScopedMute {
 public:
  ScopedMute();
  ~ScopedMute();
  ScopedMute(const ScopedMute&) = delete;
  ScopedMute& operator=(const ScopedMute&) = delete;
};

}  // namespace quenlor::diag

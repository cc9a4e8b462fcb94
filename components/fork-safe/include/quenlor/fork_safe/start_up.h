// Whether the fork-safe locks could register what they need as the library
// loaded.
#pragma once

namespace quenlor::fork_safe {

// Why the locks' process-wide registration failed (the thread-exit key of
// the holders' list, or the fork handlers), or null. A host checks it before
// its first lock and refuses to start when it is set: without them a
// thread's record would stay listed past its exit, or a child could find a
// lock held for ever.
const char* start_up_failure() noexcept;

}  // namespace quenlor::fork_safe

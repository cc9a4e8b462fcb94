// The base component's environment switches; see switches.h.
#include "switches.h"

#include <cstdint>

#include "quenlor/invariant/env.h"

namespace quenlor::base {

Settings Settings::read() {
  Settings s;
  s.record_max_depth = env::number("QUENLOR_RECORD_MAX_DEPTH", 256);
  s.private_heap_disabled = env::falsy_off("QUENLOR_DISABLE_PRIVATE_HEAP", env::kUnicode);
  return s;
}

std::uint64_t record_max_depth() { return Settings::read().record_max_depth; }

}  // namespace quenlor::base

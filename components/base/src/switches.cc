// The base component's environment switches; see switches.h.
#include "switches.h"

#include <cstdint>

#include "quenlor/invariant/env.h"

namespace quenlor::base {

std::uint64_t record_max_depth() {
  static const std::uint64_t value = env::number("QUENLOR_RECORD_MAX_DEPTH", 256);
  return value;
}

}  // namespace quenlor::base

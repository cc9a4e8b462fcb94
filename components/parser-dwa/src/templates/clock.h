// The monotonic clock of the profile records, read in milliseconds.
#pragma once

#include <chrono>

#include "quenlor/invariant/elapsed.h"

namespace quenlor::parser_dwa::templates {

using Clock = std::chrono::steady_clock;
using ::quenlor::ms_since;

}  // namespace quenlor::parser_dwa::templates

// The monotonic clock of the profile records, read in milliseconds.
#pragma once

#include <chrono>

namespace quenlor::parser_dwa::templates {

using Clock = std::chrono::steady_clock;
inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace quenlor::parser_dwa::templates

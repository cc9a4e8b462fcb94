// Elapsed wall time for the profile lines: every component times its phases
// on the steady clock in milliseconds.
#pragma once

#include <chrono>

namespace quenlor {

inline double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return ms_between(start, std::chrono::steady_clock::now());
}

}  // namespace quenlor

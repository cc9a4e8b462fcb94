// Elapsed wall time for the profile lines: every component times its phases
// on the steady clock in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace quenlor {

inline double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return ms_between(start, std::chrono::steady_clock::now());
}

// The clock only when a line will print what it times: a walk run once per
// root or candidate reads it for nothing otherwise.
inline std::chrono::steady_clock::time_point steady_now_if(bool timing) {
  return timing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
}

inline std::uint64_t ns_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace quenlor

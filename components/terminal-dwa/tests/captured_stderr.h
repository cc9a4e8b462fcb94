// Test support: what a piece of work writes to standard error.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace quenlor::terminal_dwa::testing {

inline std::string captured(const std::function<void()>& work) {
  ::testing::internal::CaptureStderr();
  try {
    work();
  } catch (...) {
    (void)::testing::internal::GetCapturedStderr();
    throw;
  }
  return ::testing::internal::GetCapturedStderr();
}

// What a shell command prints (redirect inside `command` to take stderr);
// empty when it cannot start.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

}  // namespace quenlor::terminal_dwa::testing

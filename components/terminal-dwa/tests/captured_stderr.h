// Test support: what a piece of work writes to standard error, what a shell
// command prints, and the probe executable that tests run in fresh processes.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "quenlor/invariant/testing/run_files.h"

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

// The settings probe (tests/probe.cc), which the build puts beside the test
// executable.
inline std::string probe_executable() { return test_support::executable_beside("quenlor_terminal-dwa_probe"); }

}  // namespace quenlor::terminal_dwa::testing

// Test support: what a piece of work writes to standard error.
#pragma once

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

}  // namespace quenlor::terminal_dwa::testing

// The error message of a result that a test expects to be an error.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "quenlor/error.h"

namespace quenlor::testing {

template <typename T>
std::string message_of(const Result<T>& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? std::string() : result.error().message();
}

}  // namespace quenlor::testing

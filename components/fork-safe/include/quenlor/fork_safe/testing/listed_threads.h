// For tests: how many threads the fork handlers read a count of, each one a
// thread that took a fork-safe lock and has not exited.
#pragma once

#include <cstddef>

namespace quenlor::fork_safe::testing {

std::size_t listed_thread_count();

}  // namespace quenlor::fork_safe::testing

// For tests only: runs work as a task whose group a failing sibling has
// cancelled, so that parallel loops below it skip their bodies unless they
// run in a context of their own.
#pragma once

#include <oneapi/tbb/task_group.h>

namespace quenlor::fork_safe::testing {

template <typename F>
void in_cancelled_group(F&& work) {
  tbb::task_group_context context;
  tbb::task_group group(context);
  group.run_and_wait([&] {
    context.cancel_group_execution();
    work();
  });
}

}  // namespace quenlor::fork_safe::testing

// The drain loop behind Rc's last release: destructors that drop further last
// references queue them here instead of recursing, so freeing a deep chain of
// nodes costs a loop, not a stack frame per node.
#include "quenlor/glr/gss/rc.h"

#include <utility>
#include <vector>

namespace quenlor::glr::detail {
namespace {

struct PendingRelease {
  bool draining = false;
  std::vector<std::pair<void*, void (*)(void*)>> queue;
};

thread_local PendingRelease pending;

}  // namespace

void rc_prepare_thread() noexcept { (void)pending.draining; }

void rc_release_last(void* object, void (*destroy)(void*)) noexcept {
  PendingRelease& state = pending;
  if (state.draining) {
    state.queue.emplace_back(object, destroy);
    return;
  }
  state.draining = true;
  destroy(object);
  while (!state.queue.empty()) {
    auto [next, next_destroy] = state.queue.back();
    state.queue.pop_back();
    next_destroy(next);
  }
  state.draining = false;
}

}  // namespace quenlor::glr::detail

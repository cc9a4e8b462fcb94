// Runs one commit on a state so that a raised failure leaves the state as the
// commit found it: a parser resource limit becomes a failed commit with its
// text, any other exception is rethrown after the restore. Shared by the
// plain commits and the tooling's profiled ones, so every commit runs with
// the state's caches of lower unions open. `inner` gets the stacks as the
// commit found them, which the mask carry-over compares with too.
#pragma once

#include <string>
#include <utility>

#include "quenlor/glr/gss/detail/post_order.h"
#include "quenlor/glr/gss/lower_set_caches.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/state/constraint_state.h"
#include "runtime/switches.h"

namespace quenlor::runtime {

// `bytes`: how many bytes the commit takes at once (its stack-work budget
// scales with them); 1 for a token.
template <typename F>
Expected<void, std::string> guarded_commit(ConstraintState& state, F&& inner, std::uint64_t bytes = 1) {
  glr::LowerSetCacheScope scope(state.lower_set_caches());
  const glr::RequestStepScope request(gss_max_request_steps, bytes);
  // Graph handles only, and a counted run's shared: keeping the old map
  // costs a reference count per entry outside the run.
  ConstraintState::Checkpoint before = state.checkpoint();
  try {
    // A parser budget reached by this input (deep nesting, an ambiguity
    // that keeps growing) fails the commit and leaves the state as it was.
    Expected<Expected<void, std::string>, std::string> result =
        catch_compilation_resource_limit([&] { return inner(std::as_const(before)); });
    if (result) return *std::move(result);
    state.restore(std::move(before));
    return Unexpected(std::string(kParserResourceLimit) + std::move(result).error());
  } catch (...) {
    state.restore(std::move(before));
    throw;
  }
}

}  // namespace quenlor::runtime

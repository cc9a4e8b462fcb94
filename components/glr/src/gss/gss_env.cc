// Process-wide limits and switches of the graph-structured stack, each read
// once from the environment, and the operation step counter.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <string>

#include "quenlor/glr/gss/detail/post_order.h"
#include "quenlor/glr/gss/lower.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

std::atomic<std::uint64_t> operation_steps_total{0};
thread_local detail::RequestSteps* open_request = nullptr;
thread_local detail::RequestSteps request_steps;

}  // namespace

std::uint64_t gss_operation_steps_total() { return operation_steps_total.load(std::memory_order_relaxed); }

void check_stack_depth(std::uint64_t depth) {
  if (depth <= gss_max_stack_depth()) return;
  fail_compilation_resource_limit("graph-structured stack depth " + std::to_string(depth) +
                                  " exceeded QUENLOR_GSS_MAX_STACK_DEPTH=" + std::to_string(gss_max_stack_depth()),
                                  {"QUENLOR_GSS_MAX_STACK_DEPTH"});
}

RequestStepScope::RequestStepScope(std::uint64_t (*limit)(), std::uint64_t units) {
  if (open_request != nullptr) return;
  request_steps = detail::RequestSteps{0, 0, limit, std::max<std::uint64_t>(units, 1)};
  open_request = &request_steps;
  outer_ = true;
}

RequestStepScope::~RequestStepScope() {
  if (outer_) open_request = nullptr;
}

namespace detail {

RequestSteps* open_request_steps() {
  if (open_request != nullptr && open_request->read_limit != nullptr) {
    const std::uint64_t one = open_request->read_limit();
    const std::uint64_t units = open_request->units;
    open_request->per_unit = one;
    open_request->limit = one > std::numeric_limits<std::uint64_t>::max() / units
                              ? std::numeric_limits<std::uint64_t>::max()
                              : one * units;
    open_request->read_limit = nullptr;
  }
  return open_request;
}

void add_operation_steps(std::uint64_t steps) { operation_steps_total.fetch_add(steps, std::memory_order_relaxed); }

void fail_operation_steps(const char* operation) {
  fail_compilation_resource_limit(std::string("graph-structured stack operation ") + operation +
                                  " exceeded QUENLOR_GSS_MAX_OPERATION_STEPS=" +
                                  std::to_string(gss_max_operation_steps()), {"QUENLOR_GSS_MAX_OPERATION_STEPS"});
}

// The operation that crosses the limit is not named: which one does depends
// on what the caches (keyed by address) remembered, and the text must not.
// The text names the variable's value, and the commit's bytes where the
// budget was scaled by them.
void fail_request_steps() {
  std::string text = "graph-structured stack operations of one request exceeded QUENLOR_GSS_MAX_REQUEST_STEPS=" +
                     std::to_string(open_request->per_unit);
  if (open_request->units > 1) text += " per byte of a " + std::to_string(open_request->units) + "-byte commit";
  fail_compilation_resource_limit(text, {"QUENLOR_GSS_MAX_REQUEST_STEPS"});
}

}  // namespace detail
}  // namespace quenlor::glr

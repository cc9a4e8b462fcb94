// Process-wide limits and switches of the graph-structured stack, each read
// once from the environment, and the operation step counter.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "quenlor/glr/gss/detail/post_order.h"
#include "quenlor/glr/gss/lower.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

std::atomic<std::uint64_t> operation_steps_total{0};

}  // namespace

std::uint64_t gss_operation_steps_total() { return operation_steps_total.load(std::memory_order_relaxed); }

void check_stack_depth(std::uint64_t depth) {
  if (depth <= gss_max_stack_depth()) return;
  fail_compilation_resource_limit("graph-structured stack depth " + std::to_string(depth) +
                                  " exceeded QUENLOR_GSS_MAX_STACK_DEPTH=" + std::to_string(gss_max_stack_depth()),
                                  {"QUENLOR_GSS_MAX_STACK_DEPTH"});
}

namespace detail {

void add_operation_steps(std::uint64_t steps) { operation_steps_total.fetch_add(steps, std::memory_order_relaxed); }

void fail_operation_steps(const char* operation) {
  fail_compilation_resource_limit(std::string("graph-structured stack operation ") + operation +
                                  " exceeded QUENLOR_GSS_MAX_OPERATION_STEPS=" +
                                  std::to_string(gss_max_operation_steps()), {"QUENLOR_GSS_MAX_OPERATION_STEPS"});
}

}  // namespace detail
}  // namespace quenlor::glr

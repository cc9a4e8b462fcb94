// Process-wide limits and switches of the graph-structured stack, each read
// once from the environment, and the operation step counter.
#include <atomic>
#include <cstdlib>
#include <string>

#include "quenlor/glr/gss/detail/post_order.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

std::atomic<std::uint64_t> operation_steps_total{0};

}  // namespace

std::uint64_t gss_operation_steps_total() { return operation_steps_total.load(std::memory_order_relaxed); }

std::uint64_t gss_max_operation_steps() {
  static const std::uint64_t limit = env::number("QUENLOR_GSS_MAX_OPERATION_STEPS", 500'000'000ULL);
  return limit;
}

namespace detail {

void add_operation_steps(std::uint64_t steps) { operation_steps_total.fetch_add(steps, std::memory_order_relaxed); }

void fail_operation_steps(const char* operation) {
  fail_compilation_resource_limit(std::string("graph-structured stack operation ") + operation +
                                  " exceeded QUENLOR_GSS_MAX_OPERATION_STEPS=" +
                                  std::to_string(gss_max_operation_steps()));
}

}  // namespace detail
}  // namespace quenlor::glr

// The explicit-stack driver behind every recursive operation on the graph
// (merges, pops, fusing, rebuilding maps, building from stacks).
//
// A task is entered once: `enter` either answers it at once (a base case or
// a memo hit) or lists the sub-tasks it needs and keeps what it will need
// later in a context. Once all sub-tasks have answered, in order, `exit`
// combines their results. The call stack stays flat however deep the graph
// is; each operation counts its steps against one process-wide budget, and
// against its request's, so that a graph blown up by its input ends in a
// resource-limit error instead of running without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {

// Steps one operation may take: QUENLOR_GSS_MAX_OPERATION_STEPS (number rule,
// read once), default 1,000,000.
std::uint64_t gss_max_operation_steps();
// Steps of every operation so far, all threads (a debug counter).
std::uint64_t gss_operation_steps_total();
// One request of a state (a mask, a commit, its forced tokens): the steps of
// every operation it runs on this thread count against one budget, so that
// many operations, each within its own budget, still end in a resource-limit
// error. A scope opened inside another on the same thread (an alternative's
// mask inside a union's, the probes of forced tokens) joins the outer one.
// Work outside any request (compiles, tests) counts only per operation.
// `limit` gives the request's budget (the caller's settings table reads it,
// QUENLOR_GSS_MAX_REQUEST_STEPS); it is called by the request's first
// operation only, so that a request that runs none (a cached mask) reads
// nothing. A request that commits `units` bytes at once gets the budget
// that many one-byte commits would have, so that a long text committed in
// one call is not refused where the same text committed a token at a time
// passes.
class RequestStepScope {
 public:
  explicit RequestStepScope(std::uint64_t (*limit)(), std::uint64_t units = 1);
  ~RequestStepScope();
  RequestStepScope(const RequestStepScope&) = delete;
  RequestStepScope& operator=(const RequestStepScope&) = delete;

 private:
  bool outer_ = false;
};

namespace detail {

struct RequestSteps {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;  // per_unit x units, saturated
  std::uint64_t (*read_limit)() = nullptr;  // until the first operation
  std::uint64_t units = 1;
  std::uint64_t per_unit = 0;  // the variable's value, for the error text
};
// The open request's count on this thread, its limit read by the first
// call inside the request; null outside any request.
RequestSteps* open_request_steps();

[[noreturn]] void fail_operation_steps(const char* operation);
[[noreturn]] void fail_request_steps();
void add_operation_steps(std::uint64_t steps);

// Counts the steps of one operation against its budget and the open
// request's, and into the total when the operation ends.
class StepBudget {
 public:
  explicit StepBudget(const char* operation)
      : operation_(operation), limit_(gss_max_operation_steps()), request_(open_request_steps()) {}
  ~StepBudget() { add_operation_steps(steps_); }
  StepBudget(const StepBudget&) = delete;
  StepBudget& operator=(const StepBudget&) = delete;
  void step() {
    if (++steps_ > limit_) [[unlikely]] fail_operation_steps(operation_);
    if (request_ != nullptr && ++request_->used > request_->limit) [[unlikely]] fail_request_steps();
  }

 private:
  const char* operation_;
  std::uint64_t limit_;
  RequestSteps* request_;
  std::uint64_t steps_ = 0;
};

// Ops provides the types Task, Ctx and Result and the two members
//   std::optional<Result> enter(const Task&, Ctx&, std::vector<Task>& subtasks);
//   Result exit(const Task&, Ctx&, std::span<Result> results);
template <typename Ops>
typename Ops::Result run_post_order(Ops& ops, typename Ops::Task root, const char* operation) {
  using Task = typename Ops::Task;
  using Ctx = typename Ops::Ctx;
  using Result = typename Ops::Result;
  struct Item {
    Task task;
    Ctx ctx;
    std::uint32_t pending = 0;
    bool exiting = false;
  };
  StepBudget budget(operation);
  std::vector<Item> work;
  std::vector<Result> results;
  std::vector<Task> subtasks;
  work.push_back(Item{std::move(root), Ctx{}, 0, false});
  while (!work.empty()) {
    budget.step();
    if (!work.back().exiting) {
      Item item = std::move(work.back());
      work.pop_back();
      subtasks.clear();
      if (std::optional<Result> now = ops.enter(item.task, item.ctx, subtasks)) {
        results.push_back(std::move(*now));
        continue;
      }
      const auto n = static_cast<std::uint32_t>(subtasks.size());
      item.pending = n;
      item.exiting = true;
      work.push_back(std::move(item));
      for (std::size_t i = n; i-- > 0;) work.push_back(Item{std::move(subtasks[i]), Ctx{}, 0, false});
    } else {
      Item item = std::move(work.back());
      work.pop_back();
      const std::size_t first = results.size() - item.pending;
      Result combined = ops.exit(item.task, item.ctx, std::span<Result>(results.data() + first, item.pending));
      results.resize(first);
      results.push_back(std::move(combined));
    }
  }
  QUENLOR_INVARIANT(results.size() == 1, "post-order driver lost a result");
  return std::move(results.back());
}

}  // namespace detail
}  // namespace quenlor::glr

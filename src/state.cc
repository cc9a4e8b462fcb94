// The public state operations: each calls the runtime state directly (whose
// own operations open the state's caches of lower unions). An allocation
// failure inside a mask, a commit or the forced tokens names that call in
// its MemoryError.
#include "quenlor/state.h"

#include <utility>

#include "quenlor/invariant/memory_reserve.h"

#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/state/dynamic_constraint_state.h"
#include "runtime/state/constraint_state.h"

namespace quenlor {

void StateDeleter::operator()(runtime::ConstraintState* state) const noexcept { delete state; }
void StateDeleter::operator()(runtime::DynamicConstraintState* state) const noexcept { delete state; }

StateHandle start(std::shared_ptr<const runtime::Constraint> constraint) {
  // A load under the profiling switch skips the run-time caches a state
  // reads; refuse plainly instead of failing deep inside the first mask.
  if (constraint->runtime_backend == runtime::ConstraintRuntimeBackend::Dynamic &&
      constraint->saved.serialized_artifact_cache != nullptr && !constraint->dynamic_tables.dynamic_mask_vocab.initialized()) {
    throw UsageError(Error::state("this constraint was loaded with QUENLOR_SKIP_RUNTIME_REBUILD_FOR_PROFILE set and has "
                                  "no runtime caches to start a state from").display());
  }
  return StateHandle(new runtime::ConstraintState(runtime::start(std::move(constraint))));
}

DynamicStateHandle start(const runtime::DynamicConstraint& constraint) {
  return DynamicStateHandle(new runtime::DynamicConstraintState(constraint.start()));
}

StateHandle clone(const runtime::ConstraintState& state) {
  return StateHandle(new runtime::ConstraintState(state.clone_for_caller()));
}

std::optional<Error> fill_mask(const runtime::ConstraintState& state, std::span<std::uint32_t> mask) {
  return memory::naming_allocation_stage("the mask", [&] { return state.fill_mask(mask); });
}
std::optional<Error> fill_mask(const runtime::DynamicConstraintState& state, std::span<std::uint32_t> mask) {
  return memory::naming_allocation_stage("the mask", [&] { return state.fill_mask(mask); });
}

std::optional<Error> commit_token(runtime::ConstraintState& state, std::uint32_t token_id) {
  return memory::naming_allocation_stage("the commit", [&] { return state.commit_token(token_id); });
}
std::optional<Error> commit_token(runtime::DynamicConstraintState& state, std::uint32_t token_id) {
  return memory::naming_allocation_stage("the commit", [&] { return state.commit_token(token_id); });
}
std::optional<Error> commit_bytes(runtime::ConstraintState& state, std::string_view bytes) {
  return memory::naming_allocation_stage("the commit", [&] { return state.commit_bytes(bytes); });
}
std::optional<Error> commit_bytes(runtime::DynamicConstraintState& state, std::string_view bytes) {
  return memory::naming_allocation_stage("the commit", [&] { return state.commit_bytes(bytes); });
}

std::vector<std::uint32_t> forced(const runtime::ConstraintState& state) {
  return memory::naming_allocation_stage("the forced tokens", [&] { return state.forced(); });
}
std::vector<std::uint32_t> forced(const runtime::DynamicConstraintState& state) {
  return memory::naming_allocation_stage("the forced tokens", [&] { return state.forced(); });
}
bool is_accepting(const runtime::ConstraintState& state) { return state.is_accepting(); }
bool is_accepting(const runtime::DynamicConstraintState& state) { return state.is_accepting(); }
bool is_rejected(const runtime::ConstraintState& state) { return state.is_rejected(); }
bool is_rejected(const runtime::DynamicConstraintState& state) { return state.is_rejected(); }

Error parser_resource_limit_error(std::string message) {
  return Error::state(std::string(runtime::kParserResourceLimit) + std::move(message));
}

}  // namespace quenlor

// Sequence states as the public API hands them out.
//
// A state is one sequence's parse position over a compiled constraint: a
// `runtime::ConstraintState` over one `runtime::Constraint`, or a
// `runtime::DynamicConstraintState` over the live alternatives of a
// `runtime::DynamicConstraint`. A state holds shared handles to the
// constraints it runs on, so it may outlive every other holder of them. A
// state is used by one thread at a time; commits change it, queries and
// mask fills only read it (its private caches aside).
//
// Token masks: bit (id mod 32) of word (id div 32) is set exactly for the
// tokens allowed next; end tokens only where the state accepts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/error.h"

namespace quenlor {

namespace runtime {
class Constraint;
class ConstraintState;
class DynamicConstraint;
class DynamicConstraintState;
}  // namespace runtime

// Destroys a state where its type is complete, so that holders need not
// see it.
struct StateDeleter {
  void operator()(runtime::ConstraintState* state) const noexcept;
  void operator()(runtime::DynamicConstraintState* state) const noexcept;
};
using StateHandle = std::unique_ptr<runtime::ConstraintState, StateDeleter>;
using DynamicStateHandle = std::unique_ptr<runtime::DynamicConstraintState, StateDeleter>;

// A new state at the start of the language; it shares `constraint`.
StateHandle start(std::shared_ptr<const runtime::Constraint> constraint);
// A new state with every alternative live, each started on the dynamic road;
// the state shares the alternatives, so `constraint` may go away first.
DynamicStateHandle start(const runtime::DynamicConstraint& constraint);
// An independent copy: the same stacks, generation and terminated flag,
// fresh scratch, no cached mask.
StateHandle clone(const runtime::ConstraintState& state);

// Writes every word of `mask` with the state's token mask; words past the
// constraint's mask length are zero, and so is the whole buffer once the
// state has terminated. A buffer shorter than the mask length is refused
// with an error and left untouched: that is the only error. A parser
// resource limit is raised (`CompilationResourceLimit`) with the buffer
// untouched.
std::optional<Error> fill_mask(const runtime::ConstraintState& state, std::span<std::uint32_t> mask);
std::optional<Error> fill_mask(const runtime::DynamicConstraintState& state, std::span<std::uint32_t> mask);

// Commits a model token or raw bytes. A failure answers a State error
// ("Constraint state error: ..." once displayed); see each runtime state
// for what a failed commit leaves behind.
std::optional<Error> commit_token(runtime::ConstraintState& state, std::uint32_t token_id);
std::optional<Error> commit_token(runtime::DynamicConstraintState& state, std::uint32_t token_id);
std::optional<Error> commit_bytes(runtime::ConstraintState& state, std::string_view bytes);
std::optional<Error> commit_bytes(runtime::DynamicConstraintState& state, std::string_view bytes);

// Queries; `forced` and `is_accepting` may raise a parser resource limit,
// after which the state is as it was.
std::vector<std::uint32_t> forced(const runtime::ConstraintState& state);
std::vector<std::uint32_t> forced(const runtime::DynamicConstraintState& state);
bool is_accepting(const runtime::ConstraintState& state);
bool is_accepting(const runtime::DynamicConstraintState& state);
bool is_rejected(const runtime::ConstraintState& state);
bool is_rejected(const runtime::DynamicConstraintState& state);

// The State error a query reports when it reached a parser resource limit
// with `message`: "parser resource limit: {message}", worded as a commit's.
Error parser_resource_limit_error(std::string message);

}  // namespace quenlor

// Decisions of the template-boundary installation of a composed
// constraint, read off its overlay: whether the installation is needed at
// all, whether the root call candidates can be taken from a prepared root
// boundary, and whether a component's lexical shard walk must keep the
// paths that leave the component and come back into it.
//
// All three only read the constraint; they run on the installing thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "compiler/composition/template_follow_support.h"
#include "quenlor/error.h"
#include "quenlor/invariant/expected.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/scoped_program.h"

namespace quenlor::compiler::template_boundary {

// Whether the constraint or one of its children (recursively) has component
// boundaries to prepare: never without an authoritative segmented overlay
// with components and links, nor when a component boundary walks a
// terminal trie or has a static parser without a parser-level automaton;
// then yes when the backend is Dynamic or some boundary is computed
// directly; otherwise as its first child that needs them.
bool needs_static_boundaries(const runtime::Constraint& constraint);

// The root boundary's candidate tokens (ascending; shared, not copied) when
// every component is a flat template parser, no link enters a nullable
// child start, and component 0's boundary is a direct shard that starts at
// component 0 and lists its candidates; otherwise none.
std::shared_ptr<const std::vector<std::uint32_t>> prepared_root_call_candidates(const runtime::Constraint& constraint);

// The follow rows of scoped programs: per ordinary program (the first
// `ordinary`), the ordinary programs that can never directly follow it,
// within a work budget (an exhausted budget returns partial rows), or an
// error text.
using ScopedFollowRows = absl::FunctionRef<Expected<template_follow_support::DisallowedRows, std::string>(
    std::span<const runtime::parser_backend::ScopedProgram> programs, std::size_t ordinary, std::uint64_t budget)>;

// Whether the shard walk of `component` must keep its same-owner paths:
// always when the call closure is not certified, never for the root, always
// when the root or the component is itself composed or the root calls the
// component through no slot; otherwise exactly when some slot program of
// the root's calls into the component may be directly followed by another
// (`rows` over those programs, all ordinary, with the follow support's
// kSameOwnerFollowBudget; a row that does not list every program). An error
// of `rows` is a Compilation error; a missing overlay, component or template
// parser is an invariant failure.
Expected<bool, Error> retain_same_owner_paths(const runtime::Constraint& constraint, std::uint32_t component,
                                              bool closure_certified, ScopedFollowRows rows);

}  // namespace quenlor::compiler::template_boundary

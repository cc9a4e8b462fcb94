// The switch readers of the boundary token-crossing analysis, and its
// settings table.
//
// Two rules serve the boundary shortcuts. `enabled` is the default-on rule:
// unset is on; a set value (bytes that are not UTF-8 kept, so such a value
// is on) is trimmed of Unicode white space, its ASCII letters lowered, and
// is off exactly for "", "0", "no", "off" and "false". `bounded_usize` reads
// a bounded number: unset or not UTF-8 gives the default unchecked; a set
// value must be an unsigned decimal (one optional "+") within the bounds,
// else there is no result and the caller decides. Neither caches: a switch
// is read at each call of the function that names it below.
#pragma once

#include <cstdint>
#include <optional>

namespace quenlor::compiler::boundary_env {

bool enabled(const char* name);
std::optional<std::uint64_t> bounded_usize(const char* name, std::uint64_t default_value, std::uint64_t min,
                                           std::uint64_t max);

// ---- Settings, read at each call.

// QUENLOR_BOUNDARY_BATCHED_TOKEN_SUPPORT, default-on: accepted tokens come
// from the batched terminal summary first.
bool batched_token_support();
// QUENLOR_BOUNDARY_SUMMARIZE_AFTER_MIN, default-on: scoped outputs are
// minimized before their accepted tokens are read (off: after).
bool summarize_after_min();
// QUENLOR_PROFILE_COMPOSE or QUENLOR_PROFILE_COMPILE, presence: the
// boundary profile lines.
bool profile_boundary();
// QUENLOR_BOUNDARY_FACTORED_QUERY_VIEW, default-on: the query view comes
// from the flat-table footprint before the plain one.
bool factored_query_view();
// QUENLOR_BOUNDARY_ROOT_SUPPORT_BOUND, default-on: the start state's weights
// decide the fresh-dead-class proof where they can.
bool root_support_bound();
// QUENLOR_VALIDATE_BOUNDARY_FACTORED_QUERY_VIEW, presence.
bool validate_factored_query_view();
// QUENLOR_VALIDATE_BOUNDARY_QUERY_VIEW, presence.
bool validate_query_view();
// QUENLOR_BOUNDARY_FOLLOW_ROW_QUOTIENT, default-on: the scoped adjacency is
// restored in the boundary (shared follow-row) mode.
bool follow_row_quotient();

// QUENLOR_VALIDATE_BOUNDARY_BATCHED_TOKEN_SUPPORT, presence: the batched
// accepted-token summary is checked against the plain accepted weight.
bool validate_batched_token_support();
// QUENLOR_PROFILE_COMPOSE, presence: the terminal summary's profile line.
bool profile_compose();

}  // namespace quenlor::compiler::boundary_env

// Unstable entry points for tooling and benchmarks, outside the public API:
// parser introspection of constraints and states, self-timing fills and
// commits, weight-cache maintenance and statistics, and the JSON Schema
// shape counts. No compatibility promise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/grammar.h"
#include "quenlor/vocabulary.h"

namespace quenlor {

namespace runtime {
class Constraint;
class ConstraintState;
}  // namespace runtime

namespace tooling {

// ---- Constraints.

// The parser a compiled constraint runs on: every constraint of this build
// keeps its LR table, so `LrTable`.
ParserBackend parser_backend(const runtime::Constraint& constraint);
// States of the retained LR table; a constraint without one is an invariant
// failure.
std::uint32_t num_parser_states(const runtime::Constraint& constraint);
// One display name per terminal id.
const std::vector<std::string>& terminal_display_names(const runtime::Constraint& constraint);

// ---- States.

std::size_t parser_path_count(const runtime::ConstraintState& state, std::size_t limit);
std::size_t parser_root_count(const runtime::ConstraintState& state);

// Per tokenizer state (ascending): stacks as parser states top first, each
// with one disallow record as (state, terminals) groups.
using DisallowGroups = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
using ListedStack = std::pair<std::vector<std::uint32_t>, DisallowGroups>;
using StackListing = std::vector<std::pair<std::uint32_t, std::vector<ListedStack>>>;
StackListing debug_parser_stacks(const runtime::ConstraintState& state);

// Field names and values of a profiled mask fill, "total_ns" first.
std::span<const char* const> mask_fill_profile_names();
using MaskFillProfile = std::array<std::uint64_t, 76>;

// The ordinary fill and commit, timed; errors are the plain texts ("mask
// buffer is smaller than constraint mask", a commit's own text). A parser
// resource limit in a fill is raised as in `fill_mask`; in a commit it is
// the text "parser resource limit: {}" with the state restored.
Expected<MaskFillProfile, std::string> fill_mask_profiled(const runtime::ConstraintState& state,
                                                          std::span<std::uint32_t> mask);
Expected<std::uint64_t, std::string> fill_mask_timed_ns(const runtime::ConstraintState& state,
                                                        std::span<std::uint32_t> mask);
Expected<std::uint64_t, std::string> commit_token_timed_ns(runtime::ConstraintState& state, std::uint32_t token_id);

// ---- Weight caches.

// Drops dead interner entries.
void clear_stale_weights();
// Every thread empties its weight-operation and weight-hash memos at its
// next use.
void clear_weight_op_caches();

// The weight-cache counters and the vocabulary's derived-data entries (0
// without a vocabulary), as (name, value) in field order.
std::vector<std::pair<const char*, std::uint64_t>> compiler_cache_stats(const Vocab* vocab);

// ---- JSON Schema.

// The eleven source-shape counts of a JSON Schema document; the JSON
// reader's message for malformed text.
Expected<std::array<std::uint64_t, 11>, std::string> auto_json_schema_shape_counts(std::string_view text);

}  // namespace tooling
}  // namespace quenlor

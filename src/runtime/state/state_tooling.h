// Introspection and self-timing entry points of a `ConstraintState`, for
// tooling and benchmarks: stack counts and listings, and a mask fill and a
// token commit that measure themselves. Each fill and commit takes the very
// road of `fill_mask` and `commit_token` and leaves the state as they would.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/tooling.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::runtime {

// Stacks one tokenizer state may hold before `debug_parser_stacks` gives up.
inline constexpr std::size_t kDebugStackListLimit = 4096;

// Stacks over every tokenizer state, never more than `limit`.
std::size_t parser_path_count(const ParserStateMap& map, std::size_t limit);
// Distinct top parser states per tokenizer state, summed over the entries.
std::size_t parser_root_count(const ParserStateMap& map);
// Branch nodes above the accumulators (stacks whose accumulators differ part
// there), summed over the entries: what a commit rebuilds when every stack's
// accumulator moves on.
std::size_t parser_upper_node_count(const ParserStateMap& map);

// One listed stack: parser states top first, and one disallow record as
// (state, terminals) groups ascending by state.
using tooling::DisallowGroups;
using tooling::ListedStack;
using tooling::StackListing;

// Every stack of every tokenizer state, the tokenizer states ascending (a
// state held twice is listed once, its stacks merged), each state's stacks
// sorted and without repeats. A stack alive under several alternative
// disallow records is listed once per record. More than
// `kDebugStackListLimit` stacks in one entry is an invariant failure
// ("stack enumeration exceeded explicit limit").
StackListing debug_parser_stacks(const ParserStateMap& map);

// Field names of a mask-fill profile, in order; "total_ns" first.
using tooling::MaskFillProfile;
inline constexpr std::size_t kMaskFillProfileFields = std::tuple_size_v<MaskFillProfile>;
extern const std::array<const char*, kMaskFillProfileFields> kMaskFillProfileNames;

// The ordinary fill of the whole `mask`, timed. `total_ns` always; the
// `cache_hit` flag when the body came from the state's mask cache. The
// engine records no per-phase counters, so every other field is 0. A buffer
// shorter than the mask is the error "mask buffer is smaller than
// constraint mask" with the buffer untouched.
Expected<MaskFillProfile, std::string> fill_mask_profiled(const ConstraintState& state,
                                                          std::span<std::uint32_t> mask);
Expected<std::uint64_t, std::string> fill_mask_timed_ns(const ConstraintState& state, std::span<std::uint32_t> mask);

// `commit_token_raw`, timed: nanoseconds, or the commit's own text. Like
// `commit_token` it turns a parser resource limit into "parser resource
// limit: {}" with the state restored.
Expected<std::uint64_t, std::string> commit_token_timed_ns(ConstraintState& state, std::uint32_t token_id);

// The token commit on the profiled driver (the general scan), with its
// record; same guard and texts as `commit_token_timed_ns`. An end token
// records nothing. A constraint without its LR table commits as
// `commit_token_timed_ns` and records the total only.
Expected<tooling::CommitProfile, std::string> commit_token_profiled(ConstraintState& state, std::uint32_t token_id);
// The same, recording every parser advance; then the state's stacks. A
// constraint without its LR table (compiled on a road other than FAST_BUILD,
// or composed or installed) is refused, the state left as it was.
Expected<tooling::PerAdvanceCommit, std::string> commit_token_per_advance(ConstraintState& state,
                                                                         std::uint32_t token_id);

}  // namespace quenlor::runtime

// The joined tokenizer of a composition as one dense table for the boundary
// analysis: per state 256 cells holding the target of each byte, u32::MAX
// for none, written straight into one shared buffer that every shard walk
// reads. Row s is exactly what Tokenizer::fill_transition_row writes for s.
//
// Tokenizers with virtual runtimes (their states are made lazily and have no
// plain rows) and tokenizers above the state limit are refused; the caller
// then builds the ordinary flat table instead.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::compiler::boundary_flat_transitions {

using SharedTable = std::shared_ptr<const std::vector<std::uint32_t>>;

inline constexpr std::uint32_t kNoTransition = 0xFFFFFFFFu;
// 64 MiB of cells at most.
inline constexpr std::uint32_t kMaxStates = 65536;
// Below this many states, or on a one-thread pool, rows are filled serially.
inline constexpr std::uint32_t kParallelMinStates = 2048;

// `build_bounded` with kMaxStates.
SharedTable build(const lexer::Tokenizer& tokenizer, bool allow_parallel);
// Nothing for a tokenizer with a virtual runtime or more than `max_states`
// states. With `allow_parallel`, at least kParallelMinStates states and a
// pool of two or more threads, rows are filled in parallel (at least 256
// rows per task); the table is the same either way.
SharedTable build_bounded(const lexer::Tokenizer& tokenizer, bool allow_parallel, std::uint32_t max_states);

}  // namespace quenlor::compiler::boundary_flat_transitions

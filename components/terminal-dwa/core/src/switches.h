// Environment switches and limits of the terminal-DWA rooms' common ground
// (tokenizer views, byte classes, character types, the partition settings,
// pools and schedule, single terminals, synthetic plans).
//
// Each entry names its variable, its value rule (quenlor/invariant/env.h)
// and its default. "Once" entries are read at first use and kept for the
// process; the others are read at each call, which a compile makes once per
// compile or once per partition. The rules the rooms share, and the
// entries several rooms read, are in quenlor/terminal_dwa/settings.h.
#pragma once

#include "quenlor/terminal_dwa/settings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlor::terminal_dwa {

// ---- Synthetic terminal expressions.

// QUENLOR_SYNTHETIC_VOCAB_ONLY_CANDIDATES, presence; off. Set: the bounded
// plan admits candidates without a pathological repeat.
bool synthetic_vocab_only_candidates();

// QUENLOR_PROFILE_SYNTHETIC_PLAN, presence; off. The synthetic_candidate
// lines.
bool profile_synthetic_plan();

// ---- Vocabulary partition.

// QUENLOR_VOCAB_PARTITION_REGEXES as set (valid UTF-8, untrimmed); none. The
// custom partition rules; vocab_partition_set() reads it once per process
// (again after a refused set).
std::optional<std::string> vocab_partition_regexes();

// QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_TOKENIZER_TIMING, presence;
// off. The shared byte sets' build time.
bool tokenizer_timing_profile_enabled();

// QUENLOR_FLAT_TRANSITION_TABLE_MAX_STATES, number; 2^20. Once. Tokenizer
// states a flat transition table may hold.
std::uint64_t flat_transition_table_max_states();

// QUENLOR_ANALYSIS_VIEW_MAX_STATES, number; 2^20 (the flat-table limit's
// size). Read at each build. Configurations a token-bounded or
// relevant-powerset view may hold when its caller gives no budget; above
// it the build reports its work instead of a view.
std::uint64_t analysis_view_max_states();

// QUENLOR_DISABLE_TRIE_FRONTIER_EXPANSION, presence; off. Read at each
// build: the token-bounded topology walks per configuration.
bool disable_trie_frontier_expansion();

// QUENLOR_PROFILE_COMPILE, presence; off. Read at each build: the
// "[token_bounded_topology]" line.
bool profile_compile_present();

// ---- Schedule and pools, read when a pool is built.

// QUENLOR_COMPILE_THREADS as set (valid UTF-8, untrimmed); none.
std::optional<std::string> compile_threads_text();

// The value rule of QUENLOR_COMPILE_THREADS and QUENLOR_P0_DEDICATED_THREADS:
// a whole number above 0 once Unicode blanks are trimmed; anything else,
// like no value, gives none.
std::optional<std::size_t> positive_thread_count(std::optional<std::string_view> text);

// QUENLOR_TI_PARALLEL_THREADS, number (valid UTF-8, Unicode-trimmed); none.
std::optional<std::uint64_t> ti_parallel_threads();

// QUENLOR_TI_PARALLEL_KEEPALIVE (valid UTF-8, Unicode-trimmed): on unless
// unset, empty or "0".
bool ti_parallel_keepalive();

// QUENLOR_DISABLE_CLASSIFY_TI_OUTPUT_INDEX, presence; off. Classification
// leaves the per-state output lists out.
bool classify_ti_output_index_disabled();

// QUENLOR_P0_DEDICATED_THREADS as set (valid UTF-8, untrimmed); none. Once.
const std::optional<std::string>& p0_dedicated_threads_text();

// compile_profile_enabled() or QUENLOR_PROFILE_COMPOSE, presence; off.
bool profile_compose_present();

// ---- L2P cost cut and the speculative p2 worker, read at each call.

// QUENLOR_SPECULATIVE_P2_POOL_THREADS: valid UTF-8, untrimmed, an unsigned
// decimal with an optional "+"; nothing when unset, unparsable or 0.
std::optional<std::uint64_t> speculative_p2_pool_threads();

}  // namespace quenlor::terminal_dwa

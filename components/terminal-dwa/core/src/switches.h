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

// ---- Terminal-interchangeability output index.

// QUENLOR_DISABLE_CLASSIFY_TI_OUTPUT_INDEX, presence; off. Classification
// leaves the per-state output lists out.
bool classify_ti_output_index_disabled();

}  // namespace quenlor::terminal_dwa

// Environment switches and limits of terminal interchangeability.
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

// ---- Schedule and pools, read when a pool is built.

// QUENLOR_TI_PARALLEL_OUTPUT_INDEX_MIN_STATES, number (0 allowed), each use;
// 4096. Tokenizers from this many states build their output index on the
// certification pool.
std::uint64_t ti_parallel_output_index_min_states();

// A TI budget variable, number (valid UTF-8, Unicode-trimmed), each call:
// `fallback` when unset, unparsable or 0.
std::uint64_t ti_env_limit(const char* name, std::uint64_t fallback);

// QUENLOR_TI_NFA_POWERSET_MAX_CONFIGURATIONS by `ti_env_limit`; default
// min(max(8 S, 16,384), 262,144) for S tokenizer states.
std::uint64_t ti_nfa_powerset_max_configurations(std::uint64_t states);

// QUENLOR_TI_NFA_POWERSET_MAX_EDGES by `ti_env_limit`; with P = S x B
// selected bytes, default 1,048,576 below P = 131,072, else
// min(8 P, 8,388,608).
std::uint64_t ti_nfa_powerset_max_edges(std::uint64_t states, std::uint64_t selected_bytes);

// ---- Terminal interchangeability's certificates, read at each call.

// QUENLOR_TI_PARALLEL_DFA_MIN_STATES, number (0 allowed); 4096. Output
// tables and state lists from this size project on the certification pool.
std::uint64_t ti_parallel_dfa_min_states();

// QUENLOR_TI_DISABLE_FINE_SUPPORT_QUOTIENT_REUSE, presence; off. A DFA
// rebuilds its support quotient instead of taking the seed's.
bool ti_disable_fine_support_quotient_reuse();

// QUENLOR_TI_IDENTITY_FROM_SUPPORT_QUOTIENT (valid UTF-8, Unicode-trimmed,
// any case): off for "0" and "false", on otherwise and when unset. The
// identity map from the support quotient rather than the Moore rounds.
bool ti_identity_from_support_quotient();

// QUENLOR_TI_VALIDATE_SUPPORT_IDENTITY_MAP, presence; off. Both identity
// routes run and must agree.
bool ti_validate_support_identity_map();

// QUENLOR_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY, presence; off. The support
// partition is computed a second time by a plain refinement and compared.
bool ti_sparse_worklist_quotient_verify();

// QUENLOR_TI_SMALL_CONE_MAX_ASSIGNMENTS by `ti_env_limit`; 1,000,000. The
// complete assignments one small-cone search may check before it gives up
// without a map.
std::uint64_t ti_small_cone_max_assignments();

// ---- Terminal interchangeability's discovery rounds, read at each call.

// QUENLOR_TI_EXACT_PAIR_FALLBACK (valid UTF-8, Unicode-trimmed, any case):
// nothing when unset; set, on for "", "1" and "true", off otherwise.
std::optional<bool> ti_exact_pair_fallback();

// QUENLOR_TI_PARALLEL_MIN_MEMBERS, number; 256. Members of one
// representative certified in parallel from this many on.
std::uint64_t ti_parallel_min_members();

// QUENLOR_TI_ALL_PAIRS_BATCH_MIN and _MAX, numbers; 16 and 96. The
// leftover sizes that switch a group to the all-pairs batch.
std::uint64_t ti_all_pairs_batch_min();
std::uint64_t ti_all_pairs_batch_max();

// QUENLOR_TI_SUPPORT_QUOTIENT_FALLBACK, as the exact pair fallback: unset
// lets the two limits decide; on always passes the gate, off always skips.
std::optional<bool> ti_support_quotient_fallback();

// QUENLOR_TI_SUPPORT_QUOTIENT_MAX_STATES and _MAX_EDGES, numbers; 16384 and
// 300000. The largest topology (states with the dead one, edges) the
// round certifies on.
std::uint64_t ti_support_quotient_max_states();
std::uint64_t ti_support_quotient_max_edges();

// ---- Terminal interchangeability's batch stages, read at each call.

// QUENLOR_TI_PETAL_BATCH (valid UTF-8, Unicode-trimmed, any case): on when
// unset, "", "1" or "true", off otherwise ("on" and "yes" included). Off
// skips the raw small-cone, direct petal and generic-cone petal batches.
bool ti_petal_batch();

// QUENLOR_DISABLE_TI_RAW_SMALL_BATCH, presence; off. Skips the raw
// small-cone batch.
bool ti_disable_raw_small_batch();

// QUENLOR_TI_RAW_SMALL_CONE_MAX_STATES, number; 8. The largest raw cone the
// small-cone batch searches (the search is exponential in it).
std::uint64_t ti_raw_small_cone_max_states();

// QUENLOR_TI_DIRECT_BATCH_MIN_TERMINALS, number; 64. The smallest group
// the direct petal batch certifies in one step.
std::uint64_t ti_direct_batch_min_terminals();

// QUENLOR_TI_PARALLEL_PETAL_MIN_TERMINALS, number; 64. Groups from this
// size compute their members' cones on the certification pool.
std::uint64_t ti_parallel_petal_min_terminals();

// QUENLOR_DUMP_TI_CONE_COMPONENTS, presence; off. The rounds' dump lines on
// their candidate groups and the cones of their classes.
bool dump_ti_cone_components();

}  // namespace quenlor::terminal_dwa

// Environment switches and limits of the DWA merge: the global id map, the
// terminal-DWA and token-NWA merges and the parser-family union.
//
// Each entry names its variable, its value rule (quenlor/invariant/env.h)
// and its default. All are read at each call, which a merge makes once per
// merge, so that a test or a caller may change them between two merges.
//
// Entries declared in public headers, defined with the others in
// switches.cc:
//   merge_profiling_enabled (token_remap.h): QUENLOR_PROFILE_COMPILE or
//     QUENLOR_PROFILE_COMPILE_SUMMARY, presence; off.
//   first_token_layout (global_id_map.h): QUENLOR_TWO_SOURCE_TOKEN_MERGE and
//     QUENLOR_PACKED_TWO_SOURCE_TOKEN_MERGE, each off only for "0" or
//     "false" (valid UTF-8, Unicode-trimmed, any case); both on when unset.
//   experimental_tsid_order (global_id_map.h):
//     QUENLOR_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER, exact (valid UTF-8,
//     untrimmed): comma-separated numbers, each Unicode-trimmed, that permute
//     0 .. n - 1; anything else is no order. None by default.
#pragma once

#include <cstdint>
#include <optional>

namespace quenlor::dwa_merge {

namespace detail {

// QUENLOR_DWA_MERGE_MAX_PRODUCT_STATES, number (valid UTF-8,
// Unicode-trimmed); 10000000, also for 0; capped at 0xFFFFFFFE (state ids
// are u32 with 0xFFFFFFFF kept free). The state budget of the product
// constructions (the disjoint-domain product and the direct two-DWA union).
inline constexpr const char* kMaxProductStatesVariable = "QUENLOR_DWA_MERGE_MAX_PRODUCT_STATES";
inline constexpr std::uint64_t kDefaultMaxProductStates = 10'000'000;
std::uint64_t product_state_budget();

}  // namespace detail

// ---- Terminal-DWA merge.

// QUENLOR_MINIMIZE_MERGED_TERMINAL_DWA and
// QUENLOR_COMPACT_MERGED_TERMINAL_DWA, phase rule; `fallback` (whether the
// merge took the NWA road) when unset.
bool minimize_merged_terminal_dwa(bool fallback);
bool compact_merged_terminal_dwa(bool fallback);

// ---- Token-NWA merge.

// QUENLOR_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE, number (valid UTF-8,
// Unicode-trimmed); none. The input whose tsid order the global map keeps
// (an input index; past the inputs, none); unset, the input with the most
// tsids.
std::optional<std::uint64_t> token_nwa_tsid_order_source();
// QUENLOR_ASSERT_PROVEN_DISJOINT_TOKEN_NWA_DOMAINS, presence; off. A merge
// told its inputs' vocabulary domains are disjoint checks it.
bool proven_disjoint_token_nwa_domains_asserted();
// QUENLOR_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP, presence; off. The
// fast global id map even where disjointness was not proven by the caller.
bool fast_disjoint_terminal_nwa_id_map_forced();
// QUENLOR_PROFILE_TOKEN_NWA_REMAP_DETAIL, presence; off. One detail line per
// input of the remap.
bool token_nwa_remap_detail_profile_enabled();
// QUENLOR_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE, presence; off.
bool quotient_token_nwa_by_source();
// QUENLOR_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT, presence;
// off. Read only after the source quotient.
bool refine_token_nwa_after_source_quotient();
// QUENLOR_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA, presence;
// off.
bool minimize_token_deterministic_terminal_nwa();
// QUENLOR_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE, presence;
// off. The direct terminal-DWA and token-NWA merges are checked against the
// generic union.
bool direct_global_terminal_dwa_merge_asserted();

// ---- Parser-family union.

// QUENLOR_DISABLE_DIRECT_TWO_PARSER_UNION, presence; off. Set: the generic
// union, whatever the size.
bool direct_two_parser_union_disabled();
// QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION, presence; off. Set: the
// direct union also below its size threshold.
bool direct_two_parser_union_forced();
// QUENLOR_VALIDATE_DIRECT_TWO_PARSER_UNION, presence; off. The direct union
// is checked against the generic one.
bool direct_two_parser_union_validated();

}  // namespace quenlor::dwa_merge

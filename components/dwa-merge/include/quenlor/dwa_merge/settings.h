// Environment switches and limits of the DWA merge: the global id map, the
// terminal-DWA and token-NWA merges and the parser-family union.
//
// Each field names its variable, its value rule (quenlor/invariant/env.h)
// and its default. Settings::read() fills them where a merge, a map build or
// a union starts, so that a test or a caller may change them between two
// merges; a build that merges several times (a family build, a compile's
// parser families) reads the value once and hands it to each merge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenlor/dwa_merge/global_id_map.h"

namespace quenlor::dwa_merge {

namespace detail {

// QUENLOR_DWA_MERGE_MAX_PRODUCT_STATES; see Settings::product_state_budget.
inline constexpr const char* kMaxProductStatesVariable = "QUENLOR_DWA_MERGE_MAX_PRODUCT_STATES";
inline constexpr std::uint64_t kDefaultMaxProductStates = 10'000'000;
// The narrowest breadth-first wave of a product union weighed on the pool.
inline constexpr std::uint64_t kDefaultProductParallelWave = 64;

}  // namespace detail

// The DWA merge's switches and limits.
struct Settings {
  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence;
  // off. The merges' profile lines.
  bool profile = false;
  // QUENLOR_DWA_MERGE_MAX_PRODUCT_STATES, number (valid UTF-8,
  // Unicode-trimmed); 10000000, also for 0; capped at 0xFFFFFFFE (state ids
  // are u32 with 0xFFFFFFFF kept free). The state budget of the product
  // constructions (the disjoint-domain product and the direct two-DWA union).
  std::uint64_t product_state_budget = detail::kDefaultMaxProductStates;

  // ---- Global id map.

  // QUENLOR_TWO_SOURCE_TOKEN_MERGE and QUENLOR_PACKED_TWO_SOURCE_TOKEN_MERGE,
  // each off only for "0" or "false" (valid UTF-8, Unicode-trimmed, any
  // case); both on when unset. The first layout the fast builder tries.
  TokenLayoutKind first_token_layout = TokenLayoutKind::kPackedTwoSource;
  // QUENLOR_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER, exact (valid UTF-8,
  // untrimmed), as set: comma-separated numbers, each Unicode-trimmed, that
  // permute 0 .. n - 1 (experimental_tsid_order); anything else is no order.
  // None by default.
  std::optional<std::string> experimental_tsid_order;

  // ---- Terminal-DWA merge.

  // QUENLOR_MINIMIZE_MERGED_TERMINAL_DWA and
  // QUENLOR_COMPACT_MERGED_TERMINAL_DWA, phase rule: unset or not UTF-8 gives
  // none (the merge then decides by whether it took the NWA road); a trimmed
  // "", "0" or "false" (any case) is off; anything else is on.
  std::optional<bool> minimize_merged_terminal_dwa;
  std::optional<bool> compact_merged_terminal_dwa;

  // ---- Token-NWA merge.

  // QUENLOR_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE, number (valid UTF-8,
  // Unicode-trimmed); none. The input whose tsid order the global map keeps
  // (an input index; past the inputs, none); unset, the input with the most
  // tsids.
  std::optional<std::uint64_t> token_nwa_tsid_order_source;
  // QUENLOR_ASSERT_PROVEN_DISJOINT_TOKEN_NWA_DOMAINS, presence; off. A merge
  // told its inputs' vocabulary domains are disjoint checks it.
  bool proven_disjoint_token_nwa_domains_asserted = false;
  // QUENLOR_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP, presence; off.
  // The fast global id map even where disjointness was not proven by the
  // caller.
  bool fast_disjoint_terminal_nwa_id_map_forced = false;
  // QUENLOR_PROFILE_TOKEN_NWA_REMAP_DETAIL, presence; off. One detail line
  // per input of the remap.
  bool token_nwa_remap_detail_profile = false;
  // QUENLOR_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE, presence; off.
  bool quotient_token_nwa_by_source = false;
  // QUENLOR_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT, presence;
  // off. Applies only after the source quotient.
  bool refine_token_nwa_after_source_quotient = false;
  // QUENLOR_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA,
  // presence; off.
  bool minimize_token_deterministic_terminal_nwa = false;
  // QUENLOR_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE, presence;
  // off. The direct terminal-DWA and token-NWA merges are checked against
  // the generic union.
  bool direct_global_terminal_dwa_merge_asserted = false;

  // ---- Parser-family union.

  // QUENLOR_DISABLE_DIRECT_TWO_PARSER_UNION, presence; off. Set: the generic
  // union (the determinization of the NWA union), whatever the size; unset,
  // a union of two non-empty acyclic families below the direct one's size,
  // with singleton normalisation off, runs that determinization as a
  // product over their state pairs, with the same result (so the
  // determinization's own profile and grouped-equivalence switches do not
  // see it).
  bool direct_two_parser_union_disabled = false;
  // QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION, presence; off. Set: the
  // direct union also below its size threshold.
  bool direct_two_parser_union_forced = false;
  // QUENLOR_VALIDATE_DIRECT_TWO_PARSER_UNION, presence; off. The direct
  // union is checked against the generic one.
  bool direct_two_parser_union_validated = false;
  // QUENLOR_PARSER_UNION_PARALLEL_WAVE, number (valid UTF-8,
  // Unicode-trimmed); 64, also for 0. The product unions weigh the rows of
  // a breadth-first wave at least this wide on the pool's threads.
  std::uint64_t product_parallel_wave = detail::kDefaultProductParallelWave;
  // QUENLOR_DWA_MERGE_FULL_BLOCKING_WALK, presence; off. The direct union
  // walks for blocking edges even when no input edge was dropped (the walk
  // then finds none).
  bool full_blocking_walk = false;

  // The only place the component reads the environment.
  static Settings read();
};

}  // namespace quenlor::dwa_merge

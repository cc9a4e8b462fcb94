// Profile records and lines of the parser-DWA determinizations: the detail
// record (two lines per determinization, under
// QUENLOR_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL). Profiles only count; they
// never change a result.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "quenlor/invariant/elapsed.h"

namespace quenlor::parser_dwa::detail {

using ProfileClock = std::chrono::steady_clock;

using ::quenlor::ms_since;

struct ParserDwaDeterminizeDetail {
  std::uint64_t states_processed = 0, outgoing_transitions_scanned = 0, intersection_calls = 0,
                nonempty_intersections = 0, target_contribution_pushes = 0, target_contribution_merges = 0,
                target_contrib_len_before_sum = 0, target_contrib_len_after_sum = 0,
                target_contrib_len_before_max = 0, target_contrib_len_after_max = 0, subset_key_constructions = 0,
                subset_intern_hits = 0, subset_intern_misses = 0, closure_cache_hits = 0, closure_cache_misses = 0;
  double intersection_scan_ms = 0, label_processing_ms = 0;
  std::uint64_t labels_processed = 0, label_contribs_sum = 0, label_contribs_max = 0;
  double contribution_sort_ms = 0, edge_weight_union_ms = 0, closure_key_ms = 0, closure_lookup_ms = 0,
         local_epsilon_closure_miss_ms = 0, post_closure_subset_key_ms = 0, subset_map_lookup_ms = 0,
         add_transition_ms = 0;
  std::uint64_t final_weight_states = 0, final_weight_entries = 0, final_weight_entries_max = 0,
                final_weight_signature_distinct = 0, final_weight_signature_hit_potential = 0;
  double final_grouping_ms = 0, final_path_union_ms = 0, final_intersection_ms = 0, final_output_union_ms = 0;
  std::uint64_t union_cache_hits = 0, union_cache_misses = 0, union_cache_key_len_sum = 0,
                union_cache_key_len_max = 0;
  double union_cache_ms = 0;
  std::uint64_t fallback_labels_expanded = 0, fallback_contrib_entries_duplicated = 0;

  // Kept when Settings::determinize_detail_profile_enabled is on.
  // The parser_dwa_determinize_detail and parser_dwa_determinize_fine lines.
  void emit(const char* name) const;

  // One contribution appended to (or merged into) a list of `before` entries.
  void count_contribution(std::size_t before, bool merged) {
    (merged ? target_contribution_merges : target_contribution_pushes) += 1;
    const std::size_t after = merged ? before : before + 1;
    target_contrib_len_before_sum += before;
    target_contrib_len_after_sum += after;
    target_contrib_len_before_max = std::max<std::uint64_t>(target_contrib_len_before_max, before);
    target_contrib_len_after_max = std::max<std::uint64_t>(target_contrib_len_after_max, after);
  }
};

}  // namespace quenlor::parser_dwa::detail

#include "profile.h"

#include <cstdio>

namespace quenlor::parser_dwa::detail {

void ParserDwaDeterminizeDetail::emit(const char* name) const {
  using U = unsigned long long;
  std::fprintf(stderr,
               "[quenlor/profile][parser_dwa_determinize_detail] name=%s states_processed=%llu "
               "outgoing_transitions_scanned=%llu intersection_calls=%llu nonempty_intersections=%llu "
               "target_contribution_pushes=%llu target_contribution_merges=%llu target_contrib_len_before_sum=%llu "
               "target_contrib_len_after_sum=%llu target_contrib_len_before_max=%llu "
               "target_contrib_len_after_max=%llu subset_key_constructions=%llu subset_intern_hits=%llu "
               "subset_intern_misses=%llu closure_cache_hits=%llu closure_cache_misses=%llu "
               "intersection_scan_ms=%.3f label_processing_ms=%.3f final_weight_states=%llu "
               "final_weight_entries=%llu final_weight_entries_max=%llu final_weight_signature_distinct=%llu "
               "final_weight_signature_hit_potential=%llu fallback_labels_expanded=%llu "
               "fallback_contrib_entries_duplicated=%llu\n",
               name, U(states_processed), U(outgoing_transitions_scanned), U(intersection_calls),
               U(nonempty_intersections), U(target_contribution_pushes), U(target_contribution_merges),
               U(target_contrib_len_before_sum), U(target_contrib_len_after_sum), U(target_contrib_len_before_max),
               U(target_contrib_len_after_max), U(subset_key_constructions), U(subset_intern_hits),
               U(subset_intern_misses), U(closure_cache_hits), U(closure_cache_misses), intersection_scan_ms,
               label_processing_ms, U(final_weight_states), U(final_weight_entries), U(final_weight_entries_max),
               U(final_weight_signature_distinct), U(final_weight_signature_hit_potential),
               U(fallback_labels_expanded), U(fallback_contrib_entries_duplicated));
  std::fprintf(stderr,
               "[quenlor/profile][parser_dwa_determinize_fine] name=%s labels_processed=%llu label_contribs_sum=%llu "
               "label_contribs_max=%llu contribution_sort_ms=%.3f edge_weight_union_ms=%.3f closure_key_ms=%.3f "
               "closure_lookup_ms=%.3f local_epsilon_closure_miss_ms=%.3f post_closure_subset_key_ms=%.3f "
               "subset_map_lookup_ms=%.3f add_transition_ms=%.3f final_grouping_ms=%.3f final_path_union_ms=%.3f "
               "final_intersection_ms=%.3f final_output_union_ms=%.3f union_cache_hits=%llu "
               "union_cache_misses=%llu union_cache_key_len_sum=%llu union_cache_key_len_max=%llu "
               "union_cache_ms=%.3f\n",
               name, U(labels_processed), U(label_contribs_sum), U(label_contribs_max), contribution_sort_ms,
               edge_weight_union_ms, closure_key_ms, closure_lookup_ms, local_epsilon_closure_miss_ms,
               post_closure_subset_key_ms, subset_map_lookup_ms, add_transition_ms, final_grouping_ms,
               final_path_union_ms, final_intersection_ms, final_output_union_ms, U(union_cache_hits),
               U(union_cache_misses), U(union_cache_key_len_sum), U(union_cache_key_len_max), union_cache_ms);
}

}  // namespace quenlor::parser_dwa::detail

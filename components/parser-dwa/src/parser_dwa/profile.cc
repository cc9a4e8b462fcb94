// The detail record's profile lines, each from a field list in line order.
#include "profile.h"

#include <cstdio>
#include <string>

#include "quenlor/invariant/field_table.h"

namespace quenlor::parser_dwa::detail {
namespace {

using D = ParserDwaDeterminizeDetail;

using DetailFields = fields::FieldList<&D::states_processed, &D::outgoing_transitions_scanned, &D::intersection_calls,
    &D::nonempty_intersections, &D::target_contribution_pushes, &D::target_contribution_merges,
    &D::target_contrib_len_before_sum, &D::target_contrib_len_after_sum, &D::target_contrib_len_before_max,
    &D::target_contrib_len_after_max, &D::subset_key_constructions, &D::subset_intern_hits, &D::subset_intern_misses,
    &D::closure_cache_hits, &D::closure_cache_misses, &D::intersection_scan_ms, &D::label_processing_ms,
    &D::final_weight_states, &D::final_weight_entries, &D::final_weight_entries_max,
    &D::final_weight_signature_distinct, &D::final_weight_signature_hit_potential, &D::fallback_labels_expanded,
    &D::fallback_contrib_entries_duplicated>;

using FineFields = fields::FieldList<&D::labels_processed, &D::label_contribs_sum, &D::label_contribs_max,
    &D::contribution_sort_ms, &D::edge_weight_union_ms, &D::closure_key_ms, &D::closure_lookup_ms,
    &D::local_epsilon_closure_miss_ms, &D::post_closure_subset_key_ms, &D::subset_map_lookup_ms, &D::add_transition_ms,
    &D::final_grouping_ms, &D::final_path_union_ms, &D::final_intersection_ms, &D::final_output_union_ms,
    &D::union_cache_hits, &D::union_cache_misses, &D::union_cache_key_len_sum, &D::union_cache_key_len_max,
    &D::union_cache_ms>;

}  // namespace

void ParserDwaDeterminizeDetail::emit(const char* name) const {
  std::string detail;
  DetailFields::append_profile(detail, *this);
  std::fprintf(stderr, "[quenlor/profile][parser_dwa_determinize_detail] name=%s%s\n", name, detail.c_str());
  std::string fine;
  FineFields::append_profile(fine, *this);
  std::fprintf(stderr, "[quenlor/profile][parser_dwa_determinize_fine] name=%s%s\n", name, fine.c_str());
}

}  // namespace quenlor::parser_dwa::detail

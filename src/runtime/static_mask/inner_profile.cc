#include "runtime/static_mask/inner_profile.h"

#include <initializer_list>
#include <utility>

#include "quenlor/invariant/field_table.h"

namespace quenlor::runtime::static_mask {
namespace {

std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// " key=value" for each figure, in the list's order.
void add(std::string& out, std::initializer_list<std::pair<const char*, std::uint64_t>> figures) {
  for (const auto& [key, value] : figures) {
    out += ' ';
    out += key;
    out += '=';
    out += std::to_string(value);
  }
}

// The figures that print under their own member names.
using WalkTimerFields =
    fields::FieldList<&QueueWalkTimers::seed_decompose_ns, &QueueWalkTimers::queue_pop_ns,
                      &QueueWalkTimers::loop_decompose_ns, &QueueWalkTimers::transition_lookup_ns,
                      &QueueWalkTimers::transition_apply_ns, &QueueWalkTimers::transition_apply_intersect_ns,
                      &QueueWalkTimers::transition_apply_gss_ns, &QueueWalkTimers::token_accumulation_ns>;
using DeltaFields =
    fields::FieldList<&DenseDeltaStats::delta_added_word_group_hits, &DenseDeltaStats::delta_added_word_group_entries,
                      &DenseDeltaStats::delta_removed_word_group_hits,
                      &DenseDeltaStats::delta_removed_word_group_entries, &DenseDeltaStats::delta_added_byte_group_hits,
                      &DenseDeltaStats::delta_added_byte_group_entries, &DenseDeltaStats::delta_removed_byte_group_hits,
                      &DenseDeltaStats::delta_removed_byte_group_entries,
                      &DenseDeltaStats::delta_added_token_iterations, &DenseDeltaStats::delta_added_token_entries,
                      &DenseDeltaStats::delta_removed_token_iterations, &DenseDeltaStats::delta_removed_token_entries>;
using ConversionFields = fields::FieldList<
    &DenseToBufStats::dense_words_visited, &DenseToBufStats::dense_complement_path_used,
    &DenseToBufStats::dense_normal_full_word_hits, &DenseToBufStats::dense_normal_group_complement_hits,
    &DenseToBufStats::dense_complement_full_word_hits, &DenseToBufStats::dense_complement_full_byte_groups,
    &DenseToBufStats::dense_complement_full_nibble_groups, &DenseToBufStats::dense_complement_remaining_bits,
    &DenseToBufStats::dense_normal_token_iterations, &DenseToBufStats::dense_complement_token_iterations,
    &DenseToBufStats::dense_normal_sparse_entries, &DenseToBufStats::dense_normal_group_complement_sparse_entries,
    &DenseToBufStats::dense_complement_sparse_entries, &DenseToBufStats::dense_complement_heavy_dense_clears,
    &DenseToBufStats::dense_complement_max_sparse_span, &DenseToBufStats::dense_group_or_sparse_entries,
    &DenseToBufStats::dense_group_andnot_sparse_entries>;

}  // namespace

std::string mask_inner_line(MaskQueueMode mode, std::uint64_t total_ns, const QueueWalkResult& walk,
                            FinalizeRoad road, const FinalizeProfile& f, const TokenMaskCaches& caches) {
  const QueueWalkTimers& t = walk.timers;
  const MaskQueueTimers& q = walk.queue_timers;
  const MaskQueueCounters& c = walk.counters;
  const DenseDeltaStats& d = f.delta;
  const DenseToBufStats& s = f.conversion;
  const std::uint64_t enqueue_merge_ns = minus(q.enqueue_total_ns, q.fuse_ns);
  std::uint64_t measured = 0;
  for (std::uint64_t part : {q.fuse_ns, t.queue_pop_ns, t.loop_decompose_ns, enqueue_merge_ns, t.seed_decompose_ns,
                             t.transition_lookup_ns, t.transition_apply_ns, t.token_accumulation_ns, f.finalize_ns}) {
    measured += part;
  }
  std::string out = "[quenlor/debug][mask_inner] queue_mode=";
  out += mask_queue_mode_name(mode);
  add(out, {{"total_ns", total_ns}});
  WalkTimerFields::append_profile(out, t);
  add(out, {{"enqueue_merge_ns", enqueue_merge_ns},
            {"queue_lookup_ns", q.queue_lookup_ns},
            {"queue_merge_ns", q.queue_merge_ns},
            {"queue_insert_ns", q.queue_insert_ns},
            {"insert_without_merge_count", c.insert_without_merge_count},
            {"fuse_ns", q.fuse_ns},
            {"finalize_ns", f.finalize_ns},
            {"finalize_zero_ns", f.zero_ns},
            {"finalize_dense_to_buf_ns", f.dense_to_buf_ns},
            {"finalize_cache_ns", f.cache_ns},
            {"delta_prev_available", f.prev_available},
            {"delta_added_bits", f.added_bits},
            {"delta_removed_bits", f.removed_bits},
            {"delta_unchanged_words", f.unchanged_words},
            {"delta_unchanged_bits", f.unchanged_bits},
            {"delta_added_cost", f.added_cost},
            {"delta_removed_cost", f.removed_cost},
            {"delta_copy_cost_words", f.copy_cost_words},
            {"delta_scratch_estimated_cost", f.scratch_estimated_cost},
            {"delta_estimated_cost", f.estimated_cost},
            {"delta_estimated_savings", f.estimated_savings},
            {"delta_used_seed", f.used_seed}});
  DeltaFields::append_profile(out, d);
  add(out, {{"finalize_equal_dense_copy_seed", road == FinalizeRoad::EqualCopy},
            {"finalize_delta_replay", road == FinalizeRoad::Delta},
            {"finalize_scratch_rebuild", road == FinalizeRoad::Full}});
  ConversionFields::append_profile(out, s);
  const std::uint64_t groups = caches.word_group_sparse_masks.size();
  add(out, {{"dense_group_sparse_groups", groups},
            {"dense_group_sparse_total_entries", caches.word_group_sparse_total_entries},
            {"dense_group_sparse_max_entries", caches.word_group_sparse_max_entries},
            {"dense_group_dense_storage_words", caches.width * groups},
            {"dense_raw_token_sparse_entries", caches.internal_token_buf_flat.size()},
            {"other_ns", minus(total_ns, measured)},
            {"enqueue_calls", c.enqueue_calls},
            {"merge_hits", c.merge_hits},
            {"popped_items", c.popped_items},
            {"parser_dwa_transitions_enqueued", c.parser_dwa_transitions_enqueued}});
  return out;
}

}  // namespace quenlor::runtime::static_mask

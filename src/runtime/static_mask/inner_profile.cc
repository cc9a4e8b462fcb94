#include "runtime/static_mask/inner_profile.h"

#include <initializer_list>
#include <utility>

namespace quenlor::runtime::static_mask {
namespace {

std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void add(std::string& out, const char* key, std::uint64_t value) {
  out += ' ';
  out += key;
  out += '=';
  out += std::to_string(value);
}

void add(std::string& out, const char* key, bool value) {
  out += ' ';
  out += key;
  out += value ? "=true" : "=false";
}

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
  for (const auto& [key, value] : std::initializer_list<std::pair<const char*, std::uint64_t>>{
           {"total_ns", total_ns},
           {"seed_decompose_ns", t.seed_decompose_ns},
           {"queue_pop_ns", t.queue_pop_ns},
           {"loop_decompose_ns", t.loop_decompose_ns},
           {"transition_lookup_ns", t.transition_lookup_ns},
           {"transition_apply_ns", t.transition_apply_ns},
           {"transition_apply_intersect_ns", t.transition_apply_intersect_ns},
           {"transition_apply_gss_ns", t.transition_apply_gss_ns},
           {"token_accumulation_ns", t.token_accumulation_ns},
           {"enqueue_merge_ns", enqueue_merge_ns},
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
           {"delta_used_seed", f.used_seed},
           {"delta_added_word_group_hits", d.delta_added_word_group_hits},
           {"delta_added_word_group_entries", d.delta_added_word_group_entries},
           {"delta_removed_word_group_hits", d.delta_removed_word_group_hits},
           {"delta_removed_word_group_entries", d.delta_removed_word_group_entries},
           {"delta_added_byte_group_hits", d.delta_added_byte_group_hits},
           {"delta_added_byte_group_entries", d.delta_added_byte_group_entries},
           {"delta_removed_byte_group_hits", d.delta_removed_byte_group_hits},
           {"delta_removed_byte_group_entries", d.delta_removed_byte_group_entries},
           {"delta_added_token_iterations", d.delta_added_token_iterations},
           {"delta_added_token_entries", d.delta_added_token_entries},
           {"delta_removed_token_iterations", d.delta_removed_token_iterations},
           {"delta_removed_token_entries", d.delta_removed_token_entries},
           {"finalize_equal_dense_copy_seed", road == FinalizeRoad::EqualCopy},
           {"finalize_delta_replay", road == FinalizeRoad::Delta},
           {"finalize_scratch_rebuild", road == FinalizeRoad::Full},
           {"dense_words_visited", s.dense_words_visited}}) {
    add(out, key, value);
  }
  add(out, "dense_complement_path_used", s.dense_complement_path_used);
  const std::uint64_t groups = caches.word_group_sparse_masks.size();
  for (const auto& [key, value] : std::initializer_list<std::pair<const char*, std::uint64_t>>{
           {"dense_normal_full_word_hits", s.dense_normal_full_word_hits},
           {"dense_normal_group_complement_hits", s.dense_normal_group_complement_hits},
           {"dense_complement_full_word_hits", s.dense_complement_full_word_hits},
           {"dense_complement_full_byte_groups", s.dense_complement_full_byte_groups},
           {"dense_complement_full_nibble_groups", s.dense_complement_full_nibble_groups},
           {"dense_complement_remaining_bits", s.dense_complement_remaining_bits},
           {"dense_normal_token_iterations", s.dense_normal_token_iterations},
           {"dense_complement_token_iterations", s.dense_complement_token_iterations},
           {"dense_normal_sparse_entries", s.dense_normal_sparse_entries},
           {"dense_normal_group_complement_sparse_entries", s.dense_normal_group_complement_sparse_entries},
           {"dense_complement_sparse_entries", s.dense_complement_sparse_entries},
           {"dense_complement_heavy_dense_clears", s.dense_complement_heavy_dense_clears},
           {"dense_complement_max_sparse_span", s.dense_complement_max_sparse_span},
           {"dense_group_or_sparse_entries", s.dense_group_or_sparse_entries},
           {"dense_group_andnot_sparse_entries", s.dense_group_andnot_sparse_entries},
           {"dense_group_sparse_groups", groups},
           {"dense_group_sparse_total_entries", caches.word_group_sparse_total_entries},
           {"dense_group_sparse_max_entries", caches.word_group_sparse_max_entries},
           {"dense_group_dense_storage_words", caches.width * groups},
           {"dense_raw_token_sparse_entries", caches.internal_token_buf_flat.size()},
           {"other_ns", minus(total_ns, measured)},
           {"enqueue_calls", c.enqueue_calls},
           {"merge_hits", c.merge_hits},
           {"popped_items", c.popped_items},
           {"parser_dwa_transitions_enqueued", c.parser_dwa_transitions_enqueued}}) {
    add(out, key, value);
  }
  return out;
}

}  // namespace quenlor::runtime::static_mask

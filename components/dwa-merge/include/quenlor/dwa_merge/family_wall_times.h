// The wall-time accounting of one terminal-family build: the phases the
// driver measures one after the other, their sum and what is left over.
#pragma once

namespace quenlor::dwa_merge {

struct FamilyBuildWallTimes {
  double stage_setup_ms = 0;
  double partition_vocab_ms = 0;
  double shared_cache_setup_ms = 0;
  double partition_build_wall_ms = 0;
  double partition_result_finalize_ms = 0;
  double family_merge_wall_ms = 0;
  double post_ti_ignore_ms = 0;
  double post_merge_bookkeeping_ms = 0;
  double total_ms = 0;

  double accounted_wall_ms() const {
    return stage_setup_ms + partition_vocab_ms + shared_cache_setup_ms + partition_build_wall_ms +
           partition_result_finalize_ms + family_merge_wall_ms + post_ti_ignore_ms + post_merge_bookkeeping_ms;
  }
  // The total not covered by the phases; never negative.
  double timing_residual_ms() const {
    const double residual = total_ms - accounted_wall_ms();
    return residual > 0 ? residual : 0.0;
  }
};

}  // namespace quenlor::dwa_merge

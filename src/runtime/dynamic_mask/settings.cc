// The readers of one dynamic mask request's settings; see settings.h.
#include "runtime/dynamic_mask/settings.h"

namespace quenlor::runtime::dynamic_mask {

MasterSettings MasterSettings::read() {
  MasterSettings s;
  s.call = MasterCallSwitches::from_env();
  s.generic_proof = generic_master_proof_enabled();
  s.safe_envelope_upper = safe_envelope_upper_enabled();
  s.proof_lines = dynamic_mask_proof_profile_enabled();
  s.phase_lines = dynamic_proof_phases_profile();
  s.precollapse = !precollapse_master_disabled();
  s.live_gate = !proof_source_live_gate_disabled();
  s.demand_proof = !demand_terminal_proof_disabled();
  s.demand_diag = demand_terminal_proof_diag();
  s.containment_max_states = eager_containment_max_states();
  s.config_master = !config_master_disabled();
  s.finite_exclusion = !finite_exclusion_master_disabled();
  s.profitability_lines = master_profitability_profile();
  s.config_permille = config_master_max_residual_permille();
  s.raw_terminal_radius = raw_terminal_radius_enabled();
  return s;
}

FullWalkKernelOptions FullWalkKernelOptions::read(std::uint64_t generation) {
  FullWalkKernelOptions o;
  o.profiling = dynamic_mask_profile_enabled(generation);
  o.profile_config_transitions = dynamic_config_transitions_profile();
  o.conditioned = scalar_conditioned_switches();
  o.first_match = FirstMatchSwitches::from_env();
  o.conditioned_budget = config_scalar_conditioned_budget();
  o.skip_prefix_probes = runtime::skip_prefix_probes();
  o.single_byte_root_walk = single_byte_root_walk_enabled();
  o.master = MasterSettings::read();
  return o;
}

FullWalkParserCacheOptions FullWalkParserCacheOptions::read() {
  return {!compact_boundary_rows_disabled(), !row_liveness_disabled(), full_walk_acceleration_enabled()};
}

DenseHotSettings DenseHotSettings::read() {
  DenseHotSettings s;
  s.lane = !dense_hot_lane_disabled_now();
  s.negative_first = dense_hot_negative_experiment();
  s.narrow_prune = !parser_narrow_hot_disabled();
  s.single_byte_root_walk = single_byte_root_walk_enabled();
  s.min_root_ops = dense_hot_min_root_ops();
  s.root_range = dense_hot_root_range_enabled();
  s.assert_root_range = dense_hot_root_range_asserted();
  s.assert_generation = dense_hot_root_range_assert_generation();
  s.selection_generation = dense_hot_selection_profile_generation();
  return s;
}

DenseWalkSettings DenseWalkSettings::read() {
  DenseWalkSettings s;
  s.guarded_pairs = full_walk_guarded_pair_enabled();
  s.witness = live_branch_witness_enabled();
  s.singleton_proof = singleton_positive_rebuild_enabled();
  s.effective_singleton_proof = effective_singleton_positive_rebuild_enabled();
  s.force_positive = force_positive_rebuild();
  s.hot_scope = !dense_hot_lane_disabled();
  s.flat16_phases = dynamic_mask_flat16_profile_enabled();
  s.parser_cache = FullWalkParserCacheOptions::read();
  s.hot = DenseHotSettings::read();
  return s;
}

DynamicMaskSettings DynamicMaskSettings::read_lookup(std::uint64_t generation) {
  DynamicMaskSettings s;
  s.profiling = dynamic_mask_profile_enabled(generation);
  s.prewalk_profile = dynamic_mask_prewalk_profile_enabled();
  s.result_cache = dynamic_mask_cache_enabled();
  s.cache_key_only = dynamic_mask_cache_key_only();
  s.cache_lookup_only = dynamic_mask_cache_lookup_only();
  s.cache_min_store_us = dynamic_mask_cache_min_store_us();
  return s;
}

void DynamicMaskSettings::read_walk(std::uint64_t generation) {
  DynamicMaskSettings& s = *this;
  s.profile_all = dynamic_mask_profile_all();
  s.parser_lexer_projection = !parser_lexer_projection_disabled();
  s.root_admission_memo = root_admission_memo_enabled();
  s.assert_root_admission_memo = root_admission_memo_asserted();
  s.bounded_high_raw_memo = bounded_high_raw_memo_enabled();
  s.possible_match_tokens = possible_match_original_tokens_enabled();
  s.acceleration = full_walk_acceleration_enabled();
  s.defer_finalizer = direct_residual_defer_finalizer();
  s.diag_guarded_root_generation = guarded_root_diag_generation();
  s.disable_scalar_dispatch = scalar_dispatch_full_walk_disabled();
  s.kernel_profile_generation = dynamic_kernel_profile_generation();
  s.hot_scalar_cache = hot_scalar_cache_enabled();
  s.profile_hot_scalar_cache = hot_scalar_cache_profile();
  s.persist_hot_scalar_cache = hot_scalar_persist_enabled();
  s.walk = FullWalkKernelOptions::read(generation);
  s.dense = DenseWalkSettings::read();
}

diag::Sink DynamicMaskSettings::lines() const noexcept {
  const MasterSettings& m = walk.master;
  const DenseHotSettings& hot = dense.hot;
  return diag::Sink::when(profiling || prewalk_profile || profile_all || diag_guarded_root_generation ||
                          kernel_profile_generation || profile_hot_scalar_cache || walk.lines().on() ||
                          m.lines().on() || m.call.diag_gates || m.call.diag_envelope || m.proof_lines ||
                          dense.flat16_phases || hot.assert_root_range || hot.selection_generation);
}

}  // namespace quenlor::runtime::dynamic_mask

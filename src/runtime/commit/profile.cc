// The names of the commit record and the sum of advance records into it.
#include "runtime/commit/profile.h"

#include "quenlor/glr/gss/upper.h"

namespace quenlor::runtime::commit {

const std::array<const char*, tooling::kCommitProfileFields> kCommitProfileNames = {
    "total_ns",
    "scan_ns",
    "prune_ns",
    "queue_ns",
    "fuse_ns",
    "initial_exec_ns",
    "exec_ns",
    "queue_exec_ns",
    "queue_match_ns",
    "queue_enqueue_ns",
    "queue_bookkeeping_ns",
    "advance_ns",
    "advance_may_check_ns",
    "advance_core_ns",
    "advance_future_disallow_ns",
    "actionable_ns",
    "may_advance_ns",
    "n_tokenizer_states",
    "n_queue_entries",
    "n_advances",
    "adv_n_reduces_above_floor",
    "adv_n_floor_crossings",
    "adv_n_nondet_waves",
    "adv_n_nondet_branches",
    "adv_clone_ns",
    "adv_fast_path_ns",
    "adv_stack_shift_apply_ns",
    "adv_det_ns",
    "adv_det_floor_cross_ns",
    "adv_nondet_ns",
    "adv_vstack_len",
    "adv_gss_depth",
    "adv_det_exit_reason",
    "adv_det_exit_state",
    "adv_n_det_action_lookups",
    "adv_n_det_goto_lookups",
    "adv_n_det_popn_ops",
    "adv_n_nondet_reduce_ops",
    "adv_n_nondet_merges",
    "adv_n_nondet_isolates",
    "adv_nondet_det_ns",
    "adv_nondet_det_floor_cross_ns",
    "adv_summary_ns",
    "fast_path_total_ns",
    "fast_path_tokenizer_exec_ns",
    "fast_path_match_scan_ns",
    "fast_path_end_state_check_ns",
    "fast_path_prune_ns",
    "fast_path_advance_ns",
    "fast_path_future_disallow_ns",
    "fast_path_fuse_ns",
    "fast_path_state_update_ns",
    "failed_fast_path_probe_ns",
    "linear_fast_path_total_ns",
    "linear_fast_path_exec_ns",
    "linear_fast_path_match_scan_ns",
    "linear_fast_path_end_state_check_ns",
    "linear_fast_path_advance_ns",
    "linear_fast_path_action_lookup_ns",
    "linear_fast_path_carried_gate_ns",
    "linear_fast_path_materialize_ns",
    "linear_fast_path_apply_action_wall_ns",
    "linear_fast_path_profile_bookkeeping_ns",
    "linear_fast_path_future_disallow_ns",
    "linear_fast_path_fuse_ns",
    "linear_fast_path_eligibility_ns",
    "linear_fast_path_setup_ns",
    "linear_fast_path_state_update_ns",
    "linear_fast_path_steps",
};

void apply_advance_profile(CommitProfile& profile, const glr::AdvanceProfile& a) {
  profile[kAdvNReducesAboveFloor] += a.n_reduces_above_floor;
  profile[kAdvNFloorCrossings] += a.n_floor_crossings;
  profile[kAdvNNondetWaves] += a.n_nondet_waves;
  profile[kAdvNNondetBranches] += a.n_nondet_branches;
  profile[kAdvCloneNs] += a.clone_ns;
  profile[kAdvFastPathNs] += a.fast_path_ns;
  profile[kAdvStackShiftApplyNs] += a.stack_shift_apply_ns;
  profile[kAdvDetNs] += a.det_ns;
  profile[kAdvDetFloorCrossNs] += a.det_floor_cross_ns;
  profile[kAdvNondetNs] += a.nondet_ns;
  profile[kAdvNDetActionLookups] += a.n_det_action_lookups;
  profile[kAdvNDetGotoLookups] += a.n_det_goto_lookups;
  profile[kAdvNDetPopnOps] += a.n_det_popn_ops;
  profile[kAdvNNondetReduceOps] += a.n_nondet_reduce_ops;
  profile[kAdvNNondetMerges] += a.n_nondet_merges;
  profile[kAdvNNondetIsolates] += a.n_nondet_isolates;
  profile[kAdvNondetDetNs] += a.nondet_det_ns;
  profile[kAdvNondetDetFloorCrossNs] += a.nondet_det_floor_cross_ns;
  profile[kAdvVstackLen] = a.vstack_len;
  profile[kAdvGssDepth] = a.gss_depth;
  profile[kAdvDetExitReason] = a.det_exit_reason;
  profile[kAdvDetExitState] = a.det_exit_state;
}

glr::AdvanceProfile fast_action_advance_profile(const ParserGss& stacks, const glr::Action& action,
                                                std::uint64_t elapsed) {
  glr::AdvanceProfile out;
  out.pure_shift = action.as<glr::action::Shift>() != nullptr;
  if (!stacks.is_empty()) {
    if (auto view = stacks.try_virtual_stack()) out.vstack_len = static_cast<std::uint32_t>(view->visible_depth());
    out.top_states = static_cast<std::uint32_t>(glr::children_keys(*stacks.top()).size());
    out.gss_depth = stacks.max_depth();
  }
  out.total_ns = elapsed;
  out.fast_path_ns = elapsed;
  out.stack_shift_apply_ns = elapsed;
  return out;
}

}  // namespace quenlor::runtime::commit

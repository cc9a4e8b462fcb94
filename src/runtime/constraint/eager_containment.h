// Eager containment quotients: the dynamic rebuild builds the terminal
// quotients the slice proofs need at rebuild time instead of on first use.
// They are built from the safe+ slice, so they run with the slice leftovers
// or not at all.
#pragma once

#include <cstdint>
#include <optional>

#include "quenlor/base/u8set.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/constraint/constraint.h"
#include "runtime/switches.h"

namespace quenlor::runtime {

struct EagerContainmentPlan {
  bool run = false;
  std::optional<std::uint64_t> max_states;  // none: unlimited
};

// Whether the step runs and its state limit. The default runs for a dynamic
// constraint whose vocabulary is not quotiented by the grammar, unless
// QUENLOR_DISABLE_EAGER_CONTAINMENT_QUOTIENTS, within
// QUENLOR_EAGER_CONTAINMENT_MAX_STATES states; the experiment switch runs it
// anyway, unlimited. Nothing runs when the slice leftovers did not.
EagerContainmentPlan eager_containment_plan(const Constraint& constraint, const artifact::DynamicMaskVocab& working,
                                            bool slice_leftovers_ran, const DynamicRebuildSettings& settings);

// The rebuild's step on the working vocabulary. `safe_plus_slice_bytes` are
// the token bytes of the safe+ slice the leftovers prepared (null without
// one); running without it is an internal invariant failure. Prints the
// profile line with `settings.profile` or QUENLOR_PROFILE_PREPARED_MASTER_PROVERS.
// Under QUENLOR_EXPERIMENT_PREPARED_MASTER_PROVERS it then prepares the
// master-prover tables from the quotients (prepared_provers.h).
// Returns the milliseconds of the quotient part (0 when it did not run).
double prepare_eager_containment_quotients(const Constraint& constraint, artifact::DynamicMaskVocab& working,
                                           bool slice_leftovers_ran, const base::U8Set* safe_plus_slice_bytes,
                                           const DynamicRebuildSettings& settings);

}  // namespace quenlor::runtime

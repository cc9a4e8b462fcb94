// The record of a profiled commit: where the time went (tokenizer scans,
// accumulator pruning, the per-offset queue, parser advances and their
// checks, the fuse) and how much work there was. Every field is a u64,
// nanoseconds for the names ending in _ns; the array is in the order of
// `kCommitProfileNames`. The fast_path_ and linear_fast_path_ fields name
// the specialised roads, which the profiled commit does not take: they stay
// 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <span>
#include <string>
#include <vector>

#include "quenlor/glr/parser/profile.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/tooling.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::runtime::commit {

using tooling::CommitProfile;

enum CommitField : std::size_t {
  kTotalNs,
  kScanNs,
  kPruneNs,
  kQueueNs,
  kFuseNs,
  kInitialExecNs,
  kExecNs,
  kQueueExecNs,
  kQueueMatchNs,
  kQueueEnqueueNs,
  kQueueBookkeepingNs,
  kAdvanceNs,
  kAdvanceMayCheckNs,
  kAdvanceCoreNs,
  kAdvanceFutureDisallowNs,
  kActionableNs,
  kMayAdvanceNs,
  kNTokenizerStates,
  kNQueueEntries,
  kNAdvances,
  kAdvNReducesAboveFloor,
  kAdvNFloorCrossings,
  kAdvNNondetWaves,
  kAdvNNondetBranches,
  kAdvCloneNs,
  kAdvFastPathNs,
  kAdvStackShiftApplyNs,
  kAdvDetNs,
  kAdvDetFloorCrossNs,
  kAdvNondetNs,
  kAdvVstackLen,
  kAdvGssDepth,
  kAdvDetExitReason,
  kAdvDetExitState,
  kAdvNDetActionLookups,
  kAdvNDetGotoLookups,
  kAdvNDetPopnOps,
  kAdvNNondetReduceOps,
  kAdvNNondetMerges,
  kAdvNNondetIsolates,
  kAdvNondetDetNs,
  kAdvNondetDetFloorCrossNs,
  kAdvSummaryNs,
  kFastPathTotalNs,
  kFastPathTokenizerExecNs,
  kFastPathMatchScanNs,
  kFastPathEndStateCheckNs,
  kFastPathPruneNs,
  kFastPathAdvanceNs,
  kFastPathFutureDisallowNs,
  kFastPathFuseNs,
  kFastPathStateUpdateNs,
  kFailedFastPathProbeNs,
  kLinearFastPathTotalNs,
  kLinearFastPathExecNs,
  kLinearFastPathMatchScanNs,
  kLinearFastPathEndStateCheckNs,
  kLinearFastPathAdvanceNs,
  kLinearFastPathActionLookupNs,
  kLinearFastPathCarriedGateNs,
  kLinearFastPathMaterializeNs,
  kLinearFastPathApplyActionWallNs,
  kLinearFastPathProfileBookkeepingNs,
  kLinearFastPathFutureDisallowNs,
  kLinearFastPathFuseNs,
  kLinearFastPathEligibilityNs,
  kLinearFastPathSetupNs,
  kLinearFastPathStateUpdateNs,
  kLinearFastPathSteps,
};
static_assert(kLinearFastPathSteps + 1 == tooling::kCommitProfileFields);

// Stacks one graph may list in a per-advance entry.
inline constexpr std::size_t kPerAdvanceStackLimit = 4096;

extern const std::array<const char*, tooling::kCommitProfileFields> kCommitProfileNames;

// Adds one parser advance into the commit's record: counters and durations
// summed, the depths and the exit of the flat advance those of the latest.
void apply_advance_profile(CommitProfile& profile, const glr::AdvanceProfile& advance);

// The byte commit on the general scan with its record; `entries`, when
// given, receives one entry per parser advance. Empty bytes record only
// `total_ns` and `n_tokenizer_states`.
Expected<void, std::string> commit_bytes_profiled(const Constraint& constraint, ParserStateMap& map,
                                                  std::span<const std::uint8_t> bytes, CommitBuffers& buffers,
                                                  CommitProfile& profile,
                                                  std::vector<tooling::PerAdvanceEntry>* entries);
// `commit_token_impl` through `commit_bytes_profiled`, its special-token
// advances profiled too.
Expected<void, std::string> commit_token_profiled_impl(const Constraint& constraint, ParserStateMap& map,
                                                       CommitBuffers& buffers, std::uint32_t token_id,
                                                       CommitProfile& profile,
                                                       std::vector<tooling::PerAdvanceEntry>* entries);

}  // namespace quenlor::runtime::commit

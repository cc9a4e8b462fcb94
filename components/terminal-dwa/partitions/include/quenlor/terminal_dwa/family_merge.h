// The end of the family build's partition road: every partition's members
// gathered into the single-terminal family (each partition's l1, then its
// split_l1) and the multi-terminal family (its l2p), each merged onto one
// global id space, the ignore terminal erased, the phase profile filled and
// the wall-time accounting printed.
//
// Merges: the single-terminal family by the proven-disjoint merge while its
// flag holds, else the general one; the multi-terminal family first as a
// token-deterministic NWA (proven disjoint while its flag holds), else the
// general merge. Both flags start true under the character-type scheme for
// a tokenizer of at most `proven_disjoint_immediate_merge_max_tokenizer_states`
// states; a partition with two single-terminal members clears the first.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "quenlor/artifact/mapped_artifact.h"
#include "quenlor/dwa_merge/family_wall_times.h"
#include "quenlor/dwa_merge/settings.h"
#include "quenlor/terminal_dwa/partition_results.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/scope/boundary_scope.h"
#include "quenlor/terminal_dwa/settings.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::terminal_dwa {

struct FamilyMergeInputs {
  std::vector<PartitionBuildOutcome> outcomes;  // in partition order
  std::vector<std::size_t> partition_tokens;    // per partition
  bool char_type_scheme = true;
  std::uint32_t tokenizer_states = 0;
  // A character-type split's families of at most this many tokenizer states
  // merge proven-disjoint members at once (the family build's
  // QUENLOR_PROVEN_DISJOINT_IMMEDIATE_MERGE_MAX_TOKENIZER_STATES).
  std::uint32_t proven_disjoint_max_tokenizer_states = 512;
  std::uint32_t max_token_id = 0;
  std::optional<std::uint32_t> ignore;
  PartitionSchedule schedule = PartitionSchedule::Parallel;
  std::chrono::steady_clock::time_point driver_start;
  // Filled up to the partition build; the rest is measured here.
  dwa_merge::FamilyBuildWallTimes wall;
  // The driver's accumulators so far.
  TerminalDwaPhaseProfile profile;
  // A boundary scope: each family is the determinized union of its members
  // in one id space that keeps the states outside the scope unmapped.
  const scope::BoundaryAnalysisScope* scope = nullptr;
  // QUENLOR_DEBUG_SCOPED_BOUNDARY, from the family build's settings: a
  // scoped merge prints each member's classes.
  bool debug_scoped_boundary = false;
  // The family build's DWA merge settings, and its core value (the profile
  // lines and the schedule of the two family merges).
  dwa_merge::Settings merge_settings;
  CoreSettings core;
};

// The families; without any member, the one-state DWA with every tokenizer
// state in class 0 and no tokens (with a scope, its domain map instead:
// states outside the scope stay unmapped).
TerminalDwaFamilies merge_partition_results(FamilyMergeInputs inputs);

// The DWAs reconciled into one id space that leaves the tokenizer states
// none of them maps unmapped, joined as bodies of one NWA and determinized;
// a cyclic union stops with `cyclic_message`.
artifact::MappedArtifact<weighted_automata::DWA> union_preserving_unmapped_states(
    std::vector<artifact::MappedArtifact<weighted_automata::DWA>> dwas, const char* cyclic_message);

}  // namespace quenlor::terminal_dwa

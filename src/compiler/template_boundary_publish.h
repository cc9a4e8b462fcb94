// The last steps of the template-boundary installation of a composed
// constraint: from the lexical shard walks (which terminal sequences of a
// token can cross out of each component) to published boundary shards, and
// then the composed constraint's own coordinates, written in place.
//
// Per walk the crossing terminals either need their full scoped template
// program or, when the crossing weight is already covered by the target's
// final weight, only an admission automaton. The programs are prepared and
// classed once for the whole boundary and shared by every shard compile.
// With the link grammar's stack effects a coarse certificate bounds the
// stacks the shard automata read. Each shard is compiled into a DWA over
// stack labels and published; the shards go into the overlay (per component
// and as one list), the union tokenizer's TSIDs, token classes and possible
// matches into the constraint, which is then rebuilt on the Static backend.
//
// Runs on the installing thread; the constraint is held exclusively.
// A failure after the shards are installed leaves the constraint partly
// updated: callers discard it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "compiler/boundary_walk.h"
#include "compiler/constraint_compose_publish.h"
#include "quenlor/artifact/equiv_types.h"
#include "quenlor/error.h"
#include "quenlor/vocab/vocab.h"
#include "quenlor/weight/weight.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::compiler::template_boundary {

struct InstallationContext;

// Which templates get a prepared program and which terminals an admission
// automaton only.
struct ProgramSelection {
  std::set<std::uint32_t> programs;   // starts with the control ids
  std::set<std::uint32_t> admitted;
};

// Every control id (control_start up to the program count), then per walk
// transition with a non-empty weight its label: admitted when the target is
// final and the weight lies inside its final weight, else selected (a label
// may land in both). Errors: "negative lexical terminal", "lexical boundary
// terminal lies outside the ordinary inventory"; a target outside its walk
// is an invariant failure.
Result<ProgramSelection> select_boundary_programs(std::span<const boundary_walk::BuiltBoundaryShardWalk> walks,
                                                  std::uint32_t control_start, std::uint32_t program_count);

// What the last stages read of the installation, borrowed for the call
// (the walks and the possible matches are consumed).
struct PublicationInputs {
  const runtime::RecursiveParserLayout* layout = nullptr;
  // Present exactly when the call closure is certified: its doubled depth.
  std::optional<std::uint32_t> control_depth;
  std::vector<boundary_walk::BuiltBoundaryShardWalk>* walks = nullptr;
  std::span<const std::uint32_t> union_offsets;      // per leaf
  std::span<const std::uint32_t> leaf_state_counts;  // per leaf
  std::uint32_t union_state_count = 0;
  // The possible matches' completed coordinate: union tokenizer states and
  // model tokens to their classes.
  const artifact::ManyToOneIdMap* state_map = nullptr;
  const artifact::ManyToOneIdMap* token_map = nullptr;
  // Per terminal (already shifted past the outer terminals) its weight.
  std::map<std::uint32_t, weight::Weight>* possible_matches = nullptr;
  bool link_grammar_usable = false;
  bool profile = false;
  std::chrono::steady_clock::time_point start;
};

// Stages 25 to 33 over explicit inputs.
Result<void> publish_boundaries(PublicationInputs inputs, runtime::Constraint& constraint, const vocab::Vocab& vocab);

// The same, reading the installation context of the earlier stages.
Result<void> finish_installation(InstallationContext& context, runtime::Constraint& constraint,
                                 const vocab::Vocab& vocab);

// Per composed tokenizer state (union state u + 1 is composed state u) the
// one TSID `state_map` gives it, and per TSID its composed states (union
// state 0, the shared start, left out).
struct TsidCoordinate {
  std::vector<std::vector<std::uint32_t>> tsid_lists;  // one per union state past 0
  std::vector<std::vector<std::uint32_t>> tsid_to_states;
};
TsidCoordinate union_tsid_coordinate(const artifact::ManyToOneIdMap& state_map, std::uint32_t union_state_count);

// Writes the published shards into the overlay: every component's boundary
// replaced (absent unless a shard starts there; a shard whose component does
// not exist is an invariant failure), the overlay's shard list, and the TSID
// lists into the overlay's write-once cell ("static template TSID coordinate
// initialized twice" when it was filled meanwhile).
Result<void> install_boundary_shards(runtime::StaticDynamicOverlayMetadata& overlay,
                                     std::vector<constraint_compose::PublishedStaticBoundaryShard> shards,
                                     std::vector<std::vector<std::uint32_t>> tsid_lists);

}  // namespace quenlor::compiler::template_boundary

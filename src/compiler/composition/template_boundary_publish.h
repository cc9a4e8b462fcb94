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
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "compiler/boundary/walk/walk.h"
#include "compiler/composition/constraint_compose_publish.h"
#include "quenlor/artifact/equiv_types.h"
#include "quenlor/error.h"
#include "quenlor/vocab/vocab.h"
#include "quenlor/weight/weight.h"
#include "runtime/constraint/constraint.h"
#include "runtime/static_observation/static_observation.h"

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
// (the walks are consumed).
struct PublicationInputs {
  const runtime::RecursiveParserLayout* layout = nullptr;
  // Present exactly when the call closure is certified: its doubled depth.
  std::optional<std::uint32_t> control_depth;
  std::vector<boundary_walk::BuiltBoundaryShardWalk>* walks = nullptr;
  std::span<const std::uint32_t> union_offsets;      // per leaf
  std::span<const std::uint32_t> leaf_state_counts;  // per leaf
  // The possible matches' completed coordinate: union tokenizer states and
  // model tokens to their classes.
  const artifact::ManyToOneIdMap* state_map = nullptr;
  const artifact::ManyToOneIdMap* token_map = nullptr;
  // Per terminal (already shifted past the outer terminals) its weight.
  const std::map<std::uint32_t, weight::Weight>* possible_matches = nullptr;
  bool link_grammar_usable = false;
  bool profile = false;
  std::chrono::steady_clock::time_point start;
  // With a finite observation of the leaves: the state map is the identity
  // over its keys, every shard reads the composed TSIDs, and the leaves'
  // physical states take their keys. `leaves` in layout order.
  std::shared_ptr<const runtime::static_observation::RecursiveStaticObservation> observation;
  std::span<const runtime::Constraint* const> leaves;
  // The installation's boundary settings (defaults unless it read them).
  BoundarySettings settings;
};

// Stages 25 to 33 over explicit inputs. Errors: the selection's, the
// program and admission preparations' (unchanged), the publication's (as
// Compilation errors), the overlay's TSID cell. A refused classed
// preparation or contract is an invariant failure, a classed budget a
// resource limit.
std::optional<Error> publish_boundaries(PublicationInputs inputs, runtime::Constraint& constraint);

// The same, reading the installation context of the earlier stages.
std::optional<Error> finish_installation(InstallationContext& context, runtime::Constraint& constraint,
                                         const vocab::Vocab& vocab);

// Per composed tokenizer state its one TSID, and per TSID its composed
// states. The composed tokenizer is the components' disjoint union behind
// its own start state (a nested composition's tokenizer likewise), so leaf
// i's local state q is composed state q plus, per component of the leaf's
// path, one for the start and the component's tokenizer-state offset.
// `leaf_tsids[i][q]` is its TSID; every other composed state (the start
// states of the unions) takes `start_tsid`. The scoped lists are the same
// TSIDs per scoped state of the layout, which the overlay keeps: the static
// roads run there. At least `tsid_count` groups.
struct TsidCoordinate {
  std::vector<std::vector<std::uint32_t>> tsid_lists;  // one per composed state
  std::vector<std::vector<std::uint32_t>> tsid_to_states;
  std::vector<std::vector<std::uint32_t>> scoped_tsid_lists;  // one per scoped state
};
TsidCoordinate composed_tsid_coordinate(const runtime::Constraint& constraint,
                                        const runtime::RecursiveParserLayout& layout,
                                        std::span<const std::vector<std::uint32_t>> leaf_tsids,
                                        std::uint32_t start_tsid, std::size_t tsid_count);

// Writes the published shards into the overlay: every component's boundary
// replaced (absent unless a shard starts there; a shard whose component does
// not exist is an invariant failure), the overlay's shard list, and the TSID
// lists into the overlay's write-once cell ("static template TSID coordinate
// initialized twice" when it was filled meanwhile).
std::optional<Error> install_boundary_shards(runtime::StaticDynamicOverlayMetadata& overlay,
                                     std::vector<constraint_compose::PublishedStaticBoundaryShard> shards,
                                     std::vector<std::vector<std::uint32_t>> tsid_lists);

// Fills the overlay's TSID cell; "static template TSID coordinate
// initialized twice" when it holds lists already.
std::optional<Error> publish_tsid_coordinate(runtime::StaticDynamicOverlayMetadata& overlay,
                                     std::vector<std::vector<std::uint32_t>> tsid_lists);

// One shard published over the union's leaf offsets and state counts; the
// publication's refusals (a PUSH label, a leaf state without TSID) as
// Compilation errors.
Result<constraint_compose::PublishedStaticBoundaryShard> publish_shard(
    boundary_walk::BuiltBoundaryShardWalk walk, boundary_transfer::template_program::CompiledClassedProgram compiled,
    std::span<const std::uint32_t> union_offsets, std::span<const std::uint32_t> leaf_state_counts,
    bool profile = false);

}  // namespace quenlor::compiler::template_boundary

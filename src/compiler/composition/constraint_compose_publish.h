// Publication of a composition's boundary shards. A shard (the tokens that
// start inside one component and cross out of it) is walked lexically and
// then compiled against the composition's template programs into a
// parser-level DWA; publication turns that compiled shard into the boundary
// parser the mask and commit engines read: the DWA, the shard's TSID of
// every leaf tokenizer state (leaves in order, each leaf's states in order;
// the union's fresh start state is not listed) and the model tokens of
// every shard token class. It refuses a DWA that still carries PUSH labels
// and a leaf state the shard's coordinates do not name.
//
// Runs on the installing thread, once per shard. The walk and the compiled
// DWA are consumed; on an error nothing is published.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compiler/boundary/candidates/template_program.h"
#include "compiler/boundary/walk/walk.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/weighted_automata/dwa.h"
#include "runtime/constraint/composition/boundary_records.h"

namespace quenlor::compiler::constraint_compose {

// The shard's crossing tokens (ascending), its boundary parser and the
// component it starts in. The parser stays writable for the installation,
// which may still move it to the composed TSID coordinate before sharing it.
struct PublishedStaticBoundaryShard {
  std::shared_ptr<const std::vector<std::uint32_t>> candidate_tokens;
  std::shared_ptr<runtime::SegmentedBoundaryParser> parser;
  std::uint32_t start_component = 0;
};

// What the profile line reports of one publication.
struct SignedShardPublishStats {
  double templates_ms = 0;
  double materialize_ms = 0;
  double normalize_ms = 0;
  std::uint64_t terms = 0;
  std::uint64_t parser_states = 0;
  std::uint64_t parser_trans = 0;
};

using PublishedShard = std::pair<PublishedStaticBoundaryShard, SignedShardPublishStats>;

// The statistics of a compiled shard: its first duration as the templates
// time, the sum of the second and third as the materialization time, the
// fourth as the normalization time, its terms and the DWA's size.
SignedShardPublishStats signed_shard_stats(const boundary_transfer::template_program::CompiledClassedProgram& compiled);

// `leaf_first_states[i]` is leaf i's first state in the union tokenizer,
// `leaf_state_counts[i]` its state count. Errors: "runtime boundary parser
// DWA contains negative/PUSH label {} at state {}", "walk boundary shard {}
// tokenizer layout mismatch: {} offsets vs {} components", "walk boundary
// shard {} scoped state (component {}, local {}) has no TSID (merged {})".
// `profile` (the boundary settings' `profile_boundary`) prints the shard's
// line before the layout is checked.
Expected<PublishedShard, std::string> publish_signed_shard(
    boundary_walk::BuiltBoundaryShardWalk walk, boundary_transfer::template_program::CompiledClassedProgram compiled,
    std::span<const std::uint32_t> leaf_first_states, std::span<const std::uint32_t> leaf_state_counts,
    bool profile = false);

// The first leaf state (in leaf order) the walk's own coordinate gives no
// TSID, as publication's refusal text; none when every one has one.
std::optional<std::string> unmapped_leaf_state(const boundary_walk::BuiltBoundaryShardWalk& walk,
                                               std::span<const std::uint32_t> leaf_first_states,
                                               std::span<const std::uint32_t> leaf_state_counts);

// The same with the compiled DWA and its statistics apart.
Expected<PublishedShard, std::string> publish_signed_boundary_shard_work(
    boundary_walk::BuiltBoundaryShardWalk walk, weighted_automata::DWA parser_dwa, SignedShardPublishStats stats,
    std::span<const std::uint32_t> leaf_first_states, std::span<const std::uint32_t> leaf_state_counts,
    bool profile = false);

}  // namespace quenlor::compiler::constraint_compose

// The boundary shard walk's output records and the finishing steps every
// scoped boundary terminal-DWA build shares.
//
// A composed constraint runs one joined tokenizer in which each component
// owns a block of states and terminals. One shard per start component gets a
// boundary terminal DWA: terminal-id labels, weights over (tokenizer-state
// class, token class) pairs, telling which tokens lexed from which initial
// states of the scope read as which terminal sequences. The records here
// pass between the composition, the shard walks and that build; the
// finishing steps minimize the automaton, read off its accepted tokens, and
// apply a composition's scoped follow adjacency after the walk.
//
// Ownership: the output records own their automaton and id map and are
// moved to the caller.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "compiler/boundary/completion/precomputed_completion.h"
#include "compiler/boundary/crossing/token_support.h"
#include "compiler/switches.h"
#include "quenlor/artifact/equiv_types.h"
#include "quenlor/dwa_merge/types.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "quenlor/vocab/vocab.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::compiler::boundary_walk {

// The input of one shard's boundary terminal-DWA build; borrows everything.
struct BoundaryTerminalDwaInput {
  std::optional<std::uint32_t> ignore_terminal;
  const lexer::Tokenizer* tokenizer = nullptr;
  const vocab::Vocab* vocab = nullptr;  // the walk vocabulary
  std::uint32_t terminal_count = 0;     // the composed grammar's
  const std::map<std::uint32_t, base::BitSet>* disallowed = nullptr;
  const terminal_dwa::scope::BoundaryAnalysisScope* scope = nullptr;
  const base::BitSet* follow_transparent = nullptr;
  // States x 256 cells, u32::MAX for none; shared by reference counting.
  std::shared_ptr<const std::vector<std::uint32_t>> flat_table;
  // The boundary request's settings (defaults unless its entry read them).
  BoundarySettings settings;
};

// Counters and durations of one build; diagnostic only, except
// `covers_vocabulary`, which lets the walk reuse its vocabulary as inventory.
struct BoundaryWalkProfile {
  std::uint64_t model_token_count = 0;
  std::uint64_t walk_token_count = 0;
  std::uint64_t initial_state_count = 0;
  std::uint64_t reset_state_count = 0;
  std::uint64_t state_class_count = 0;
  std::uint64_t token_class_count = 0;
  std::uint64_t accepted_token_count = 0;
  double setup_ms = 0;
  double build_ms = 0;
  double family_ms[5] = {0, 0, 0, 0, 0};
  bool covers_vocabulary = false;
};

// The boundary terminal DWA (acyclic; one state without transitions or final
// weight when nothing is accepted) and its id map over the joined
// tokenizer's states and the model token ids.
struct BoundaryWalkOutput {
  weighted_automata::DWA dwa;
  artifact::InternalIdMap id_map;
  BoundaryWalkProfile profile;
};

struct BuiltBoundaryShardWalk {
  BoundaryWalkOutput output;
  std::uint32_t start_component = 0;
  std::set<std::uint32_t> tokens;  // model token ids that cross; never empty
};

// One shard: the component whose text begins after the boundary, the
// ownership block the walk starts in, and its initial tokenizer states.
struct BoundaryShardWalkPlan {
  std::vector<std::uint8_t> initial_raw_states;  // one 0/1 per joined state
  std::uint32_t start_component = 0;
  std::uint32_t crossing_owner = 0;
  // The shard must cross: its scope keeps every path (it is not
  // crossing-only), and neither prefix seeds nor token liveness narrow it.
  bool require_crossing = false;
};

// What a composition hands the shard walks. Owns only `plans`; everything
// else is borrowed for the call.
struct BoundaryShardLinkInputs {
  // Absent: one plan per component, over its state block.
  std::optional<std::vector<BoundaryShardWalkPlan>> plans;
  std::optional<std::uint32_t> ignore_terminal;
  const lexer::Tokenizer* tokenizer = nullptr;  // the joined tokenizer
  const vocab::Vocab* vocab = nullptr;          // the model vocabulary
  const grammar::GrammarDef* grammar = nullptr;
  const std::map<std::uint32_t, base::BitSet>* disallowed = nullptr;
  std::span<const std::uint32_t> terminal_offsets;         // per leaf lexer
  std::span<const std::uint32_t> component_state_offsets;  // per component
  std::span<const std::uint32_t> component_state_counts;   // per component
  const base::BitSet* follow_transparent = nullptr;
  // Per leaf lexer its immediate component; absent for a flat layout.
  std::optional<std::span<const std::uint32_t>> leaf_owners;
  // Per start component its boundary candidate token ids, when known.
  const std::vector<std::optional<std::vector<std::uint32_t>>>* candidate_token_sets = nullptr;
  bool first_requires_crossing = false;
};

// A copy of the output's automaton and id map, for the equivalence checks.
dwa_merge::LocalIdMapTerminalDwa local_copy(const BoundaryWalkOutput& out);

// The accepted model tokens: the batched summary when the settings'
// `batched_token_support` is on (default) and it answers, otherwise the
// plain accepted support.
std::set<std::uint32_t> accepted_tokens(const weighted_automata::DWA& dwa, const artifact::InternalIdMap& map,
                                        const BoundarySettings& settings);

struct FinalizedDwa {
  weighted_automata::DWA dwa;
  std::set<std::uint32_t> tokens;
  double minimize_ms = 0;
};

// Minimizes an acyclic automaton of two or more states (before reading its
// tokens with `minimize_first`, else after, and then only when it accepts
// something); an automaton that accepts nothing becomes the empty one.
FinalizedDwa finalize_boundary_terminal_dwa(weighted_automata::DWA dwa, const artifact::InternalIdMap& map,
                                            bool minimize_first, const BoundarySettings& settings);

// Whether class id `c` occurs in no accepted weight, so that every unmapped
// tokenizer state may join one new class c. With `root_bound` the start
// state's own weights decide when none of them reaches c.
bool proves_fresh_dead_class(const weighted_automata::DWA& dwa, std::uint32_t c, bool root_bound);

// A scoped build made into a walk output: minimized and summarized in the
// order of the settings' `summarize_after_min`, the empty automaton when it
// accepts nothing, and its profile (`build_start` starts the build time).
// With a certificate (the build is already minimal) and
// `reuse_native_minimum` on (default) it is not minimized again, and a
// certified root support gives the accepted tokens directly;
// `reuse_native_minimum.validate` and `validate_certified_root_support` check both
// shortcuts.
BoundaryWalkOutput finalize_scoped_terminal_output(
    const vocab::Vocab& vocab, const terminal_dwa::scope::BoundaryAnalysisScope& scope,
    dwa_merge::LocalIdMapTerminalDwa build,
    const std::optional<terminal_dwa::NativeMinimizationFixedPoint>& certificate,
    std::chrono::steady_clock::time_point build_start, double setup_ms, const BoundarySettings& settings);

// The scoped build over the input as given, finalized: with `identity` the
// identity road first (finalized with its certificate), else or when it
// declines the scoped build, which `filter` (one flag per terminal) limits
// to the terminals it may use.
BoundaryWalkOutput build_boundary_terminal_dwa_on_view_policy(
    const BoundaryTerminalDwaInput& input, const terminal_dwa::scope::ScopedBoundarySharedContext* context,
    const std::optional<std::vector<bool>>& filter, bool identity);

// At most this many tokens are tiled, into 2 to kMaxQueryTiles tiles.
inline constexpr std::size_t kMaxTiledTokens = 4096;
inline constexpr std::size_t kMaxQueryTiles = 256;

// The single query job (with `terminal_support`, the terminals the
// vocabulary reaches plus the ignore and follow-transparent ones are its
// filter), or with a tile size the vocabulary cut into tiles of like tokens
// (by character type, then bytes), each queried (view on) from the initial
// states whose token prefixes can cross, and merged. Tiles only serve
// crossing-only scopes, vocabularies of at most kMaxTiledTokens tokens
// without empty ones, and 2..kMaxQueryTiles tiles; otherwise the single job
// runs. Nothing when a tile gives nothing.
std::optional<BoundaryWalkOutput> build_boundary_terminal_dwa_query_jobs(
    const BoundaryTerminalDwaInput& input, const terminal_dwa::scope::ScopedBoundarySharedContext* context,
    std::optional<std::uint64_t> tile_size, bool terminal_support, bool identity);

// The query over a view of the tokenizer when one serves (the footprint of
// the vocabulary, from the flat table first unless
// QUENLOR_BOUNDARY_FACTORED_QUERY_VIEW is off), mapped back to the joined
// tokenizer with every other state in one fresh dead class; otherwise, or
// without `query_view`, the query jobs over the input. A view result whose
// fresh class cannot be proven dead gives way to the plain scoped build
// (identity off); `identity` reaches the single job's build.
// QUENLOR_BOUNDARY_ROOT_SUPPORT_BOUND (default-on) bounds the proof;
// QUENLOR_VALIDATE_BOUNDARY_FACTORED_QUERY_VIEW and
// QUENLOR_VALIDATE_BOUNDARY_QUERY_VIEW (presence) check the factored view
// against the plain one and the view result against the plain build.
std::optional<BoundaryWalkOutput> build_boundary_terminal_dwa_query_reference(
    const BoundaryTerminalDwaInput& input, const terminal_dwa::scope::ScopedBoundarySharedContext* context,
    std::optional<std::uint64_t> tile_size, bool terminal_support, bool query_view, bool identity);

// The query: with `query_view` and `identity`, QUENLOR_BOUNDARY_BORROWED_QUERY
// on (default) and a flat table, the identity build over the borrowed view
// of the vocabulary's footprint (no view tokenizer), mapped back with every
// other state in one fresh dead class once that class is proven dead;
// otherwise, or when any step gives nothing, the reference query.
// QUENLOR_VALIDATE_BOUNDARY_BORROWED_QUERY (presence) checks the borrowed
// result against the reference query.
std::optional<BoundaryWalkOutput> build_boundary_terminal_dwa_query(
    const BoundaryTerminalDwaInput& input, const terminal_dwa::scope::ScopedBoundarySharedContext* context,
    std::optional<std::uint64_t> tile_size, bool terminal_support, bool query_view, bool identity);

// Per start component, the prepared completion data of the component that
// begins there, when it has some.
using PreparedSpans = std::vector<std::optional<boundary_precomputed_completion::PreparedSourceSpan>>;

// One shard's boundary terminal DWA: the scope's initial states first
// narrowed to first-completion representatives (when
// QUENLOR_BOUNDARY_FIRST_COMPLETION_REFINEMENT is on: from `prepared` first
// unless QUENLOR_BOUNDARY_PRECOMPUTED_COMPLETION is off, else computed when
// the input has a flat table), then the finite-context lexer when asked
// (QUENLOR_BOUNDARY_FINITE_CONTEXT_LEXER) for a crossing-only scope, else
// the query; the representatives' classes are copied back to every scope
// state. QUENLOR_VALIDATE_BOUNDARY_QUERY_TILES checks the result against
// the plain scoped build. Nothing only when the query gives nothing.
std::optional<BoundaryWalkOutput> build_boundary_terminal_dwa_with_prepared(
    const BoundaryTerminalDwaInput& input, const terminal_dwa::scope::ScopedBoundarySharedContext* context,
    const boundary_precomputed_completion::PreparedSourceSpan* prepared);

// What every shard walk of one driver call reads; built once and shared
// read-only by all walks (the context guards its own caches).
struct BoundaryWalkEnvironment {
  const BoundaryShardLinkInputs* link = nullptr;
  const PreparedSpans* prepared_spans = nullptr;  // absent: no prepared data
  std::shared_ptr<const terminal_dwa::scope::BoundaryOwnership> ownership;
  // The joined tokenizer's flat table (states x 256, u32::MAX for none).
  std::shared_ptr<const std::vector<std::uint32_t>> flat_table;
  const std::map<std::uint32_t, base::BitSet>* extra_adjacency = nullptr;
  const boundary_token_support::PreparedSupportTransitions* support = nullptr;
  const terminal_dwa::scope::ScopedBoundarySharedContext* context = nullptr;
  // The boundary request's settings, read where it starts.
  BoundarySettings settings;
};

// One shard: the plan's candidate vocabulary, narrowed to its prefix seeds
// and live tokens, built into a boundary terminal DWA, and the model tokens
// it accepts. Nothing when no token can cross into the start component.
// Broken invariants (and a dump directory that cannot be written, with
// QUENLOR_DUMP_BOUNDARY_INPUTS) stop as internal invariant violations.
std::optional<BuiltBoundaryShardWalk> walk_boundary_shard(const BoundaryWalkEnvironment& env,
                                                          const BoundaryShardWalkPlan& plan);

// Hands each walk (with its plan index) to `consume`, which may fail with a
// message; the first message ends the map, no new plan starts after it.
// Walks run one after the other in plan order with macro parallelism
// disabled (their timings reported under "boundary_walk_component_pipelines"),
// otherwise as a parallel map on the calling thread's pool.
std::optional<std::string> for_each_boundary_shard_walk(
    const std::vector<BoundaryShardWalkPlan>& plans, const BoundaryWalkEnvironment& env,
    const std::function<std::optional<std::string>(std::size_t, BuiltBoundaryShardWalk&&)>& consume);

// The walks of `plans` turned into values by `consume` (a built walk to an
// Expected<T, std::string>): (start component, value) of the plans that
// produced a walk, in plan order, or the first consumer message.
template <typename T, typename Consume>
Expected<std::vector<std::pair<std::uint32_t, T>>, std::string> map_boundary_shard_walks_with(
    const std::vector<BoundaryShardWalkPlan>& plans, const BoundaryWalkEnvironment& env, Consume&& consume) {
  std::vector<std::optional<T>> values(plans.size());
  std::optional<std::string> message =
      for_each_boundary_shard_walk(plans, env, [&](std::size_t i, BuiltBoundaryShardWalk&& walk) {
        Expected<T, std::string> value = consume(std::move(walk));
        if (!value) return std::optional<std::string>(std::move(value).error());
        values[i].emplace(std::move(value).value());
        return std::optional<std::string>();
      });
  if (message) return Unexpected(std::move(*message));
  std::vector<std::pair<std::uint32_t, T>> out;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (values[i]) out.emplace_back(plans[i].start_component, std::move(*values[i]));
  }
  return out;
}

// The whole boundary crossing analysis of a composition: the shared flat
// table, support transitions, compile context and terminal ownership, one
// plan per component unless the caller gave plans, and the built walks in
// ascending start-component order (ties in plan order); plans whose walk
// produced nothing are absent. `extra_adjacency` (a composition's scoped
// follow rows, terminal -> terminals that may not follow) is taken into
// account during the walks when given. `prepared_spans` (certified data
// only) lets walks answer prefix seeds, cuts and first completions from it;
// without it, or where it cannot answer, they take the ordinary road. Stops
// as internal invariant violations only.
std::vector<BuiltBoundaryShardWalk> build_boundary_shard_walks_with_support(
    const BoundaryShardLinkInputs& link, const std::map<std::uint32_t, base::BitSet>* extra_adjacency,
    const PreparedSpans* prepared_spans, const BoundarySettings& settings);

// Re-applies a composition's scoped adjacency (per terminal, the terminals
// that may not follow it) to a built walk; with the settings'
// `follow_row_quotient` on (default) in the boundary mode of the
// restoration. When the result accepts no token the walk keeps its
// automaton and tokens. Always clears `covers_vocabulary`.
void apply_scoped_adjacency(BuiltBoundaryShardWalk& walk, const std::map<std::uint32_t, base::BitSet>& rows,
                            std::uint32_t terminal_count, const BoundarySettings& settings);

// N flags with offsets[i] .. offsets[i] + n - 1 set; an index or block out
// of range is an invariant failure.
std::vector<bool> commit_states_for_component(const std::vector<std::uint32_t>& offsets, std::uint32_t n,
                                              std::size_t i, std::uint32_t total_states);

}  // namespace quenlor::compiler::boundary_walk

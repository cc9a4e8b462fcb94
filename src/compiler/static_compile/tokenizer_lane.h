// The static compile's tokenizer lane and the jobs it asks for.
//
// The lane builds the compile tokenizer, which the vocabulary-level analyses
// read. Ordinarily it is also the tokenizer the `Constraint` runs. When
// terminals hold bounded repeats too large to unroll, the constraint runs a
// virtual tokenizer whose runtimes make those states on demand, and the
// compile tokenizer is its finite mask-time counterpart: the projections map
// every state the runtimes make onto a compile-tokenizer state that lexes
// every vocabulary token alike. Two families of runtimes have one: residual
// runtimes of the bounded-code shape (a pattern intersected with prefix,
// body{min,max}, suffix), and the repeat family (a unit-byte repeat's
// counter, or repeat intersections' lazy products). Other giants unroll. Each
// function here is a plain step: it takes its inputs and returns its
// product; the driver owns the graph, deposits the products and spawns the
// jobs in the order the lane names them.
//
// Order the driver follows:
//   1. `run_static_tokenizer_lane`; its runtime result goes to the runtime
//      tokenizer slot;
//   2. when its `possible_matches` is `kPlain`, spawn `run_plain_possible_matches_job`;
//   3. spawn `run_flat_and_global_job`, handing it a callback that spawns
//      `run_eager_possible_matches_job` when the form is `kEager`;
//   4. deposit the `TokenizerDagLane`, then try the classification and
//      terminal-DWA launches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "compiler/possible_matches/possible_matches.h"
#include "quenlor/artifact/equiv_types.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/repeat_runtimes.h"
#include "quenlor/lexer/residual_mask_projection.h"
#include "quenlor/lexer/tokenizer.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler {

using CompileClock = std::chrono::steady_clock;

// Which possible-matches job the lane asks for. `kEager` runs after the flat
// table, with its byte classes, and computes the weights; `kPlain` runs at
// once in the deferred form (no weights, every state and token unmapped),
// which the finalization completes.
enum class PossibleMatchesForm : std::uint8_t { kPlain, kEager };

// The lane's entry in the terminal join state.
struct TokenizerDagLane {
  std::shared_ptr<const lexer::Tokenizer> tokenizer;  // start state isolated
  std::uint64_t states = 0;
  std::uint64_t transitions = 0;
  double lane_ms = 0;   // since the lane started
  double ready_ms = 0;  // since the graph started
};

// The runtime tokenizer slot's value. On a virtual road: the virtual
// tokenizer the constraint runs (start state isolated, shared with nobody)
// and its projections into the compile tokenizer: one per residual runtime,
// in runtime order, or the repeat family's. Otherwise empty: the compile
// tokenizer runs itself.
struct RuntimeTokenizerDagResult {
  std::vector<lexer::VirtualResidualMaskProjection> virtual_residual_projections;
  std::optional<lexer::VirtualRepeatMaskProjections> virtual_repeat_projections;
  std::shared_ptr<lexer::Tokenizer> tokenizer;
  double finish_ms = 0;  // nothing is finished later on any road
};

struct TokenizerLaneOutput {
  TokenizerDagLane lane;
  RuntimeTokenizerDagResult runtime;
  PossibleMatchesForm possible_matches = PossibleMatchesForm::kPlain;
};

// Which virtual road the lane tries. Residual: every terminal with a bounded
// repeat of 4096 or more has the bounded-code shape; or, with none, some
// bounded-code terminal's synthesized tokenizer would exceed 255,999,999
// states. Repeat: some terminal with such a repeat lacks that shape.
enum class StaticVirtualRoad : std::uint8_t { kNone, kResidual, kRepeat };
StaticVirtualRoad static_virtual_road(const grammar::GrammarDef& grammar);

// The compile tokenizer: on a virtual road (when tried and both its builders
// yield a tokenizer) the mask-time tokenizer, the virtual one going to
// `runtime`; otherwise the ordinary tokenizer with `adaptive_mode` (0 off,
// 1 on, 2 the lexer's own switch), start state isolated. On the residual
// road a terminal the virtual builder cannot keep on its residual runtime
// stops the compile with the builder's message; the repeat road gives way
// to the ordinary tokenizer instead. Eager possible matches unless
// QUENLOR_EAGER_POSSIBLE_MATCHES (falsy-on) is off or `single_terminal` (the
// language takes one global single-terminal DWA). Prints the tokenizer
// timing lines with QUENLOR_PROFILE_TOKENIZER_TIMING.
TokenizerLaneOutput run_static_tokenizer_lane(const grammar::GrammarDef& grammar, const vocab::Vocab& vocab,
                                              bool single_terminal, std::uint8_t adaptive_mode,
                                              CompileClock::time_point graph_start);

// The second entry of the terminal join state.
struct FlatGlobalDagLane {
  artifact::ManyToOneIdMap global_max_length;
  terminal_dwa::SharedFlatTable flat;  // states * 256
  double flat_ms = 0;
  double global_ms = 0;
  double start_ms = 0;  // since the compile started
  double end_ms = 0;
};

// Called with the flat table once it exists, before the global map is
// built: the driver spawns the eager possible-matches job from it.
using SpawnEagerPossibleMatches = std::function<void(terminal_dwa::SharedFlatTable)>;

// The flat transition table, then `spawn_eager` (when given), then the global
// max-length state map. Profile lines with QUENLOR_PROFILE_COMPILE_SUMMARY
// (presence).
FlatGlobalDagLane run_flat_and_global_job(std::shared_ptr<const lexer::Tokenizer> tokenizer,
                                          const vocab::Vocab& vocab, CompileClock::time_point compile_start,
                                          const SpawnEagerPossibleMatches& spawn_eager);

// The possible-matches slot's value.
struct PossibleMatchesDagResult {
  possible_matches::ConstraintPossibleMatchesComputation computation;
  double start_ms = 0;  // since the compile started
  double end_ms = 0;
  // The compacted id map for the early token-mask cache, when
  // QUENLOR_EARLY_TOKEN_CACHE_PREBUILD (falsy-on) is on; the driver stores it
  // in the parser join state.
  std::optional<artifact::InternalIdMap> early_compacted_id_map;
};

PossibleMatchesDagResult run_plain_possible_matches_job(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                        CompileClock::time_point compile_start);
PossibleMatchesDagResult run_eager_possible_matches_job(const lexer::Tokenizer& tokenizer,
                                                        terminal_dwa::SharedFlatTable flat,
                                                        const vocab::Vocab& vocab,
                                                        CompileClock::time_point compile_start);

}  // namespace quenlor::compiler

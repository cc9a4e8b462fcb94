// The static compile's tokenizer lane and the jobs it asks for.
//
// The lane builds the compile tokenizer, which the vocabulary-level analyses
// read. Ordinarily it is also the tokenizer the `Constraint` runs. Two roads
// set them apart:
// - when terminals hold bounded repeats too large to unroll, the constraint
//   runs a virtual tokenizer whose runtimes make those states on demand, and
//   the compile tokenizer is its finite mask-time counterpart: the
//   projections map every state the runtimes make onto a compile-tokenizer
//   state that lexes every vocabulary token alike. Two families of runtimes
//   have one: residual runtimes of the bounded-code shape (a pattern
//   intersected with prefix, body{min,max}, suffix), and the repeat family
//   (a unit-byte repeat's counter, or repeat intersections' lazy products).
//   Other giants unroll. This road comes first.
// - with a synthetic tokenizer plan whose structural pair is accepted, the
//   analyses read the synthesized tokenizer and the constraint runs the full
//   one, finished by a job of its own beside the analyses; the pair's
//   certified map takes the final tokenizer-state classes back to the full
//   states. With the token-quotient compile off, the analyses read the full
//   tokenizer instead, through the quotient of that map.
// Each function here is a plain step: it takes its inputs and returns its
// product; the driver owns the graph, deposits the products and spawns the
// jobs in the order the lane names them.
//
// Order the driver follows:
//   1. `run_static_tokenizer_lane`; when it leaves a runtime tokenizer
//      pending, spawn `run_deferred_runtime_finish_job`, else put its runtime
//      result into the runtime tokenizer slot;
//   2. when its `possible_matches` is `kPlain`, spawn `run_plain_possible_matches_job`;
//   3. spawn `run_flat_and_global_job`, handing it a callback that, when
//      the form is `kEager`, keeps the inputs of
//      `run_eager_possible_matches_job` for the driver to spawn it (at once
//      with inline jobs, else by the driver's rule: once they and the GLR
//      table are there, or when the terminal stage ends);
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
#include "compiler/switches.h"
#include "compiler/tokenizer/structural_tokenizer_pair.h"
#include "compiler/tokenizer/synthetic_tokenizer_plan.h"
#include "quenlor/artifact/equiv_types.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/virtual/repeat_runtimes.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/equivalence.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler {

using CompileClock = std::chrono::steady_clock;

// Which possible-matches job the lane asks for. `kEager` runs after the flat
// table, with its byte classes, and computes the weights; `kPlain` runs at
// once: for a single-terminal language in the deferred form (no weights,
// every state and token unmapped), which the finalization completes, else
// computing the weights without byte classes. Both forms give the
// constraint the same possible matches.
enum class PossibleMatchesForm : std::uint8_t { kPlain, kEager };

// The lane's entry in the terminal join state.
struct TokenizerDagLane {
  std::shared_ptr<const lexer::Tokenizer> tokenizer;  // start state isolated
  // Full states to the classes the analyses observe them by, when they read
  // the full tokenizer of an accepted pair (the token-quotient compile off).
  std::optional<artifact::ManyToOneIdMap> quotient;
  // For the terminal-DWA families while the runtime tokenizer is pending
  // (the analyses read the synthesized tokenizer); none otherwise.
  std::shared_ptr<const terminal_dwa::PartitionLocalSynthesisPlan> local_plan;
  std::shared_ptr<terminal_dwa::PreparedPartitionLocalTokenizers> prepared_local;
  std::uint64_t changed_terminals = 0;   // of the plan; 0 without one
  std::uint64_t observation_states = 0;  // quotient classes, else `states`
  double certification_ms = 0;
  std::uint64_t states = 0;
  std::uint64_t transitions = 0;
  double lane_ms = 0;   // since the lane started
  double ready_ms = 0;  // since the graph started
  // On an accepted pair's road: whether the analyses rest on its map (the
  // synthesized tokenizer, or a quotient built from the map).
  bool certified = false;
  bool token_quotient = false;  // they read the synthesized tokenizer
};

// The runtime tokenizer slot's value. On a virtual road: the virtual
// tokenizer the constraint runs (start state isolated, shared with nobody)
// and its projections into the compile tokenizer: one per residual runtime,
// in runtime order, or the repeat family's. On the synthesized road: the
// full tokenizer and the certified map of its states onto the compile
// tokenizer's. Otherwise empty: the compile tokenizer runs itself.
struct RuntimeTokenizerDagResult {
  std::vector<lexer::VirtualResidualMaskProjection> virtual_residual_projections;
  std::optional<lexer::VirtualRepeatMaskProjections> virtual_repeat_projections;
  std::shared_ptr<lexer::Tokenizer> tokenizer;
  std::optional<terminal_dwa::CertifiedFullToSynthesizedStateMap> state_map;
  double finish_ms = 0;  // spent finishing a pending runtime tokenizer
};

// The full tokenizer of an accepted pair, still to be finished off the
// critical path, with the map that travels with it.
struct PendingRuntimeTokenizer {
  DeferredRuntimeTokenizer tokenizer;
  terminal_dwa::CertifiedFullToSynthesizedStateMap state_map;
  std::uint64_t default_delay_ms = 0;
  // The compile's QUENLOR_DEFERRED_RUNTIME_START_DELAY_MS, when valid.
  std::optional<std::uint64_t> start_delay_ms;
  // The compile's QUENLOR_PROFILE_TOKENIZER_TIMING.
  bool profile_timing = false;
};

struct TokenizerLaneOutput {
  TokenizerDagLane lane;
  RuntimeTokenizerDagResult runtime;  // unless `pending`
  std::optional<PendingRuntimeTokenizer> pending;
  PossibleMatchesForm possible_matches = PossibleMatchesForm::kPlain;
};

// Which virtual road the lane tries. Residual: every terminal with a bounded
// repeat of 4096 or more has the bounded-code shape; or, with none and no
// synthetic plan (`planned`), some bounded-code terminal's synthesized
// tokenizer would exceed 255,999,999 states. Repeat: some terminal with such
// a repeat lacks that shape.
enum class StaticVirtualRoad : std::uint8_t { kNone, kResidual, kRepeat };
StaticVirtualRoad static_virtual_road(const grammar::GrammarDef& grammar, bool planned = false);

// The residual road's refusal of a giant past the liveness oracle's limit,
// which the lane would give only after the synthetic plan and its own
// products had run for seconds: raised before either starts, for the
// giants that take that road whatever the plan. Hands back the factored
// terminal expressions it read for the lane's residual road (null when no
// giant sends the lane there).
std::shared_ptr<const std::vector<lexer::Expr>> refuse_residual_road_past_oracle_limit(
    const grammar::GrammarDef& grammar, const TokenizerSettings& settings);

struct StaticTokenizerLaneInputs {
  const grammar::GrammarDef* grammar = nullptr;
  const vocab::Vocab* vocab = nullptr;
  // Both optional; the local plan exists only beside a plan.
  const SyntheticTokenizerPlan* plan = nullptr;
  std::shared_ptr<const terminal_dwa::PartitionLocalSynthesisPlan> local_plan;
  // The residual road's factored terminal expressions when the early
  // refusal made them; else the road factors them itself.
  std::shared_ptr<const std::vector<lexer::Expr>> residual_exprs;
  bool single_terminal = false;  // the language takes one global single-terminal DWA
  std::uint8_t adaptive_mode = 2;  // 0 off, 1 on, 2 the lexer's own switch
  CompileClock::time_point graph_start;
  StaticCompileSettings settings;  // the compile's
  TokenizerSettings tokenizer;     // the compile's
};

// The compile tokenizer, start state isolated: on a virtual road (when
// tried and both its builders yield a tokenizer) the mask-time tokenizer,
// the virtual one going to `runtime`; else, with a plan whose structural
// pair the size rule accepts, the synthesized tokenizer, the full one left
// `pending` (or, with QUENLOR_DIRECT_TOKEN_QUOTIENT_COMPILE off, finished
// here as the compile tokenizer with the pair's quotient); otherwise the
// ordinary tokenizer. The partition-local tokenizers are prebuilt beside
// the pair when a local plan is given. On the residual road a terminal the
// virtual builder cannot keep on its residual runtime stops the compile
// with the builder's message; the repeat road gives way instead. Eager
// possible matches unless the settings' `eager_possible_matches` is off or
// the language is single-terminal. Prints the tokenizer timing lines
// with the tokenizer settings' profile_timing.
TokenizerLaneOutput run_static_tokenizer_lane(const StaticTokenizerLaneInputs& inputs);
// The lane without a plan.
TokenizerLaneOutput run_static_tokenizer_lane(const grammar::GrammarDef& grammar, const vocab::Vocab& vocab,
                                              bool single_terminal, std::uint8_t adaptive_mode,
                                              CompileClock::time_point graph_start,
                                              const StaticCompileSettings& settings,
                                              const TokenizerSettings& tokenizer);

// Finishes the pending runtime tokenizer after its start delay
// (the compile's QUENLOR_DEFERRED_RUNTIME_START_DELAY_MS when valid, else the
// default),
// into the runtime tokenizer slot's value. Prints the deferred_runtime_finish
// line with the pending tokenizer's profile_timing.
RuntimeTokenizerDagResult run_deferred_runtime_finish_job(PendingRuntimeTokenizer pending);

// The second entry of the terminal join state.
struct FlatGlobalDagLane {
  artifact::ManyToOneIdMap global_max_length;
  terminal_dwa::SharedFlatTable flat;  // states * 256
  // The flat-transition cache over `flat`, filled by its first reader (the
  // eager possible matches or the terminal-DWA families).
  std::shared_ptr<const terminal_dwa::FlatTransitionCacheCell> flat_cache;
  double flat_ms = 0;
  double global_ms = 0;
  double start_ms = 0;  // since the compile started
  double end_ms = 0;
};

// Called with the flat table and its cache cell once they exist, before the
// global map is built: the driver keeps them for the eager possible-matches
// job, which it spawns at once with inline jobs, else by its rule.
using SpawnEagerPossibleMatches = std::function<void(terminal_dwa::SharedFlatTable,
                                                     std::shared_ptr<const terminal_dwa::FlatTransitionCacheCell>)>;

// The flat transition table, then `spawn_eager` (when given), then the global
// max-length state map, refining `quotient` when one is given. Profile lines
// with `profile` (QUENLOR_PROFILE_COMPILE_SUMMARY by presence). `settings`
// is the compile's value of the terminal-DWA rooms' tables.
FlatGlobalDagLane run_flat_and_global_job(std::shared_ptr<const lexer::Tokenizer> tokenizer,
                                          const vocab::Vocab& vocab, CompileClock::time_point compile_start,
                                          bool profile,
                                          const SpawnEagerPossibleMatches& spawn_eager,
                                          const terminal_dwa::PartitionBuildSettings& settings,
                                          const std::optional<artifact::ManyToOneIdMap>& quotient = std::nullopt);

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

// `deferred`: the deferred form, for a single-terminal language.
PossibleMatchesDagResult run_plain_possible_matches_job(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                        CompileClock::time_point compile_start, bool deferred,
                                                        const Settings& settings);
// The byte classes come from `flat_cache` when given (its first reader
// fills it).
PossibleMatchesDagResult run_eager_possible_matches_job(const lexer::Tokenizer& tokenizer,
                                                        terminal_dwa::SharedFlatTable flat,
                                                        const vocab::Vocab& vocab,
                                                        CompileClock::time_point compile_start,
                                                        const Settings& settings,
                                                        const terminal_dwa::FlatTransitionCacheCell* flat_cache = nullptr);

}  // namespace quenlor::compiler

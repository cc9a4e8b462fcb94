// The settings of one dynamic mask request: every switch the route from the
// entry to the kernels consults, read once where the request starts
// (`DynamicMaskSettings::read`) and passed down whole as a const reference.
//
// The values come from the runtime's settings table (runtime/switches.h),
// which keeps each variable's rule and default; this file only gathers them
// into the value a request carries. "Once" switches keep the value their
// reader fixed at first use; "each call" switches follow the environment at
// every request, never in the middle of one. No kernel, walk step or
// per-token loop below the entry calls a reader: it takes its field here.
//
// The groups are the route's layers: the entry and the kernel selection,
// the trie and configuration walks (FullWalkKernelOptions, which also carry
// the configuration master's proofs), the dense walk's set-up and its hot
// lane. A default-constructed value is the setting of an empty environment.
#pragma once

#include <cstdint>
#include <optional>

#include "quenlor/invariant/diagnostics.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {

// The master proofs' switches: the dense walk's own decision and the front
// door's pre-collapse one, and the configuration walk's master.
struct MasterSettings {
  MasterCallSwitches call;           // the dense walk's generic proof and its lines
  bool generic_proof = true;         // !QUENLOR_DISABLE_GENERIC_MASTER_PROOF
  bool safe_envelope_upper = true;   // !QUENLOR_DISABLE_SAFE_ENVELOPE_UPPER
  bool proof_lines = false;          // QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES (once): the dense walk's timed lines
  bool phase_lines = false;          // QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES (each call): the configuration master's
  bool precollapse = true;           // !QUENLOR_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER
  bool live_gate = true;             // !QUENLOR_DISABLE_PROOF_SOURCE_LIVE_GATE
  bool demand_proof = true;          // !QUENLOR_DISABLE_DEMAND_TERMINAL_PROOF
  bool demand_diag = false;          // QUENLOR_DIAG_DEMAND_TERMINAL_PROOF
  std::uint64_t containment_max_states = 3000;  // QUENLOR_EAGER_CONTAINMENT_MAX_STATES
  bool config_master = true;         // !QUENLOR_DISABLE_CONFIG_MASTER
  bool finite_exclusion = true;      // !QUENLOR_DISABLE_FINITE_EXCLUSION_MASTER
  bool profitability_lines = false;  // QUENLOR_PROFILE_MASTER_PROFITABILITY
  std::uint64_t config_permille = 1000;  // the configuration master's rule of ..._MAX_RESIDUAL_PERMILLE
  bool raw_terminal_radius = true;   // !QUENLOR_DISABLE_RAW_TERMINAL_RADIUS

  static MasterSettings read();
  // Where the configuration master's proof, phase and profitability lines
  // go: on when one of their switches is, else null.
  diag::Sink lines() const noexcept {
    return diag::Sink::when(phase_lines || demand_diag || profitability_lines);
  }
};

// The trie and configuration walks' switches (full_walk.h).
struct FullWalkKernelOptions {
  // Whether the walked state prints the dynamic-mask profile lines.
  bool profiling = false;
  // Keeps the walk off the hot lane, counts its work and prints it.
  bool profile_config_transitions = false;
  ScalarConditionedSwitches conditioned;
  FirstMatchSwitches first_match;
  // QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET: the prefix-probe budget.
  std::optional<std::uint32_t> conditioned_budget = 4;
  bool skip_prefix_probes = false;     // QUENLOR_PROFILE_SKIP_PREFIX_PROBES
  bool single_byte_root_walk = true;   // !QUENLOR_DISABLE_SINGLE_BYTE_ROOT_WALK
  MasterSettings master;

  // Every field from the environment, for a state of `generation`.
  static FullWalkKernelOptions read(std::uint64_t generation = 0);
  // Where the walk's profile lines go (the gate, the word route, the work
  // and output lines): on when `profiling` or `profile_config_transitions`
  // is, else null. Each line still prints under its own switch.
  diag::Sink lines() const noexcept { return diag::Sink::when(profiling || profile_config_transitions); }
};

// The process switches a dense parser cache keeps.
struct FullWalkParserCacheOptions {
  // Compact boundary memo over domains wider than kDenseBoundaryMaxDomain.
  bool compact_boundary_rows = true;
  bool row_liveness = true;
  bool acceleration = true;

  static FullWalkParserCacheOptions read();
};

// The dense hot lane's selection (full_walk_dense/hot_gate.h).
struct DenseHotSettings {
  bool lane = true;                  // !QUENLOR_DISABLE_DENSE_HOT_LANE (each call)
  bool negative_first = false;       // QUENLOR_EXPERIMENT_DENSE_HOT_NEGATIVE
  bool narrow_prune = true;          // !QUENLOR_DISABLE_PARSER_NARROW_HOT
  bool single_byte_root_walk = true; // !QUENLOR_DISABLE_SINGLE_BYTE_ROOT_WALK
  std::uint64_t min_root_ops = 4096; // QUENLOR_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS
  bool root_range = false;           // QUENLOR_EXPERIMENT_DENSE_HOT_ROOT_RANGE
  bool assert_root_range = false;    // QUENLOR_ASSERT_DENSE_HOT_ROOT_RANGE
  std::optional<std::uint64_t> assert_generation;     // QUENLOR_ASSERT_DENSE_HOT_ROOT_RANGE_GENERATION
  std::optional<std::uint64_t> selection_generation;  // QUENLOR_PROFILE_DENSE_HOT_SELECTION_GENERATION

  static DenseHotSettings read();
};

// The dense walk's set-up (full_walk_dense/kernel.h, kernel_setup.h).
struct DenseWalkSettings {
  bool guarded_pairs = true;          // !QUENLOR_DISABLE_GUARDED_BOUND_CONTINUATION
  bool witness = true;                // !QUENLOR_DISABLE_LIVE_BRANCH_WITNESS
  bool singleton_proof = true;        // !QUENLOR_DISABLE_SINGLETON_POSITIVE_REBUILD
  bool effective_singleton_proof = true;  // !QUENLOR_DISABLE_EFFECTIVE_SINGLETON_POSITIVE_REBUILD
  bool force_positive = false;        // QUENLOR_EXPERIMENT_FORCE_POSITIVE_REBUILD
  bool hot_scope = true;              // !QUENLOR_DISABLE_DENSE_HOT_LANE (once): the positive scope of two-terminal roots
  bool flat16_phases = false;         // QUENLOR_PROFILE_DYNAMIC_FLAT16_PHASES
  FullWalkParserCacheOptions parser_cache;
  DenseHotSettings hot;

  static DenseWalkSettings read();
};

// One request's settings, in two parts: what the result cache's lookup
// needs (once switches only, so a hit costs no environment read), and the
// walk's, read once the lookup missed.
struct DynamicMaskSettings {
  // ---- The lookup's part (`read_lookup`).
  // Whether this request's state prints the dynamic-mask profile lines
  // (QUENLOR_PROFILE_DYNAMIC_MASK or ..._GENERATION, once).
  bool profiling = false;
  bool prewalk_profile = false;        // QUENLOR_PROFILE_DYNAMIC_PREWALK_PHASES
  bool result_cache = true;            // !QUENLOR_DISABLE_DYNAMIC_MASK_CACHE
  bool cache_key_only = false;         // QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_KEY_ONLY
  bool cache_lookup_only = false;      // QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_LOOKUP_ONLY
  std::uint64_t cache_min_store_us = 20;   // QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_MIN_STORE_US

  // ---- The walk's part (`read_walk`).
  bool profile_all = false;            // QUENLOR_PROFILE_DYNAMIC_MASK (each call): the blocked-token roads' lines
  bool parser_lexer_projection = true;     // !QUENLOR_DISABLE_PARSER_LEXER_PROJECTION
  bool root_admission_memo = true;         // !QUENLOR_DISABLE_ROOT_ADMISSION_MEMO
  bool assert_root_admission_memo = false; // QUENLOR_ASSERT_ROOT_ADMISSION_MEMO
  bool bounded_high_raw_memo = true;       // QUENLOR_BOUNDED_HIGH_RAW_MEMO
  bool possible_match_tokens = true;       // !QUENLOR_DISABLE_POSSIBLE_MATCH_ORIGINAL_TOKENS
  bool acceleration = true;                // !QUENLOR_DISABLE_FULL_WALK_ACCELERATION
  bool defer_finalizer = false;            // QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER
  std::optional<std::uint64_t> diag_guarded_root_generation;  // QUENLOR_DIAG_GUARDED_ROOT_GENERATION
  bool disable_scalar_dispatch = false;    // QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK
  std::optional<std::uint64_t> kernel_profile_generation;  // QUENLOR_PROFILE_DYNAMIC_KERNEL_GENERATION
  bool hot_scalar_cache = true;            // QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE
  bool profile_hot_scalar_cache = false;   // QUENLOR_PROFILE_HOT_SCALAR_CACHE
  bool persist_hot_scalar_cache = false;   // QUENLOR_EXPERIMENT_HOT_SCALAR_PERSIST
  FullWalkKernelOptions walk;
  DenseWalkSettings dense;

  // The lookup's part for a state of `generation`; the walk's part as a
  // default-constructed value leaves it.
  static DynamicMaskSettings read_lookup(std::uint64_t generation);
  // Fills the walk's part for a state of `generation`.
  void read_walk(std::uint64_t generation);
  // Where the dense walk's profile, phase, proof and diagnostic lines go:
  // on when one of the switches above that print is on, else null. Each
  // line still prints under its own switch; below the entry the dense
  // walk's kernel, set-up, hot lane and master print through this sink,
  // which the kernel takes once per call.
  diag::Sink lines() const noexcept;
  // Both parts (the tests' and benches' direct calls).
  static DynamicMaskSettings read(std::uint64_t generation) {
    DynamicMaskSettings s = read_lookup(generation);
    s.read_walk(generation);
    return s;
  }
};

}  // namespace quenlor::runtime::dynamic_mask

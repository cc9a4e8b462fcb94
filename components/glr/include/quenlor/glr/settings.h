// Environment switches and limits of the GLR component: table construction
// and its optimisation passes, the reading of stored tables, and the parser
// step, as values.
//
// Each value's read() is the only place its variables are read: a compile
// reads `Settings` once and hands it to the table build and the
// normalizations it runs (their `const Settings&` forms); the forms without
// it read it where they start, for callers that hold no compile's value; reading a stored table reads
// `StoredTableSettings` where it starts; each lookahead factoring reads
// `LookaheadFactorSettings` at its entry. The parser step has no state of
// its own (its callers hold only the table and the graph), so
// `StepSettings` is read once, at the first step, and kept for the process,
// as before. Each field names its variable, its value rule
// (quenlor/invariant/env.h) and its default; values are taken as set, ASCII
// white space trimmed and ASCII case ignored unless a field says otherwise.
//
// Readers still declared in public headers, defined with the values in
// switches.cc, each read once and kept for the process unless it says
// otherwise:
//   advance_assertion_flags (parser/step.h): bit 0
//     QUENLOR_ASSERT_ADVANCE_DISTRIBUTIVITY, bit 1
//     QUENLOR_ASSERT_ADVANCE_FAST_PATH_EQUIVALENCE, both truthy; off.
//   assert_row_presence_exact_enabled (parser/step.h):
//     QUENLOR_ASSERT_ROW_PRESENCE_EXACT, truthy; off.
//   nondet_wave_specializations_enabled (parser/step.h):
//     QUENLOR_ENABLE_NONDET_WAVE_SPECIALIZATIONS, truthy; off.
//   provider_reduction_prefix_enabled, provider_resume_reductions_enabled
//     (parser/provider.h): QUENLOR_PROVIDER_REDUCTION_PREFIX,
//     QUENLOR_PROVIDER_RESUME_REDUCTIONS, valid UTF-8, then
//     provider_reduction_policy_value (trimmed, any case, "1", "on", "yes",
//     "true"; the empty value off); on when unset.
//   provider_light_start_enabled (parser/provider.h):
//     QUENLOR_PROVIDER_LIGHT_START, valid UTF-8, on when unset or exactly
//     "1" or "true" (untrimmed, case-sensitive).
//   gss_max_operation_steps (gss/detail/post_order.h):
//     QUENLOR_GSS_MAX_OPERATION_STEPS, number; 1000000.
//   gss_max_stack_depth (gss/lower.h): QUENLOR_GSS_MAX_STACK_DEPTH,
//     number, capped at 0xFFFFFFF0 (node depths are 32-bit); 10000000.
//   partial_segment_pop_enabled (gss/leveled_gss.h):
//     QUENLOR_DISABLE_PARTIAL_SEGMENT_POP, disable-by-presence.
//   max_accumulator_alternatives (gss/disallow_alternatives.h):
//     QUENLOR_GLR_MAX_ACCUMULATOR_ALTERNATIVES, number; 1024.
//   default_action_rows_enabled (table/glr_table.h), at each call:
//     QUENLOR_DISABLE_DEFAULT_ACTION_ROWS, disable-when-truthy; a build's
//     value takes it.
//   advance_trace_enabled (parser/profile.h):
//     QUENLOR_PROFILE_ADVANCE_TRACE, truthy; off.
//   normalize_limits (normalization/normalization.h):
//     QUENLOR_GRAMMAR_NORMALIZE_MAX_ITERATIONS, ..._MAX_RULES and
//     ..._MAX_SYMBOLS, numbers; the defaults beside their names there.
#pragma once

#include <cstdint>
#include <optional>

namespace quenlor::glr {

enum class GlrTableConstruction : std::uint8_t;

inline constexpr char kGlrTableConstructionVariable[] = "QUENLOR_GLR_TABLE_CONSTRUCTION";

// The recognizer suffix quotient's bounds, numbers (valid UTF-8, untrimmed);
// unset, unreadable or 0 gives the default.
struct SuffixQuotientLimits {
  std::uint64_t max_states = 4096;      // QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_STATES
  std::uint64_t max_alts = 64;          // ..._MAX_ALTS
  std::uint64_t max_width = 8;          // ..._MAX_WIDTH
  std::uint64_t max_depth = 128;        // ..._MAX_DEPTH
  std::uint64_t max_visits = 100000;    // ..._MAX_VISITS
  std::uint64_t max_effect_depth = 16;  // ..._MAX_EFFECT_DEPTH

  friend bool operator==(const SuffixQuotientLimits&, const SuffixQuotientLimits&) = default;
};

// Table construction, its optimisation passes, grammar normalization and
// null-production inlining, read where a build starts.
struct Settings {
  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence.
  bool profile_compile = false;
  // QUENLOR_PROFILE_COMPILE alone, presence (the direct-regular builder's
  // own lines).
  bool direct_regular_profile = false;

  // ---- Construction.

  // QUENLOR_GLR_TABLE_CONSTRUCTION, "legacy", "legacy-row-bisim" or
  // "row-bisim": LegacyRowBisim; "lalr": Lalr; "core-lac":
  // ExperimentalCoreMerged; anything else or unset: none.
  std::optional<GlrTableConstruction> construction_override;
  // QUENLOR_DISABLE_LR1_PRECLOSURE_REUSE, disable-by-presence.
  bool lr1_preclosure_reuse = true;
  // QUENLOR_DISABLE_LR1_EMISSION_CACHE, disable-when-truthy.
  bool lr1_emission_cache = true;
  // QUENLOR_LR1_ITEM_SETS_MAX_STATES, number; 1000000.
  std::uint64_t lr1_item_sets_max_states = 1'000'000;
  // QUENLOR_LR1_ITEM_SETS_MAX_ITEMS, number; 20000000.
  std::uint64_t lr1_item_sets_max_items = 20'000'000;
  // QUENLOR_LR1_ITEM_SETS_MAX_WORK, number; 33554432.
  std::uint64_t lr1_item_sets_max_work = std::uint64_t{1} << 25;
  // QUENLOR_LR1_ITEM_SETS_MAX_RULES, number; 262144.
  std::uint64_t lr1_item_sets_max_rules = std::uint64_t{1} << 18;
  // QUENLOR_DISABLE_FLAT_LR0_KERNELS, presence.
  bool flat_lr0_kernels_disabled = false;
  // QUENLOR_ASSERT_FLAT_LR0_KERNELS, presence.
  bool flat_lr0_kernels_asserted = false;
  // QUENLOR_LALR_TRY_SLR_FAST_PATH: off for "0", "no", "off", "false"; on
  // for anything else, the empty value included; on when unset.
  bool slr_fast_path = true;
  // QUENLOR_LALR_TABLE_MAX_CELLS, number; 32000000.
  std::uint64_t lalr_table_max_cells = 32'000'000;
  // QUENLOR_LALR_EARLY_IDENTITY_QUOTIENT, truthy; on when unset.
  bool lalr_early_identity_quotient = true;
  // QUENLOR_DISABLE_DIRECT_CORE_TABLE, truthy; off.
  bool direct_core_table_disabled = false;
  // QUENLOR_DISABLE_DIRECT_REGULAR_DAG_ROWS, disable-by-presence.
  bool direct_regular_dag_rows = true;
  // QUENLOR_DISABLE_STATIC_DIRECT_REGULAR_COMPACT_TABLE, truthy; off.
  bool static_direct_regular_compact_table_disabled = false;

  // ---- Optimisation passes.

  // QUENLOR_ROW_BISIM_MAX_PRE_MERGE_STATES, number fitting 32 bits; 0 (no
  // bound) when unset or unparsable.
  std::uint32_t row_bisim_max_pre_merge_states = 0;
  // QUENLOR_SAME_CORE_MAX_PRE_MERGE_STATES, number fitting 32 bits; 4096
  // when unset or unparsable, 0 means no bound.
  std::uint32_t same_core_max_pre_merge_states = 4096;
  // QUENLOR_UNIT_REDUCTION_INLINE_MAX_PRE_MERGE_STATES, number fitting 32
  // bits; 8192 when unset or unparsable, 0 means no bound.
  std::uint32_t unit_inline_max_pre_merge_states = 8192;
  // QUENLOR_INCREMENTAL_ROW_MERGE: on unless 0, no, off or false (trimmed,
  // any case).
  bool incremental_row_merge = true;
  // QUENLOR_FORCE_ITERATIVE_ROW_MERGE, falsy-off; off.
  bool force_iterative_row_merge = false;
  // QUENLOR_PROFILE_GLR_ROW_MERGE_DETAIL: on only for exactly "1".
  bool row_merge_detail_profile = false;
  // QUENLOR_PROFILE_GLR_CORE_MERGE_DETAIL: on only for exactly "1".
  bool core_merge_detail_profile = false;
  // default_action_rows_enabled().
  bool default_action_rows = true;
  // QUENLOR_DISABLE_UNIT_REDUCTION_INLINING, truthy (valid UTF-8,
  // Unicode-trimmed); off.
  bool unit_reduction_inlining_disabled = false;
  // QUENLOR_UNIT_INLINE_COMPLETED_WORK_ABORT, falsy-off (valid UTF-8,
  // Unicode-trimmed); on when unset. Core-merged tables only.
  bool unit_inline_completed_work_abort = true;
  // QUENLOR_DISABLE_GLR_KEPT_PREDECESSOR_LAYERS, truthy (valid UTF-8,
  // Unicode-trimmed); off. On, the run-time predecessor fixed point walks
  // every layer again each sweep instead of keeping those whose lists stand.
  bool unit_inline_kept_predecessor_layers_disabled = false;
  // QUENLOR_UNIT_REDUCTION_INLINE_STATE_MAX_STACK_VISITS, number (valid
  // UTF-8, untrimmed); 512, and 0 or unreadable gives 512.
  std::uint64_t unit_inline_state_max_stack_visits = 512;
  // QUENLOR_UNIT_REDUCTION_INLINE_MAX_WORK 2^30, ..._MAX_ITERATIONS 64,
  // ..._MAX_CELLS 2000000, ..._MAX_SYNTHETIC_STATES 4096,
  // ..._MAX_STACK_VISITS 100000, numbers (valid UTF-8, untrimmed). Unset,
  // unreadable or 0 gives the default. Each rolls the pass back when
  // passed; none is a clock.
  std::uint64_t unit_inline_max_work = std::uint64_t{1} << 30;
  std::uint64_t unit_inline_max_iterations = 64;
  std::uint64_t unit_inline_max_cells = 2'000'000;
  std::uint64_t unit_inline_max_synthetic_states = 4096;
  std::uint64_t unit_inline_max_stack_visits = 100'000;
  // QUENLOR_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION, falsy-off
  // (valid UTF-8, Unicode-trimmed); off.
  bool stack_shift_canonicalization_disabled = false;
  // QUENLOR_MAX_GUARDED_STACK_EFFECTS, number (valid UTF-8, untrimmed), 0
  // (no limit) when unreadable.
  std::uint64_t max_guarded_stack_effects = 0;
  // QUENLOR_UNIT_REDUCTION_INLINE_MAX_EFFECT_DEPTH, number (valid UTF-8,
  // untrimmed), capped at 2^32 - 1; 3, and 0 or unreadable gives 3.
  std::uint32_t unit_inline_max_effect_depth = 3;
  // QUENLOR_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT, falsy-off (valid UTF-8,
  // Unicode-trimmed); off.
  bool recognizer_suffix_quotient_disabled = false;
  SuffixQuotientLimits suffix_quotient;

  // ---- Normalization and null inlining.

  // QUENLOR_VALIDATE_COMPILER_TEMPLATES or
  // QUENLOR_VALIDATE_COMPILER_NORMALIZATION, truthy (valid UTF-8,
  // Unicode-trimmed): normalization is checked against the reference.
  bool normalization_validation = false;
  // QUENLOR_GRAMMAR_NORMALIZE_MAX_GROWTH, number; 64
  // (kNormalizeMaxGrowthDefault, normalization/normalization.h): how many
  // times its input the ordered normalizer's rules may grow.
  std::uint64_t normalize_max_growth = 64;
  // QUENLOR_GRAMMAR_MERGE_MAX_FLATTENED_SYMBOLS, number; 2^24
  // (kMergeMaxFlattenedSymbolsDefault, analysis/normalize.h): the flattened
  // right sides identical-nonterminal merging may hold.
  std::uint64_t merge_max_flattened_symbols = std::uint64_t{1} << 24;
  // QUENLOR_NULL_INLINING_MAX_VARIANTS, number; 2^24.
  std::uint64_t null_inlining_max_variants = std::uint64_t{1} << 24;
  // QUENLOR_NULL_INLINING_MAX_POSITIONS, number; 20 (at most 62: a rule's
  // variants are counted in 64 bits).
  std::uint64_t null_inlining_max_positions = 20;

  static Settings read();
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Reading a stored table, read where the reading starts.
struct StoredTableSettings {
  // QUENLOR_GLR_TABLE_MAX_ADVANCE_WORDS, number; 2^28.
  std::uint64_t max_advance_words = std::uint64_t{1} << 28;
  // QUENLOR_PROFILE_SERIALIZATION, presence.
  bool profile_serialization = false;

  static StoredTableSettings read();
};

// Lookahead factoring's checks: `LookaheadFactorSettings`, declared with the
// factoring (quenlor/glr/parser/lookahead_factor.h) so that a caller can read
// them once for many factorings; read() is defined in switches.cc.

// The parser step's budgets and roads.
struct StepSettings {
  // QUENLOR_GLR_MAX_ADVANCE_STEPS, number; 100000000.
  std::uint64_t max_advance_steps = 100'000'000;
  // QUENLOR_GLR_MAX_ADMISSION_STEPS, number; 100000000.
  std::uint64_t max_admission_steps = 100'000'000;
  // QUENLOR_DISABLE_STACK_EFFECT_TO_STACKS_FALLBACK, truthy; off. On: stack
  // shifts on a graph that is not a flat run skip the one-stack road.
  bool stack_effect_to_stacks_fallback_disabled = false;
  // QUENLOR_DISABLE_GUARDED_STACK_TO_STACKS_FALLBACK, truthy; off. On:
  // guarded shifts skip the one-stack road after the bounded-path road.
  bool guarded_stack_to_stacks_fallback_disabled = false;
  // QUENLOR_DISABLE_ADMISSION_FACTS, truthy; on when unset. Off: the exact
  // admission keeps no answers from one question to the next
  // (gss/admission_facts.h), and each walks every reduction afresh.
  bool admission_facts = true;
  // QUENLOR_DISABLE_FLAT_CHAIN_FACTS, truthy; on when unset. Off: the flat
  // advance performs a reduction that returns to its own state once per
  // frame of a deep run of equal frames, instead of all of them at once.
  bool flat_chain_facts = true;
  // QUENLOR_DISABLE_NONDET_REDUCTION_CHAINS, truthy; on when unset. Off:
  // the general advance runs one wave per frame of a deep run of equal
  // frames that a split reduces back to its own top, instead of uniting
  // the stacks of all those waves at once.
  bool nondet_reduction_chains = true;
  // QUENLOR_DISABLE_NONDET_CHAIN_LADDERS, truthy; on when unset. Off: the
  // united chain builds its levels by one merge per frame even where the
  // stacks under the run hold their own E-child (a counted run's union of
  // depths), each merge as deep as those stacks.
  bool nondet_chain_ladders = true;
  // QUENLOR_DISABLE_NONDET_LADDER_WAVES, truthy; on when unset. Off: a
  // frontier whose acting top reduces one frame of a branching run back to
  // itself, beside tops the terminal ends, unites each wave's stacks into
  // the successor and `ran` as it goes (each union as deep as the run),
  // instead of uniting the waves' parts once, bottom-up, at the end.
  bool nondet_ladder_waves = true;
  // QUENLOR_DISABLE_NONDET_PAIRWISE_UNIONS, truthy; on when unset. Off: a
  // wave unites its branches into the successor one by one, each union
  // copying the successor's top node (GssUnion, parser/step_support.h), and
  // the ladder batch unites its waves' parts one by one, bottom-up.
  bool nondet_pairwise_unions = true;
  // QUENLOR_DISABLE_NONDET_UNSUBTRACTED_WAVES, truthy; on when unset. Off:
  // a general advance whose waves keep sending on only stacks no earlier
  // wave ran unites every wave's stacks into the successor and `ran` and
  // subtracts `ran` from what it sends on, each as deep as the stacks,
  // instead of running a batch of waves unsubtracted and checking them
  // disjoint once, in pairs.
  bool nondet_unsubtracted_waves = true;
  // QUENLOR_ASSERT_NONDET_WAVES_EXACT, truthy; off. On: every general
  // advance runs a second time as the plain wave loop, one wave at a time,
  // and fails an invariant unless both give the same successor graph, or
  // the same refusal, having charged the same waves.
  bool assert_nondet_waves_exact = false;

  static StepSettings read();
};

// The step's value, read at the first step of the process.
const StepSettings& step_settings();

}  // namespace quenlor::glr

// The compile pipeline's environment switches, and the one-line compile
// profile summary.
//
// Each entry names its variable, its value rule (quenlor/invariant/env.h),
// its default and when it is read. The value tables (StaticCompileSettings,
// PossibleMatchesSettings, BoundarySettings, TransformSettings,
// TokenizerSettings and the parser-DWA component's two, gathered in Settings
// at the end; VocabPartitionSettings
// and DynamicCompileSettings for their own entries) are read where a compile
// starts; the free readers are read at each call unless an entry says
// "once". Values are valid UTF-8 with Unicode
// white space trimmed unless an entry says otherwise (a value that is not
// valid UTF-8 counts as unset). Only the strict switches can fail; they raise
// InternalInvariantViolation, which the compile entry points turn into an
// error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/artifact/settings.h"
#include "quenlor/dwa_merge/settings.h"
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/parser_dwa/switches.h"

namespace quenlor::compiler {

// The default bound of the final coordinate merge: tokenizer states.
inline constexpr std::uint64_t kDefaultFinalCoordinateMergeMaxTokenizerStates = 512;

// Entries declared in other headers, defined with the others in switches.cc,
// each read at each call unless it says "once":
//   experiment_dump_terminal_dwa_path (static_compile/terminal_dwa_dump.h):
//     QUENLOR_EXPERIMENT_DUMP_TERMINAL_DWA, valid UTF-8, untrimmed; none.
//   disallowed_follows_max_bits (vocab_partition_services.h), once:
//     QUENLOR_DISALLOWED_FOLLOWS_MAX_BITS, number (any bytes, ASCII-trimmed);
//     kDisallowedFollowsMaxBitsDefault.
//   static_compile::runtime_full_adaptive_enabled,
//     adaptive_runtime_max_states and adaptive_runtime_transition_growth_percent
//     (static_compile/adaptive_runtime_tokenizer.h): QUENLOR_RUNTIME_FULL_ADAPTIVE,
//     falsy-off (Unicode-trimmed), off; QUENLOR_ADAPTIVE_LEXER_MAX_STATES (8192)
//     and QUENLOR_ADAPTIVE_LEXER_MAX_TRANSITION_GROWTH_PERCENT (600), numbers
//     (ASCII-trimmed), 0 giving the default.

// ---- Profile switches.

// QUENLOR_PROFILE_COMPILE_SUMMARY, falsy-off.
bool profile_compile_summary();
// QUENLOR_PROFILE_COMPILE_TOP, falsy-off.
bool profile_compile_top();
// QUENLOR_PROFILE_VOCAB_PREPARE, presence: the vocabulary preparation's
// step lines.
bool profile_vocab_prepare();
// QUENLOR_PROFILE_DYNAMIC_TOP, presence.
bool profile_dynamic_top();
// QUENLOR_PROFILE_DIRECT_RESIDUAL_MASTER_PROVERS, presence.
bool profile_direct_residual_master_provers();
// QUENLOR_PROFILE_COMPILE_SUMMARY, presence (not the falsy-off rule of
// profile_compile_summary: "0" prints these lines too).
bool profile_compile_summary_set();

// ---- Grammar transforms.

// The grammar transform chains' switches, read by TransformSettings::read()
// where a chain's caller starts (a static compile, a dynamic compile, a
// bounded template's import) and passed to the chain and its inlining
// passes. A default-constructed value is the setting of an empty
// environment.
struct TransformSettings {
  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence: the
  // "[quenlor-profile] grammar_transform" lines.
  bool profile = false;
  // QUENLOR_DISABLE_INLINE_CANDIDATE_SCC, presence: cyclic inline candidates
  // found by reachability instead of strongly connected components.
  bool inline_candidate_scc_disabled = false;
  // QUENLOR_VALIDATE_INLINE_CANDIDATE_SCC, presence: both methods run and
  // must agree.
  bool inline_candidate_scc_validated = false;
  // QUENLOR_INLINE_PROTECTED_NONTERMINALS, falsy-on: protected nonterminals
  // are inlined like any other.
  bool inline_protected_nonterminals = true;
  // QUENLOR_MAX_RUNTIME_REDUCTION_LEN, number, untrimmed; 5 (0 switches the
  // reduction bound off).
  std::uint64_t max_runtime_reduction_len = 5;
  // QUENLOR_GRAMMAR_BOUND_MAX_RULES, number; 2^20 (kBoundMaxRulesDefault,
  // grammar/transforms.h): the rules the length bound may write.
  std::uint64_t bound_max_rules = std::uint64_t{1} << 20;
  // QUENLOR_SKIP_IDENTICAL_NT_MERGE, truthy, trimmed but compared
  // case-sensitively; off.
  bool skip_identical_nt_merge = false;
  // The GLR component's table: the normalizations of the chains here and the
  // compile's parse-table build take it.
  glr::Settings glr;

  static TransformSettings read();
  friend bool operator==(const TransformSettings&, const TransformSettings&) = default;
};

// ---- Tokenizer builds.

// The tokenizer builds' switches (the static and dynamic tokenizer lanes,
// the synthetic tokenizer plan and its structural pair, the vocabulary
// partition's tokenizers), read by TokenizerSettings::read() where a
// compile, a partition compile or an import starts and passed down to the
// builders. A default-constructed value is the setting of an empty
// environment.
struct TokenizerSettings {
  // QUENLOR_PROFILE_TOKENIZER_TIMING, presence.
  bool profile_timing = false;
  // QUENLOR_PROFILE_TOKENIZER_DETAIL, presence.
  bool profile_detail = false;
  // QUENLOR_PROFILE_TOKENIZER_DETAIL or QUENLOR_PROFILE_TOKENIZER_TRACE,
  // presence.
  bool profile_trace = false;
  // QUENLOR_PROFILE_L1_IMPLEMENTATIONS, presence.
  bool profile_l1_implementations = false;
  // QUENLOR_LEXER_SINGLETONS, strict; off.
  bool singletons = false;
  // QUENLOR_LEXER_ADAPTIVE falsy-off when set at all, else whether
  // QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH is set.
  bool adaptive = false;
  // Whether QUENLOR_LEXER_SINGLETONS, QUENLOR_LEXER_ADAPTIVE or
  // QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH is set (presence): the dynamic lane's
  // configured road.
  bool configuration_requested = false;
  // QUENLOR_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS, falsy-off, read twice: with
  // the default on (the falsy-on rule) and off. product_trace() picks one.
  bool product_trace_when_unset_on = true;
  bool product_trace_when_unset_off = false;
  // QUENLOR_L1_DIRECT_TERMINAL_RESIDUALS, falsy-off.
  bool l1_direct_terminal_residuals = false;
  // QUENLOR_DYNAMIC_LITERAL_GROUP_MIN_SIZE, number; 64.
  std::uint64_t literal_group_min_size = 64;
  // QUENLOR_DISABLE_SHARED_FACTORING, presence.
  bool shared_factoring_disabled = false;
  // QUENLOR_PROFILE_COMPILE_SUMMARY, falsy-off: the factoring's and the
  // tokenizer roads' profile lines.
  bool profile_compile_summary = false;
  // QUENLOR_PROFILE_DYNAMIC_VIRTUAL_SELECTION, presence.
  bool profile_virtual_selection = false;
  // QUENLOR_L2P_MAX_TOKENIZER_STATES, number; 131,072: the most states of a
  // tokenizer the terminal build takes (terminal_dwa::check_static_tokenizer_states).
  std::uint64_t static_tokenizer_max_states = 131072;
  // QUENLOR_BOUNDED_CODE_MAX_PATTERN_STATES, number; 4,096, and larger values
  // read as 4,096 (the liveness oracle's own bound): the most minimal pattern
  // states of a terminal `pattern & prefix body{min,max} suffix` whose repeat
  // is too large to unroll. The compile refuses a pattern past it, since the
  // budgeted residual search cannot answer such masks without an oracle; the
  // oracle's own bound is 4,096.
  std::uint64_t bounded_code_max_pattern_states = 4096;
  // The lexer's table, read with this value: the tokenizer builds below the
  // compile entry (the partitioned build, the direct road's per-terminal
  // DFAs on the pool) take it from here.
  lexer::Settings lexer;

  // ---- The synthetic tokenizer plan.

  // QUENLOR_PROFILE_SYNTHETIC_PLAN, presence.
  bool profile_synthetic_plan = false;
  // QUENLOR_DIRECT_TOKEN_QUOTIENT_COMPILE, falsy-on: an accepted structural
  // pair's synthesized tokenizer serves the analyses; off, its full
  // tokenizer does, read through the pair's state quotient.
  bool direct_token_quotient_compile = true;
  // QUENLOR_ALLOW_LARGE_SYNTHETIC, presence: a synthesized tokenizer above
  // 100,000 states may count as a large gain.
  bool allow_large_synthetic = false;
  // QUENLOR_SYNTHETIC_BOUNDED_TERMINALS, strict; on.
  bool synthetic_bounded_terminals = true;
  // QUENLOR_AGGRESSIVE_PARTITION_HORIZON, presence.
  bool aggressive_partition_horizon = false;
  // QUENLOR_SYNTHETIC_VOCAB_ONLY_CANDIDATES, presence.
  bool synthetic_vocab_only_candidates = false;

  // Not read: set by a FAST_BUILD compile (compile_dynamic_owned_impl's
  // `kept_lexer_dfas`). The standard partitioned build then lets the lexer
  // use its kept single-expression DFAs (quenlor/lexer/settings.h), which
  // the many small compiles of that road share; no other road touches them.
  bool kept_lexer_dfas = false;

  // The product-trace switch with `unset` as its default.
  bool product_trace(bool unset) const { return unset ? product_trace_when_unset_on : product_trace_when_unset_off; }

  static TokenizerSettings read();
  friend bool operator==(const TokenizerSettings&, const TokenizerSettings&) = default;
};

// ---- Vocabulary partition.

// The vocabulary partition's switches, read by VocabPartitionSettings::read()
// where a partition compile starts and passed to its strategy choice.
struct VocabPartitionSettings {
  // QUENLOR_PROFILE_COMPILE_SUMMARY, falsy-off: the partition's profile lines.
  bool profile = false;
  // QUENLOR_VOCAB_PARTITION_DEDICATED, set (valid UTF-8): off for "", "0" or
  // "false", on for anything else; nothing when unset (the automatic
  // strategy decides by size).
  std::optional<bool> dedicated_forced;
  // QUENLOR_DISABLE_SINGLETON_LITERAL_VOCAB_PARTITION, presence.
  bool singleton_literal_disabled = false;
  // The partition's tokenizer builds.
  TokenizerSettings tokenizer;

  static VocabPartitionSettings read();
  friend bool operator==(const VocabPartitionSettings&, const VocabPartitionSettings&) = default;
};

// ---- Dynamic compile.

// The dynamic compile's switches, read by DynamicCompileSettings::read()
// where a dynamic compile starts and passed to its roads and its tokenizer
// lane. A default-constructed value is the setting of an empty environment.
struct DynamicCompileSettings {
  // The tokenizer builds of the compile.
  TokenizerSettings tokenizer;
  // QUENLOR_DYNAMIC_NONLITERAL_SINGLETONS, strict; on.
  bool nonliteral_singletons = true;
  // QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES, number up to 2^32 - 1; 1, and 0
  // counts as 1.
  std::uint64_t lexer_max_source_states = 1;
  // QUENLOR_DYNAMIC_LEXER_MAX_STATES, number; 8192, and 0 counts as 8192.
  std::uint64_t lexer_max_states = 8192;
  // QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS, falsy-off.
  bool master_provers_forced = false;
  // QUENLOR_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVERS, falsy-on.
  bool master_provers_automatic = true;
  // QUENLOR_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVER_MIN_CANDIDATES, number; 32.
  std::uint64_t master_prover_min_candidates = 32;
  // QUENLOR_PROFILE_DIRECT_RESIDUAL_MASTER_PROVERS, presence.
  bool profile_master_provers = false;
  // QUENLOR_DYNAMIC_FORCE_CFG_RUNTIME, presence.
  bool force_cfg_runtime = false;
  // QUENLOR_DISABLE_DYNAMIC_EARLY_OVERLAP, truthy (ASCII-trimmed): large
  // dynamic compiles build their tokenizer beside the parser side's
  // transforms unless "1", "on", "yes" or "true".
  bool early_overlap_disabled = false;
  // QUENLOR_PROFILE_DYNAMIC_MASK_QUOTIENT, presence: also keeps dynamic
  // compiles on the core road.
  bool profile_mask_quotient = false;
  // QUENLOR_PROFILE_DYNAMIC_MASK_QUOTIENT_STATES, valid UTF-8, untrimmed: the
  // full states the mask-quotient probe describes, in the order given
  // (comma-separated, each piece trimmed and read by the number rule; pieces
  // that do not parse or do not fit 32 bits are dropped); nothing when unset.
  std::optional<std::vector<std::uint32_t>> profile_mask_quotient_states;
  // QUENLOR_DYNAMIC_MASK_TOKEN_QUOTIENT, presence: the dynamic tokenizer lane
  // tries a structural tokenizer pair and installs its mask quotient.
  bool mask_token_quotient = false;
  // QUENLOR_DYNAMIC_TRANSFER_VIRTUAL_RESIDUAL_PROJECTIONS and
  // QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION: the mask projection is
  // off when either is exactly "0", "no", "off" or "false" (white space
  // trimmed, case kept: "OFF" keeps it); on otherwise.
  bool virtual_residual_mask_projection = true;
  // QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION_MAX_DENSE_STATES, number;
  // 2097152: the layout a projection build takes, past which it is not built.
  std::uint64_t virtual_residual_mask_projection_max_dense_states = 2097152;

  static DynamicCompileSettings read();
  friend bool operator==(const DynamicCompileSettings&, const DynamicCompileSettings&) = default;
};

// Whether a serialized compile prepares master provers:
// QUENLOR_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVERS (falsy-on), or, when it is
// off, QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS (falsy-off).
bool master_provers_for_artifact();

// ---- Static compile.

// The static compile graph's own switches, read where the compile starts
// and carried by its inputs (DagInputs, the lane and stage inputs). A
// default-constructed value is the setting of an empty environment.
struct StaticCompileSettings {
  // QUENLOR_TERMINAL_COLORING, falsy-off (Unicode-trimmed): the GLR-table job
  // also colours the terminals and the terminal-DWA stage waits for the
  // colouring.
  bool coloring = false;
  // QUENLOR_COMPACT_POSSIBLE_MATCHES_BEFORE_RECONCILE, falsy-on.
  bool compact_possible_matches_before_reconcile = true;
  // QUENLOR_REUSE_COMPILE_FLAT_TRANSITIONS, falsy-on: the compile's flat
  // transition table becomes the constraint's fast tokenizer transitions.
  bool reuse_compile_flat_transitions = true;
  // QUENLOR_PROFILE_DWA_SERIALIZATION, presence.
  bool profile_dwa_serialization = false;
  // QUENLOR_EARLY_TOKEN_CACHE_PREBUILD, QUENLOR_EAGER_POSSIBLE_MATCHES and
  // QUENLOR_PARSER_FINAL_COORDINATE_MERGE, falsy-off (valid UTF-8,
  // ASCII-trimmed); on when unset.
  bool early_token_cache_prebuild = true;
  bool eager_possible_matches = true;
  bool parser_final_coordinate_merge = true;
  // QUENLOR_PARSER_FINAL_COORDINATE_MERGE_MAX_TOKENIZER_STATES, number (valid
  // UTF-8, ASCII-trimmed) fitting 32 bits; else 512.
  std::uint64_t final_coordinate_merge_max_tokenizer_states = kDefaultFinalCoordinateMergeMaxTokenizerStates;
  // QUENLOR_STOP_AFTER_GLR_TABLE, presence: a diagnostic stop after the table.
  bool stop_after_glr_table = false;
  // QUENLOR_VERIFY_TERMINAL_RUN_CERTIFICATES and
  // QUENLOR_DISABLE_CERTIFIED_TERMINAL_RUN_COLLAPSE, presence.
  bool verify_terminal_run_certificates = false;
  bool certified_terminal_run_collapse_disabled = false;
  // QUENLOR_PROFILE_COMPILE or QUENLOR_DEBUG_CERTIFIED_TERMINAL_RUNS, presence.
  bool profile_certified_terminal_runs = false;
  // QUENLOR_DWA_PM_MODE, else QUENLOR_PARSER_DWA_PM_COMPACTION, as set
  // (Unicode-trimmed, any case); none when both are unset. pm_mode.h maps
  // the word to a mode.
  std::optional<std::string> dwa_pm_mode;
  // QUENLOR_DEFERRED_RUNTIME_START_DELAY_MS, a number (untrimmed); none when
  // unset or invalid: how long the deferred runtime finish waits before it
  // starts.
  std::optional<std::uint64_t> deferred_runtime_start_delay_ms;
  // QUENLOR_PROFILE_COMPILE_SUMMARY, falsy-off, and the same variable by
  // presence ("0" prints those lines too): the stages' profile lines.
  bool profile_summary = false;
  bool profile_summary_set = false;
  // QUENLOR_PROFILE_COMPILE_TOP, falsy-off: the compile's top lines.
  bool profile_top = false;
  // QUENLOR_DISABLE_COMPOSITION_GRAMMAR_SUMMARY, presence: no composition
  // grammar summary is kept beside the constraint.
  bool composition_grammar_summary_disabled = false;
  // QUENLOR_DISABLE_MACRO_PARALLELISM, as the compile pools read it: the
  // graph's jobs and every two-lane join of the compile run inline.
  bool macro_parallelism_disabled = false;
  // The artifact table the graph's compactions and reconciliations take.
  artifact::Settings artifact;

  static StaticCompileSettings read();
  friend bool operator==(const StaticCompileSettings&, const StaticCompileSettings&) = default;
};

// ---- Static compile's shared switches.


// ---- Possible matches.

// The possible-matches computation's switches and limits, read by
// PossibleMatchesSettings::read() where a compile starts (each call of a
// compile entry) and passed down to the strategy choice, its roads and the
// result builder. A default-constructed value is the setting of an empty
// environment.
struct PossibleMatchesSettings {
  // QUENLOR_PM_USE_LEGACY_PMV and QUENLOR_VALIDATE_GROUP_PMV: on for "1" or
  // "true" (any bytes, untrimmed, ASCII case ignored).
  bool use_legacy_pmv = false;
  bool validate_group_pmv = false;
  // QUENLOR_PROFILE_PMV_DETAIL, presence: the validation's timing line.
  bool profile_pmv_detail = false;
  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence:
  // the ordered-vocabulary cache's probe line and the computation's lines.
  bool profile_compile = false;
  // QUENLOR_PM_POWERSET_BATCHED_DEMAND and
  // QUENLOR_PM_POWERSET_FUTURE_DEMAND_PRUNE: on when unset, not UTF-8, empty,
  // "1" or "true" (Unicode-trimmed, any case); off otherwise.
  bool powerset_batched_demand = true;
  bool powerset_future_demand_prune = true;
  // QUENLOR_PM_POWERSET_BATCHED_MAX_STATES, untrimmed number (valid UTF-8); 512.
  std::uint64_t powerset_batched_max_states = 512;
  // QUENLOR_PM_POWERSET_BATCHED_STRICT_REFERENCE, presence.
  bool powerset_batched_strict_reference = false;
  // QUENLOR_PM_NFA_POWERSET_COLLECT: off for "0" or "false" (Unicode-trimmed,
  // any case), on for any other value; none when unset or not UTF-8 (the
  // collector decides by size).
  std::optional<bool> nfa_powerset_collect;
  // QUENLOR_PM_SPARSE_ROOT_COLLECT: off for "0" or "false" (valid UTF-8,
  // untrimmed, ASCII case ignored); on otherwise.
  bool sparse_root_collect = true;
  // QUENLOR_DISABLE_PM_HEIGHT_CLASSES, presence: the sparse-root walk folds
  // states by the classes of the longest token only, not of each node's height.
  bool height_classes_disabled = false;
  // QUENLOR_PM_BATCHED_DEMAND_COLLECT: off for "0" or "false" (valid UTF-8,
  // untrimmed, any case), on for any other value; none when unset or not
  // UTF-8 (the road is then taken wherever the raw walk applies).
  std::optional<bool> batched_demand_collect;
  // QUENLOR_PM_VOCAB_EQUIV: off for "0" or "false" (Unicode-trimmed, any
  // case), on for any other value; off when unset or not UTF-8.
  bool vocab_equiv = false;
  // QUENLOR_PM_VOCAB_EQUIV_NAIVE: on for "1" or "true" (valid UTF-8,
  // untrimmed, ASCII case ignored).
  bool vocab_equiv_naive = false;
  // QUENLOR_PM_SPARSE_ROOT_MAX_STATES (128) and
  // QUENLOR_PM_SPARSE_ROOT_MAX_TERMINALS (16), untrimmed numbers (valid
  // UTF-8): the sparse-root road's query states and demanded terminals.
  std::uint64_t sparse_root_max_states = 128;
  std::uint64_t sparse_root_max_terminals = 16;
  // QUENLOR_PM_NFA_POWERSET_MAX_CONFIGURATIONS, number (any bytes,
  // ASCII-trimmed); 65536: configurations the powerset view may create
  // before the road declines.
  std::uint64_t nfa_powerset_max_configurations = 65536;
  // QUENLOR_PM_ROOT_PARALLEL_DEPTH (2, at most 255) and
  // QUENLOR_PM_PARALLEL_MIN_ACTIVE_STATES (512), untrimmed numbers (valid
  // UTF-8); a number past the bound gives the default: the collector's
  // parallel depth and the fewest active states of a parallel node.
  std::uint8_t root_parallel_depth = 2;
  std::uint64_t parallel_min_active_states = 512;
  // QUENLOR_DISABLE_PM_COLLECTOR_SPARSE_ROWS, presence: the collector's dense
  // rows (the same classes).
  bool collector_sparse_rows_disabled = false;
  // QUENLOR_DISABLE_PM_MASK_TRIE_WALK, presence: the roads walk the
  // vocabulary's prefix tree (built for them) instead of its mask trie (the
  // same classes).
  bool mask_trie_walk_disabled = false;

  static PossibleMatchesSettings read();
  friend bool operator==(const PossibleMatchesSettings&, const PossibleMatchesSettings&) = default;
};

// ---- Static import.

// QUENLOR_TI_PARALLEL_WHOLE_COMPILE: on when set to a value that, trimmed,
// is neither empty nor "0".
bool ti_parallel_whole_compile();

// ---- Compile profile summary.

// Per-phase timings (milliseconds) and counts of one static compile, one
// field per key of the summary line, in line order.
struct CompilePhaseProfile {
  double prepare_ms = 0;
  double tokenizer_build_ms = 0;
  std::uint64_t tokenizer_final_states = 0;
  std::uint64_t tokenizer_final_transitions = 0;
  std::uint64_t synthetic_candidate_terminals = 0;
  bool synthetic_certified = false;
  bool synthetic_token_quotient_certified = false;
  std::uint64_t synthetic_observation_states = 0;
  std::uint64_t synthetic_compile_states = 0;
  std::uint64_t synthetic_compile_transitions = 0;
  double synthetic_certification_ms = 0;
  double analyze_grammar_ms = 0;
  double glr_table_ms = 0;
  double terminal_coloring_ms = 0;
  double disallowed_follows_ms = 0;
  double analysis_wall_ms = 0;
  double classify_ms = 0;
  double id_map_ms = 0;
  double terminal_dwa_ms = 0;
  double split_terminal_dwa_total_ms = 0;
  double global_merge_ms = 0;
  double templates_ms = 0;
  double compact_ms = 0;
  double possible_matches_vocab_equiv_ms = 0;
  double possible_matches_collect_ms = 0;
  double possible_matches_materialize_ms = 0;
  double shared_id_reconcile_ms = 0;
  double possible_matches_pipeline_ms = 0;
  std::uint64_t terminal_dwa_interned_ranges_before_pm_reconcile = 0;
  std::uint64_t possible_matches_interned_ranges_before_pm_reconcile = 0;
  std::uint64_t terminal_pm_joint_interned_ranges_before_reconcile = 0;
  std::uint64_t terminal_pm_joint_interned_ranges = 0;
  double internal_token_bytes_ms = 0;
  double terminal_run_collapse_ms = 0;
  double parser_dwa_ms = 0;
  std::uint64_t parser_dwa_interned_ranges = 0;
  std::uint64_t possible_matches_interned_ranges = 0;
  std::uint64_t parser_pm_joint_interned_ranges = 0;
  // Sizes the equivalence analyses reach: the compile tokenizer's raw
  // states, the internal TSIDs and tokens of the single-terminal and the
  // multi-terminal family after their merge, and those of the constraint.
  std::uint64_t tokenizer_raw_states = 0;
  std::uint64_t l1_family_tsids = 0;
  std::uint64_t l1_family_internal_tokens = 0;
  std::uint64_t l2p_family_tsids = 0;
  std::uint64_t l2p_family_internal_tokens = 0;
  std::uint64_t constraint_tsids = 0;
  std::uint64_t constraint_internal_tokens = 0;
  double finalize_ms = 0;
  double compile_ms = 0;
  double total_ms = 0;
};

// The "[quenlor/profile][compile]" line of a profile; `source` defaults to
// "grammar", and an import time adds " import_ms=" after it.
std::string format_compile_profile_summary(std::optional<std::string_view> source,
                                           std::optional<double> import_ms,
                                           const CompilePhaseProfile& profile);
// Prints that line when QUENLOR_PROFILE_COMPILE_SUMMARY or
// QUENLOR_PROFILE_COMPILE_TOP is on.
void emit_compile_profile_summary(std::optional<std::string_view> source, std::optional<double> import_ms,
                                  const CompilePhaseProfile& profile);

// QUENLOR_DISABLE_TOKEN_COORD_SINGLETON_FAST and
// QUENLOR_DISABLE_TOKEN_COORD_DENSE_CHILD_BUCKETS, presence: the two
// shortcuts of the pair road of component token coordinates
// (token_coordinates.h) off; the result stays the same.
bool token_coord_singleton_fast_disabled();
bool token_coord_dense_child_buckets_disabled();

// printf-style formatting into a string, for the pipeline's profile lines.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- The boundary token-crossing analysis.

// The boundary minimizer's switches, read together where a boundary
// request starts; a table and the minimization run on it use the values it
// was created with (compiler/boundary/walk/bit_minimize.h).
namespace boundary_bit_minimize {

struct MinimizeSwitches {
  // QUENLOR_BOUNDARY_MIN_MASK_INDEX, QUENLOR_BOUNDARY_MIN_BORROWED_ROWS,
  // QUENLOR_BOUNDARY_MIN_DEDUP_SUPPORT, QUENLOR_BOUNDARY_MIN_POINT_DECODE,
  // QUENLOR_BOUNDARY_PARALLEL_WEIGHT_EXPORT, QUENLOR_BOUNDARY_MIN_CONTAINED_MERGES
  // and QUENLOR_BOUNDARY_MIN_ROW_REUSE, default-on (the rule of
  // BoundarySettings below).
  bool mask_index = true;
  bool borrowed_rows = true;
  // QUENLOR_BOUNDARY_MIN_SPARSE_OVERLAP, presence.
  bool sparse_overlap = false;
  bool dedup_support = true;
  bool point_decode = true;
  bool parallel_weight_export = true;
  bool contained_merges = true;
  bool row_reuse = true;
  // QUENLOR_PROFILE_COMPOSE, presence.
  bool profile_compose = false;
  // QUENLOR_VALIDATE_MIN_REFERENCED_OBSERVATIONS, presence.
  bool validate_referenced_observations = false;
  // QUENLOR_BOUNDARY_MIN_REFERENCED_OBSERVATIONS: unset or not valid UTF-8
  // is on; otherwise the value, white space trimmed and case kept, is off
  // exactly for "false", "off" and "0" ("FALSE", "no" and the empty value
  // leave it on).
  bool referenced_observations = true;

  static MinimizeSwitches read();
  friend bool operator==(const MinimizeSwitches&, const MinimizeSwitches&) = default;
};

}  // namespace boundary_bit_minimize

// The classed template programs' switches, shared by all compiles of one
// request (compiler/boundary/candidates/template_program.h).
namespace boundary_transfer::template_program {

struct ClassedSwitches {
  // QUENLOR_PROFILE_COMPILE_SUMMARY, presence: the profile lines.
  bool profile = false;
  // QUENLOR_BOUNDARY_FINITE_ATOM_MINIMIZE, default-on: the final-atom
  // minimizer of the control-star road.
  bool finite_atom_minimize = true;
  boundary_bit_minimize::MinimizeSwitches minimize;

  static ClassedSwitches read();
  friend bool operator==(const ClassedSwitches&, const ClassedSwitches&) = default;
};

}  // namespace boundary_transfer::template_program

// A fast road and its check: `on` by the road's default-on variable,
// `validate` by its QUENLOR_VALIDATE_ variable (presence), which compares
// what the road gives with the reference road's answer.
struct CheckedRoad {
  bool on = true;
  bool validate = false;
  friend bool operator==(const CheckedRoad&, const CheckedRoad&) = default;
};

// The boundary shortcuts' switches and limits, read by
// BoundarySettings::read() where a boundary request starts (a composition's
// installation or link, a candidate summary, an exact trigger build) and
// passed down to the walks, their builds and the candidate summaries.
// "Default-on" is the rule: unset is on; a set value (bytes that are not
// UTF-8 kept, so such a value is on) is trimmed of Unicode white space, its
// ASCII letters lowered, and is off exactly for "", "0", "no", "off" and
// "false". A default-constructed value is the setting of an empty
// environment.
//
struct BoundarySettings {
  // QUENLOR_BOUNDARY_BATCHED_TOKEN_SUPPORT, default-on: accepted tokens come
  // from the batched terminal summary first. Checked with
  // QUENLOR_VALIDATE_BOUNDARY_BATCHED_TOKEN_SUPPORT against the plain
  // accepted weight.
  CheckedRoad batched_token_support;
  // QUENLOR_BOUNDARY_SUMMARIZE_AFTER_MIN, default-on: scoped outputs are
  // minimized before their accepted tokens are read (off: after).
  bool summarize_after_min = true;
  // QUENLOR_PROFILE_COMPOSE or QUENLOR_PROFILE_COMPILE, presence: the
  // boundary profile lines.
  bool profile_boundary = false;
  // QUENLOR_BOUNDARY_FACTORED_QUERY_VIEW, default-on: the query view comes
  // from the flat-table footprint before the plain one. Checked with
  // QUENLOR_VALIDATE_BOUNDARY_FACTORED_QUERY_VIEW.
  CheckedRoad factored_query_view;
  // QUENLOR_BOUNDARY_ROOT_SUPPORT_BOUND, default-on: the start state's weights
  // decide the fresh-dead-class proof where they can.
  bool root_support_bound = true;
  // QUENLOR_BOUNDARY_FOLLOW_ROW_QUOTIENT, default-on: the scoped adjacency is
  // restored in the boundary (shared follow-row) mode.
  bool follow_row_quotient = true;
  // QUENLOR_BOUNDARY_REUSE_NATIVE_MINIMUM, default-on: a certified scoped
  // build is not minimized again. Checked with
  // QUENLOR_VALIDATE_BOUNDARY_NATIVE_MINIMUM against a fresh finalization.
  CheckedRoad reuse_native_minimum;
  // QUENLOR_VALIDATE_BOUNDARY_CERTIFIED_ROOT_SUPPORT, presence: a certified
  // root support is checked against the accepted weight support.
  bool validate_certified_root_support = false;
  // QUENLOR_BOUNDARY_BORROWED_QUERY, default-on: the identity query may read
  // the joined tokenizer over a borrowed view. Checked with
  // QUENLOR_VALIDATE_BOUNDARY_BORROWED_QUERY against the reference query.
  CheckedRoad borrowed_query;
  // QUENLOR_PROFILE_COMPOSE, presence: the terminal summary's profile line
  // and the prepared cut's.
  bool profile_compose = false;
  // QUENLOR_PROFILE_COMPILE_SUMMARY, presence: the installation's and the
  // classed template programs' profile lines.
  bool profile_compile_summary_present = false;
  // QUENLOR_PROFILE_BOUNDARY_NO_READ_SUPPORT, presence: the boundary
  // installation drops the certified stack read support (to profile without it).
  bool profile_no_read_support = false;
  // QUENLOR_BOUNDARY_UNIFORM_FIRST_PROOF, default-on: a prepared span whose
  // terminals all belong to the source component refines its source states
  // without looking at their closures. Checked with
  // QUENLOR_VALIDATE_BOUNDARY_UNIFORM_FIRST_PROOF.
  CheckedRoad uniform_first_proof;
  // QUENLOR_BOUNDARY_SCOPED_FOLLOW_DELTA, default-on: the scoped follow
  // relation by its ignore delta before the padded-grammar reference.
  // Checked with QUENLOR_VALIDATE_BOUNDARY_SCOPED_FOLLOW_DELTA against the
  // reference.
  CheckedRoad scoped_follow_delta;
  // QUENLOR_BOUNDARY_SCOPED_ADJACENCY, default-on: the installation computes
  // the components' scoped ignore adjacency from the link grammar.
  bool scoped_adjacency = true;
  // QUENLOR_BOUNDARY_SCOPED_ADJACENCY_EARLY, default-on: the shard walks read
  // that adjacency while they run (it is applied to the built walks anyway).
  bool scoped_adjacency_early = true;

  // ---- The shard walks and their terminal-DWA build.

  // QUENLOR_BOUNDARY_QUERY_TILE_SIZE, a bounded number 1..4096, default 32:
  // the tile size of the query jobs. Unset or not UTF-8 gives the default
  // unchecked; a set value must be an unsigned decimal (one optional "+",
  // Unicode-trimmed) within the bounds, else nothing (no tiles).
  std::optional<std::uint64_t> query_tile_size = 32;
  // QUENLOR_BOUNDARY_QUERY_TERMINAL_SUPPORT, default-on: the query jobs keep
  // only the terminals the vocabulary reaches (with identity refinement off).
  bool query_terminal_support = true;
  // QUENLOR_BOUNDARY_QUERY_VIEW, default-on: the query may run on a view.
  // Checked with QUENLOR_VALIDATE_BOUNDARY_QUERY_VIEW.
  CheckedRoad query_view;
  // QUENLOR_BOUNDARY_IDENTITY_REFINEMENT, default-on: the identity road of the
  // scoped builds (no tiles and no terminal filter unless asked).
  bool identity_refinement = true;
  // QUENLOR_BOUNDARY_FIRST_COMPLETION_REFINEMENT, default-on: initial states
  // grouped by first-completion signature before the build.
  bool first_completion_refinement = true;
  // QUENLOR_BOUNDARY_IDENTITY_TILES, presence: tiles with identity refinement.
  bool identity_tiles = false;
  // QUENLOR_BOUNDARY_FINITE_CONTEXT_LEXER, presence: try the finite-context
  // lexer before the query.
  bool finite_context_lexer = false;
  // QUENLOR_BOUNDARY_FINITE_CONTEXT_FULL, presence: the finite-context lexer
  // keeps every seed's own future terminals (no completion-only mode).
  bool finite_context_full = false;
  // QUENLOR_VALIDATE_BOUNDARY_QUERY_TILES, presence: the refined, tiled or
  // filtered build is checked against the plain scoped build.
  bool validate_query_tiles = false;
  // QUENLOR_BOUNDARY_DIRECT_FLAT_ARC, default-on: the driver's flat table is
  // built straight into the shared buffer. Checked with
  // QUENLOR_VALIDATE_BOUNDARY_DIRECT_FLAT_ARC.
  CheckedRoad direct_flat_arc;
  // QUENLOR_BOUNDARY_TOKEN_LIVENESS and QUENLOR_BOUNDARY_TOKEN_FOLLOWS,
  // default-on: walks drop tokens that cannot cross, follow-aware. Checked
  // with QUENLOR_VALIDATE_BOUNDARY_TOKEN_LIVENESS.
  CheckedRoad token_liveness;
  bool token_follows = true;
  // QUENLOR_BOUNDARY_SHARED_COMPILE_CONTEXT, default-on: one scoped-build
  // context for every walk of a composition.
  bool shared_compile_context = true;
  // QUENLOR_BOUNDARY_CUT_SUPPORT, default-on: token liveness through the
  // necessary-cut support first. Checked with
  // QUENLOR_VALIDATE_BOUNDARY_CUT_SUPPORT.
  CheckedRoad cut_support;
  // QUENLOR_BOUNDARY_PREPARED_CUT, default-on: the cut answered from the
  // components' prepared completion data when they all have it. Checked with
  // QUENLOR_VALIDATE_BOUNDARY_PREPARED_CUT.
  CheckedRoad prepared_cut;
  // QUENLOR_BOUNDARY_PRECOMPUTED_PREFIX_SEEDS, default-on: prefix seeds read
  // from the start component's prepared completion span. Checked with
  // QUENLOR_VALIDATE_BOUNDARY_PRECOMPUTED_PREFIX_SEEDS.
  CheckedRoad precomputed_prefix_seeds;
  // QUENLOR_BOUNDARY_PRECOMPUTED_COMPLETION, default-on: the first-completion
  // representatives come from a prepared span before they are computed.
  bool precomputed_completion = true;
  // QUENLOR_BOUNDARY_REUSE_TOKEN_INVENTORY, default-on: a build that accepted
  // its whole vocabulary gives that vocabulary as the walk's tokens. Checked
  // with QUENLOR_VALIDATE_BOUNDARY_TOKEN_INVENTORY.
  CheckedRoad reuse_token_inventory;
  // QUENLOR_DISABLE_BOUNDARY_PREFIX_SEEDS, presence: walks keep every initial
  // state instead of the crossing prefix seeds.
  bool disable_prefix_seeds = false;
  // QUENLOR_DUMP_BOUNDARY_INPUTS, as set: the directory every walk writes
  // its inputs and outputs to.
  std::optional<std::string> dump_boundary_inputs;

  // ---- Candidate summaries and tails.

  // QUENLOR_VALIDATE_BOUNDARY_R1_FRONTIER, presence: every generation of the
  // R1 fixed point is checked against all rules.
  bool validate_r1_frontier = false;
  // QUENLOR_BOUNDARY_R2_MAX_NONTERMINALS, number (Unicode-trimmed); 4,096: an
  // R2 summary holds 32 KiB per nonterminal and every pass copies them all;
  // above this many the R2 road declines and its callers take R1.
  std::uint64_t r2_max_nonterminals = 4096;
  // QUENLOR_EXACT_TRIGGER_MAX_LEXICAL_STATES, a number (valid UTF-8,
  // trimmed); 4,000,000: the states of an exact trigger's lexical
  // automaton, which grows with candidate tokens x tokenizer states; past it
  // the build fails with a resource-limit error.
  std::uint64_t exact_trigger_max_lexical_states = 4'000'000;
  // QUENLOR_DISABLE_BOUNDARY_R1_TRIE_MAP, presence: R1's candidate ids come
  // from the token scan, not the prepared trie or the byte postings.
  bool r1_trie_map_disabled = false;
  // QUENLOR_DISABLE_BOUNDARY_R1_MASK_TRIE_WALK, presence: the prepared
  // trie's answer walks the vocabulary's prefix tree (built for it) instead
  // of its mask trie (the same ids).
  bool r1_mask_trie_walk_disabled = false;
  // QUENLOR_BOUNDARY_ROOT_PREFIX_INDEX: on when unset; off for "", "0",
  // "no", "off", "false" (trimmed, any case). Root call candidates are then
  // found by the full scan instead of the cut postings. Checked with
  // QUENLOR_VALIDATE_BOUNDARY_ROOT_PREFIX_INDEX against the full scan.
  CheckedRoad root_prefix_index;

  // The classed template programs' switches and the minimizer's.
  boundary_transfer::template_program::ClassedSwitches classed;

  static BoundarySettings read();
  friend bool operator==(const BoundarySettings&, const BoundarySettings&) = default;
};

// ---- The compile's settings.

// The parser-DWA component's tables a compile hands to its template job and
// to every parser-DWA build (families, terminal-run certificates), and the
// DWA merge's, which unites the families; read with the compile's own.
struct ParserDwaSettings {
  parser_dwa::Settings build;
  parser_dwa::templates::Settings templates;
  dwa_merge::Settings merge;

  static ParserDwaSettings read();
};

// The tables of the compile pipeline that travel as values, read once where
// a compile starts (Settings::read(): the static compile's entries and the
// composition's installation; a candidate summary, a composition tail and
// an exact trigger build read the boundary table alone) and passed down as
// `const Settings&` or as the sub-table a stage needs. Code below an entry
// never reads the environment. The free readers above are the switches
// still read at each call.
struct Settings {
  StaticCompileSettings static_compile;
  PossibleMatchesSettings possible_matches;
  BoundarySettings boundary;
  TransformSettings transforms;
  TokenizerSettings tokenizer;
  ParserDwaSettings parser_dwa;

  static Settings read();
};

}  // namespace quenlor::compiler

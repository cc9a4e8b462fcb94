// Environment switches of the runtime: the constraint, the commit, the
// runtime artifacts and the dynamic mask engine.
//
// Each entry names its variable, its value rule (quenlor/invariant/env.h)
// and its default. "Once" switches are read at first use into a
// function-local static and never change afterwards; "each call" switches
// follow the environment at every call, so a caller reads them once per
// request and passes the value on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::runtime {

// Readers (and the value types they answer) of other folders, declared here
// so that the table includes nothing above it.
namespace static_mask {
enum class MaskQueueMode : std::uint8_t { Target, Depth, DepthMerge, DepthBatch4 };
// Unicode-trimmed, ASCII-case-insensitive "target", "depth", "depth-merge"
// or "depth-batch4"; unset or anything else is DepthMerge.
MaskQueueMode parse_mask_queue_mode(std::optional<std::string_view> value);
// QUENLOR_MASK_QUEUE_MODE (valid UTF-8), read once per process by
// parse_mask_queue_mode; depth-merge when unset.
MaskQueueMode mask_queue_mode();
// QUENLOR_DEBUG_MASK_QUEUE (truthy, valid UTF-8, Unicode-trimmed), read once:
// each walk then writes its line to standard output and appends it to the
// file named by QUENLOR_DEBUG_MASK_QUEUE_FILE (read at every line) when that
// is set.
bool mask_queue_debug_enabled();
// QUENLOR_DIRECT_SPARSE_WEIGHT_BUF_CACHE, read once: on unless its trimmed
// value is "", "0" or "false" (any case); unset or not Unicode is on.
bool direct_sparse_weight_buf_cache_enabled();
bool parse_direct_sparse_weight_buf_cache(std::optional<std::string_view> value);
}  // namespace static_mask

namespace commit {
// Bit 1: QUENLOR_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE, a token commit must
// succeed exactly when the token was in the mask. Bit 2:
// QUENLOR_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE, a token commit must agree with
// a replay on a copy without fast paths. Truthy switches (valid UTF-8,
// ASCII-trimmed), read once; off.
inline constexpr std::uint8_t kAssertCommitMask = 1;
inline constexpr std::uint8_t kAssertCommitFastPath = 2;
std::uint8_t commit_assertion_flags();
}  // namespace commit

namespace dynamic_transfer {
inline constexpr const char* kMaxDecompressedBytesVar = "QUENLOR_ARTIFACT_MAX_DECOMPRESSED_BYTES";
inline constexpr std::uint64_t kMaxDecompressedBytesDefault = std::uint64_t{1} << 30;
}  // namespace dynamic_transfer

// The literal validation of template advances (commit/template_validation.h).
namespace template_advance {
// QUENLOR_DIAG_TEMPLATE_LITERAL, presence, read once; off.
bool template_literal_validation_enabled();
// The default of QUENLOR_DIAG_TEMPLATE_LITERAL_MAX_STACK_VALUES. Listing
// stacks costs their values, not the graph's nodes: along a walk whose graph
// gains a stack and a level per advance (an ambiguous grammar's forced
// chain), checking each advance up to the stack bound alone costs the cube
// of the walk's length.
inline constexpr std::uint64_t kLiteralDefaultMaxStackValues = 65'536;
// QUENLOR_DIAG_TEMPLATE_LITERAL_MAX_STACK_VALUES, number (valid UTF-8,
// Unicode-trimmed; 0 or not a number: the default), read once.
std::uint64_t template_literal_max_stack_values();
// QUENLOR_DIAG_TEMPLATE_TRACE, valid UTF-8, untrimmed, read at each
// difference: the file the first terminal's literal runs are appended to.
std::optional<std::string> template_literal_trace_path();
// QUENLOR_DIAG_TEMPLATE_LITERAL_PATH, the same rule: the file a difference's
// report is written to; "template-literal-difference.json" when unset.
std::string template_literal_report_path();
}  // namespace template_advance

// ---- Dynamic mask engine, once.

// QUENLOR_DISABLE_DYNAMIC_MASK_CACHE, disable-by-presence: on unless set.
bool dynamic_mask_cache_enabled();
// QUENLOR_DISABLE_DYNAMIC_START_PRIMING, disable-by-presence: a compile
// computes its start mask once, unless set.
bool dynamic_start_priming_enabled();
// Prepared candidate vocabularies of boundary shards, once; the flags by
// the dynamic-mask flag rule (valid UTF-8, Unicode-trimmed, any case: unset
// gives the default, "", "0", "no", "off", "false" are off).
// QUENLOR_PREPARED_VOCAB_DEAD_HEAD_PREFLIGHT (on): no view is built while no
// root can start a candidate.
bool prepared_vocab_dead_head_preflight();
// QUENLOR_PREPARED_VOCAB_DEFER_ONLY (off): without the preflight, views are
// still built on first need rather than at preparation.
bool prepared_vocab_defer_only();
// QUENLOR_PREPARED_VOCAB_VIEW_CAPACITY, number: cached subset views, 64,
// clamped to 1..256.
std::size_t prepared_vocab_view_capacity();
// QUENLOR_PREPARED_VOCAB_PREFLIGHT_PREFIX_BYTES, number: bytes the
// preflight examines, 2, clamped to 1..2.
std::size_t prepared_vocab_preflight_prefix_bytes();
// QUENLOR_BOUNDARY_PACKED_VOCAB (on): views keep their ids in one flat list.
bool boundary_packed_vocab();
// QUENLOR_PREPARED_VOCAB_BORROW_BYTES, on only for exactly "1" or "true":
// without packed views, lists views borrow the token bytes.
bool prepared_vocab_borrow_bytes();
// QUENLOR_BOUNDARY_PRUNED_FIXED_VOCABULARY (on): candidates walk the whole
// set's view with the caller's mask as baseline, not per-subset views.
bool boundary_pruned_fixed_vocabulary();
// QUENLOR_PROFILE_DYNAMIC_BOUNDARY_CANDIDATE_TRIE, presence, each call: the
// per-subset road prints its candidate count, view size and time.
bool dynamic_boundary_candidate_trie_profile();
// QUENLOR_DISABLE_FULL_WALK_ACCELERATION, disable-when-truthy (valid UTF-8,
// Unicode-trimmed): on unless "1", "on", "yes" or "true".
bool full_walk_acceleration_enabled();
// On unless full_walk_acceleration_enabled() is off or
// QUENLOR_DISABLE_LAZY_UNION_PAIR_MEMO is truthy by the same rule.
bool lazy_union_pair_memo_enabled();
// QUENLOR_DISABLE_SINGLE_BYTE_ROOT_WALK, disable-by-presence.
bool single_byte_root_walk_enabled();
// QUENLOR_DISABLE_COMPACT_BOUNDARY_ROWS, falsy-off (valid UTF-8,
// Unicode-trimmed): off unless set to something other than "", "0", "no",
// "off" or "false".
bool compact_boundary_rows_disabled();
// QUENLOR_DISABLE_ROW_LIVENESS, falsy-off by the same rule; off.
bool row_liveness_disabled();
// QUENLOR_DISABLE_GUARDED_BOUND_CONTINUATION, disable-by-presence (even
// empty): on unless set. Lets the dense walk's guarded pair step keep a
// pair whose general step yields the guarded shape again.
bool full_walk_guarded_pair_enabled();
// QUENLOR_DISABLE_SINGLETON_POSITIVE_REBUILD, disable-by-presence: the
// dense walk's singleton-positive proof is on unless set.
bool singleton_positive_rebuild_enabled();
// QUENLOR_DISABLE_EFFECTIVE_SINGLETON_POSITIVE_REBUILD, disable-by-presence:
// the effective-singleton proof is on unless set.
bool effective_singleton_positive_rebuild_enabled();
// QUENLOR_EXPERIMENT_FORCE_POSITIVE_REBUILD, presence; off. Forces the dense
// walk's positive output scope where its conditions hold.
bool force_positive_rebuild();
// QUENLOR_DISABLE_DENSE_HOT_LANE, presence, once; off. Set, the dense walk
// drops the positive scope it takes for two-terminal single roots.
bool dense_hot_lane_disabled();
// The dense hot lane's once switches. QUENLOR_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS,
// number; 4096: the root-range span below which the lane is not selected.
std::uint64_t dense_hot_min_root_ops();
// QUENLOR_DISABLE_PARSER_NARROW_HOT, presence; off. Set: a narrow root
// parser node never asks for the pruning lane.
bool parser_narrow_hot_disabled();
// QUENLOR_EXPERIMENT_DENSE_HOT_ROOT_RANGE, presence; off. Set: a one-edge
// root range bounds the lane.
bool dense_hot_root_range_enabled();
// QUENLOR_ASSERT_DENSE_HOT_ROOT_RANGE, presence; off. Checks the bounded
// lane's root range before it runs.
bool dense_hot_root_range_asserted();
// QUENLOR_ASSERT_DENSE_HOT_ROOT_RANGE_GENERATION, number; none: the
// generation whose root-range check line always prints.
std::optional<std::uint64_t> dense_hot_root_range_assert_generation();
// QUENLOR_PROFILE_DENSE_HOT_SELECTION_GENERATION, number; none: the
// generation whose lane selection lines print.
std::optional<std::uint64_t> dense_hot_selection_profile_generation();
// QUENLOR_DISABLE_GENERIC_MASTER_PROOF, disable-by-presence.
bool generic_master_proof_enabled();
// QUENLOR_DISABLE_SAFE_ENVELOPE_UPPER, disable-by-presence.
bool safe_envelope_upper_enabled();
// QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES, presence, once: the dense walk's
// master proof lines (the configuration master's lines read it at each
// decision: dynamic_proof_phases_profile).
bool dynamic_mask_proof_profile_enabled();
// QUENLOR_DISABLE_LIVE_BRANCH_WITNESS, falsy-off (valid UTF-8,
// Unicode-trimmed): the dense walk's live-witness shortcut is on unless set
// to something other than "", "0", "no", "off" or "false".
bool live_branch_witness_enabled();
// QUENLOR_PROFILE_DYNAMIC_PREWALK_PHASES, presence; off.
bool dynamic_mask_prewalk_profile_enabled();
// QUENLOR_DISABLE_ROOT_ADMISSION_MEMO, disable-by-presence: roots of one
// stack part share one admitted-terminal set unless set.
bool root_admission_memo_enabled();
// QUENLOR_ASSERT_ROOT_ADMISSION_MEMO, presence; off. Every memo answer is
// recomputed and must be equal (an invariant failure otherwise).
bool root_admission_memo_asserted();
// QUENLOR_BOUNDED_HIGH_RAW_MEMO, falsy-off (any bytes, ASCII-trimmed, any
// case); on when unset. Raw sources and targets at or above state 1024 of
// the configuration table use fixed direct-mapped memos.
bool bounded_high_raw_memo_enabled();
// QUENLOR_DYNAMIC_MASK_MAX_CONFIGS, number; 1000000. The lexer
// configurations one mask request may intern; past it the request fails as
// a resource limit.
std::uint64_t dynamic_mask_max_configs();
// QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_KEY_ONLY, presence; off.
bool dynamic_mask_cache_key_only();
// QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_LOOKUP_ONLY, presence; off.
bool dynamic_mask_cache_lookup_only();
// QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_MIN_STORE_US, untrimmed number
// (valid UTF-8); 20.
std::uint64_t dynamic_mask_cache_min_store_us();
// QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_BUDGET_MIB, untrimmed number (valid
// UTF-8) from 1 to 64; 32 otherwise.
std::uint64_t dynamic_mask_cache_budget_mib();
// QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_DENSE_ONLY, presence; off.
bool dynamic_mask_cache_dense_only();

// The profile selector: every request prints profile lines when
// QUENLOR_PROFILE_DYNAMIC_MASK is set (presence), else the requests for
// states of the generation QUENLOR_PROFILE_DYNAMIC_MASK_GENERATION names
// (untrimmed number, valid UTF-8); none by default.
struct DynamicMaskProfileSelector {
  bool all = false;
  std::optional<std::uint64_t> generation;

  static DynamicMaskProfileSelector from_env();
  bool selects(std::uint64_t state_generation) const {
    return all || (generation && *generation == state_generation);
  }
};
// Whether profile lines print for a state of this generation (once).
bool dynamic_mask_profile_enabled(std::uint64_t generation);

// ---- Dynamic mask engine, each call.

// QUENLOR_PROFILE_DYNAMIC_MASK, presence; off.
bool dynamic_mask_profile_all();
// QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER, presence; off.
bool direct_residual_defer_finalizer();
// QUENLOR_DISABLE_POSSIBLE_MATCH_ORIGINAL_TOKENS, disable-by-presence: the
// blocked-token roads read the possible-match weights before scanning the
// vocabulary trie, unless set.
bool possible_match_original_tokens_enabled();
// The first-match direct lane's switches, read once per request (the two
// word-route ones once per process): QUENLOR_DISABLE_FIRST_MATCH_DIRECT,
// presence: no lane (every walk steps the whole tokenizer);
// QUENLOR_EXPERIMENT_PHYSICAL_FIRST_MATCH_DIRECT, presence: a single root
// whose parser admits one terminal follows it by its terminal residual
// coordinate; QUENLOR_PROFILE_WORD_ROUTE, presence: the word-route line;
// QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_WORK_LIMIT, number
// (Unicode-trimmed), 8192: the word-slice proof's work;
// QUENLOR_DISABLE_DIRECT_RESIDUAL_WORD_SLICE, presence, once: no word
// route; QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_WORD_ROUTE_PERMILLE, number
// (Unicode-trimmed), 500, once: the word route is tried when the word
// slice's ops times 1000 are below the walked trie's ops times this.
struct FirstMatchSwitches {
  bool enabled = true;
  bool physical = false;
  bool profile_word_route = false;
  std::uint64_t word_work_limit = 8192;
  bool word_route = true;
  std::uint64_t word_route_permille = 500;

  static FirstMatchSwitches from_env();
};
// QUENLOR_STRICT_STATIC_TRAP_DYNAMIC, presence; off.
bool strict_static_trap_dynamic();
// ---- Boundary shard masks (state/boundary_mask.h), presence, each call
// (the shard pass reads each once per request); off.
// QUENLOR_DEBUG_SEGMENTED_BOUNDARY_MASK: the boundary parser mask prints
// its state and stack lines.
bool segmented_boundary_mask_debug();
// QUENLOR_PROFILE_STATIC_BOUNDARY: the boundary parser mask prints one
// timing line per entry.
bool static_boundary_profile_enabled();
// QUENLOR_PROFILE_DYNAMIC_STATE_CACHE_GENERATION, untrimmed number (valid
// UTF-8); none.
std::optional<std::uint64_t> dynamic_state_cache_profile_generation();
// QUENLOR_PROFILE_DYNAMIC_KERNEL_GENERATION, number, each call: the
// generation whose dense walks print the kernel-phase lines; none when
// unset, empty or invalid.
std::optional<std::uint64_t> dynamic_kernel_profile_generation();
// QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK, presence, each call (the entry
// reads it once per request); unset. Set: tokenizers with a scalar-
// deterministic epsilon-root dispatch take the configuration kernel instead
// of the dense walk over the lazy-union table.
bool scalar_dispatch_full_walk_disabled();
// QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE, falsy-off (UTF-8, trimmed, ASCII
// case ignored; "", "0", "no", "off", "false" are off); on when unset. Read
// once per request: plain lexer states of the configuration walk get
// one-byte hot coordinates, and the walk may hand itself to the hot lane.
bool hot_scalar_cache_enabled();
// QUENLOR_PROFILE_HOT_SCALAR_CACHE, presence; off. Read once per request.
bool hot_scalar_cache_profile();
// QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS, presence; off. Read once per
// request: keeps the configuration walk off the hot lane.
bool dynamic_config_transitions_profile();
// QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET, read once per process:
// the prefix-probe budget of the configuration walk and its hot lane.
// Trimmed and case-folded: unset (or not UTF-8) 4; "", "0", "false" none;
// "1", "true" 32; an optional "+" and decimal digits that fit 32 bits that
// number; anything else 32.
std::optional<std::uint32_t> config_scalar_conditioned_budget();
// The budget rule applied to a prepared value (none for unset).
std::optional<std::uint32_t> parse_scalar_conditioned_budget(const std::optional<std::string>& prepared);
// The presence switches of scalar-conditioned probing, read once per
// request: QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED (probes on),
// ..._DEAD_SKIP (probes on, a dead probe prunes at once), ..._INITIAL_ONLY
// (probes only before the first commit).
struct ScalarConditionedSwitches {
  bool conditioned = false;
  bool dead_skip = false;
  bool initial_only = false;
};
ScalarConditionedSwitches scalar_conditioned_switches();
// QUENLOR_PROFILE_SKIP_PREFIX_PROBES, presence, read once per process: the
// configuration walk makes no prefix probes (its hot lane still does).
bool skip_prefix_probes();
// QUENLOR_DISABLE_PARSER_LEXER_PROJECTION, presence; off. Read once per
// request. Set, restarts and steps are not narrowed to the terminals a
// parser node admits (root starts still are).
bool parser_lexer_projection_disabled();
// QUENLOR_DIAG_GUARDED_ROOT_GENERATION, untrimmed number (valid UTF-8); none.
std::optional<std::uint64_t> guarded_root_diag_generation();
// QUENLOR_PROFILE_INVALID_LAZY_UNION_STATE, presence; off. Read at every
// invalid union state met.
bool invalid_lazy_union_state_profile();
// QUENLOR_DENSE_SUBSET16_CACHE_MAX_BYTES, number; 268435456 (256 MiB). The
// dense subset cache empties itself before a store that would pass it.
std::uint64_t dense_subset16_cache_max_bytes();
// QUENLOR_PROFILE_DYNAMIC_FLAT16_PHASES, presence; off.
bool dynamic_mask_flat16_profile_enabled();
// QUENLOR_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER, presence, each call.
bool precollapse_master_disabled();

// The master proofs' switches, read once per dense kernel or decision.
struct MasterCallSwitches {
  bool first_bytes_gate = true;      // QUENLOR_DISABLE_GENERIC_MASTER_FIRST_BYTES, disable-by-presence
  bool virtual_radius_first = true;  // QUENLOR_DISABLE_VIRTUAL_RADIUS_FIRST, disable-by-presence
  bool diag_gates = false;           // QUENLOR_DIAG_CANDIDATE_GATES, presence
  bool diag_envelope = false;        // QUENLOR_DIAG_SAFE_ENVELOPE_UPPER, presence
  // QUENLOR_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE, number (any
  // bytes, ASCII-trimmed); 1000. The configuration master reads the same
  // variable by another rule (config_master_max_residual_permille).
  std::uint64_t permille = 1000;

  static MasterCallSwitches from_env();
};
// QUENLOR_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE, untrimmed number
// (valid UTF-8); 1000. Read at each profitability test of the configuration
// master.
std::uint64_t config_master_max_residual_permille();
// QUENLOR_DISABLE_CONFIG_MASTER, presence, each call.
bool config_master_disabled();
// QUENLOR_DISABLE_FINITE_EXCLUSION_MASTER, presence, each call.
bool finite_exclusion_master_disabled();
// QUENLOR_PROFILE_MASTER_PROFITABILITY, presence, each call.
bool master_profitability_profile();
// QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES, presence, each call.
bool dynamic_proof_phases_profile();
// QUENLOR_DISABLE_DEMAND_TERMINAL_PROOF, presence, each call: no run-time
// one-terminal quotient proofs.
bool demand_terminal_proof_disabled();
// QUENLOR_DIAG_DEMAND_TERMINAL_PROOF, presence, each call.
bool demand_terminal_proof_diag();
// QUENLOR_DISABLE_PROOF_SOURCE_LIVE_GATE, presence, each call.
bool proof_source_live_gate_disabled();

// QUENLOR_DISABLE_DENSE_HOT_LANE, presence, each call: no dense hot lane.
bool dense_hot_lane_disabled_now();
// QUENLOR_EXPERIMENT_DENSE_HOT_NEGATIVE, presence, each call: one-root
// dense walks try the negative hot lane first.
bool dense_hot_negative_experiment();
// QUENLOR_EXPERIMENT_HOT_SCALAR_PERSIST, falsy-off (any bytes, ASCII-trimmed,
// any case), read once per request; off. On: a configuration table takes its
// hot cache from the calling thread's store and leaves it there afterwards.
bool hot_scalar_persist_enabled();

// ---- Static mask roads, once. Truthy (valid UTF-8, Unicode-trimmed,
// ASCII case ignored): on for "1", "on", "yes" or "true"; off otherwise.

// QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE: every static mask is checked
// against the dynamic engine's.
bool dynamic_mask_equivalence_assert_enabled();
// QUENLOR_PROFILE_MASK_INNER: the uncached static fill is timed; the
// single-path road declines.
bool mask_inner_profile_enabled();
// QUENLOR_PROFILE_MASK_DELTA: the single-path road declines.
bool mask_delta_profile_enabled();
// QUENLOR_ENABLE_INDEXED_DAG_MASK (truthy, any bytes, ASCII-trimmed): the
// rebuild makes the indexed-DAG tables and states with several stacks take
// the indexed-DAG road.
bool indexed_dag_mask_enabled();
// QUENLOR_PROFILE_INDEXED_DAG_MASK, presence, read once per request: the
// indexed-DAG road prints its line.
bool indexed_dag_mask_profile_enabled();
// QUENLOR_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK: the single-path road
// serves single-path graphs only.
bool mask_single_path_to_stacks_fallback_disabled();
// Reads every once switch of the mask and commit hot paths, so that a
// started state never reads the environment while it computes a mask.
void initialize_hot_path_config();

// ---- Constraint and commit, each call.

// QUENLOR_DYNAMIC_TEMPLATE_DFA: on when the ASCII-trimmed value is exactly
// "1", "on", "yes" or "true" (case-sensitive); off.
bool dynamic_template_dfa_requested();
// QUENLOR_DYNAMIC_EAGER_MASK_EXECUTION, default-on (valid UTF-8, Unicode
// white space trimmed, case-sensitive): off exactly for "0", "no", "off",
// "false". Read once per runtime-cache rebuild.
bool dynamic_eager_mask_execution_enabled();
// QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence; off.
bool compile_profile_enabled();
// QUENLOR_EXPERIMENT_SCOPED_IGNORE_FUSIONS and
// QUENLOR_EXPERIMENT_SCOPED_IGNORE_RESIDUAL_PM, presence, each scoped-ignore
// pass: the fused tokens, and the residual possible matches of skip
// terminals away from the initial tokenizer state.
bool scoped_ignore_fusions_enabled();
bool scoped_ignore_residual_pm_enabled();
// QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR, presence, each call: a static
// mask of an LR-table constraint with a composition overlay is read over
// its lookahead-factored shadow.
bool mask_lookahead_factor_enabled();
// QUENLOR_EXPERIMENT_FAST_LOOKAHEAD_FACTOR, presence, each call: the shadow
// factors by the table's advance rows.
bool fast_lookahead_factor_enabled();
// QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR_MAX_DEPTH (number rule, valid
// UTF-8, untrimmed; each call): factoring steps per entry, 2 when unset or
// malformed, at most 8.
std::uint64_t mask_lookahead_factor_max_depth();
// QUENLOR_PROFILE_LOOKAHEAD_FACTOR, presence, each call.
bool lookahead_factor_profile_enabled();
// QUENLOR_EXPERIMENT_SCOPED_IGNORE_EXACT_OVERLAY, presence, each call; off.
// Set: a rebuild of a composed constraint computes its scoped-ignore tokens.
bool scoped_ignore_exact_overlay_enabled();
// QUENLOR_SCOPED_IGNORE_MAX_FUSION_PAIRS (read once per scoped-ignore scan):
// the most (fused, suffix) token pairs the scan may keep over all skip
// terminals; an unsigned decimal with an optional leading "+", not
// trimmed; anything else gives 8,000,000.
std::uint64_t scoped_ignore_max_fusion_pairs();
// QUENLOR_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE (presence, read at each
// call): no observation-class cache keys.
bool dynamic_terminal_observation_cache_disabled();
// QUENLOR_EAGER_CONTAINMENT_MAX_STATES (read at each call): the state limit
// of the eager containment quotients; an unsigned decimal with an optional
// leading "+", not trimmed; anything else gives 3000.
std::uint64_t eager_containment_max_states();
// QUENLOR_DISABLE_EAGER_CONTAINMENT_QUOTIENTS (presence, read at each call).
bool eager_containment_quotients_disabled();
// QUENLOR_EXPERIMENT_EAGER_CONTAINMENT_QUOTIENTS (presence, read at each
// call): the eager quotients also where the default skips them, unlimited.
bool eager_containment_quotients_forced();
// QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE, presence; off. Adds
// the optional-space word slice to the compatibility-mode slices.
bool direct_residual_word_slice_enabled();
// QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_MAX_BYTES, number
// (valid UTF-8, Unicode-trimmed); none when unset or unreadable.
std::optional<std::uint64_t> direct_residual_word_slice_max_bytes();
// QUENLOR_LLG_MASTER_ADMITTED_WORDS_MAX_BYTES, number; 1 GiB. The admitted-
// word table of the master slice holds two rows of vocabulary mask words per
// safe-character count up to the longest safe token; past this size the
// slice preparation stops as a resource limit.
std::uint64_t llg_master_admitted_words_max_bytes();
// The commit's mask carry-over (state/commit_reuse.h), each commit:
// QUENLOR_DISABLE_DYNAMIC_MASK_PARSER_RELATIVE_COMMIT_REUSE and
// QUENLOR_DISABLE_DYNAMIC_MASK_PROJECTION_COMMIT_REUSE, presence: no
// parser-relative proof, no projection match; QUENLOR_VALIDATE_COMMIT_MASK_REUSE,
// presence: every carried mask is computed again and must be equal (an
// invariant stop otherwise); QUENLOR_PROFILE_DYNAMIC_MASK_COMMIT_REUSE,
// presence: one line per proof; QUENLOR_DYNAMIC_MASK_PARSER_RELATIVE_COMMIT_REUSE_MAX_STEPS,
// number (any bytes, ASCII-trimmed); 2048: the bytes one proof may step.
struct CommitReuseSwitches {
  bool parser_relative = true;
  bool projection = true;
  bool validate = false;
  bool profile = false;
  std::uint64_t max_steps = 2048;

  static CommitReuseSwitches from_env();
};
// QUENLOR_PROFILE_ALLOW_FAST_PATHS, truthy (valid UTF-8, ASCII-trimmed); off.
// Read at every profiled commit: a tool may flip it between commits.
bool profile_allow_fast_paths();
// QUENLOR_PROFILE_COMPILE, presence; off.
bool profile_compile();

// ---- Finishing a constraint, each call.

// QUENLOR_EXPERIMENT_PREPARED_MASTER_PROVERS, presence: a compile prepares
// the master provers of every source.
bool prepared_master_provers_experiment();
// The prepared master provers' options (PreparedMasterProverOptions):
// QUENLOR_EXPERIMENT_PREPARED_SAFE_RADII, QUENLOR_VERIFY_PREPARED_MASTER_PROVERS
// and QUENLOR_PROFILE_PREPARED_MASTER_PROVERS, presence.
bool prepared_safe_radii_experiment();
bool verify_prepared_master_provers();
// QUENLOR_VERIFY_DIRECT_RESIDUAL_MASTER_PROVERS, presence: the residual-
// coordinate preparation checks its combined safe-slice solver against the
// transparency solver alone.
bool verify_direct_residual_master_provers();
bool profile_prepared_master_provers();
// QUENLOR_DYNAMIC_TERMINAL_OBSERVATION_CLASSES as set (valid UTF-8, Unicode-
// trimmed, case kept); none when unset. Off for "0", "no", "off", "false".
std::optional<std::string> dynamic_terminal_observation_classes_setting();
// QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_DYNAMIC_TERMINAL_OBSERVATION_CACHE,
// presence.
bool terminal_observation_cache_profile();
// QUENLOR_DISABLE_DIRECT_RESIDUAL_WORD_SLICE, presence: vocabulary builds
// leave out the optional-space word slice.
bool direct_residual_word_slice_disabled();
// QUENLOR_GROUPED_INTERNAL_TOKEN_MASKS and
// QUENLOR_SKIP_SMALL_GROUP_MASK_CACHES: on unless "0" or "false" (valid
// UTF-8, ASCII-trimmed, any case).
bool grouped_internal_token_masks();
bool skip_small_group_mask_caches();
// QUENLOR_SKIP_LOAD_DENSE_GROUP_CACHES and
// QUENLOR_SKIP_LOAD_SLIDING_DENSE_CACHES, presence: a rebuild over a packed
// parser DWA leaves those caches out.
bool skip_load_dense_group_caches();
bool skip_load_sliding_dense_caches();
// QUENLOR_SKIP_TOKEN_MASK_REBUILD_FOR_PROFILE, presence: the derived token-
// mask caches are not rebuilt.
bool skip_token_mask_rebuild_for_profile();
// QUENLOR_EXPERIMENTAL_DISABLE_SHARED_FAST_DWA_ROWS, presence.
bool shared_fast_dwa_rows_disabled();
// QUENLOR_DEBUG_MASK_QUEUE_FILE and QUENLOR_PROFILE_MASK_INNER_FILE as set
// (valid UTF-8, compared exactly), read at every line: the file a debug or
// profile line is also appended to.
std::optional<std::string> mask_queue_debug_file();
std::optional<std::string> mask_inner_profile_file();

// ---- Run-time terminal quotients, each call.

// The caps of a one-terminal quotient build on demand:
// QUENLOR_EXPERIMENT_DEMAND_PROOF_STATE_CAP (untrimmed number; 2048),
// QUENLOR_EXPERIMENT_DEMAND_PROOF_EDGE_CAP (untrimmed number; 128 times the
// state cap, saturating), QUENLOR_DISABLE_DEMAND_PROOF_CAP (presence: build
// without caps) and QUENLOR_DIAG_DEMAND_PROOF_CAP (presence: one line per
// capped build).
struct DemandProofCaps {
  std::uint64_t states = 0;
  std::uint64_t edges = 0;
  bool uncapped = false;
  bool diag = false;
};
DemandProofCaps demand_proof_caps();

// ---- Raw terminal radius, once.

// QUENLOR_DISABLE_RAW_TERMINAL_RADIUS, disable-by-presence; on. The kernels'
// fallback to the radius over the full tokenizer.
bool raw_terminal_radius_enabled();
// QUENLOR_DISABLE_RAW_RADIUS_BATCH_ROWS, disable-by-presence; on. The raw
// radius reads each state's transition row once instead of stepping bytes.
bool raw_radius_batch_rows_enabled();
// QUENLOR_ASSERT_RAW_RADIUS_BATCH_ROWS, presence; off. Every row read is
// checked against single-byte steps.
bool raw_radius_batch_rows_checked();
// QUENLOR_PROFILE_RAW_TERMINAL_RADIUS, presence; off. One line per computed
// raw radius.
bool raw_terminal_radius_profile_enabled();

// ---- Runtime artifacts, once.

// QUENLOR_PM_ORDERED_VOCAB_CACHE: on unless the value (valid UTF-8,
// ASCII-trimmed) is "0" or "false" in any ASCII case; on.
bool ordered_vocab_cache_enabled();
// QUENLOR_DIRECT_FLAT_MASK_TRIE: on when unset, not valid UTF-8, or exactly
// "1" or "true" (untrimmed, case-sensitive); any other value, the empty one
// included, selects the per-group partitioned-trie builder.
bool direct_flat_mask_trie_enabled();
bool direct_flat_mask_trie_rule(const char* name);  // the rule, read afresh
// QUENLOR_PM_ORDERED_VOCAB_CACHE_CAPACITY, untrimmed number (any bytes); 4.
std::uint64_t ordered_vocab_cache_capacity();

// ---- Build remainder trace, once.

// QUENLOR_TRACE_BUILD_REMAINDER, truthy (valid UTF-8, Unicode-trimmed,
// ASCII case ignored); off. Dynamic compiles and constraint saves print
// their span trees.
bool trace_build_remainder_enabled();

// ---- Dynamic mask preparation, each call.

// QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION, off only when the value
// (Unicode-trimmed, case kept) is "0", "no", "off" or "false": the dynamic
// rebuild builds the residual runtimes' mask-time tokenizer.
bool dynamic_virtual_residual_mask_projection();
// QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION_MAX_DENSE_STATES, number
// (Unicode-trimmed); 1,048,576: the estimated dense work above which that
// tokenizer is not built.
std::uint64_t dynamic_virtual_residual_mask_projection_max_dense_states();

// ---- Constraint save and load, each call.

// QUENLOR_DYNAMIC_TRANSFER_VIRTUAL_RESIDUAL_PROJECTIONS, off only when the
// value (Unicode-trimmed, case kept) is "0", "no", "off" or "false": the
// transfer save stores the residual mask projection, and a serialized
// dynamic compile prepares it.
bool dynamic_transfer_virtual_residual_projections();

// ---- Segmented (composed) mask roads, presence, each call.

// QUENLOR_PROFILE_SEGMENTED_MASK: the segmented roads' profile lines.
bool segmented_mask_profile_enabled();
// QUENLOR_PROFILE_SEGMENTED_MASK_SLOW: the single-path road's line, only for
// calls of at least 100,000 ns.
bool segmented_mask_slow_profile_enabled();
// QUENLOR_DEBUG_SEGMENTED_COMPONENT_MASK: one line per computed component.
bool segmented_component_mask_debug_enabled();
// QUENLOR_EXPERIMENT_SEGMENTED_PARSER_MASK: a static constraint with
// segmented components tries the segmented road before its cache.
bool experiment_segmented_parser_mask();
// QUENLOR_VALIDATE_SEGMENTED_PARSER_MASK: that mask is compared with the
// flattened static road's.
bool validate_segmented_parser_mask();
// QUENLOR_DISABLE_BOUNDARY_VOCAB: no direct shard answers from its
// candidate tokens (the dynamic fallback serves them).
bool boundary_vocab_disabled();
// QUENLOR_DISABLE_BOUNDARY_FRONTIER_SELECTION, presence, each call: a direct
// shard's candidates are walked from every stack of the state, not only the
// stacks that open the shard.
bool boundary_frontier_selection_disabled();

// ---- Recursive compositions' dynamic masks.
// QUENLOR_PROFILE_PARSER_ACC_CACHE, falsy-off (UTF-8, ASCII-trimmed), on
// when unset; read at each table construction: the recursive walk tables
// keep each parser node's converted stacks.
bool recursive_parser_acc_cache_enabled();
// QUENLOR_PROFILE_PARSER_INTERN_THRESHOLD, number, once; 32 when unset,
// unparsable or past 32 bits: parser-cache size from which resets intern
// their stacks by semantic key instead of identity.
std::uint32_t recursive_parser_intern_threshold();
// QUENLOR_PROFILE_RECURSIVE_PHASES, presence, each call: the recursive
// fills print their setup, walk and finish times and their road.
bool recursive_phases_profile();

// ---- The recursive provider (dynamic_mask/recursive/provider/), once
// unless said otherwise. The flags follow the dynamic-mask rule (valid
// UTF-8, ASCII-trimmed): unset gives the default, "", "0", "no", "off" and
// "false" give off, anything else on.

// QUENLOR_PROVIDER_INITIAL_ROOT_PROJECTION, flag; on: walk roots start
// narrowed to the terminals their parser stacks admit.
bool provider_initial_root_projection();
// QUENLOR_PROVIDER_DIRECT_ROOT_PROJECTION, flag; on: roots are narrowed by
// the leaf's scan cache directly, off: from the unnarrowed root's
// configuration.
bool provider_direct_root_projection();
// QUENLOR_PROVIDER_PARTIAL_ROOT_PROJECTION, flag; on: with direct
// projection, roots that are not a leaf's reset state are narrowed too.
bool provider_partial_root_projection();
// QUENLOR_PROFILE_INITIAL_ROOT_PROJECTION, presence; off.
bool provider_root_projection_profile();
// QUENLOR_CLOSED_ADMISSION_SUPPORT, flag; on: token boundaries ask a closed
// scoped admission support before the general parser test.
bool closed_admission_support_enabled();
// QUENLOR_EPSILON_ONLY_RESETS, flag; on: up to four scoped resets per fill
// whose leaf can consume nothing start from the empty configuration.
bool epsilon_only_resets_enabled();
// QUENLOR_PROFILE_SCOPED_RESET_PROJECTION, presence, each call; off: scoped
// resets are narrowed to what the parser admits next.
bool scoped_reset_projection_enabled();
// QUENLOR_PROFILE_CLOSED_SUPPORT, a list of generations separated by ","
// (each an optional "+" and decimal digits; other pieces are dropped);
// empty when unset or not valid UTF-8.
const std::vector<std::uint64_t>& closed_support_profile_generations();
// QUENLOR_DISABLE_FORCED_BYTE_PROBES, presence, each call (once per
// `forced`): every forced byte is read from a full mask, without first
// probing one-byte commits.
bool forced_byte_probes_enabled();


// ---- Values read once where a save, a load, a state or a commit starts,
// and passed down as const references: code below those entries reads no
// variable. Each `read()` applies the rules the comments give.

// One save's or one load's switches and limits, read where the save or the
// load starts (a composed body's component loads read their own).
struct SerializationSettings {
  // QUENLOR_PROFILE_SERIALIZATION, presence: the profile lines of saves and
  // loads.
  bool profile = false;
  // QUENLOR_PROFILE_CACHE_ARTIFACT, presence: a save prints the sizes of the
  // run-time mask caches.
  bool profile_cache_artifact = false;
  // QUENLOR_SKIP_RUNTIME_REBUILD_FOR_PROFILE, presence: a load skips the
  // run-time cache rebuild (its constraint then serves no state).
  bool skip_runtime_rebuild = false;
  // QUENLOR_PROFILE_DYNAMIC_LOAD, presence: the dynamic transfer load's
  // profile lines.
  bool profile_dynamic_load = false;
  // QUENLOR_PROFILE_COMPOSE, presence: a load prints the time it took to
  // certify a component's stored completion index.
  bool profile_completion_load = false;
  // QUENLOR_COMPOSED_LOAD_MAX_DEPTH, number; 32. How deep the component
  // bodies of a loaded composed constraint may nest (each level is a whole
  // body load); past it the load fails as a resource limit.
  std::uint64_t composed_load_max_depth = 32;
  // QUENLOR_MATERIALIZE_TMC_PREFIX, presence (even empty): a load copies the
  // token-mask cache's prefix rows instead of viewing them in the artifact.
  bool materialize_tmc_prefix = false;
  // QUENLOR_DYNAMIC_TRANSFER_RESIDUAL_ORACLE_SIDECAR, on when the value
  // (Unicode-trimmed, case kept) is "1", "on", "yes" or "true": the transfer
  // save stores the residual runtimes' oracle bytes.
  bool residual_oracle_sidecar = false;
  // dynamic_transfer_virtual_residual_projections(): the transfer save
  // stores the residual mask projection.
  bool virtual_residual_projections = true;
  // QUENLOR_ARTIFACT_MAX_DECOMPRESSED_BYTES, number (any bytes,
  // ASCII-trimmed); 1 GiB: the bytes one compressed artifact section may
  // inflate to.
  std::uint64_t max_decompressed_bytes = dynamic_transfer::kMaxDecompressedBytesDefault;

  static SerializationSettings read();
};

namespace commit {
// A state's commit switches, read by CommitSettings::read() where the state
// starts and kept in its CommitBuffers (a clone and a mask-only shadow take
// their source's) for the commits' roads.
struct CommitSettings {
  // QUENLOR_DEBUG_COMMIT_PATH, presence: the road a commit took and the
  // in-place roads' declines and steps print.
  bool path_debug = false;
  // QUENLOR_EXPERIMENT_EAGER_INVARIANT_REDUCTIONS, presence: a committed
  // token's stacks of a composed constraint take the reductions every
  // admissible terminal would trigger.
  bool eager_invariant_reductions = false;
  // QUENLOR_DEBUG_RUNTIME_PRODUCT, presence: expanding and coalescing
  // runtime product states print what they do.
  bool runtime_product_debug = false;
  // The language small-queue commit (commit/language_queue.cc):
  // QUENLOR_DISABLE_LANGUAGE_SMALL_QUEUE first, then
  // QUENLOR_ENABLE_LANGUAGE_SMALL_QUEUE; each valid UTF-8, Unicode-trimmed,
  // ASCII case ignored, empty and "0", "no", "off", "false" false and
  // anything else true; unset (or not UTF-8) has no opinion. A true disable
  // or a false enable turns the road off; on by default.
  bool language_small_queue = true;
  // QUENLOR_PROFILE_LANGUAGE_SMALL_QUEUE, presence: each attempt of that
  // road prints its line.
  bool language_small_queue_profile = false;

  static CommitSettings read();
};
}  // namespace commit

}  // namespace quenlor::runtime

// The environment switches and limits of the lexer component, each with its
// value rule (quenlor/invariant/env.h) and default.
//
// The compile pipeline's switches are one snapshot: compiles run on pool
// threads while Python may change os.environ, so the first use reads every
// one of them into one process-wide value, and every later compile sees the
// same switches (tests re-read the environment between compiles). The
// entries below the snapshot say how often each is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quenlor::lexer {

// Upper bound on the states of all components of one product together (one
// component per terminal of a tokenizer): a grammar of very many literals
// stops here with CompilationResourceLimit, before its product and tables
// outgrow memory (a few KiB per component state in all).
inline constexpr char kLexerProductMaxComponentStatesVariable[] = "QUENLOR_LEXER_PRODUCT_MAX_COMPONENT_STATES";
inline constexpr std::uint64_t kDefaultLexerProductMaxComponentStates = 2'000'000;

// Upper bound on the states of one component, checked while its states are
// built: a string of at most 100,000 characters unrolls to 1.5 million
// states and well over a gigabyte before any later limit could refuse it.
// An intersection may still shrink a component, so this is a limit of its
// own rather than the flat transition table's; the default is that table's
// state limit all the same.
inline constexpr char kLexerComponentMaxStatesVariable[] = "QUENLOR_LEXER_COMPONENT_MAX_STATES";
inline constexpr std::uint64_t kDefaultLexerComponentMaxStates = std::uint64_t{1} << 20;
// Raises CompilationResourceLimit naming that limit, `limit` being its
// value. The text gives the limit as a lower bound, not the count:
// components compile in parallel, and which of several large ones stops
// first must not change the message.
[[noreturn]] void fail_lexer_component_states(std::uint64_t limit);

// Presence switches, off by default; numbers (0 gives the default).
struct PipelineSwitches {
  bool disable_parallel_nested_group_plan = false;  // QUENLOR_DISABLE_PARALLEL_NESTED_GROUP_PLAN
  bool disable_in_place_group_projection = false;   // QUENLOR_DISABLE_IN_PLACE_GROUP_PROJECTION
  bool force_tokenizer_minimize = false;            // QUENLOR_FORCE_TOKENIZER_MINIMIZE
  bool disable_product_state_fingerprint = false;   // QUENLOR_DISABLE_PRODUCT_STATE_FINGERPRINT
  bool experiment_product_state_fingerprint = false;  // QUENLOR_EXPERIMENT_PRODUCT_STATE_FINGERPRINT
  std::uint64_t product_max_states = 0;             // QUENLOR_LEXER_PRODUCT_MAX_STATES
  std::uint64_t product_max_bytes = 0;              // QUENLOR_LEXER_PRODUCT_MAX_BYTES
  std::uint64_t product_max_component_states = 0;   // QUENLOR_LEXER_PRODUCT_MAX_COMPONENT_STATES
  std::uint64_t component_max_states = 0;           // QUENLOR_LEXER_COMPONENT_MAX_STATES
  // QUENLOR_LEXER_ADAPTIVE, strict switch; when unset, whether
  // QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH is set at all. A value it does not take
  // leaves the refusal here, raised when the switch is asked for.
  bool adaptive_lexer = false;
  std::optional<std::string> adaptive_lexer_error;
  // The adaptive union's limits (quenlor/lexer/adaptive.h); numbers read
  // from valid UTF-8 only. The depth is none for "unbounded"/"full"; a value
  // it does not take leaves its refusal, raised when the depth is asked for.
  std::uint64_t adaptive_max_states = 32768;                   // QUENLOR_ADAPTIVE_LEXER_MAX_STATES
  std::uint64_t adaptive_max_growth_percent = 100;             // QUENLOR_ADAPTIVE_LEXER_MAX_GROWTH_PERCENT
  std::uint64_t adaptive_max_transition_growth_percent = 600;  // ..._MAX_TRANSITION_GROWTH_PERCENT
  std::uint64_t adaptive_bounded_overhead_states = 256;        // ..._MAX_BOUNDED_OVERHEAD_STATES (0 valid)
  std::optional<std::uint64_t> adaptive_max_depth = 1;         // QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH
  std::optional<std::string> adaptive_max_depth_error;
};

// The snapshot, taken on first use.
const PipelineSwitches& pipeline_switches();
// Takes the snapshot again. Only while no compile runs.
void reload_pipeline_switches();

// ---- Once per process.

// QUENLOR_DISABLE_GLOBAL_SCALAR_PROOF, presence.
bool global_scalar_proof_disabled();
// QUENLOR_ASSERT_GLOBAL_SCALAR_PROOF, presence.
bool global_scalar_proof_asserted();

// ---- At each call.

// QUENLOR_SERIAL_APPEND_REBASE, presence.
bool serial_append_rebase();
// QUENLOR_DEFINITION_PHYSICAL_REPORT, presence; read at each augmented
// dispatch-component extraction.
bool definition_physical_report();
// QUENLOR_PROFILE_FAILED_COMPONENT_EXPRS, presence; read at each identity
// fallback of a terminal expression pair, only while profiling.
bool profile_failed_component_exprs();
// QUENLOR_MINIMIZE_SYNTHETIC_PRODUCT, presence; read at each prepared
// product pair.
bool minimize_synthetic_product();
// QUENLOR_PROFILE_TOKENIZER_TIMING, presence.
bool profile_tokenizer_timing();
// QUENLOR_PROFILE_COMPILE, presence; read at each further synthesized
// tokenizer rebuild.
bool profile_compile();
// QUENLOR_DISABLE_COMPACT_FINITE_FUTURE_WITNESS, truthy, white space trimmed,
// exact lower-case words ("YES" keeps the compact witness).
bool compact_finite_future_witness_disabled();
// QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_ORACLE: off only for "0", "no", "off" or
// "false" exactly, white space trimmed; on otherwise.
// `residual_liveness_oracle_enabled` (quenlor/lexer/residual_runtime.h).
// QUENLOR_PROFILE_TOKENIZER_DETAIL, presence.
bool profile_tokenizer_detail();
// QUENLOR_PROFILE_TOKENIZER_TRACE, presence.
bool profile_tokenizer_trace();
// QUENLOR_DISABLE_LAZY_ZERO_MIN_REPEAT_PRODUCT, presence.
bool disable_lazy_zero_min_repeat_product();
// QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT, presence.
bool disable_dfa_literal_choice_direct();
// QUENLOR_DISABLE_FINITE_LITERAL_TRIE_DIRECT, presence.
bool disable_finite_literal_trie_direct();
// QUENLOR_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE, presence.
bool finite_mask_acyclic_minimize_disabled();
// QUENLOR_DISABLE_REPEAT_MASK_PROJECTION_QUOTIENT, presence; read at each
// repeat-intersection mask tokenizer build.
bool repeat_mask_projection_quotient_disabled();
// QUENLOR_DEFERRED_DENSE_YIELD_INTERVAL: unsigned decimal, optional leading
// "+", nothing trimmed; anything else gives 0 (never yield).
std::uint64_t deferred_dense_yield_interval();
// QUENLOR_PARALLEL_DEFERRED_BYTE_EXPANSION: trimmed; unset, not UTF-8, empty,
// "0" and "false" (any case) are off, every other value on.
bool parallel_deferred_byte_expansion();
// QUENLOR_DEFERRED_DENSE_BYTE_EXPANSION_THRESHOLD: number; 16 when unset or
// unparsable.
std::uint64_t deferred_dense_byte_expansion_threshold();
// QUENLOR_DEFER_DENSE_RUNTIME_MATERIALIZATION: trimmed; empty, "0" and
// "false" (any case) are off, every other value on ("off" included); none
// when unset or not UTF-8 (the caller decides by its pool).
std::optional<bool> defer_dense_runtime_materialization();
// QUENLOR_LEXER_NFA_MAX_STATES, number; kDefaultLexerNfaMaxStates.
std::uint64_t lexer_nfa_max_states();
// QUENLOR_LEXER_DETERMINIZE_MAX_STATES, number;
// kDefaultLexerDeterminizeMaxStates.
std::uint64_t lexer_determinize_max_states();
// QUENLOR_LEXER_DETERMINIZE_MAX_SUBSET_WORDS, number;
// kDefaultLexerDeterminizeMaxSubsetWords.
std::uint64_t lexer_determinize_max_subset_words();
// QUENLOR_LEXER_DETERMINIZE_MAX_WORK, number; kDefaultLexerDeterminizeMaxWork.
std::uint64_t lexer_determinize_max_work();
// QUENLOR_DISABLE_LEXER_CONTAINED_CLOSURE_SKIP, presence, read once per
// subset construction: every transition target's closure is united into its
// class's subset, even one the subset already holds.
bool lexer_contained_closure_skip_disabled();
// QUENLOR_DISABLE_LEXER_SUFFIX_NULLABLE_CHECK, presence, read at each
// call: a bounded repeat with a regex suffix determinizes its suffix before
// declining a nullable one, rather than declining from the suffix's shape.
bool suffix_nullable_check_disabled();
// QUENLOR_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS, presence: build
// the shared duplicate group-op cache whatever the partition shape.
bool force_shared_nested_group_ops();

// The shared sub-expression DFA pass. Numbers below 2, unparsable or unset
// give the default.
struct SharedSubexprSwitches {
  bool disable = false;                     // QUENLOR_DISABLE_SHARED_SUBEXPR_DFA_CACHE, presence
  bool force = false;                       // QUENLOR_FORCE_SHARED_SUBEXPR_DFA_CACHE, presence
  std::uint64_t min_total_size = 40'000;    // QUENLOR_SHARED_SUBEXPR_MIN_TOTAL_SIZE
  std::uint64_t min_size = 80;              // QUENLOR_SHARED_SUBEXPR_MIN_SIZE
  std::uint64_t min_occurrences = 12;       // QUENLOR_SHARED_SUBEXPR_MIN_OCCURRENCES
};
SharedSubexprSwitches shared_subexpr_switches();
// QUENLOR_PROFILE_DYNAMIC_RESIDUAL, presence; read at each residual runtime
// construction and each completion-relation build.
bool profile_dynamic_residual();
// QUENLOR_PROFILE_DYNAMIC_VIRTUAL_RESIDUAL_PROJECTION, presence; read at each
// residual mask tokenizer build.
bool profile_virtual_residual_projection();
// QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES, presence; read at each repeat-radius
// query and boundary-table build of a residual runtime.
bool profile_dynamic_proof_phases();
// QUENLOR_PROFILE_DYNAMIC_PROJECTED_QUOTIENT_BUILD, presence; read at each
// projected-quotient build.
bool profile_projected_quotient_build();
// QUENLOR_PROFILE_SERIALIZATION, presence; read at each fast-form load and
// each packed or giant tokenizer encode and decode.
bool profile_serialization();
// QUENLOR_PROFILE_TOKENIZER_RAW, presence; read at each packed tokenizer
// encode, which then also sizes the raw-candidate form for its line.
bool profile_tokenizer_raw();
// QUENLOR_PROFILE_L1_IMPLEMENTATIONS, presence.
bool profile_l1_implementations();
// QUENLOR_PROFILE_DYNAMIC_LOAD, presence (an empty value counts); read at
// each restore of a loaded tokenizer's virtual runtimes.
bool profile_dynamic_load();
// QUENLOR_DISABLE_STORED_RESIDUAL_ORACLES, presence; read once per restore of
// a loaded tokenizer's residual runtimes. A restore then checks each stored
// bounded-code oracle against one built again from its expression, every
// relation included, instead of only the automata it steps.
bool disable_stored_residual_oracles();
// QUENLOR_PROFILE_SYNTH_CERT, presence; read at each supplied state-map
// check.
bool profile_synth_cert();
// QUENLOR_UNSAFE_STRUCTURAL_MAP_HORIZON: valid UTF-8, unsigned decimal with
// an optional leading "+", nothing trimmed; anything else gives none. Read
// once per structural pair preparation.
std::optional<std::uint64_t> unsafe_structural_map_horizon();
// QUENLOR_DISABLE_STRUCTURAL_COMPONENT_VOCABULARY_MAP: trimmed; unset, not
// UTF-8, empty, "0" and "false" (any case) are off, every other value on.
// Read once per structural pair preparation.
bool structural_component_vocabulary_map_disabled();
// QUENLOR_VIRTUAL_TOKENIZER_MAX_STATES: declared with its default in
// quenlor/lexer/virtual_state_space.h, which the runtime also reads it from.

}  // namespace quenlor::lexer

// The environment switches and limits of the lexer component, each with its
// value rule (quenlor/invariant/env.h) and default. Settings::read() fills
// them where an entry of the component starts; the code below it takes the
// value. Compiles run on pool threads while Python may change os.environ:
// the entry reads on the calling thread and its tasks share that value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenlor/lexer/compile/expr/expr_nfa.h"
#include "quenlor/lexer/nfa.h"
#include "quenlor/lexer/compile/product/product.h"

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
// Upper bound on the entries of the process-wide table of single-expression
// DFAs (kept_dfas.cc), which the builds that ask for it share: a kept entry
// is at most 224 KiB by estimate (key and DFA), so the default 128 entries
// hold 28 MiB at worst. 0 keeps none.
inline constexpr char kLexerKeptDfaMaxEntriesVariable[] = "QUENLOR_LEXER_KEPT_DFA_MAX_ENTRIES";
inline constexpr std::uint64_t kDefaultLexerKeptDfaMaxEntries = 128;

// Raises CompilationResourceLimit naming that limit, `limit` being its
// value. The text gives the limit as a lower bound, not the count:
// components compile in parallel, and which of several large ones stops
// first must not change the message.
[[noreturn]] void fail_lexer_component_states(std::uint64_t limit);
// Raises CompilationResourceLimit naming QUENLOR_LEXER_PRODUCT_MAX_STATES,
// `limit` being its value: every product road's words at that bound.
[[noreturn]] void fail_lexer_product_states(std::uint64_t limit);

// The automaton primitives' limits and switches (an NFA's construction from
// an expression, the subset construction and minimization), read where such
// a primitive is asked for from outside a lexer build, or taken from the
// build's Settings.
struct AutomatonSettings {
  // QUENLOR_PROFILE_TOKENIZER_TIMING, presence.
  bool profile_tokenizer_timing = false;
  // QUENLOR_LEXER_NFA_MAX_STATES, number; kDefaultLexerNfaMaxStates.
  std::uint64_t nfa_max_states = kDefaultLexerNfaMaxStates;
  // QUENLOR_LEXER_DETERMINIZE_MAX_STATES, number;
  // kDefaultLexerDeterminizeMaxStates.
  std::uint64_t determinize_max_states = kDefaultLexerDeterminizeMaxStates;
  // QUENLOR_LEXER_DETERMINIZE_MAX_SUBSET_WORDS, number;
  // kDefaultLexerDeterminizeMaxSubsetWords.
  std::uint64_t determinize_max_subset_words = kDefaultLexerDeterminizeMaxSubsetWords;
  // QUENLOR_LEXER_DETERMINIZE_MAX_WORK, number; kDefaultLexerDeterminizeMaxWork.
  std::uint64_t determinize_max_work = kDefaultLexerDeterminizeMaxWork;
  // QUENLOR_DISABLE_LEXER_CONTAINED_CLOSURE_SKIP, presence: every transition
  // target's closure is united into its class's subset, even one the subset
  // already holds.
  bool contained_closure_skip_disabled = false;
  // QUENLOR_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE, presence.
  bool finite_mask_acyclic_minimize_disabled = false;
  // QUENLOR_DISABLE_LEXER_CHAIN_MINIMIZE, presence: a straight chain is
  // minimized by the general partition road.
  bool chain_minimize_disabled = false;

  static AutomatonSettings read();
  friend bool operator==(const AutomatonSettings&, const AutomatonSettings&) = default;
};

// The shared sub-expression DFA pass. Numbers below 2, unparsable or unset
// give the default.
struct SharedSubexprSwitches {
  bool disable = false;                     // QUENLOR_DISABLE_SHARED_SUBEXPR_DFA_CACHE, presence
  bool force = false;                       // QUENLOR_FORCE_SHARED_SUBEXPR_DFA_CACHE, presence
  std::uint64_t min_total_size = 40'000;    // QUENLOR_SHARED_SUBEXPR_MIN_TOTAL_SIZE
  std::uint64_t min_size = 80;              // QUENLOR_SHARED_SUBEXPR_MIN_SIZE
  std::uint64_t min_occurrences = 12;       // QUENLOR_SHARED_SUBEXPR_MIN_OCCURRENCES

  friend bool operator==(const SharedSubexprSwitches&, const SharedSubexprSwitches&) = default;
};

// The residual runtimes' switches (their construction, oracles, mask
// projections and the restore of a loaded tokenizer's runtimes), read where
// a runtime is built or restored, or taken from a lexer build's Settings.
struct ResidualSettings {
  // QUENLOR_PROFILE_TOKENIZER_TIMING, presence.
  bool profile_tokenizer_timing = false;
  // QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_ORACLE: off only for "0", "no", "off" or
  // "false" exactly, white space trimmed; on otherwise.
  // `residual_liveness_oracle_enabled` (quenlor/lexer/virtual/residual_runtime.h).
  bool residual_liveness_oracle = true;
  // QUENLOR_PROFILE_DYNAMIC_RESIDUAL, presence: residual runtime
  // constructions and completion-relation builds.
  bool profile_dynamic_residual = false;
  // QUENLOR_PROFILE_DYNAMIC_VIRTUAL_RESIDUAL_PROJECTION, presence: residual
  // mask tokenizer builds.
  bool profile_virtual_residual_projection = false;
  // QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES, presence: repeat-radius queries and
  // boundary-table builds of a residual runtime.
  bool profile_dynamic_proof_phases = false;
  // QUENLOR_PROFILE_DYNAMIC_LOAD, presence (an empty value counts): restores
  // of a loaded tokenizer's virtual runtimes.
  bool profile_dynamic_load = false;
  // QUENLOR_DISABLE_STORED_RESIDUAL_ORACLES, presence. A restore then checks
  // each stored bounded-code oracle against one built again from its
  // expression, every relation included, instead of only the automata it
  // steps.
  bool disable_stored_residual_oracles = false;

  // QUENLOR_DISABLE_COMPACT_FINITE_FUTURE_WITNESS, truthy, white space trimmed,
  // exact lower-case words ("YES" keeps the compact witness).
  bool compact_finite_future_witness_disabled = false;
  // QUENLOR_DISABLE_REPEAT_MASK_PROJECTION_QUOTIENT, presence.
  bool repeat_mask_projection_quotient_disabled = false;
  // QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_MAX_STATES and
  // QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_MAX_TRANSITIONS, numbers above zero:
  // the work of one exact liveness search of a residual runtime
  // (kResidualLivenessMaxStates, kResidualLivenessMaxTransitions by default).
  std::uint64_t liveness_max_states = 262'144;
  std::uint64_t liveness_max_transitions = 4'194'304;

  static ResidualSettings read();
  friend bool operator==(const ResidualSettings&, const ResidualSettings&) = default;
};

// The tokenizer's own switches: its encodings, dispatch proofs, appends and
// projected quotients, read where an encode, a decode or such a build starts.
struct TokenizerSettings {
  // QUENLOR_PROFILE_SERIALIZATION, presence: fast-form loads and packed or
  // giant tokenizer encodes and decodes.
  bool profile_serialization = false;
  // QUENLOR_PROFILE_TOKENIZER_RAW, presence: a packed tokenizer encode also
  // sizes the raw-candidate form for its line.
  bool profile_tokenizer_raw = false;
  // QUENLOR_PROFILE_DYNAMIC_PROJECTED_QUOTIENT_BUILD, presence.
  bool profile_projected_quotient_build = false;
  // QUENLOR_DISABLE_GLOBAL_SCALAR_PROOF and QUENLOR_ASSERT_GLOBAL_SCALAR_PROOF,
  // presence.
  bool global_scalar_proof_disabled = false;
  bool global_scalar_proof_asserted = false;
  // QUENLOR_SERIAL_APPEND_REBASE, presence.
  bool serial_append_rebase = false;

  static TokenizerSettings read();
  friend bool operator==(const TokenizerSettings&, const TokenizerSettings&) = default;
};

// The table of kept single-expression DFAs, for the builds that ask for it.
// A kept DFA is the one the default settings give, so a build uses the table
// only when its other settings are the defaults; neither field changes a
// result.
struct KeptDfaSettings {
  // QUENLOR_LEXER_KEPT_DFA_MAX_ENTRIES, number; kDefaultLexerKeptDfaMaxEntries
  // (0 keeps none).
  std::uint64_t max_entries = kDefaultLexerKeptDfaMaxEntries;
  // Not read: set by Settings::use_kept_dfas().
  bool used = false;

  bool operator==(const KeptDfaSettings&) const = default;
};

// The lexer's switches and limits, read by Settings::read() once where a
// lexer build starts (on the calling thread: pool tasks take the entry's
// value) and passed down as `const Settings&`; the automaton primitives, the
// residual runtimes and the tokenizer's encodings, asked for outside a build,
// read their own sub-table. A default-constructed value is the setting of an
// empty environment.
struct Settings {
  AutomatonSettings automata;
  ResidualSettings residual;
  TokenizerSettings tokenizer;

  // ---- The compile pipeline. Presence switches, off by default; numbers
  // (0 gives the default).
  bool disable_parallel_nested_group_plan = false;  // QUENLOR_DISABLE_PARALLEL_NESTED_GROUP_PLAN
  bool disable_in_place_group_projection = false;   // QUENLOR_DISABLE_IN_PLACE_GROUP_PROJECTION
  bool force_tokenizer_minimize = false;            // QUENLOR_FORCE_TOKENIZER_MINIMIZE
  bool disable_product_state_fingerprint = false;   // QUENLOR_DISABLE_PRODUCT_STATE_FINGERPRINT
  bool experiment_product_state_fingerprint = false;  // QUENLOR_EXPERIMENT_PRODUCT_STATE_FINGERPRINT
  std::uint64_t product_max_states = kDefaultLexerProductMaxStates;    // QUENLOR_LEXER_PRODUCT_MAX_STATES
  std::uint64_t product_max_bytes = kDefaultLexerProductMaxBytes;      // QUENLOR_LEXER_PRODUCT_MAX_BYTES
  std::uint64_t product_max_component_states = kDefaultLexerProductMaxComponentStates;
  // QUENLOR_LEXER_PRODUCT_MAX_COMPONENT_STATES
  std::uint64_t component_max_states = kDefaultLexerComponentMaxStates;  // QUENLOR_LEXER_COMPONENT_MAX_STATES
  // QUENLOR_LEXER_ADAPTIVE, strict switch; when unset, whether
  // QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH is set at all. A value it does not take
  // leaves the refusal here, raised when the switch is asked for.
  bool adaptive_lexer = false;
  std::optional<std::string> adaptive_lexer_error;
  // The adaptive union's limits (quenlor/lexer/compile/product/adaptive.h); numbers read
  // from valid UTF-8 only. The depth is none for "unbounded"/"full"; a value
  // it does not take leaves its refusal, raised when the depth is asked for.
  std::uint64_t adaptive_max_states = 32768;                   // QUENLOR_ADAPTIVE_LEXER_MAX_STATES
  std::uint64_t adaptive_max_growth_percent = 100;             // QUENLOR_ADAPTIVE_LEXER_MAX_GROWTH_PERCENT
  std::uint64_t adaptive_max_transition_growth_percent = 600;  // ..._MAX_TRANSITION_GROWTH_PERCENT
  std::uint64_t adaptive_bounded_overhead_states = 256;        // ..._MAX_BOUNDED_OVERHEAD_STATES (0 valid)
  std::optional<std::uint64_t> adaptive_max_depth = 1;         // QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH
  std::optional<std::string> adaptive_max_depth_error;

  // QUENLOR_DEFINITION_PHYSICAL_REPORT, presence: the augmented
  // dispatch-component extraction's report.
  bool definition_physical_report = false;
  // QUENLOR_PROFILE_FAILED_COMPONENT_EXPRS, presence: the identity fallback
  // of a terminal expression pair names its expressions, only while profiling.
  bool profile_failed_component_exprs = false;
  // QUENLOR_MINIMIZE_SYNTHETIC_PRODUCT, presence.
  bool minimize_synthetic_product = false;
  // QUENLOR_PROFILE_TOKENIZER_TIMING, QUENLOR_PROFILE_TOKENIZER_DETAIL,
  // QUENLOR_PROFILE_TOKENIZER_TRACE and QUENLOR_PROFILE_COMPILE, presence.
  bool profile_tokenizer_timing = false;
  bool profile_tokenizer_detail = false;
  bool profile_tokenizer_trace = false;
  bool profile_compile = false;
  // QUENLOR_DISABLE_LAZY_ZERO_MIN_REPEAT_PRODUCT,
  // QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT and
  // QUENLOR_DISABLE_FINITE_LITERAL_TRIE_DIRECT, presence.
  bool disable_lazy_zero_min_repeat_product = false;
  bool disable_dfa_literal_choice_direct = false;
  bool disable_finite_literal_trie_direct = false;
  // QUENLOR_DEFERRED_DENSE_YIELD_INTERVAL: unsigned decimal, optional leading
  // "+", nothing trimmed; anything else gives 0 (never yield).
  std::uint64_t deferred_dense_yield_interval = 0;
  // QUENLOR_PARALLEL_DEFERRED_BYTE_EXPANSION: trimmed; unset, not UTF-8, empty,
  // "0" and "false" (any case) are off, every other value on.
  bool parallel_deferred_byte_expansion = false;
  // QUENLOR_DEFERRED_DENSE_BYTE_EXPANSION_THRESHOLD: number; 16 when unset or
  // unparsable.
  std::uint64_t deferred_dense_byte_expansion_threshold = 16;
  // QUENLOR_DEFER_DENSE_RUNTIME_MATERIALIZATION: trimmed; empty, "0" and
  // "false" (any case) are off, every other value on ("off" included); none
  // when unset or not UTF-8 (the caller decides by its pool).
  std::optional<bool> defer_dense_runtime_materialization;
  // QUENLOR_DISABLE_LEXER_SUFFIX_NULLABLE_CHECK, presence: a bounded repeat
  // with a regex suffix determinizes its suffix before declining a nullable
  // one, rather than declining from the suffix's shape.
  bool suffix_nullable_check_disabled = false;
  // QUENLOR_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS, presence: build
  // the shared duplicate group-op cache whatever the partition shape.
  bool force_shared_nested_group_ops = false;
  SharedSubexprSwitches shared_subexpr;
  // QUENLOR_PROFILE_SYNTH_CERT, presence: the supplied state-map checks.
  bool profile_synth_cert = false;
  // QUENLOR_PROFILE_L1_IMPLEMENTATIONS, presence.
  bool profile_l1_implementations = false;
  // QUENLOR_UNSAFE_STRUCTURAL_MAP_HORIZON: valid UTF-8, unsigned decimal with
  // an optional leading "+", nothing trimmed; anything else gives none.
  std::optional<std::uint64_t> unsafe_structural_map_horizon;
  // QUENLOR_DISABLE_STRUCTURAL_COMPONENT_VOCABULARY_MAP: trimmed; unset, not
  // UTF-8, empty, "0" and "false" (any case) are off, every other value on.
  bool structural_component_vocabulary_map_disabled = false;
  KeptDfaSettings kept_dfas;

  // Lets this build use the kept DFAs when the table may hold any and every
  // other field is the default. The dynamic compile asks for it, where one
  // process compiles many small grammars that share their terminals; a
  // static compile never does. Called once, after the last change to the
  // value.
  void use_kept_dfas();

  // With the sub-tables' read(), the only place the component reads the
  // environment (residual_liveness_oracle_enabled and
  // virtual_tokenizer_max_states, which the runtime calls, read their one
  // variable each by the same rules).
  static Settings read();
  friend bool operator==(const Settings&, const Settings&) = default;
};

// QUENLOR_VIRTUAL_TOKENIZER_MAX_STATES: declared with its default in
// quenlor/lexer/virtual/virtual_state_space.h, which the runtime also reads it from.

}  // namespace quenlor::lexer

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

// Presence switches, off by default; numbers (0 gives the default).
struct PipelineSwitches {
  bool disable_parallel_nested_group_plan = false;  // QUENLOR_DISABLE_PARALLEL_NESTED_GROUP_PLAN
  bool disable_in_place_group_projection = false;   // QUENLOR_DISABLE_IN_PLACE_GROUP_PROJECTION
  bool force_tokenizer_minimize = false;            // QUENLOR_FORCE_TOKENIZER_MINIMIZE
  bool disable_product_state_fingerprint = false;   // QUENLOR_DISABLE_PRODUCT_STATE_FINGERPRINT
  bool experiment_product_state_fingerprint = false;  // QUENLOR_EXPERIMENT_PRODUCT_STATE_FINGERPRINT
  std::uint64_t product_max_states = 0;             // QUENLOR_LEXER_PRODUCT_MAX_STATES
  std::uint64_t product_max_component_states = 0;   // QUENLOR_LEXER_PRODUCT_MAX_COMPONENT_STATES
  // QUENLOR_LEXER_ADAPTIVE, strict switch; when unset, whether
  // QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH is set at all. A value it does not take
  // leaves the refusal here, raised when the switch is asked for.
  bool adaptive_lexer = false;
  std::optional<std::string> adaptive_lexer_error;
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
// QUENLOR_PROFILE_TOKENIZER_TIMING, presence.
bool profile_tokenizer_timing();
// QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT, presence.
bool disable_dfa_literal_choice_direct();
// QUENLOR_DISABLE_FINITE_LITERAL_TRIE_DIRECT, presence.
bool disable_finite_literal_trie_direct();
// QUENLOR_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE, presence.
bool finite_mask_acyclic_minimize_disabled();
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
// QUENLOR_PROFILE_DYNAMIC_RESIDUAL, presence; read at each residual runtime
// construction.
bool profile_dynamic_residual();
// QUENLOR_VIRTUAL_TOKENIZER_MAX_STATES, number (0 gives the default);
// kDefaultVirtualTokenizerMaxStates. Read once per runtime installation.
std::uint64_t virtual_tokenizer_max_states();

}  // namespace quenlor::lexer

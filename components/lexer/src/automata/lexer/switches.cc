// The lexer component's environment switches and limits; see quenlor/lexer/settings.h.
#include "quenlor/lexer/settings.h"

#include <cctype>
#include <initializer_list>
#include <utility>

#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/expr/expr_nfa.h"
#include "quenlor/lexer/nfa.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/virtual/residual_runtime.h"
#include "quenlor/lexer/virtual/virtual_state_space.h"

namespace quenlor::lexer {
namespace {

void read_adaptive_limits(Settings& s) {
  s.adaptive_max_states = env::nonzero_number("QUENLOR_ADAPTIVE_LEXER_MAX_STATES", 32768, env::kUtf8);
  s.adaptive_max_growth_percent = env::nonzero_number("QUENLOR_ADAPTIVE_LEXER_MAX_GROWTH_PERCENT", 100, env::kUtf8);
  s.adaptive_max_transition_growth_percent =
      env::nonzero_number("QUENLOR_ADAPTIVE_LEXER_MAX_TRANSITION_GROWTH_PERCENT", 600, env::kUtf8);
  s.adaptive_bounded_overhead_states =
      env::number("QUENLOR_ADAPTIVE_LEXER_MAX_BOUNDED_OVERHEAD_STATES", 256, env::kUtf8);
  // Trimmed but not lowered: a refusal shows the value as set.
  const std::optional<std::string> depth =
      env::value("QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH", env::Form{true, env::Trim::Ascii, false});
  if (!depth) return;
  std::string lowered = *depth;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "unbounded" || lowered == "full") {
    s.adaptive_max_depth = std::nullopt;
  } else if (std::optional<std::uint64_t> n = env::parse_number(*depth)) {
    s.adaptive_max_depth = n;
  } else {
    s.adaptive_max_depth_error =
        "invalid QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH=\"" + *depth + "\"; expected a byte depth or full";
  }
}

// Presence switches, one row each: the field and its variable.
template <class T>
void read_presence(T& s, std::initializer_list<std::pair<bool T::*, const char*>> rows) {
  for (const auto& [field, variable] : rows) s.*field = env::present(variable);
}

constexpr env::Form kTrimmedExactWords{true, env::Trim::Unicode, false};

// Empty, "0" and "false" (trimmed, any case) are off, any other text on;
// none when unset or not UTF-8. The shared rule (env::zero_false_off) takes
// an empty value as on; these variables never did.
std::optional<bool> zero_false_off(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUtf8);
  if (!value) return std::nullopt;
  return !(value->empty() || *value == "0" || *value == "false");
}

bool liveness_oracle_on() {
  return !env::one_of("QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_ORACLE", kTrimmedExactWords, {"0", "no", "off", "false"});
}

void read_pipeline(Settings& s) {
  read_presence(s, {
      {&Settings::disable_parallel_nested_group_plan, "QUENLOR_DISABLE_PARALLEL_NESTED_GROUP_PLAN"},
      {&Settings::disable_in_place_group_projection, "QUENLOR_DISABLE_IN_PLACE_GROUP_PROJECTION"},
      {&Settings::force_tokenizer_minimize, "QUENLOR_FORCE_TOKENIZER_MINIMIZE"},
      {&Settings::disable_product_state_fingerprint, "QUENLOR_DISABLE_PRODUCT_STATE_FINGERPRINT"},
      {&Settings::experiment_product_state_fingerprint, "QUENLOR_EXPERIMENT_PRODUCT_STATE_FINGERPRINT"},
  });
  s.product_max_states = env::number(kLexerProductMaxStatesVariable, kDefaultLexerProductMaxStates);
  if (s.product_max_states == 0) s.product_max_states = kDefaultLexerProductMaxStates;
  s.product_max_bytes = env::number(kLexerProductMaxBytesVariable, kDefaultLexerProductMaxBytes);
  if (s.product_max_bytes == 0) s.product_max_bytes = kDefaultLexerProductMaxBytes;
  s.product_max_component_states =
      env::number(kLexerProductMaxComponentStatesVariable, kDefaultLexerProductMaxComponentStates);
  if (s.product_max_component_states == 0) s.product_max_component_states = kDefaultLexerProductMaxComponentStates;
  s.component_max_states = env::number(kLexerComponentMaxStatesVariable, kDefaultLexerComponentMaxStates);
  if (s.component_max_states == 0) s.component_max_states = kDefaultLexerComponentMaxStates;
  if (env::present("QUENLOR_LEXER_ADAPTIVE")) {
    env::StrictSwitch adaptive = env::read_strict_switch("QUENLOR_LEXER_ADAPTIVE", false, env::kBytes);
    s.adaptive_lexer = adaptive.on;
    s.adaptive_lexer_error = std::move(adaptive.error);
  } else {
    s.adaptive_lexer = env::present("QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH");
  }
  read_adaptive_limits(s);
}

SharedSubexprSwitches read_shared_subexpr() {
  SharedSubexprSwitches s;
  auto at_least_two = [](const char* name, std::uint64_t fallback) {
    const std::optional<std::uint64_t> n = env::number(name, env::kBytes);
    return n && *n >= 2 ? *n : fallback;
  };
  s.disable = env::present("QUENLOR_DISABLE_SHARED_SUBEXPR_DFA_CACHE");
  s.force = env::present("QUENLOR_FORCE_SHARED_SUBEXPR_DFA_CACHE");
  s.min_total_size = at_least_two("QUENLOR_SHARED_SUBEXPR_MIN_TOTAL_SIZE", s.min_total_size);
  s.min_size = at_least_two("QUENLOR_SHARED_SUBEXPR_MIN_SIZE", s.min_size);
  s.min_occurrences = at_least_two("QUENLOR_SHARED_SUBEXPR_MIN_OCCURRENCES", s.min_occurrences);
  return s;
}

}  // namespace

void fail_lexer_component_states(std::uint64_t limit) {
  const std::string text = std::to_string(limit);
  fail_compilation_resource_limit("a lexer component of more than " + text + " states is above the limit " + text +
                                  " (" + kLexerComponentMaxStatesVariable + ")", {kLexerComponentMaxStatesVariable});
}

void fail_lexer_product_states(std::uint64_t limit) {
  fail_compilation_resource_limit("lexer product construction exceeded " + std::to_string(limit) +
                                  " DFA states (raise " + kLexerProductMaxStatesVariable + ")",
                                  {kLexerProductMaxStatesVariable});
}

AutomatonSettings AutomatonSettings::read() {
  AutomatonSettings s;
  read_presence(s, {
      {&AutomatonSettings::profile_tokenizer_timing, "QUENLOR_PROFILE_TOKENIZER_TIMING"},
      {&AutomatonSettings::contained_closure_skip_disabled, "QUENLOR_DISABLE_LEXER_CONTAINED_CLOSURE_SKIP"},
      {&AutomatonSettings::finite_mask_acyclic_minimize_disabled, "QUENLOR_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE"},
      {&AutomatonSettings::chain_minimize_disabled, "QUENLOR_DISABLE_LEXER_CHAIN_MINIMIZE"},
  });
  s.nfa_max_states = env::number(kLexerNfaMaxStatesVariable, kDefaultLexerNfaMaxStates);
  s.determinize_max_states = env::number(kLexerDeterminizeMaxStatesVariable, kDefaultLexerDeterminizeMaxStates);
  s.determinize_max_subset_words =
      env::number(kLexerDeterminizeMaxSubsetWordsVariable, kDefaultLexerDeterminizeMaxSubsetWords);
  s.determinize_max_work = env::number(kLexerDeterminizeMaxWorkVariable, kDefaultLexerDeterminizeMaxWork);
  return s;
}

static_assert(ResidualSettings{}.liveness_max_states == kResidualLivenessMaxStates &&
              ResidualSettings{}.liveness_max_transitions == kResidualLivenessMaxTransitions);

ResidualSettings ResidualSettings::read() {
  ResidualSettings s;
  read_presence(s, {
      {&ResidualSettings::profile_tokenizer_timing, "QUENLOR_PROFILE_TOKENIZER_TIMING"},
      {&ResidualSettings::profile_dynamic_residual, "QUENLOR_PROFILE_DYNAMIC_RESIDUAL"},
      {&ResidualSettings::profile_virtual_residual_projection, "QUENLOR_PROFILE_DYNAMIC_VIRTUAL_RESIDUAL_PROJECTION"},
      {&ResidualSettings::profile_dynamic_proof_phases, "QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES"},
      {&ResidualSettings::profile_dynamic_load, "QUENLOR_PROFILE_DYNAMIC_LOAD"},
      {&ResidualSettings::disable_stored_residual_oracles, "QUENLOR_DISABLE_STORED_RESIDUAL_ORACLES"},
      {&ResidualSettings::repeat_mask_projection_quotient_disabled, "QUENLOR_DISABLE_REPEAT_MASK_PROJECTION_QUOTIENT"},
  });
  s.residual_liveness_oracle = liveness_oracle_on();
  s.compact_finite_future_witness_disabled =
      env::truthy("QUENLOR_DISABLE_COMPACT_FINITE_FUTURE_WITNESS", kTrimmedExactWords);
  s.liveness_max_states =
      env::nonzero_number("QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_MAX_STATES", kResidualLivenessMaxStates, env::kUtf8);
  s.liveness_max_transitions = env::nonzero_number("QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_MAX_TRANSITIONS",
                                                   kResidualLivenessMaxTransitions, env::kUtf8);
  return s;
}

TokenizerSettings TokenizerSettings::read() {
  TokenizerSettings s;
  read_presence(s, {
      {&TokenizerSettings::profile_serialization, "QUENLOR_PROFILE_SERIALIZATION"},
      {&TokenizerSettings::profile_tokenizer_raw, "QUENLOR_PROFILE_TOKENIZER_RAW"},
      {&TokenizerSettings::profile_projected_quotient_build, "QUENLOR_PROFILE_DYNAMIC_PROJECTED_QUOTIENT_BUILD"},
      {&TokenizerSettings::global_scalar_proof_disabled, "QUENLOR_DISABLE_GLOBAL_SCALAR_PROOF"},
      {&TokenizerSettings::global_scalar_proof_asserted, "QUENLOR_ASSERT_GLOBAL_SCALAR_PROOF"},
      {&TokenizerSettings::serial_append_rebase, "QUENLOR_SERIAL_APPEND_REBASE"},
  });
  return s;
}

Settings Settings::read() {
  Settings s;
  s.automata = AutomatonSettings::read();
  s.residual = ResidualSettings::read();
  s.tokenizer = TokenizerSettings::read();
  read_pipeline(s);
  read_presence(s, {
      {&Settings::definition_physical_report, "QUENLOR_DEFINITION_PHYSICAL_REPORT"},
      {&Settings::profile_failed_component_exprs, "QUENLOR_PROFILE_FAILED_COMPONENT_EXPRS"},
      {&Settings::minimize_synthetic_product, "QUENLOR_MINIMIZE_SYNTHETIC_PRODUCT"},
      {&Settings::profile_tokenizer_detail, "QUENLOR_PROFILE_TOKENIZER_DETAIL"},
      {&Settings::profile_tokenizer_trace, "QUENLOR_PROFILE_TOKENIZER_TRACE"},
      {&Settings::profile_compile, "QUENLOR_PROFILE_COMPILE"},
      {&Settings::disable_lazy_zero_min_repeat_product, "QUENLOR_DISABLE_LAZY_ZERO_MIN_REPEAT_PRODUCT"},
      {&Settings::disable_dfa_literal_choice_direct, "QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT"},
      {&Settings::disable_finite_literal_trie_direct, "QUENLOR_DISABLE_FINITE_LITERAL_TRIE_DIRECT"},
      {&Settings::suffix_nullable_check_disabled, "QUENLOR_DISABLE_LEXER_SUFFIX_NULLABLE_CHECK"},
      {&Settings::force_shared_nested_group_ops, "QUENLOR_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS"},
      {&Settings::profile_synth_cert, "QUENLOR_PROFILE_SYNTH_CERT"},
      {&Settings::profile_l1_implementations, "QUENLOR_PROFILE_L1_IMPLEMENTATIONS"},
  });
  s.profile_tokenizer_timing = s.automata.profile_tokenizer_timing;
  s.deferred_dense_yield_interval = env::number("QUENLOR_DEFERRED_DENSE_YIELD_INTERVAL", 0, env::kRaw);
  s.parallel_deferred_byte_expansion = zero_false_off("QUENLOR_PARALLEL_DEFERRED_BYTE_EXPANSION").value_or(false);
  s.deferred_dense_byte_expansion_threshold =
      env::number("QUENLOR_DEFERRED_DENSE_BYTE_EXPANSION_THRESHOLD", 16, env::kRaw);
  s.defer_dense_runtime_materialization = zero_false_off("QUENLOR_DEFER_DENSE_RUNTIME_MATERIALIZATION");
  s.shared_subexpr = read_shared_subexpr();
  s.unsafe_structural_map_horizon = env::number("QUENLOR_UNSAFE_STRUCTURAL_MAP_HORIZON", env::kExact);
  s.structural_component_vocabulary_map_disabled =
      zero_false_off("QUENLOR_DISABLE_STRUCTURAL_COMPONENT_VOCABULARY_MAP").value_or(false);
  s.kept_dfas.max_entries = env::number(kLexerKeptDfaMaxEntriesVariable, kDefaultLexerKeptDfaMaxEntries);
  return s;
}

void Settings::use_kept_dfas() {
  Settings defaults;
  defaults.kept_dfas = kept_dfas;
  kept_dfas.used = kept_dfas.max_entries > 0 && *this == defaults;
}

bool residual_liveness_oracle_enabled() { return liveness_oracle_on(); }

std::uint64_t virtual_tokenizer_max_states() {
  const std::uint64_t value = env::number(kVirtualTokenizerMaxStatesVariable, kDefaultVirtualTokenizerMaxStates);
  return value == 0 ? kDefaultVirtualTokenizerMaxStates : value;
}

}  // namespace quenlor::lexer

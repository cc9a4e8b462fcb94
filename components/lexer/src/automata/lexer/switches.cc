// The lexer component's environment switches and limits; see switches.h.
#include "automata/lexer/switches.h"

#include <cctype>
#include <mutex>
#include <utility>

#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/expr_nfa.h"
#include "quenlor/lexer/nfa.h"
#include "quenlor/lexer/product.h"
#include "quenlor/lexer/residual_runtime.h"
#include "quenlor/lexer/virtual_state_space.h"

namespace quenlor::lexer {
namespace {

void read_adaptive_limits(PipelineSwitches& s) {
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

PipelineSwitches read_switches() {
  PipelineSwitches s;
  s.disable_parallel_nested_group_plan = env::present("QUENLOR_DISABLE_PARALLEL_NESTED_GROUP_PLAN");
  s.disable_in_place_group_projection = env::present("QUENLOR_DISABLE_IN_PLACE_GROUP_PROJECTION");
  s.force_tokenizer_minimize = env::present("QUENLOR_FORCE_TOKENIZER_MINIMIZE");
  s.disable_product_state_fingerprint = env::present("QUENLOR_DISABLE_PRODUCT_STATE_FINGERPRINT");
  s.experiment_product_state_fingerprint = env::present("QUENLOR_EXPERIMENT_PRODUCT_STATE_FINGERPRINT");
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
  return s;
}

std::once_flag g_once;
PipelineSwitches g_switches;

}  // namespace

void fail_lexer_component_states(std::uint64_t limit) {
  const std::string text = std::to_string(limit);
  fail_compilation_resource_limit("a lexer component of more than " + text + " states is above the limit " + text +
                                  " (" + kLexerComponentMaxStatesVariable + ")", {kLexerComponentMaxStatesVariable});
}

const PipelineSwitches& pipeline_switches() {
  std::call_once(g_once, [] { g_switches = read_switches(); });
  return g_switches;
}

void reload_pipeline_switches() {
  pipeline_switches();
  g_switches = read_switches();
}

bool global_scalar_proof_disabled() {
  static const bool value = env::present("QUENLOR_DISABLE_GLOBAL_SCALAR_PROOF");
  return value;
}

bool global_scalar_proof_asserted() {
  static const bool value = env::present("QUENLOR_ASSERT_GLOBAL_SCALAR_PROOF");
  return value;
}

bool serial_append_rebase() { return env::present("QUENLOR_SERIAL_APPEND_REBASE"); }

bool definition_physical_report() { return env::present("QUENLOR_DEFINITION_PHYSICAL_REPORT"); }

bool profile_failed_component_exprs() { return env::present("QUENLOR_PROFILE_FAILED_COMPONENT_EXPRS"); }

bool minimize_synthetic_product() { return env::present("QUENLOR_MINIMIZE_SYNTHETIC_PRODUCT"); }

bool profile_tokenizer_timing() { return env::present("QUENLOR_PROFILE_TOKENIZER_TIMING"); }

bool profile_compile() { return env::present("QUENLOR_PROFILE_COMPILE"); }

namespace {
constexpr env::Form kTrimmedExactWords{true, env::Trim::Unicode, false};
}  // namespace

bool compact_finite_future_witness_disabled() {
  return env::truthy("QUENLOR_DISABLE_COMPACT_FINITE_FUTURE_WITNESS", kTrimmedExactWords);
}

bool residual_liveness_oracle_enabled() {
  return !env::one_of("QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_ORACLE", kTrimmedExactWords, {"0", "no", "off", "false"});
}

bool profile_tokenizer_detail() { return env::present("QUENLOR_PROFILE_TOKENIZER_DETAIL"); }

bool profile_tokenizer_trace() { return env::present("QUENLOR_PROFILE_TOKENIZER_TRACE"); }

bool disable_lazy_zero_min_repeat_product() { return env::present("QUENLOR_DISABLE_LAZY_ZERO_MIN_REPEAT_PRODUCT"); }

bool disable_dfa_literal_choice_direct() { return env::present("QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT"); }

bool disable_finite_literal_trie_direct() { return env::present("QUENLOR_DISABLE_FINITE_LITERAL_TRIE_DIRECT"); }

bool finite_mask_acyclic_minimize_disabled() { return env::present("QUENLOR_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE"); }

bool repeat_mask_projection_quotient_disabled() {
  return env::present("QUENLOR_DISABLE_REPEAT_MASK_PROJECTION_QUOTIENT");
}

std::uint64_t deferred_dense_yield_interval() {
  return env::number("QUENLOR_DEFERRED_DENSE_YIELD_INTERVAL", 0, env::kRaw);
}

namespace {

// Empty, "0" and "false" (trimmed, any case) are off, any other text on;
// none when unset or not UTF-8.
std::optional<bool> zero_false_off(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUtf8);
  if (!value) return std::nullopt;
  return !(value->empty() || *value == "0" || *value == "false");
}

}  // namespace

bool parallel_deferred_byte_expansion() {
  return zero_false_off("QUENLOR_PARALLEL_DEFERRED_BYTE_EXPANSION").value_or(false);
}

std::uint64_t deferred_dense_byte_expansion_threshold() {
  return env::number("QUENLOR_DEFERRED_DENSE_BYTE_EXPANSION_THRESHOLD", 16, env::kRaw);
}

std::optional<bool> defer_dense_runtime_materialization() {
  return zero_false_off("QUENLOR_DEFER_DENSE_RUNTIME_MATERIALIZATION");
}

std::uint64_t lexer_nfa_max_states() { return env::number(kLexerNfaMaxStatesVariable, kDefaultLexerNfaMaxStates); }

std::uint64_t lexer_determinize_max_states() {
  return env::number(kLexerDeterminizeMaxStatesVariable, kDefaultLexerDeterminizeMaxStates);
}

std::uint64_t lexer_determinize_max_subset_words() {
  return env::number(kLexerDeterminizeMaxSubsetWordsVariable, kDefaultLexerDeterminizeMaxSubsetWords);
}

bool lexer_contained_closure_skip_disabled() { return env::present("QUENLOR_DISABLE_LEXER_CONTAINED_CLOSURE_SKIP"); }

bool suffix_nullable_check_disabled() { return env::present("QUENLOR_DISABLE_LEXER_SUFFIX_NULLABLE_CHECK"); }

std::uint64_t lexer_determinize_max_work() {
  return env::number(kLexerDeterminizeMaxWorkVariable, kDefaultLexerDeterminizeMaxWork);
}

bool force_shared_nested_group_ops() { return env::present("QUENLOR_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS"); }

SharedSubexprSwitches shared_subexpr_switches() {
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

bool profile_dynamic_residual() { return env::present("QUENLOR_PROFILE_DYNAMIC_RESIDUAL"); }
bool profile_dynamic_load() { return env::present("QUENLOR_PROFILE_DYNAMIC_LOAD"); }
bool disable_stored_residual_oracles() { return env::present("QUENLOR_DISABLE_STORED_RESIDUAL_ORACLES"); }

bool profile_virtual_residual_projection() {
  return env::present("QUENLOR_PROFILE_DYNAMIC_VIRTUAL_RESIDUAL_PROJECTION");
}

bool profile_dynamic_proof_phases() { return env::present("QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES"); }

bool profile_projected_quotient_build() { return env::present("QUENLOR_PROFILE_DYNAMIC_PROJECTED_QUOTIENT_BUILD"); }

bool profile_serialization() { return env::present("QUENLOR_PROFILE_SERIALIZATION"); }

bool profile_tokenizer_raw() { return env::present("QUENLOR_PROFILE_TOKENIZER_RAW"); }

bool profile_synth_cert() { return env::present("QUENLOR_PROFILE_SYNTH_CERT"); }
std::optional<std::uint64_t> unsafe_structural_map_horizon() {
  return env::number("QUENLOR_UNSAFE_STRUCTURAL_MAP_HORIZON", env::kExact);
}
bool structural_component_vocabulary_map_disabled() {
  return zero_false_off("QUENLOR_DISABLE_STRUCTURAL_COMPONENT_VOCABULARY_MAP").value_or(false);
}
bool profile_l1_implementations() { return env::present("QUENLOR_PROFILE_L1_IMPLEMENTATIONS"); }

std::uint64_t virtual_tokenizer_max_states() {
  const std::uint64_t value = env::number(kVirtualTokenizerMaxStatesVariable, kDefaultVirtualTokenizerMaxStates);
  return value == 0 ? kDefaultVirtualTokenizerMaxStates : value;
}

}  // namespace quenlor::lexer

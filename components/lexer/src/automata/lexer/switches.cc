// The lexer component's environment switches and limits; see switches.h.
#include "automata/lexer/switches.h"

#include <mutex>
#include <utility>

#include "quenlor/invariant/env.h"
#include "quenlor/lexer/expr_nfa.h"
#include "quenlor/lexer/nfa.h"
#include "quenlor/lexer/product.h"
#include "quenlor/lexer/virtual_state_space.h"

namespace quenlor::lexer {
namespace {

PipelineSwitches read_switches() {
  PipelineSwitches s;
  s.disable_parallel_nested_group_plan = env::present("QUENLOR_DISABLE_PARALLEL_NESTED_GROUP_PLAN");
  s.disable_in_place_group_projection = env::present("QUENLOR_DISABLE_IN_PLACE_GROUP_PROJECTION");
  s.force_tokenizer_minimize = env::present("QUENLOR_FORCE_TOKENIZER_MINIMIZE");
  s.disable_product_state_fingerprint = env::present("QUENLOR_DISABLE_PRODUCT_STATE_FINGERPRINT");
  s.experiment_product_state_fingerprint = env::present("QUENLOR_EXPERIMENT_PRODUCT_STATE_FINGERPRINT");
  s.product_max_states = env::number(kLexerProductMaxStatesVariable, kDefaultLexerProductMaxStates);
  if (s.product_max_states == 0) s.product_max_states = kDefaultLexerProductMaxStates;
  s.product_max_component_states =
      env::number(kLexerProductMaxComponentStatesVariable, kDefaultLexerProductMaxComponentStates);
  if (s.product_max_component_states == 0) s.product_max_component_states = kDefaultLexerProductMaxComponentStates;
  if (env::present("QUENLOR_LEXER_ADAPTIVE")) {
    env::StrictSwitch adaptive = env::read_strict_switch("QUENLOR_LEXER_ADAPTIVE", false, env::kBytes);
    s.adaptive_lexer = adaptive.on;
    s.adaptive_lexer_error = std::move(adaptive.error);
  } else {
    s.adaptive_lexer = env::present("QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH");
  }
  return s;
}

std::once_flag g_once;
PipelineSwitches g_switches;

}  // namespace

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

bool profile_tokenizer_timing() { return env::present("QUENLOR_PROFILE_TOKENIZER_TIMING"); }

bool disable_dfa_literal_choice_direct() { return env::present("QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT"); }

bool disable_finite_literal_trie_direct() { return env::present("QUENLOR_DISABLE_FINITE_LITERAL_TRIE_DIRECT"); }

bool finite_mask_acyclic_minimize_disabled() { return env::present("QUENLOR_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE"); }

std::uint64_t lexer_nfa_max_states() { return env::number(kLexerNfaMaxStatesVariable, kDefaultLexerNfaMaxStates); }

std::uint64_t lexer_determinize_max_states() {
  return env::number(kLexerDeterminizeMaxStatesVariable, kDefaultLexerDeterminizeMaxStates);
}

std::uint64_t lexer_determinize_max_subset_words() {
  return env::number(kLexerDeterminizeMaxSubsetWordsVariable, kDefaultLexerDeterminizeMaxSubsetWords);
}

std::uint64_t lexer_determinize_max_work() {
  return env::number(kLexerDeterminizeMaxWorkVariable, kDefaultLexerDeterminizeMaxWork);
}

bool profile_dynamic_residual() { return env::present("QUENLOR_PROFILE_DYNAMIC_RESIDUAL"); }

std::uint64_t virtual_tokenizer_max_states() {
  const std::uint64_t value = env::number(kVirtualTokenizerMaxStatesVariable, kDefaultVirtualTokenizerMaxStates);
  return value == 0 ? kDefaultVirtualTokenizerMaxStates : value;
}

}  // namespace quenlor::lexer

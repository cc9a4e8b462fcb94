// The environment switches and limits of the lexer compile pipeline, read
// once per process.
//
// Compiles run on pool threads while Python may change os.environ, so no
// compile step reads the environment itself: the first use snapshots every
// variable into one process-wide value, and every later compile sees the
// same switches. Tests re-read the environment between compiles.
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

struct PipelineSwitches {
  bool disable_parallel_nested_group_plan = false;  // QUENLOR_DISABLE_PARALLEL_NESTED_GROUP_PLAN
  bool disable_in_place_group_projection = false;   // QUENLOR_DISABLE_IN_PLACE_GROUP_PROJECTION
  bool force_tokenizer_minimize = false;            // QUENLOR_FORCE_TOKENIZER_MINIMIZE
  bool disable_product_state_fingerprint = false;   // QUENLOR_DISABLE_PRODUCT_STATE_FINGERPRINT
  bool experiment_product_state_fingerprint = false;  // QUENLOR_EXPERIMENT_PRODUCT_STATE_FINGERPRINT
  std::uint64_t product_max_states = 0;             // QUENLOR_LEXER_PRODUCT_MAX_STATES
  std::uint64_t product_max_component_states = 0;   // QUENLOR_LEXER_PRODUCT_MAX_COMPONENT_STATES
  // QUENLOR_LEXER_ADAPTIVE, or the stop message for a value it does not take.
  bool adaptive_lexer = false;
  std::optional<std::string> adaptive_lexer_error;
};

// The snapshot, taken on first use.
const PipelineSwitches& pipeline_switches();
// Takes the snapshot again. Only while no compile runs.
void reload_pipeline_switches();

}  // namespace quenlor::lexer

// The process-wide snapshot of the compile pipeline's environment switches.
#include "automata/lexer/compile/pipeline_switches.h"

#include <mutex>
#include <string_view>

#include "quenlor/invariant/env.h"
#include "quenlor/lexer/product.h"

namespace quenlor::lexer {
namespace {

std::string trimmed_lower(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  text = text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strict switch: an explicit value wins; unset, adaptivity follows the
// presence of the depth variable.
void read_adaptive(PipelineSwitches& s) {
  const auto raw = env::get("QUENLOR_LEXER_ADAPTIVE");
  if (!raw) {
    s.adaptive_lexer = env::present("QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH");
    return;
  }
  const std::string value = trimmed_lower(*raw);
  if (value == "1" || value == "on" || value == "yes" || value == "true") {
    s.adaptive_lexer = true;
  } else if (value == "0" || value == "no" || value == "off" || value == "false") {
    s.adaptive_lexer = false;
  } else {
    s.adaptive_lexer_error = "invalid QUENLOR_LEXER_ADAPTIVE=\"" + value +
                             "\"; expected one of 1/0, true/false, yes/no, or on/off";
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
  s.product_max_component_states =
      env::number(kLexerProductMaxComponentStatesVariable, kDefaultLexerProductMaxComponentStates);
  if (s.product_max_component_states == 0) s.product_max_component_states = kDefaultLexerProductMaxComponentStates;
  read_adaptive(s);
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

}  // namespace quenlor::lexer

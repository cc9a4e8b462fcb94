#include "compiler/tokenizer/structural_pair_acceptance.h"

#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler {

bool structural_pair_accepted(std::uint64_t full_states, std::uint64_t synthesized_states, bool allow_large) {
  const std::uint64_t a = full_states;
  const std::uint64_t c = synthesized_states;
  if (a > c && c <= 20000) return true;
  // 2c and 8c overflow for no count a tokenizer can have; compared by
  // division they cannot.
  const bool large_gain = a > c && a - c >= 10000 && a / 2 >= c && (c <= 100000 || allow_large);
  if (large_gain) return true;
  return c <= 250000 && a / 8 >= c;
}

artifact::ManyToOneIdMap certified_state_quotient(const terminal_dwa::CertifiedFullToSynthesizedStateMap& map,
                                                  std::uint64_t synthesized_states) {
  constexpr std::uint32_t kUnseen = 0xFFFFFFFF;
  std::vector<std::uint32_t> class_of(synthesized_states, kUnseen);
  std::vector<std::uint32_t> forward;
  forward.reserve(map.full_to_synthesized.size());
  std::uint32_t classes = 0;
  for (const std::uint32_t s : map.full_to_synthesized) {
    QUENLOR_INVARIANT(s < synthesized_states, "certified synthesized state is in range");
    if (class_of[s] == kUnseen) class_of[s] = classes++;
    forward.push_back(class_of[s]);
  }
  return artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward), classes);
}

std::shared_ptr<const terminal_dwa::PartitionLocalSynthesisPlan> partition_local_synthesis_plan(
    const SyntheticTokenizerPlan& plan, const grammar::GrammarDef& grammar, const vocab::Vocab& vocab,
    bool adaptive_lexer) {
  auto out = std::make_shared<terminal_dwa::PartitionLocalSynthesisPlan>();
  out->terminal_expressions = std::make_shared<const std::vector<lexer::Expr>>(plan.synthesized_expressions);
  out->protected_terminals = std::make_shared<const std::vector<std::uint32_t>>(plan.changed_terminals);
  out->horizon_limit = vocab.max_token_byte_len();
  out->partition_ids = std::make_shared<const std::vector<std::uint32_t>>(plan.partition_ids);
  out->synthesis_entries = std::make_shared<const std::vector<std::optional<std::uint32_t>>>(plan.residual_classes);
  std::vector<std::string> names;
  names.reserve(grammar.terminals.size());
  for (std::uint32_t t = 0; t < grammar.terminals.size(); ++t) names.push_back(grammar.terminal_display_name(t));
  out->terminal_names = std::make_shared<const std::vector<std::string>>(std::move(names));
  out->adaptive_lexer = adaptive_lexer;
  return out;
}

}  // namespace quenlor::compiler

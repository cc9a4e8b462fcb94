#include "compiler/template_automata/lexical_context.h"

#include <string>

#include "quenlor/base/bitset.h"

namespace quenlor::compiler::template_automata {

std::vector<std::string> terminal_names(std::uint32_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) names.push_back("terminal_" + std::to_string(i));
  return names;
}

glr::AnalyzedGrammar lexical_context(std::uint32_t terminal_count) {
  glr::AnalyzedGrammar context;
  context.terminal_names = terminal_names(terminal_count);
  context.except_terminals = base::BitSet(terminal_count);
  context.num_terminals = terminal_count;
  context.num_nonterminals = 0;
  return context;
}

}  // namespace quenlor::compiler::template_automata

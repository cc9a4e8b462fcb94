// The Lark front end's calls into right-linear compression: terminal graphs
// compress with the core alone (no switches, no profile line); whole
// grammars go through the switched pass with its partial fallback.
#include "import/lark/lark_internal.h"
#include "quenlor/grammar/right_linear.h"

namespace quenlor::grammar::lark {

bool compress_terminal_graph_grammar(NamedGrammar& grammar, std::size_t min_parser_rules) {
  return compress_right_linear_grammar_impl(grammar, min_parser_rules, false);
}

bool compress_whole_grammar(NamedGrammar& grammar) { return compress_large_right_linear_grammar(grammar); }

}  // namespace quenlor::grammar::lark

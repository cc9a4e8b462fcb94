// The Lark front end's call into right-linear compression: terminal graphs
// compress with the core alone (no switches, no profile line). Whole
// grammars take the pass every front end applies.
#include "import/lark/lark_internal.h"
#include "quenlor/grammar/right_linear.h"

namespace quenlor::grammar::lark {

bool compress_terminal_graph_grammar(NamedGrammar& grammar, std::size_t min_parser_rules) {
  return compress_right_linear_grammar_impl(grammar, min_parser_rules, false);
}

}  // namespace quenlor::grammar::lark

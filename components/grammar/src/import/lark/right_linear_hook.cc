// The Lark front end's calls into right-linear compression. Right-linear
// compression is not part of the grammar component yet; both calls report
// that they declined, which the front end treats as "leave the grammar as
// it is" (terminal graphs stay expressions for the lowering).
#include "import/lark/lark_internal.h"

namespace quenlor::grammar::lark {

bool compress_terminal_graph_grammar(NamedGrammar&, std::size_t) { return false; }

bool compress_whole_grammar(NamedGrammar&) { return false; }

}  // namespace quenlor::grammar::lark

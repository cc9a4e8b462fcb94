#include "compiler/tokenizer/lexer_services.h"

#include "quenlor/lexer/compile/pair/state_map_certifiers.h"
#include "quenlor/terminal_dwa/equivalence.h"

namespace quenlor::compiler {

void install_lexer_compile_services() {
  lexer::install_vocabulary_exact_state_certifier(&terminal_dwa::certify_vocabulary_exact_state_candidates);
}

}  // namespace quenlor::compiler

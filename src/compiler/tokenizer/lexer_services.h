// What the lexer compile reaches above itself, installed by the compile
// entries before they compile anything: the vocabulary exact-state
// certifier of the terminal-DWA layer, through the lexer's set-once hook, so
// that structural pairs may rest on maps exact over a vocabulary's tokens.
//
// Installing is idempotent and thread-safe; the hook keeps the certifier for
// the life of the process.
#pragma once

namespace quenlor::compiler {

void install_lexer_compile_services();

}  // namespace quenlor::compiler

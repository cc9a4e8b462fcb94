// The lexer's settings values, declared with their fields and read() in the
// component's settings table, quenlor/lexer/settings.h. Entries that take
// one let a build read the environment once and pass the value down; the
// forms without one read it.
#pragma once

namespace quenlor::lexer {

struct Settings;           // the compile pipeline's switches and limits
struct AutomatonSettings;  // the automaton primitives' limits
struct ResidualSettings;   // the residual runtimes' switches
struct TokenizerSettings;  // the tokenizer's encodings and dispatch proofs

}  // namespace quenlor::lexer

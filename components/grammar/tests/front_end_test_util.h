// Compact text forms of named grammars and flat grammars for the front-end
// test tables.
#pragma once

#include <string>

#include "quenlor/grammar/grammar_def.h"
#include "quenlor/grammar/named_grammar.h"

namespace quenlor::grammar::testing {

// Ref: x; Sequence: (a b), Choice: {a | b}; Epsilon: eps; Subtract: [a - b];
// Intersect: [a & b]; Repeat: x*, x+, x?, x{n,m}; Literal: "ab"; Group:
// G(x); SpecialToken: @5; CharClass: [body], [^body], [body]/u8; Regex:
// /pattern/; AnyByte: .; LexerDfa: <dfa>; SeparatedSequence: s~(a b?) or
// s~+(...); ExprNFA: fa{start [0] accept [1] 0-L0->1 0-eps->1 | L0=...}.
std::string show(const GrammarExpr& expr);

// One rule per line: "t name = body", "it name = body" (internal) or
// "nt name = body"; then "start: ...", "ignore: ..." and partitions when set.
std::string show(const NamedGrammar& grammar);

// "[3→[N1], 2→[], ...]" and terminals as "[Literal{0,\"a\"}, ...]".
std::string show_rules(const GrammarDef& def);
std::string show_terminals(const GrammarDef& def);

}  // namespace quenlor::grammar::testing

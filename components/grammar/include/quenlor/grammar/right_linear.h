// Right-linear compression: parser rules that together form a regular
// grammar become one expression automaton, so that later table construction
// sees a small grammar.
//
// Small non-recursive parser rules are first inlined as macros (at most
// `kMaxMacroNodes` nodes, referencing only terminals and earlier macros);
// the remaining parser rules become automaton states, and a reference to one
// of them is allowed only in tail position, outside loops, bounded repeats,
// subtractions and intersections. Full compression turns every parser rule
// into one rule named after the start, marked for the direct-regular
// automaton; partial compression turns one alternative of the start rule's
// choice into an internal region rule emitted as NFA rules.
//
// The passes never fail: a grammar that does not qualify or does not compile
// is left exactly as it was and the result is false. Every order that
// reaches a result comes from sorted names or rule order. Single-threaded,
// on the caller's thread.
#pragma once

#include <cstddef>

#include "quenlor/grammar/named_grammar.h"

namespace quenlor::grammar {

inline constexpr std::size_t kMaxMacroNodes = 64;
// Parser rules full compression needs, and the nonterminals a partial
// region needs.
inline constexpr std::size_t kMinRightLinearRules = 32;

// The Lark front end's pass: off when QUENLOR_GLR_TABLE_CONSTRUCTION asks
// for an explicit table construction (lalr, legacy, core-lac, row-bisim,
// legacy-row-bisim) or QUENLOR_DISABLE_RIGHT_LINEAR_COMPRESSION is truthy;
// otherwise full compression, then partial compression of one start
// alternative. Whether the grammar changed.
bool compress_large_right_linear_grammar(NamedGrammar& grammar);

// What each text front end (EBNF, Lark, QLOR) applies to the grammar it
// read, so that one grammar costs the same whichever way it is written:
// the pass above, unless QUENLOR_ENABLE_RIGHT_LINEAR_COMPRESSION turns it
// off. Whether the grammar changed.
bool compress_front_end_grammar(NamedGrammar& grammar);

// Full compression alone, for grammars with at least `min_parser_rules`
// parser rules and no ignore terminal or lexer partitions. With `profile`
// prints one profile line (the passes above give it when a compile profile
// switch is set).
bool compress_right_linear_grammar_impl(NamedGrammar& grammar, std::size_t min_parser_rules, bool profile);

// Drops every rule that neither the start nor the ignore rule reaches
// through name references (automaton symbols included); all definitions of
// a reached name stay, in order.
void retain_reachable_rules(NamedGrammar& grammar);

}  // namespace quenlor::grammar

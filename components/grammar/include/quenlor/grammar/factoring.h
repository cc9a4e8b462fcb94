// Choice factoring: a named-grammar pass run before lowering.
//
// Rules defined several times under one name merge into one choice; inside
// rules whose names begin with "_", alternatives that reference no
// recursive rule move into one helper rule, and key ":" value alternatives
// with the same value rule share one helper for their keys. The language of
// every rule is unchanged and the pass never fails. A grammar with nothing
// to change is returned as it came. Helper order and names depend only on
// the grammar.
#pragma once

#include "quenlor/grammar/named_grammar.h"

namespace quenlor::grammar {

NamedGrammar factor_named_grammar(NamedGrammar grammar);

// Whether `expr` holds, at any depth, a CharClass, Regex, LexerDfa or AnyByte.
bool contains_regex_features(const GrammarExpr& expr);

}  // namespace quenlor::grammar

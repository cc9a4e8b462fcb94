// Structural simplification of named-grammar expressions, run once by a
// front end on the grammar it generated, before lowering.
//
// Nested sequences and choices flatten, explicit epsilons and empty choices
// ("nothing") disappear where they can, and stacked quantifiers fold. The
// language of every rule is unchanged; no rule is renamed, added or removed;
// `Group` contents are left as written. The pass cannot fail: a tree nested
// deeper than kMaxGrammarExprDepth is returned as it came (the lowering
// rejects it later). Running it twice gives the same trees as once.
#pragma once

#include "quenlor/grammar/named_grammar.h"

namespace quenlor::grammar {

// Simplifies the body of every rule, terminal and nonterminal alike.
void simplify_named_grammar_expressions(NamedGrammar& grammar);

// The simplified form of `expr`; its children are moved, never copied.
GrammarExpr simplify_expr(GrammarExpr expr);

// The simplified form of `expr` made optional.
GrammarExpr simplify_optional(GrammarExpr expr);

}  // namespace quenlor::grammar

// A named grammar printed back as QLOR text (the legacy `::=` dialect), for
// inspection.
//
// The text is a pure function of the grammar: every list is printed in a
// fixed order. Constructs QLOR cannot spell print as fixed placeholders
// ("LexerDfa", "ExprNFA(states=N, symbols=M)" for an automaton nested inside
// an expression, "/*invalid-symbol-L*/ eps" for an edge label outside the
// symbol table); everything else reads back through `from_qlor`. Printing
// walks an explicit stack, so no tree is too deep; nothing here fails.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/grammar/named_grammar.h"

namespace quenlor::grammar {

// The whole grammar: header lines (start, ignore, lexer groups), a blank
// line, then one declaration per rule in vector order.
std::string to_qlor(const NamedGrammar& grammar);

// The `lexer group` statements rebuilt from the grammar's partition maps, in
// ascending group-name order with each member list sorted by bytes. A member
// is a terminal name, a printed literal, "@literals" or "*". The anonymous
// literals of the group that holds most of them (a group whose name contains
// "literal" preferred) shrink to "@literals" when every anonymous literal
// has a group.
std::vector<std::pair<std::string, std::vector<std::string>>> lexer_groups_for_dump(const NamedGrammar& grammar);

// The lines of an automaton body: start and accept lines, a blank line, then
// one line per epsilon move and edge, each indented by two spaces.
std::string dump_expr_nfa(const ExprNFA& automaton);

// An expression as the body of a declaration (the loosest binding level).
std::string dump_nt_expr_with_flavor(const GrammarExpr& expr);

// "?", "*", "+", "{2}", "{2,}" or "{2,5}".
std::string dump_quantifier(const Quantifier& quantifier);

// A double-quoted literal; every byte outside printable ASCII is escaped.
std::string format_literal(std::string_view bytes);
// The body of a literal quoted by `delimiter`: \t \n \r, backslash and the
// delimiter escaped; other printable ASCII kept; any other byte as \xHH.
std::string escape_bytes_for_delimiter(std::string_view bytes, char delimiter);

}  // namespace quenlor::grammar

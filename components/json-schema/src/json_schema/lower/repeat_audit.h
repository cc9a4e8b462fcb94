// The audit of grammar-level repeats of terminals that match single bytes: a
// repeated one-digit or one-comma terminal lets every byte of a model token
// end a terminal, and the compiled constraint then follows very many
// token-internal terminal paths. The audit only reports; it changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/grammar/named_grammar.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::json_schema {

struct RepeatedTerminalSite {
  grammar::Quantifier repeat;
  std::string nonterminal;
  std::string terminal;
  bool operator==(const RepeatedTerminalSite&) const = default;
};

struct RepeatedSingleByteTerminalHazard {
  grammar::Quantifier repeat;
  std::string nonterminal;
  std::string terminal;
  std::vector<std::uint8_t> alphanumeric_bytes;  // ascending
  std::vector<std::uint8_t> problematic_bytes;   // ascending: blanks and ASCII punctuation
  bool operator==(const RepeatedSingleByteTerminalHazard&) const = default;
};

// Appends the repeats in `body` of a terminal of `terminals` that are
// unbounded or allow at least ten copies, in walk order.
void collect_repeated_terminal_sites(const std::string& nonterminal, const grammar::GrammarExpr& body,
                                     const std::set<std::string>& terminals, std::vector<RepeatedTerminalSite>& sites);

// The sites whose terminal matches, as single bytes (a byte alone, never a
// run of it), ten or more letters and digits or any blank or punctuation
// byte; in site order. `resolved` maps terminal names to their expressions.
std::vector<RepeatedSingleByteTerminalHazard> find_repeated_single_byte_terminal_hazards(
    const grammar::NamedGrammar& grammar, const std::map<std::string, lexer::Expr>& resolved);

// Bytes as one text: \t \n \r, \xNN for other control and non-ASCII bytes.
std::string format_warning_bytes(const std::vector<std::uint8_t>& bytes);

// The "[quenlor/warn]" line of one hazard, without the newline.
std::string repeated_single_byte_terminal_warning(const RepeatedSingleByteTerminalHazard& hazard);

}  // namespace quenlor::json_schema

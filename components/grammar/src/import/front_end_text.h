// Small pieces shared by the three grammar text front ends (QLOR, EBNF,
// Lark): how a raw byte is shown in a message, UTF-8 encoding of decoded
// escapes, the names a graph of rule or partition names reaches, and the
// nesting bounds that keep hostile text from exhausting the stack.
//
// Every front end is a recursive-descent parser. Each parenthesised level
// (and each QLOR subgrammar block) costs a handful of stack frames, so a
// parse refuses text nested deeper than its `TextNesting` bound;
// independently, every finished rule body must stay within the model's
// `kMaxGrammarExprDepth`, which also bounds operator chains that the parsers
// build without recursion (`a & b & c ...`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/grammar/named_grammar.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::grammar::text {

// The parenthesis, block and regex group nesting of one parse, bounded by
// QUENLOR_GRAMMAR_TEXT_MAX_NESTING as it was when the parse started.
class TextNesting {
 public:
  TextNesting();
  // Enters one level; false, entering nothing, when that passes the bound.
  bool enter();
  void leave() { --depth_; }
  // Whether a regex pattern's groups, nested at the current level, stay
  // within the bound. Groups past the lexer's stack guard raise
  // CompilationResourceLimit naming the variable, which cannot lift it.
  bool admits_pattern(std::string_view pattern) const;
  // "grammar text nests deeper than {bound} levels (raise
  // QUENLOR_GRAMMAR_TEXT_MAX_NESTING to allow more)"; at the variable's
  // ceiling, "..., the most QUENLOR_GRAMMAR_TEXT_MAX_NESTING allows".
  std::string too_deep_message() const;

 private:
  std::size_t max_;
  std::size_t depth_ = 0;
};

// The message for a rule body deeper than kMaxGrammarExprDepth, or empty.
std::string rule_depth_problem(const std::string& rule_name, const GrammarExpr& body);

// The character whose code point equals `b` (U+0000 to U+00FF), as UTF-8.
std::string byte_as_char(std::uint8_t b);

// Appends the UTF-8 encoding of a Unicode scalar value.
using lexer::append_utf8;

// Reads the decimal digit run at `pos` into a u64. False (and `pos` past the
// run) when the value does not fit.
bool read_u64_digits(std::string_view text, std::size_t& pos, std::uint64_t& value);

// "integer literal {digits} does not fit in 64 bits".
std::string integer_too_large_message(std::string_view digits);

// The names reachable from `root` over `edges` (a map from a name to its
// neighbours; a name it lacks has none), `root` included. Walks an explicit
// stack: chains may be as long as the text.
template <typename Edges>
std::set<std::string> reachable_names(const std::string& root, const Edges& edges) {
  std::set<std::string> reached;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    if (!reached.insert(name).second) continue;
    if (auto it = edges.find(name); it != edges.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
  }
  return reached;
}

}  // namespace quenlor::grammar::text

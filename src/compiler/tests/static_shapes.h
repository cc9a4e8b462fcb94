// Small grammars of several shapes with texts they accept, and the token
// pieces that spell them, shared by the tests of the static compile.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "compiler/dynamic_compile/dynamic_compile.h"
#include "compiler/import/source_import.h"
#include "quenlor/grammar/lower.h"

namespace quenlor::compiler::static_shapes {

using TokenPairs = std::vector<std::pair<std::uint32_t, std::string>>;

struct Case {
  const char* name;
  const char* source;
  std::vector<std::string> accepted;  // texts the grammar accepts
};

inline const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"keywords", R"(start: "if" | "else" | "elif" | "end")", {"if", "else", "elif", "end"}},
      {"json_like",
       R"(start: value
value: "[" [value ("," value)*] "]" | "{" [pair ("," pair)*] "}" | NUM
pair: STR ":" value
NUM: /[0-9]+/
STR: /"[a-z]*"/)",
       {"[1,[2,3],{\"a\":4}]", "{}", "[]", "{\"ab\":[12,{}]}"}},
      {"identifier_keyword",
       R"(start: stmt+
stmt: "let" NAME "=" NAME ";"
NAME: /[a-z]+/
%ignore " ")",
       {"let a = b;", "let let = lettuce; let x=y;"}},
      {"nullable_start", R"(start: "a"*)", {"", "a", "aaaa"}},
      {"arithmetic",
       R"g(start: expr
expr: expr "+" term | term
term: term "*" atom | atom
atom: NUM | "(" expr ")"
NUM: /[0-9]+/)g",
       {"1+2*3", "(1+2)*3", "((7))", "12*(3+4)*1"}},
      {"ignore_terminal",
       R"(start: NUM ("+" NUM)*
NUM: /[0-9]+/
WS: /[ \t]+/
%ignore WS)",
       {"1 + 2", "12+ 3  +4", "7"}},
  };
  return table;
}

inline const TokenPairs& vocab_pairs() {
  static const TokenPairs pairs = [] {
    TokenPairs p;
    const char* pieces[] = {"i", "f", "if", "e", "el", "els", "else", "elif", "end", "n", "d", "s", "l", "[", "]",
                            "{", "}", ",", ":", "\"", "\"a", "a\"", "ab", "a", "b", "1", "2", "12", "3", "4", "[1",
                            ",[", "]}", "let", " ", "  ", "=", ";", " =", "= ", "le", "t", "x", "y", "lettuce",
                            "+", " +", "+ ", "7", "\t", "aa", "aaa", "{}", "[]", "x=y;", "\":",
                            "(", ")", "*", "(1", "+2", "*3", "))"};
    std::uint32_t id = 0;
    for (const char* piece : pieces) p.emplace_back(id++, piece);
    return p;
  }();
  return pairs;
}

inline grammar::GrammarDef lower_source(const std::string& source) {
  auto alternatives = dynamic_named_alternatives(source, parse_lark_to_named, nullptr, {});
  if (!alternatives) throw std::runtime_error(alternatives.error().display());
  if (alternatives->size() != 1) throw std::runtime_error("fixture grammars have one alternative");
  auto lowered = grammar::lower((*alternatives)[0]);
  if (!lowered) throw std::runtime_error(lowered.error().message());
  return std::move(*lowered);
}

}  // namespace quenlor::compiler::static_shapes

// Symbols and grammar definitions written by hand in the grammar tests:
// terminal i is the one-byte literal 'a' + i.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/grammar/grammar_def.h"

namespace quenlor::glr::testing {

// The words these tests write grammars in; a test takes them with
// `using namespace testing`.
using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;
using Rules = std::vector<grammar::Rule>;

inline grammar::Symbol T(std::uint32_t id) { return grammar::Symbol::terminal(id); }
inline grammar::Symbol N(std::uint32_t id) { return grammar::Symbol::nonterminal(id); }

// A rewrite of rules that takes one nonterminal number besides them (the
// start, or the first fresh id), with the rules it must give.
struct RewriteCase {
  const char* name;
  Rules input;
  std::uint32_t nonterminal;
  Rules expected;
};

inline grammar::GrammarDef grammar_of(std::vector<grammar::Rule> rules, std::uint32_t start, std::uint32_t terminals) {
  grammar::GrammarDef g;
  g.rules = std::move(rules);
  g.start = start;
  for (std::uint32_t t = 0; t < terminals; ++t) g.terminals.push_back(grammar::Terminal::literal(t, std::string(1, 'a' + t)));
  return g;
}

}  // namespace quenlor::glr::testing

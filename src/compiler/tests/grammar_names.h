// The names the compiler's grammar tests build their cases with: the grammar
// definition's parts and the lexer's expression, beside the environment
// guard of test_env.h, and a grammar of terminals alone. A test opens with
// `using namespace testing;` inside quenlor::compiler and adds only the
// names of its own.
#pragma once

#include <utility>
#include <vector>

#include "compiler/tests/test_env.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::compiler::testing {

using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;
using grammar::Terminal;
using lexer::Expr;

// A grammar of these terminals and no rules.
inline GrammarDef terminals(std::vector<Terminal> list) {
  GrammarDef g;
  g.terminals = std::move(list);
  return g;
}

}  // namespace quenlor::compiler::testing

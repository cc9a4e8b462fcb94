// The names the parser-backend tests read unqualified: the template
// compiler's, its test support's (the tables and stack graphs they build and
// the reference runs they are checked against), two shapes of programs, and
// the walk over the corpus tables.
// Test-only; nothing of the library includes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "template_test_util.h"
#include "quenlor/parser_dwa/templates/native_index.h"
#include "quenlor/parser_dwa/templates/native_program.h"

namespace quenlor::runtime::parser_backend {

// The template compiler's vocabulary and its test support (stacks, runs,
// reference advances) are read whole; a test's own declarations win.
using namespace parser_dwa::templates;
using namespace parser_dwa::templates::testing;
using glr::ParserGss;

// The programs of one table, and a commit program's state links (POP to
// READ, POP to PUSH, READ to PUSH), one optional target per state.
using Programs = std::vector<std::shared_ptr<const CommitTemplateDfas>>;
using Links = std::vector<std::optional<std::uint32_t>>;

// The tables of `count` corpus grammars drawn from `rng`, each under every
// construction (legacy, LALR, core LAC): body(grammar index, construction,
// table). A fatal failure in the body ends the walk, as it ends a test.
template <typename Body>
void for_each_corpus_table(std::mt19937& rng, std::size_t count, Body&& body) {
  const std::vector<grammar::GrammarDef> grammars = grammar_corpus(rng, count);
  for (std::size_t i = 0; i < grammars.size(); ++i) {
    for (const char* construction : {"legacy", "lalr", "core-lac"}) {
      const glr::GLRTable table = glr::testing::build_table(grammars[i], construction);
      body(i, construction, table);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace quenlor::runtime::parser_backend

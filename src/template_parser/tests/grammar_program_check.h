// The meaning check of parser programs against grammars: a grammar compiled
// on BALANCED and AUTO, its template-parser commit programs written as a
// definition (through the JSON writer and reader), compiled with the
// grammar's own tokenizer on every program road, and all five constraints
// walked together at random. Shared by the compile tests and the checker
// the Python tests run over their language table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quenlor/constraint.h"
#include "quenlor/state.h"
#include "runtime/constraint/constraint.h"
#include "template_parser/json_reader.h"
#include "template_parser/program.h"
#include "template_parser/tests/grammar_programs.h"

namespace quenlor::template_parser::grammar_programs {

struct CheckOutcome {
  bool checked = false;     // false: the grammar itself does not compile on BALANCED or AUTO
  std::string failure;      // empty when everything agreed
};

// Build options that choose `optimization` and nothing else.
inline BuildOptions road(Optimization optimization) {
  BuildOptions options;
  options.optimization = optimization;
  return options;
}

inline CheckOutcome check_grammar_program(GrammarSourceKind kind, const std::string& source, const Vocab& vocab,
                                          std::size_t tokens, std::mt19937& rng, int walks = 6, int steps = 14) {
  CheckOutcome outcome;
  auto grammar = compile_shared(Grammar(kind, source), vocab, road(Optimization::Balanced));
  auto auto_grammar = compile_shared(Grammar(kind, source), vocab, road(Optimization::Auto));
  if (!grammar || !auto_grammar) return outcome;
  outcome.checked = true;
  auto fail = [&](std::string what) {
    outcome.failure = std::move(what);
    return outcome;
  };
  if (!(*grammar)->template_parser) return fail("the BALANCED constraint has no template parser");
  ParserDefinition definition = definition_of(**grammar);
  auto reread = read_parser_definition(definition_json(definition));
  if (!reread) return fail("the written definition does not read back: " + reread.error());
  if (!(*reread == definition)) return fail("the written definition reads back different");
  auto program = ParserProgram::create(std::move(definition));
  if (!program) return fail("the definition is refused: " + program.error().display());
  std::vector<std::shared_ptr<const runtime::Constraint>> compiled;
  for (Optimization optimization : {Optimization::Balanced, Optimization::Auto, Optimization::FastRuntime}) {
    const runtime::Constraint& c = **grammar;
    auto built = (*program)->compile_tokenizer(*c.tokenizer, c.terminal_display_names, c.ignore_terminal,
                                               c.special_token_terminals, vocab, road(optimization));
    if (!built) return fail("the program does not compile: " + built.error().display());
    compiled.push_back(std::make_shared<const runtime::Constraint>(std::move(*built)));
  }
  const std::size_t words = quenlor::mask_len(**grammar);
  std::optional<std::string> mask_error;
  auto mask_of = [&](const runtime::ConstraintState& state) {
    std::vector<std::uint32_t> mask(words, 0);
    if (std::optional<Error> error = fill_mask(state, mask); error && !mask_error) mask_error = error->display();
    return mask;
  };
  for (int walk = 0; walk < walks; ++walk) {
    std::vector<StateHandle> states;
    states.push_back(quenlor::start(*grammar));
    states.push_back(quenlor::start(*auto_grammar));
    for (const auto& c : compiled) states.push_back(quenlor::start(c));
    for (int step = 0; step < steps; ++step) {
      const std::vector<std::uint32_t> expected = mask_of(*states[0]);
      for (std::size_t k = 1; k < states.size(); ++k) {
        const std::string where = " (constraint " + std::to_string(k) + ", walk " + std::to_string(walk) +
                                  ", step " + std::to_string(step) + ")";
        if (mask_of(*states[k]) != expected) return fail("masks differ" + where);
        if (mask_error) return fail("a mask failed: " + *mask_error + where);
        if (is_accepting(*states[k]) != is_accepting(*states[0])) return fail("acceptance differs" + where);
      }
      std::vector<std::uint32_t> allowed;
      for (std::uint32_t t = 0; t < tokens && t / 32 < words; ++t) {
        if (expected[t / 32] >> (t % 32) & 1) allowed.push_back(t);
      }
      if (allowed.empty()) break;
      const std::uint32_t token = allowed[rng() % allowed.size()];
      for (auto& s : states) {
        if (commit_token(*s, token)) return fail("a commit of an allowed token failed");
      }
    }
  }
  return outcome;
}

}  // namespace quenlor::template_parser::grammar_programs

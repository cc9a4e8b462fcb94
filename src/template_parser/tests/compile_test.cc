// The compile roads of parser programs: what each road builds, the profile
// line of the stack-predicate normalization, and the meaning check against
// grammars: a grammar's own template-parser commit programs, written back as
// a parser definition and compiled with the grammar's tokenizer on every
// road, give the grammar's BALANCED and AUTO masks at every prefix.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quenlor/constraint.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/state.h"
#include "runtime/constraint/constraint.h"
#include "runtime/state/constraint_state.h"
#include "template_parser/json_reader.h"
#include "template_parser/program.h"
#include "template_parser/tests/grammar_programs.h"
#include "template_parser/tests/templates.h"
#include "template_parser/static_compile/compile.h"

namespace quenlor::template_parser::compile_test {

using grammar_programs::definition_of;
using test_support::ScopedEnv;


std::shared_ptr<const ParserProgram> brackets() {
  auto program = ParserProgram::create(test_templates::brackets());
  EXPECT_TRUE(program) << program.error().display();
  return *program;
}

LexerDefinition bracket_lexer() {
  return {{TerminalPattern::literal("("), TerminalPattern::literal(")"), TerminalPattern::regex("[a-z]+")}, {}};
}

BuildOptions road(Optimization optimization) {
  BuildOptions options;
  options.optimization = optimization;
  return options;
}

TEST(ParserProgramCompile, RoadsBuildTemplateOnlyConstraints) {
  const auto program = brackets();
  const Vocab vocab = Vocab::create({{0, "("}, {1, ")"}, {2, "ab"}, {3, "(a)"}});
  for (Optimization optimization : {Optimization::Balanced, Optimization::Auto, Optimization::FastRuntime}) {
    auto compiled = program->compile_with(bracket_lexer(), vocab, road(optimization));
    ASSERT_TRUE(compiled) << compiled.error().display();
    const bool fast = optimization == Optimization::FastRuntime;
    EXPECT_EQ(compiled->runtime_backend,
              fast ? runtime::ConstraintRuntimeBackend::Static : runtime::ConstraintRuntimeBackend::Dynamic);
    EXPECT_FALSE(compiled->table.table.has_value());
    EXPECT_EQ(compiled->static_mask_tables != nullptr, fast);
    // Every compile shares the program's parser and templates.
    EXPECT_EQ(compiled->template_parser, program->parser());
    EXPECT_EQ(compiled->template_dfas_by_terminal[0], program->templates()->at(0));
    EXPECT_EQ(compiled->terminal_display_names, (std::vector<std::string>{"terminal_0", "terminal_1", "terminal_2"}));
  }
}

TEST(ParserProgramCompile, IdentityProgramsCompileStatically) {
  ParserDefinition d;
  d.stack_symbol_count = 1;
  d.terminals = {StackTemplate::identity(), StackTemplate::identity()};
  d.completion = StackTemplate::identity();
  auto program = ParserProgram::create(std::move(d));
  ASSERT_TRUE(program);
  auto dfas = static_compile::action_dfas(**program);
  ASSERT_TRUE(dfas);
  for (const auto& [terminal, dfa] : *dfas) {
    ASSERT_EQ(dfa.states.size(), 1u);
    EXPECT_TRUE(dfa.states[0].is_accepting);
    EXPECT_TRUE(dfa.states[0].transitions.empty());
  }
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}});
  LexerDefinition lexer{{TerminalPattern::literal("a"), TerminalPattern::regex("b+")}, {}};
  auto compiled = (*program)->compile_with(lexer, vocab, road(Optimization::FastRuntime));
  ASSERT_TRUE(compiled) << compiled.error().display();
}

// The normalization prints one profile line; the two switches show in it.
TEST(ParserProgramCompile, StackPredicateProfileLine) {
  const auto program = brackets();
  const Vocab vocab = Vocab::create({{0, "("}, {1, ")"}, {2, "ab"}});
  const auto line_of = [&] {
    ::testing::internal::CaptureStderr();
    auto compiled = program->compile_with(bracket_lexer(), vocab, road(Optimization::FastRuntime));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(compiled);
    const std::size_t at = err.find("[quenlor/profile][normalize_weighted_parser_stack_nwa] nwa_states=");
    return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
  };
  EXPECT_EQ(line_of(), "");
  const ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  const std::string skipped = line_of();
  EXPECT_NE(skipped.find(" minimize_skipped=true "), std::string::npos) << skipped;
  EXPECT_NE(skipped.find(" minimize_ms=0.000 "), std::string::npos) << skipped;
  {
    const ScopedEnv minimize("QUENLOR_SKIP_PARSER_DWA_MINIMIZE", "0");
    EXPECT_NE(line_of().find(" minimize_skipped=false "), std::string::npos);
  }
  const ScopedEnv no_defaults("QUENLOR_EXPERIMENT_LAZY_DIRECT_DISABLE_DEFAULT_OPT", "0");
  EXPECT_NE(line_of().find(" default_ms="), std::string::npos);
}

std::vector<std::uint32_t> mask_of(const runtime::ConstraintState& state, std::size_t words) {
  std::vector<std::uint32_t> mask(words, 0);
  EXPECT_FALSE(fill_mask(state, mask));
  return mask;
}

std::string read_grammar(const char* name) {
  std::ifstream in(std::string(QUENLOR_BENCH_GRAMMARS_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ParserProgramCompile, GrammarProgramsGiveTheGrammarsMasks) {
  const std::string json = read_grammar("json.lark");
  const struct {
    GrammarSourceKind kind;
    std::string source;
  } grammars[] = {
      {GrammarSourceKind::Ebnf, R"g(root ::= "a"+ "b")g"},
      {GrammarSourceKind::Ebnf, R"g(root ::= ("(" root ")" | [a-c])*)g"},
      {GrammarSourceKind::Ebnf, R"g(root ::= NUM ("," NUM)* | "[" root "]"
NUM ::= [0-9]+)g"},
      {GrammarSourceKind::Lark, "start: s\ns: \"a\" s \"b\" | \"a\" \"b\""},
      {GrammarSourceKind::Lark, "start: x+\nx: \"if\" | \"(\" x \")\" | WORD\nWORD: /[a-z]+/\n%ignore \" \""},
      {GrammarSourceKind::Lark, json},
  };
  std::vector<std::pair<std::uint32_t, std::string>> entries;
  const std::string singles = "ab()[],0123456789{}\":.-e tfnlrsu\\";
  for (char c : singles) entries.push_back({static_cast<std::uint32_t>(entries.size()), std::string(1, c)});
  for (const char* multi : {"ab", "((", "))", "()", ", ", "12", "if", "\"a\"", "true", "null", "[1", "\":"}) {
    entries.push_back({static_cast<std::uint32_t>(entries.size()), multi});
  }
  const Vocab vocab = Vocab::create(entries);
  std::mt19937 rng(11);
  for (const auto& g : grammars) {
    BuildOptions balanced = road(Optimization::Balanced);
    auto grammar = compile_shared(Grammar(g.kind, g.source), vocab, balanced);
    ASSERT_TRUE(grammar) << grammar.error().display() << "\n" << g.source;
    ASSERT_TRUE((*grammar)->template_parser) << g.source;
    auto auto_grammar = compile_shared(Grammar(g.kind, g.source), vocab, road(Optimization::Auto));
    ASSERT_TRUE(auto_grammar) << auto_grammar.error().display();
    ParserDefinition definition = definition_of(**grammar);
    // The writer and the reader agree.
    auto reread = read_parser_definition(grammar_programs::definition_json(definition));
    ASSERT_TRUE(reread) << reread.error();
    ASSERT_EQ(*reread, definition);
    auto program = ParserProgram::create(std::move(definition));
    ASSERT_TRUE(program) << program.error().display() << "\n" << g.source;
    std::vector<std::shared_ptr<const runtime::Constraint>> compiled;
    for (Optimization optimization : {Optimization::Balanced, Optimization::Auto, Optimization::FastRuntime}) {
      const runtime::Constraint& source = **grammar;
      auto built = (*program)->compile_tokenizer(*source.tokenizer, source.terminal_display_names,
                                                 source.ignore_terminal, source.special_token_terminals, vocab,
                                                 road(optimization));
      ASSERT_TRUE(built) << built.error().display() << "\n" << g.source;
      compiled.push_back(std::make_shared<const runtime::Constraint>(std::move(*built)));
    }
    const std::size_t words = quenlor::mask_len(**grammar);
    for (int walk = 0; walk < 6; ++walk) {
      std::vector<StateHandle> states;
      states.push_back(quenlor::start(*grammar));
      states.push_back(quenlor::start(*auto_grammar));
      for (const auto& c : compiled) states.push_back(quenlor::start(c));
      for (int step = 0; step < 14; ++step) {
        const std::vector<std::uint32_t> expected = mask_of(*states[0], words);
        for (std::size_t k = 1; k < states.size(); ++k) {
          ASSERT_EQ(mask_of(*states[k], words), expected) << g.source << " state " << k << " step " << step;
          ASSERT_EQ(is_accepting(*states[k]), is_accepting(*states[0])) << g.source << " step " << step;
        }
        std::vector<std::uint32_t> allowed;
        for (std::uint32_t t = 0; t < entries.size(); ++t) {
          if (expected[t / 32] >> (t % 32) & 1) allowed.push_back(t);
        }
        if (allowed.empty()) break;
        const std::uint32_t token = allowed[rng() % allowed.size()];
        for (auto& s : states) ASSERT_FALSE(commit_token(*s, token)) << g.source;
      }
    }
  }
}

}  // namespace quenlor::template_parser::compile_test

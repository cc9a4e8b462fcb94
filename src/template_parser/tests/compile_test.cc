// The compile roads of parser programs: what each road builds, the profile
// line of the stack-predicate normalization, and the meaning check against
// grammars: a grammar's own template-parser commit programs, written back as
// a parser definition and compiled with the grammar's tokenizer on every
// road, give the grammar's BALANCED and AUTO masks at every prefix.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "quenlor/constraint.h"
#include "quenlor/invariant/testing/run_files.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/state.h"
#include "runtime/constraint/constraint.h"
#include "runtime/state/constraint_state.h"
#include "template_parser/json_reader.h"
#include "template_parser/program.h"
#include "template_parser/tests/grammar_program_check.h"
#include "template_parser/tests/grammar_programs.h"
#include "template_parser/tests/templates.h"
#include "template_parser/static_compile/compile.h"
#include "template_test_util.h"

namespace quenlor::template_parser::compile_test {

using grammar_programs::definition_of;
using grammar_programs::road;
using test_support::ScopedEnv;


std::shared_ptr<const ParserProgram> brackets() {
  auto program = ParserProgram::create(test_templates::brackets());
  EXPECT_TRUE(program) << program.error().display();
  return *program;
}

LexerDefinition bracket_lexer() {
  return {{TerminalPattern::literal("("), TerminalPattern::literal(")"), TerminalPattern::regex("[a-z]+")}, {}};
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
    EXPECT_EQ(compiled->static_tables.static_mask_tables != nullptr, fast);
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

struct GrammarText {
  GrammarSourceKind kind;
  std::string source;
};

Vocab meaning_vocab(std::vector<std::pair<std::uint32_t, std::string>>& entries) {
  const std::string singles = "ab()[],0123456789{}\":.-e tfnlrsu\\cdx";
  for (char c : singles) entries.push_back({static_cast<std::uint32_t>(entries.size()), std::string(1, c)});
  for (const char* multi : {"ab", "((", "))", "()", ", ", "12", "if", "\"a\"", "true", "null", "[1", "\":", "ba", "cc"}) {
    entries.push_back({static_cast<std::uint32_t>(entries.size()), multi});
  }
  return Vocab::create(entries);
}

TEST(ParserProgramCompile, GrammarProgramsGiveTheGrammarsMasks) {
  const GrammarText grammars[] = {
      {GrammarSourceKind::Ebnf, R"g(root ::= "a"+ "b")g"},
      {GrammarSourceKind::Ebnf, R"g(root ::= ("(" root ")" | [a-c])*)g"},
      {GrammarSourceKind::Ebnf, R"g(root ::= NUM ("," NUM)* | "[" root "]"
NUM ::= [0-9]+)g"},
      {GrammarSourceKind::Lark, "start: s\ns: \"a\" s \"b\" | \"a\" \"b\""},
      {GrammarSourceKind::Lark, "start: x+\nx: \"if\" | \"(\" x \")\" | WORD\nWORD: /[a-z]+/\n%ignore \" \""},
      {GrammarSourceKind::Lark, test_support::bench_grammar("json.lark")},
  };
  std::vector<std::pair<std::uint32_t, std::string>> entries;
  const Vocab vocab = meaning_vocab(entries);
  std::mt19937 rng(11);
  for (const auto& g : grammars) {
    const auto outcome = grammar_programs::check_grammar_program(g.kind, g.source, vocab, entries.size(), rng);
    EXPECT_TRUE(outcome.checked) << g.source;
    EXPECT_EQ(outcome.failure, "") << g.source;
  }
}

// The flat grammar as EBNF: the start is "root", nonterminal n "r{n}",
// terminal t its one-letter literal.
std::string ebnf_of(const grammar::GrammarDef& def) {
  std::map<std::uint32_t, std::vector<std::string>> alternatives;
  auto name = [&](std::uint32_t nt) { return nt == def.start ? std::string("root") : "r" + std::to_string(nt); };
  for (const grammar::Rule& rule : def.rules) {
    std::string text;
    for (const grammar::Symbol& s : rule.rhs) {
      text += text.empty() ? "" : " ";
      text += s.is_terminal() ? "\"" + std::string(1, static_cast<char>('a' + s.id)) + "\"" : name(s.id);
    }
    alternatives[rule.lhs].push_back(text.empty() ? "\"\"" : text);
  }
  std::string out;
  for (const auto& [lhs, alts] : alternatives) {
    out += name(lhs) + " ::=";
    for (std::size_t i = 0; i < alts.size(); ++i) out += (i ? " | " : " ") + alts[i];
    out += "\n";
  }
  return out;
}

TEST(ParserProgramCompile, CorpusGrammarProgramsGiveTheGrammarsMasks) {
  std::vector<std::pair<std::uint32_t, std::string>> entries;
  const Vocab vocab = meaning_vocab(entries);
  std::mt19937 corpus_rng(72), rng(19);
  std::size_t checked = 0;
  const auto corpus = parser_dwa::templates::testing::grammar_corpus(corpus_rng, 60);
  for (const grammar::GrammarDef& def : corpus) {
    const std::string source = ebnf_of(def);
    const auto outcome =
        grammar_programs::check_grammar_program(GrammarSourceKind::Ebnf, source, vocab, entries.size(), rng);
    checked += outcome.checked ? 1 : 0;
    EXPECT_EQ(outcome.failure, "") << source;
  }
  // Random grammars with an empty language or past a limit are skipped; most compile.
  EXPECT_GT(checked, corpus.size() / 2);
  RecordProperty("checked", static_cast<int>(checked));
}

}  // namespace quenlor::template_parser::compile_test

// The dynamic import road end to end: QLOR, EBNF and Lark sources compile
// into a finished dynamic `Constraint` whose fields match what the road
// fills; every fast-table form answers like the tokenizer; errors, the
// end-token rule, the state-volume estimate and the profile lines.
#include "compiler/dynamic_compile/dynamic_compile.h"
#include "compiler/import/source_import.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/expr.h"
#include "runtime/artifact/tokenizer_rows.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::compiler {
namespace {

using runtime::Constraint;
using runtime::FastTokenizerTransitions;

vocab::Vocab small_vocab() {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (int b = 0; b < 256; ++b) pairs.emplace_back(b, std::string(1, static_cast<char>(b)));
  const char* words[] = {"true", "false", "null", "\"a\"", "[1", ", ", "12", "x = ", "if", "(x)"};
  vocab::TokenId id = 256;
  for (const char* w : words) pairs.emplace_back(id++, w);
  pairs.emplace_back(id++, "");  // an empty-byte token
  pairs.emplace_back(id++, "");
  return vocab::Vocab::create(std::move(pairs));
}

struct Source {
  const char* label;
  ParseFunction parse;
  std::string text;
  bool has_ignore;
  std::vector<std::uint32_t> specials;  // special-token ids, ascending
};

std::vector<Source> sources() {
  return {
      {"qlor", parse_qlor_to_named,
       "start s; ignore WS; t WS ::= /[ ]+/; t NUM ::= /[0-9]+/; nt s ::= NUM | \"[\" s \"]\" | s \",\" s;", true, {}},
      {"ebnf", parse_ebnf_to_named, "root ::= value\nvalue ::= \"true\" | \"null\" | \"[\" value \"]\" | @token(300)\n",
       false, {300}},
      {"lark", parse_lark_to_named,
       "start: expr\nexpr: NAME \"=\" NUMBER | \"if\" \"(\" expr \")\"\nNAME: /[a-z]+/\nNUMBER: /[0-9]+/\n"
       "%ignore \" \"\n",
       true, {}},
  };
}

// Every form answers exactly like the tokenizer, for every state and byte.
void expect_forms_match_tokenizer(const lexer::Tokenizer& tokenizer) {
  using F = FastTokenizerTransitions;
  const runtime::artifact::TokenizerRows rows{&tokenizer};
  const std::uint32_t n = tokenizer.num_states();
  std::vector<std::uint32_t> all(n);
  F::Rows dense(n);
  std::vector<std::uint32_t> flat;
  for (std::uint32_t s = 0; s < n; ++s) {
    dense[s] = tokenizer.transition_row(s);
    flat.insert(flat.end(), dense[s].begin(), dense[s].end());
  }
  F::Hybrid hybrid;  // odd states have rows; even ones, and one state past the end, ask the tokenizer
  hybrid.state_to_dense_row.assign(n, F::kNoRow);
  for (std::uint32_t s = 1; s < n; s += 2) {
    hybrid.state_to_dense_row[s] = static_cast<std::uint32_t>(hybrid.dense_rows.size());
    hybrid.dense_rows.push_back(dense[s]);
  }
  std::vector<F> forms = {F{F::Dense{dense}},
                          F{F::Flat{runtime::Table<std::uint32_t>(flat)}},
                          *runtime::flat16_for(rows),
                          *runtime::flat16_transitions_only_for(rows),
                          *runtime::flat32_for(rows),
                          F{F::Fallback{n}},
                          F{hybrid},
                          Constraint::compute_tokenizer_fast_transitions(tokenizer)};
  // Rows cut short: the missing states must be answered by the tokenizer.
  if (n > 1) forms.push_back(F{F::Dense{F::Rows(dense.begin(), dense.end() - 1)}});
  for (const F& form : forms) {
    for (std::uint32_t s = 0; s < n; ++s) {
      for (int b = 0; b < 256; ++b) {
        const std::uint32_t expected = tokenizer.get_transition(s, static_cast<std::uint8_t>(b));
        ASSERT_EQ(runtime::transition(form, rows, s, static_cast<std::uint8_t>(b)),
                  expected == lexer::NO_TRANSITION ? -1 : static_cast<std::int32_t>(expected))
            << "form " << form.form.index() << " state " << s << " byte " << b;
      }
    }
  }
}

TEST(DynamicImport, FastBuildFillsTheConstraint) {
  const vocab::Vocab vocab = small_vocab();
  for (const Source& source : sources()) {
    SCOPED_TRACE(source.label);
    auto compiled = compile_dynamic_from_source(source.text, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                                source.parse, nullptr, {});
    ASSERT_TRUE(compiled) << compiled.error().display();
    ASSERT_EQ(compiled->size(), 1u);
    ASSERT_TRUE(compiled->composition_grammar(0).has_value());
    const Constraint& c = compiled->primary();
    EXPECT_EQ(c.runtime_backend, runtime::ConstraintRuntimeBackend::Dynamic);
    EXPECT_TRUE(c.end_tokens.empty());
    EXPECT_TRUE(c.composition.late_grammar_slots.empty());
    ASSERT_NE(c.composition.late_bind_vocab.get(), nullptr);
    EXPECT_EQ(c.composition.late_bind_vocab.get()->shared_entries(), vocab.shared_entries());
    EXPECT_FALSE(c.direct_regular_automaton.has_value());
    ASSERT_TRUE(c.table.table.has_value());
    const glr::GLRTable& table = *c.table.table;
    EXPECT_GT(table.num_states, 0u);
    EXPECT_EQ(table.unconditional_advance.size(), table.num_states);
    EXPECT_EQ(c.terminal_display_names.size(), c.tokenizer->num_terminals());
    EXPECT_EQ(c.terminal_display_names.size(), table.num_terminals);
    EXPECT_EQ(c.tokenizer_has_epsilon_transitions, c.tokenizer->has_epsilon_transitions());
    EXPECT_EQ(c.ignore_terminal.has_value(), source.has_ignore);
    EXPECT_EQ(c.ignore_expr.has_value(), source.has_ignore);
    std::vector<std::uint32_t> specials;
    for (const auto& special : c.special_token_terminals) specials.push_back(special.token_id);
    EXPECT_EQ(specials, source.specials);
    EXPECT_TRUE(c.dynamic_tables.dynamic_mask_vocab.initialized());
    // The walk's flat rows exist only for tokenizers without epsilon moves.
    EXPECT_EQ(c.dynamic_tables.dynamic_mask_vocab.mask_tokenizer_fast_transitions().has_value(), !c.tokenizer_has_epsilon_transitions);
    EXPECT_EQ(std::vector<std::uint32_t>(c.empty_byte_token_ids.begin(), c.empty_byte_token_ids.end()),
              (std::vector<std::uint32_t>{266, 267}));
    EXPECT_EQ(c.token_bytes, vocab.shared_entries());  // shared, not copied
    EXPECT_TRUE(std::holds_alternative<FastTokenizerTransitions::Flat16>(c.tokenizer_fast_transitions.form));
    EXPECT_TRUE(c.static_tables.terminal_live_states.empty());
    EXPECT_TRUE(c.composition.composition_link_metadata_materialized);
    EXPECT_FALSE(c.parser_has_controls());
    expect_forms_match_tokenizer(*c.tokenizer);

    auto ended = Constraint::with_end_tokens(c, {7, 3});
    ASSERT_TRUE(ended);
    EXPECT_EQ(std::vector<std::uint32_t>(ended->end_tokens.begin(), ended->end_tokens.end()),
              (std::vector<std::uint32_t>{3, 7}));
    EXPECT_EQ(Constraint::with_end_tokens(c, {7, 3, 7}).error().display(), "Compilation error: duplicate end-token ID");
  }
}

TEST(DynamicImport, BigTokenizerKeepsRowsForBranchingStatesOnly) {
  // A 20,000-byte literal (one transition per state) beside a branching
  // pattern: past 16,384 states only the states with many transitions get a
  // dense row; the rest ask the tokenizer.
  std::string literal;
  for (int i = 0; i < 20000; ++i) literal += static_cast<char>('a' + i % 7);
  auto compiled = compile_dynamic_from_source("root ::= \"" + literal + "\" | [a-z]+ \"!\"", small_vocab(),
                                              glr::GlrTableConstruction::ExperimentalCoreMerged, parse_ebnf_to_named,
                                              nullptr, {});
  ASSERT_TRUE(compiled) << compiled.error().message();
  const lexer::Tokenizer& tokenizer = *compiled->primary().tokenizer;
  ASSERT_GT(tokenizer.num_states(), 16384u);
  const FastTokenizerTransitions table = Constraint::compute_tokenizer_fast_transitions(tokenizer);
  const auto* hybrid = std::get_if<FastTokenizerTransitions::Hybrid>(&table.form);
  ASSERT_NE(hybrid, nullptr);
  EXPECT_GT(hybrid->dense_rows.size(), 0u);
  EXPECT_LT(hybrid->dense_rows.size(), 100u);
  expect_forms_match_tokenizer(tokenizer);
}

TEST(DynamicImport, Errors) {
  const vocab::Vocab vocab = small_vocab();
  auto broken = compile_dynamic_from_source("root ::= \"a", vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                            parse_ebnf_to_named, nullptr, {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::GrammarParse);
  EXPECT_TRUE(broken.error().display().starts_with("Grammar parse error: ")) << broken.error().display();

  // The template-DFA backend is taken, not refused: a template parser in
  // place of the LR table.
  auto native = [&] {
    const test_support::ScopedEnv template_dfa("QUENLOR_DYNAMIC_TEMPLATE_DFA", " yes ");
    return compile_dynamic_from_source("root ::= \"a\"", vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                       parse_ebnf_to_named, nullptr, {});
  }();
  ASSERT_TRUE(native) << native.error().display();
  EXPECT_NE(native->primary().template_parser, nullptr);
  EXPECT_FALSE(native->primary().table.table.has_value());
}

TEST(DynamicImport, EndTokensAndOpenSubgrammars) {
  const vocab::Vocab vocab = small_vocab();
  const std::vector<std::uint32_t> ends = {7, 3, 7};
  auto compiled = compile_dynamic_from_source("root ::= \"true\"", vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                              parse_ebnf_to_named, nullptr, ends);
  ASSERT_TRUE(compiled) << compiled.error().display();
  std::vector<std::uint32_t> specials;
  for (const auto& special : compiled->primary().special_token_terminals) specials.push_back(special.token_id);
  EXPECT_EQ(specials, (std::vector<std::uint32_t>{3, 7}));

  auto open = compile_dynamic_qlor_with_open_subgrammars(
      vocab, "qlor 1; start s; extern grammar e; nt s = \"x = \" e;", {}, runtime::ordinary_dynamic());
  ASSERT_TRUE(open) << open.error().display();
  const Constraint& c = open->primary();
  ASSERT_EQ(c.composition.late_grammar_slots.size(), 1u);
  EXPECT_EQ(c.composition.late_grammar_slots[0].name, "e");
  ASSERT_EQ(c.special_token_terminals.size(), 1u);
  EXPECT_EQ(c.special_token_terminals[0].token_id, *first_external_placeholder_token_id(vocab));
  EXPECT_EQ(c.composition.late_grammar_slots[0].terminal_id, c.special_token_terminals[0].terminal_id);

  EXPECT_EQ(*first_external_placeholder_token_id(vocab::Vocab::create({})), 0u);
  EXPECT_EQ(*first_external_placeholder_token_id(vocab::Vocab::create({{0, "a"}, {1, "b"}, {0xFFFFFFFF, "c"}})), 2u);
}

TEST(DynamicImport, EndTokenRuleNames) {
  struct Case {
    std::vector<std::string> existing;
    std::vector<std::uint32_t> ends;
    std::string rule;  // expected new start, "" = unchanged
  };
  for (const Case& c : std::vector<Case>{
           {{}, {}, ""},
           {{}, {5}, "__quenlor_start_with_end_token"},
           {{"__quenlor_start_with_end_token", "__quenlor_start_with_end_token_2"}, {5, 5}, "__quenlor_start_with_end_token_3"},
       }) {
    grammar::NamedGrammar g;
    g.start = "s";
    g.rules.push_back({"s", grammar::GrammarExpr::literal("a"), false, false});
    for (const std::string& name : c.existing) g.rules.push_back({name, grammar::GrammarExpr::literal("b"), false, false});
    append_end_token_choice(g, c.ends);
    if (c.rule.empty()) {
      EXPECT_EQ(g.start, "s");
      continue;
    }
    EXPECT_EQ(g.start, c.rule);
    const auto* body = g.rules.back().expr.as<grammar::GrammarExpr::Sequence>();
    ASSERT_NE(body, nullptr);
    // One distinct token: the token item itself, not a one-item choice.
    EXPECT_NE(body->items[1].as<grammar::GrammarExpr::SpecialToken>(), nullptr);
  }
  grammar::NamedGrammar g;
  g.start = "s";
  g.rules.push_back({"s", grammar::GrammarExpr::literal("a"), false, false});
  const std::vector<std::uint32_t> ends = {7, 3, 7};
  append_end_token_choice(g, ends);
  const auto* choice = g.rules.back().expr.as<grammar::GrammarExpr::Sequence>()->items[1].as<grammar::GrammarExpr::Choice>();
  ASSERT_NE(choice, nullptr);
  ASSERT_EQ(choice->items.size(), 2u);
  EXPECT_EQ(choice->items[0].as<grammar::GrammarExpr::SpecialToken>()->token_ids, std::vector<std::uint32_t>{3});
}

TEST(DynamicCompile, StateVolumeEstimate) {
  using E = lexer::Expr;
  const auto shared = std::make_shared<const E>(E::u8seq("abc"));  // 4
  struct Case {
    E expr;
    unsigned __int128 volume;
  };
  std::vector<Case> cases;
  cases.push_back({E::u8seq("ab"), 3});
  cases.push_back({E(E::U8Class{}), 2});
  cases.push_back({E(E::Epsilon{}), 1});
  cases.push_back({E(E::Seq{}), 1});
  cases.push_back({E(E::Seq{{E(E::Shared{shared}), E(E::Shared{shared})}}), 9});
  cases.push_back({E(E::Repeat{E::u8seq("a"), 0, 3}), 9});
  cases.push_back({E(E::Repeat{E::u8seq("a"), 5, std::nullopt}), 5});
  cases.push_back({E(E::Exclude{E::u8seq("ab"), E::u8seq("a")}), 6});
  cases.push_back({E(E::Repeat{E(E::Repeat{E::u8seq("a"), 0, ~0ull}), 0, ~0ull}), ~(unsigned __int128){0}});
  for (const Case& c : cases) EXPECT_TRUE(estimated_synthesis_state_volume(c.expr) == c.volume);
  // Deep nesting is walked without recursion.
  E deep = E::u8seq("a");
  for (int i = 0; i < 3000; ++i) deep = E(E::Seq{{std::move(deep)}});
  EXPECT_TRUE(estimated_synthesis_state_volume(deep) == 3002);
}

std::string compile_with_profile(const std::string& text) {
  const vocab::Vocab vocab = small_vocab();
  const test_support::ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", "1");
  const test_support::ScopedEnv top("QUENLOR_PROFILE_DYNAMIC_TOP", "");
  ::testing::internal::CaptureStderr();
  auto compiled = compile_dynamic_from_source(text, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                              parse_ebnf_to_named, nullptr, {});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(compiled);
  return err;
}

TEST(DynamicCompile, ProfileLinesOfTheTinyAndParallelRoads) {
  const std::string tiny = compile_with_profile("root ::= \"a\" | \"b\"\n");
  for (const char* line :
       {"[quenlor/profile][dynamic_core_schedule] tiny_single_thread=true parallel=false",
        "[quenlor/profile][dynamic_compile] finalize_runtime=true", "[quenlor/profile][dynamic_runtime_finalize]",
        "[quenlor/profile][dynamic_alternatives_top]", "alternatives=1 embedded_region=false",
        "[quenlor/profile][dynamic_import_top]", "[quenlor/profile][dynamic_top] import_ms=",
        "[quenlor/profile][dynamic_path] input_direct_regular=false force_cfg_runtime=false"}) {
    EXPECT_NE(tiny.find(line), std::string::npos) << line << "\n" << tiny;
  }
  EXPECT_EQ(tiny.find("dynamic_factor_overlap"), std::string::npos);

  std::string big = "root ::= item*\nitem ::= ";
  for (int i = 0; i < 20; ++i) big += std::string(i ? " | " : "") + "\"kw" + std::to_string(i) + "\"";
  const std::string parallel = compile_with_profile(big + "\n");
  for (const char* line : {"tiny_single_thread=false parallel=true",
                           "estimated_total_states=340282366920938463463374607431768211455",
                           "[quenlor/profile][dynamic_factor_overlap] factor_ms="}) {
    EXPECT_NE(parallel.find(line), std::string::npos) << line << "\n" << parallel;
  }
}

}  // namespace
}  // namespace quenlor::compiler

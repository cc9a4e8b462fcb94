// The parser side of the static compile: the lane's stops and products,
// the colouring's isolated terminals, the parser-DWA families against
// per-family parser DWAs built directly, the direct-regular acceptance
// parts against a brute-force reading, and the certified run collapse
// against the parser effect of the uncollapsed automaton.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/static_compile/parser_families.h"
#include "compiler/static_compile/parser_lane.h"
#include "compiler/static_compile/parser_stage.h"
#include "compiler/static_compile/terminal_run_collapse.h"
#include "compiler/static_compile/terminal_stage.h"
#include "compiler/static_compile/tokenizer_lane.h"
#include "quenlor/artifact/testing/meaning_check.h"
#include "quenlor/artifact/reconcile.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/direct_regular_top_accept.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/invariant/testing/violation_text.h"

namespace quenlor::compiler {
namespace {

using artifact::testing::Pairs;
using grammar::Symbol;
using test_support::ScopedEnv;
using weighted_automata::TerminalAutomaton;

constexpr std::int32_t kDefault = 0x7FFFFFFE;

grammar::GrammarDef grammar_of(std::vector<grammar::Rule> rules, std::uint32_t terminals) {
  grammar::GrammarDef def;
  def.rules = std::move(rules);
  def.start = 0;
  for (std::uint32_t t = 0; t < terminals; ++t) {
    def.terminals.push_back(grammar::Terminal::literal(t, std::string(1, static_cast<char>('a' + t))));
  }
  return def;
}

// S -> A b | c ; A -> A a | a   (terminals a=0, b=1, c=2)
grammar::GrammarDef list_grammar() {
  return grammar_of({{0, {Symbol::nonterminal(1), Symbol::terminal(1)}},
                     {0, {Symbol::terminal(2)}},
                     {1, {Symbol::nonterminal(1), Symbol::terminal(0)}},
                     {1, {Symbol::terminal(0)}}},
                    3);
}

using test_support::violation_text;

// Tokenizer state 0 is TSID 0 (the others unmapped); the listed model
// tokens are internal tokens 0, 1, ...
artifact::InternalIdMap token_map(const std::vector<std::uint32_t>& tokens, std::uint32_t vocab_size,
                                  std::uint32_t tokenizer_states = 1) {
  artifact::InternalIdMap map;
  std::vector<std::uint32_t> states(tokenizer_states, artifact::kUnmapped);
  states[0] = 0;
  map.tokenizer_states = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(states), 1);
  std::vector<std::uint32_t> forward(vocab_size, artifact::kUnmapped);
  for (std::uint32_t i = 0; i < tokens.size(); ++i) forward[tokens[i]] = i;
  map.vocab_tokens = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      std::move(forward), static_cast<std::uint32_t>(tokens.size()));
  return map;
}

Weight tokens(std::initializer_list<std::uint32_t> internal) {
  return Weight::from_token_set_for_tsid(0, weight::TokenSet::from_values(std::vector<std::uint32_t>(internal)));
}

Weight weight_of(const std::set<std::uint32_t>& internal) {
  return Weight::from_token_set_for_tsid(
      0, weight::TokenSet::from_values(std::vector<std::uint32_t>(internal.begin(), internal.end())));
}

// A terminal DWA (a trie over the words) in which internal token i lexes as
// words[i].
TerminalAutomaton lexing(const std::vector<std::vector<std::uint32_t>>& words) {
  struct Edge {
    std::uint32_t target;
    std::set<std::uint32_t> tokens;
  };
  std::map<std::pair<std::uint32_t, std::uint32_t>, Edge> edges;  // (state, label)
  std::map<std::uint32_t, std::set<std::uint32_t>> finals;
  DWA dwa;
  for (std::uint32_t token = 0; token < words.size(); ++token) {
    std::uint32_t at = 0;
    for (std::uint32_t t : words[token]) {
      auto [it, fresh] = edges.try_emplace({at, t});
      if (fresh) it->second.target = dwa.add_state();
      it->second.tokens.insert(token);
      at = it->second.target;
    }
    finals[at].insert(token);
  }
  for (const auto& [key, edge] : edges) {
    dwa.add_transition(key.first, static_cast<std::int32_t>(key.second), edge.target, weight_of(edge.tokens));
  }
  for (const auto& [state, set] : finals) dwa.set_final_weight(state, weight_of(set));
  return TerminalAutomaton::dwa(std::move(dwa));
}

// A stack's answer, top first: the union over its prefixes of the path
// weight met with the final weight, a symbol without an edge taking the
// default edge; the overlay answers for the top symbol.
Pairs stack_meaning(const DWA& dwa, const std::map<std::int32_t, Weight>& overlay,
                    const std::vector<std::int32_t>& stack, const artifact::InternalIdMap& map) {
  std::vector<Weight> answer;
  Weight acc = Weight::all();
  std::uint32_t s = dwa.start_state;
  for (std::size_t i = 0;; ++i) {
    if (dwa.states[s].final_weight) answer.push_back(acc.intersection(*dwa.states[s].final_weight));
    if (i == stack.size()) break;
    const auto& row = dwa.states[s].transitions.view();
    auto it = row.find(stack[i]);
    if (it == row.end()) it = row.find(kDefault);
    if (it == row.end()) break;
    acc = acc.intersection(it->second.weight);
    s = it->second.target;
  }
  if (!stack.empty()) {
    auto it = overlay.find(stack[0]);
    if (it == overlay.end()) it = overlay.find(kDefault);
    if (it != overlay.end()) answer.push_back(it->second);
  }
  return artifact::testing::expand(Weight::union_all(answer), map);
}

std::vector<std::vector<std::int32_t>> stacks(std::uint32_t symbols, std::size_t depth) {
  std::vector<std::vector<std::int32_t>> out{{}};
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].size() == depth) continue;
    for (std::uint32_t x = 0; x < symbols; ++x) {
      auto w = out[i];
      w.push_back(static_cast<std::int32_t>(x));
      out.push_back(std::move(w));
    }
  }
  return out;
}

struct Compiled {
  std::shared_ptr<const glr::AnalyzedGrammar> analysis;
  std::shared_ptr<const glr::GLRTable> table;
  TemplatesDagResult templates;
};

Compiled compile_parser_lane(const grammar::GrammarDef& def) {
  Compiled c;
  const auto start = CompileClock::now();
  AnalyzedGrammarJob analyzed = analyze_grammar_job(def, {});
  GlrTableJob table = build_glr_table_job(*analyzed.analysis, glr::GlrTableConstruction::LegacyRowBisim, start,
      StaticCompileSettings::read().stop_after_glr_table, glr::Settings::read());
  c.analysis = analyzed.analysis;
  c.table = table.table;
  c.templates = run_templates_job(table.table, *analyzed.analysis, table, start,
      StaticCompileSettings::read().profile_summary, parser_dwa::templates::Settings::read());
  return c;
}

// ---- The lane.

TEST(StaticParserLane, StopsWithTheirTexts) {
  // S -> A b ; A -> a | (nothing): nullable at the table-build boundary.
  const auto nullable = grammar_of({{0, {Symbol::nonterminal(1), Symbol::terminal(1)}},
                                    {1, {Symbol::terminal(0)}},
                                    {1, {}}},
                                   2);
  const std::string violation = violation_text([&] { analyze_grammar_job(nullable, {}); });
  EXPECT_EQ(violation.rfind("[quenlor] grammar precondition violations:\n", 0), 0u) << violation;
  EXPECT_NE(violation.find("nullable"), std::string::npos) << violation;

  const AnalyzedGrammarJob analyzed = analyze_grammar_job(list_grammar(), {});
  for (const char* value : {"", "0", "1"}) {
    ScopedEnv stop("QUENLOR_STOP_AFTER_GLR_TABLE", value);
    EXPECT_EQ(violation_text([&] {
                build_glr_table_job(*analyzed.analysis, glr::GlrTableConstruction::Lalr, CompileClock::now(),
                    StaticCompileSettings::read().stop_after_glr_table, glr::Settings::read());
              }),
              "[quenlor] stopped after GLR table build by QUENLOR_STOP_AFTER_GLR_TABLE")
        << "value \"" << value << "\"";
  }
  EXPECT_TRUE(build_glr_table_job(*analyzed.analysis, glr::GlrTableConstruction::Lalr, CompileClock::now(),
      StaticCompileSettings::read().stop_after_glr_table, glr::Settings::read()).table);
}

TEST(StaticParserLane, ExtraSpecialTokenIdsBelowTheTerminalCountOnly) {
  const std::vector<std::uint32_t> extra{1, 3, 7};
  const AnalyzedGrammarJob analyzed = analyze_grammar_job(list_grammar(), extra);
  EXPECT_FALSE(analyzed.analysis->except_terminals.contains(0));
  EXPECT_TRUE(analyzed.analysis->except_terminals.contains(1));
  EXPECT_FALSE(analyzed.analysis->except_terminals.contains(2));
  
}

TEST(StaticParserLane, AnalysisLaneCarriesTheFollowRestrictions) {
  const AnalyzedGrammarJob analyzed = analyze_grammar_job(list_grammar(), {});
  const AnalysisDagLane lane = compute_analysis_dag_lane(analyzed, CompileClock::now());
  // After a: a or b; after b and c: nothing (end of input).
  ASSERT_TRUE(lane.disallowed_follows && lane.always_allowed_follows);
  const auto& disallowed = *lane.disallowed_follows;
  ASSERT_TRUE(disallowed.count(0));
  EXPECT_FALSE(disallowed.at(0).contains(0));
  EXPECT_FALSE(disallowed.at(0).contains(1));
  EXPECT_TRUE(disallowed.at(0).contains(2));
  for (std::uint32_t t : {1u, 2u}) {
    ASSERT_TRUE(disallowed.count(t));
    for (std::uint32_t u = 0; u < 3; ++u) EXPECT_TRUE(disallowed.at(t).contains(u));
  }
  EXPECT_EQ(lane.analysis, analyzed.analysis);
}

TEST(StaticParserLane, IsolatedTerminalsGetOneNewColourEach) {
  auto def = list_grammar();
  def.residual_isolation_classes = {{1, 0}, {2, 0}};
  const AnalyzedGrammarJob analyzed = analyze_grammar_job(def, {});
  const std::vector<std::uint32_t> changed{9, 1};
  const auto isolated = colouring_isolated_terminals(*analyzed.analysis, changed);
  EXPECT_EQ(isolated, (std::vector<std::uint32_t>{1, 2, 9}));
  const auto table = build_glr_table_job(*analyzed.analysis, glr::GlrTableConstruction::Lalr, CompileClock::now(),
      StaticCompileSettings::read().stop_after_glr_table, glr::Settings::read());
  const auto base = terminal_dwa::compute_terminal_coloring(*table.table);
  const TerminalColoringResult coloured = run_colouring_job(*table.table, isolated);
  // Terminal 1 shared by both lists gets one colour; 9 is beyond the colouring.
  EXPECT_EQ(coloured.coloring.num_colors, base.num_colors + 2);
  EXPECT_EQ(coloured.coloring.colors[0], base.colors[0]);
  EXPECT_EQ(coloured.coloring.colors[1], base.num_colors);
  EXPECT_EQ(coloured.coloring.colors[2], base.num_colors + 1);
}

TEST(StaticParserLane, TemplatesPerTerminalAndCommitTemplatesWhenEnabled) {
  for (const bool commit : {false, true}) {
    ScopedEnv enable("QUENLOR_ENABLE_COMMIT_TEMPLATE_DFAS", commit ? "1" : "0");
    ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", "1");
    ::testing::internal::CaptureStderr();
    const Compiled c = compile_parser_lane(list_grammar());
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.templates.templates.dfas.size(), 3u);
    ASSERT_EQ(c.templates.characterizations.size(), 3u);
    ASSERT_EQ(c.templates.commit_template_dfas.size(), 3u);
    for (std::uint32_t t = 0; t < 3; ++t) {
      EXPECT_TRUE(c.templates.characterizations[t].has_value());
      EXPECT_EQ(c.templates.commit_template_dfas[t] != nullptr, commit) << t;
    }
    const std::string flag = std::string("commit_template_dfas_enabled=") + (commit ? "true" : "false");
    EXPECT_NE(lines.find("[quenlor/profile][templates] terminals=3 "), std::string::npos) << lines;
    EXPECT_NE(lines.find(flag), std::string::npos) << lines;
  }
}

// A template the parser cannot compile refuses the compile with its own
// error, not as a broken invariant.
TEST(StaticParserLane, PreparationRefusalsReachTheCallerWhole) {
  const auto prepared_error = [](Compiled& c) -> Error {
    prepare_template_parser_ahead(c.templates, *c.analysis, 3, std::nullopt, false,
                                  parser_dwa::templates::Settings::read(), false);
    EXPECT_FALSE(c.templates.template_parser.has_value());
    Result<int> result = catch_internal_invariant([&]() -> Result<int> {
      if (c.templates.retained_refusal) std::rethrow_exception(c.templates.retained_refusal);
      return 0;
    });
    EXPECT_FALSE(result.has_value());
    return result ? Error::state("prepared") : result.error();
  };
  Compiled looping = compile_parser_lane(list_grammar());
  finite_automata::DFA dfa;
  const auto s = dfa.add_state();
  dfa.add_transition(s, 0, s);
  looping.templates.templates.dfas[1] = std::move(dfa);
  looping.templates.retained_specializations = {};
  const Error error = prepared_error(looping);
  EXPECT_EQ(error.kind(), ErrorKind::Compilation);
  EXPECT_FALSE(error.is_resource_limit());
  EXPECT_EQ(error.message().rfind("terminal 1 template compilation failed: ", 0), 0u) << error.message();
}

// a b*: regular states 0 -a-> 1 (accepting), 1 -b-> 1.
grammar::GrammarDef direct_regular_grammar() {
  auto def = grammar_of({}, 2);
  def.direct_regular_automaton =
      grammar::DirectRegularAutomaton{{{false, {{0, {1}}}, {}}, {true, {{1, {1}}}, {}}}, {0}};
  return def;
}

TEST(StaticParserLane, DirectRegularWithoutCommitTemplatesHasEmptyTemplates) {
  ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", "1");
  ::testing::internal::CaptureStderr();
  const Compiled c = compile_parser_lane(direct_regular_grammar());
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(c.templates.templates.dfas.empty());
  EXPECT_TRUE(c.templates.characterizations.empty());
  EXPECT_NE(lines.find("[quenlor/profile][templates_direct_regular] terminals=2 skipped=true "
                       "reason=no_commit_template_dfas total_ms="),
            std::string::npos)
      << lines;
}

// ---- Parser-DWA families.


vocab::Vocab vocab_of(std::uint32_t n) {
  std::vector<std::pair<std::uint32_t, std::string>> entries;
  for (std::uint32_t i = 0; i < n; ++i) entries.emplace_back(i, std::string(1, static_cast<char>('A' + i)));
  return vocab::Vocab::create(std::move(entries));
}

lexer::Tokenizer tokenizer_of(std::uint32_t terminals) {
  std::vector<lexer::Expr> exprs;
  for (std::uint32_t t = 0; t < terminals; ++t) exprs.push_back(lexer::Expr::u8seq(std::string(1, 'a' + t)));
  return terminal_dwa::testing::naive_test_tokenizer(exprs, false);
}

// The merged answer of every stack over the table's symbols, against the
// union of the answers of per-family parser DWAs built directly.
void expect_merge_means_the_family_union(const TerminalDwaFamilies& families, const Compiled& c,
                                         const ParserDwaArtifact& merged, std::size_t depth) {
  std::vector<std::pair<DWA, artifact::InternalIdMap>> direct;
  for (const auto* family : {&families.l1, &families.l2p, &families.split_l1}) {
    if (!*family) continue;
    direct.emplace_back(parser_dwa::build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
                            *c.table, c.analysis->num_terminals, (*family)->artifact, c.templates.templates, true),
                        (*family)->id_map);
  }
  ASSERT_FALSE(direct.empty());
  std::size_t nonempty = 0;
  for (const auto& stack : stacks(c.table->num_states, depth)) {
    Pairs expected;
    for (const auto& [dwa, map] : direct) {
      const Pairs part = stack_meaning(dwa, {}, stack, map);
      expected.insert(expected.end(), part.begin(), part.end());
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    const Pairs got =
        stack_meaning(merged.artifact.first, merged.artifact.second.parser_top_accept, stack, merged.id_map);
    nonempty += !expected.empty();
    ASSERT_EQ(got, expected) << "stack of " << stack.size();
  }
  EXPECT_GT(nonempty, 0u);
}

// The families merged under the tables the environment sets, as a compile
// would read them.
ParserDwaArtifact merge_families_under_env(const TerminalDwaFamilies& families, const glr::GLRTable& table,
                                           const glr::AnalyzedGrammar& analysis,
                                           const parser_dwa::templates::Templates& templates,
                                           const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                           const FinalCoordinateMapCell* final_map) {
  const StaticCompileSettings settings = StaticCompileSettings::read();
  return build_and_merge_parser_dwa_families(families, table, analysis, templates, tokenizer, vocab, final_map,
                                             settings.profile_summary, !settings.macro_parallelism_disabled,
                                             ParserDwaSettings::read(), settings.artifact);
}

// The list grammar's parser lane over eight model tokens and a tokenizer of
// three terminals, with an L1 family lexing a, b, c as model tokens 0..2.
struct ListFamilies {
  ListFamilies() {
    families.l1 = MappedTerminalAutomaton{lexing({{0}, {1}, {2}}), token_map({0, 1, 2}, 8, states)};
  }
  const Compiled c = compile_parser_lane(list_grammar());
  const vocab::Vocab vocab = vocab_of(8);
  const lexer::Tokenizer tokenizer = tokenizer_of(3);
  const std::uint32_t states = tokenizer.num_states();
  TerminalDwaFamilies families;
};

TEST(StaticParserFamilies, MergeMeansTheUnionOfDirectlyBuiltFamilies) {
  ListFamilies fixture;
  auto& [c, vocab, tokenizer, states, families] = fixture;
  // L1: a, b, c (model 0..2); L2P: "aab", "aa", "ab" (3..5); special: "c" (7).
  families.l2p = MappedTerminalAutomaton{lexing({{0, 0, 1}, {0, 0}, {0, 1}}), token_map({3, 4, 5}, 8, states)};
  for (const bool special : {false, true}) {
    if (special) families.split_l1 = MappedTerminalAutomaton{lexing({{2}}), token_map({7}, 8, states)};
    for (const char* serial : {"0", "1"}) {
      ScopedEnv macro("QUENLOR_DISABLE_MACRO_PARALLELISM", serial);
      ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", "1");
      ::testing::internal::CaptureStderr();
      const ParserDwaArtifact merged =
          merge_families_under_env(families, *c.table, *c.analysis, c.templates.templates, tokenizer, vocab,
                                   nullptr);
      const std::string lines = ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(merged.artifact.second.parser_top_accept_parts.empty());
      EXPECT_TRUE(merged.artifact.second.direct_regular_l1_complete_by_terminal.empty());
      EXPECT_NE(lines.find("[quenlor/profile][parser_dwa_family] family=l1 "), std::string::npos) << lines;
      EXPECT_NE(lines.find("[quenlor/profile][parser_dwa_family] family=l2p "), std::string::npos) << lines;
      EXPECT_EQ(lines.find("family=special") != std::string::npos, special) << lines;
      expect_merge_means_the_family_union(families, c, merged, 3);
    }
  }
}

TEST(StaticParserFamilies, FamiliesRemappedIntoAPublishedMapKeepTheirMeaning) {
  ListFamilies fixture;
  auto& [c, vocab, tokenizer, states, families] = fixture;
  families.l2p = MappedTerminalAutomaton{lexing({{0, 0, 1}, {0, 1}}), token_map({3, 5}, 8, states)};
  // A finer common map (every token its own class) published ahead.
  const auto l1_map = families.l1->id_map, l2p_map = families.l2p->id_map;
  FinalCoordinateMapCell cell;
  EXPECT_EQ(cell.get(), nullptr);
  ASSERT_TRUE(cell.publish(artifact::common_internal_id_map({&l1_map, &l2p_map})));
  EXPECT_FALSE(cell.publish(l1_map));
  const ParserDwaArtifact merged =
      merge_families_under_env(families, *c.table, *c.analysis, c.templates.templates, tokenizer, vocab, &cell);
  expect_merge_means_the_family_union(families, c, merged, 3);
}

// ---- Direct-regular acceptance.

TEST(StaticParserFamilies, DirectRegularFamiliesAnswerByPartsMatchingTheBruteForce) {
  const grammar::GrammarDef def = direct_regular_grammar();
  const Compiled c = compile_parser_lane(def);
  ASSERT_TRUE(c.templates.templates.dfas.empty());
  ASSERT_EQ(c.table->num_states, 3u);
  const vocab::Vocab vocab = vocab_of(8);
  const lexer::Tokenizer tokenizer = tokenizer_of(2);
  const std::uint32_t states = tokenizer.num_states();
  // L2P tokens (model 2..6) and the words they lex as.
  const std::vector<std::vector<std::uint32_t>> words{{0, 1}, {1, 1}, {0, 1, 1}, {1, 0}, {0, 0}};
  TerminalDwaFamilies families;
  families.l1 = MappedTerminalAutomaton{lexing({{0}, {1}}), token_map({0, 1}, 8, states)};
  families.l2p = MappedTerminalAutomaton{lexing(words), token_map({2, 3, 4, 5, 6}, 8, states)};

  ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", "1");
  ::testing::internal::CaptureStderr();
  const ParserDwaArtifact merged =
      merge_families_under_env(families, *c.table, *c.analysis, c.templates.templates, tokenizer, vocab, nullptr);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("mode=top_accept_parts l1_direct=true l2p_direct=true special_direct=false id_order=parts "),
            std::string::npos)
      << lines;
  const ParserTopAccept& accept = merged.artifact.second;
  EXPECT_EQ(merged.artifact.first.states.size(), 1u);

  // Parser state k (0: start, r + 1: regular state r) accepts a token when
  // its word is a path of the regular automaton from there.
  const auto& regular = *def.direct_regular_automaton;
  auto walks = [&](std::uint32_t k, const std::vector<std::uint32_t>& word) {
    std::set<std::uint32_t> at;
    if (k == 0) {
      at.insert(regular.start_states.begin(), regular.start_states.end());
    } else {
      at.insert(k - 1);
    }
    for (std::uint32_t t : word) {
      std::set<std::uint32_t> next;
      for (std::uint32_t q : at) {
        auto it = regular.states[q].transitions.find(t);
        if (it != regular.states[q].transitions.end()) next.insert(it->second.begin(), it->second.end());
      }
      at = std::move(next);
    }
    return !at.empty();
  };
  for (std::int32_t k = 0; k < 3; ++k) {
    Pairs expected;
    for (std::uint32_t i = 0; i < words.size(); ++i) {
      if (walks(static_cast<std::uint32_t>(k), words[i])) expected.emplace_back(0, 2 + i);
    }
    Pairs got;
    if (auto it = accept.parser_top_accept_parts.find(k); it != accept.parser_top_accept_parts.end()) {
      got = artifact::testing::expand(Weight::union_all(it->second), merged.id_map);
    }
    EXPECT_EQ(got, expected) << "parser state " << k;
  }
  // L1: each single-terminal token completes its terminal.
  ASSERT_EQ(accept.direct_regular_l1_complete_by_terminal.size(), 2u);
  for (std::int32_t t = 0; t < 2; ++t) {
    EXPECT_EQ(artifact::testing::expand(accept.direct_regular_l1_complete_by_terminal.at(t), merged.id_map),
              (Pairs{{0, static_cast<std::uint32_t>(t)}}));
  }
}

TEST(StaticParserLane, CompactDirectRegularTableHasEmptyTemplatesWithCommitTemplates) {
  ScopedEnv enable("QUENLOR_ENABLE_COMMIT_TEMPLATE_DFAS", "1");
  ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", "1");
  ::testing::internal::CaptureStderr();
  const Compiled c = compile_parser_lane(direct_regular_grammar());
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c.table->action.empty());
  EXPECT_TRUE(c.templates.templates.dfas.empty());
  for (const auto& dfas : c.templates.commit_template_dfas) EXPECT_EQ(dfas, nullptr);
  EXPECT_NE(lines.find("[quenlor/profile][templates_direct_regular] terminals=0 dfa_states=0 "), std::string::npos)
      << lines;
}

TEST(StaticParserFamilies, DirectRegularFamiliesWithoutAnExactPathStop) {
  // With commit templates on or off, a compact table gives no templates, so
  // a family without its direct path stops instead of building a parser DWA
  // from nothing.
  for (const char* commit : {"0", "1"}) {
    ScopedEnv enable("QUENLOR_ENABLE_COMMIT_TEMPLATE_DFAS", commit);
    const Compiled c = compile_parser_lane(direct_regular_grammar());
    ASSERT_TRUE(c.table->action.empty());
    const vocab::Vocab vocab = vocab_of(4);
    const lexer::Tokenizer tokenizer = tokenizer_of(2);
    const std::uint32_t states = tokenizer.num_states();
    glr::GLRTable exact = *c.table;
    exact.admission_policy = glr::AdmissionPolicy::ExactSimulation;
    struct Case {
      const char* name;
      TerminalDwaFamilies families;
      const glr::GLRTable* table;
      std::string stop;
    };
    std::vector<Case> cases;
    // A token spanning two terminals is no immediate completion.
    cases.push_back({"L1 not immediate", {}, c.table.get(),
                     "direct-regular L1 family must have an exact direct acceptance path"});
    cases.back().families.l1 = MappedTerminalAutomaton{lexing({{0, 1}}), token_map({0}, 4, states)};
    // The sparse product declines an exact-simulation table.
    cases.push_back({"L2P on an exact-simulation table", {}, &exact,
                     "direct-regular L2P family must have an exact direct acceptance path"});
    cases.back().families.l2p = MappedTerminalAutomaton{lexing({{0, 1}}), token_map({2}, 4, states)};
    cases.push_back({"special on an exact-simulation table", {}, &exact,
                     "direct-regular special-token family must have an exact direct acceptance path"});
    cases.back().families.split_l1 = MappedTerminalAutomaton{lexing({{1}}), token_map({3}, 4, states)};
    for (const Case& k : cases) {
      EXPECT_EQ(violation_text([&] {
                  merge_families_under_env(k.families, *k.table, *c.analysis, c.templates.templates, tokenizer, vocab,
                                           nullptr);
                }),
                k.stop)
          << k.name << " commit templates " << commit;
    }
  }
}

TEST(StaticParserFamilies, HugePartListsCollapseOnlyNearTheTerminalCount) {
  auto parts = [](bool distinct) {
    std::vector<Weight> out;
    const Weight same = tokens({0});
    for (std::uint32_t i = 0; i < 128; ++i) out.push_back(distinct ? tokens({i}) : same);
    return out;
  };
  const artifact::InternalIdMap map = token_map([] {
    std::vector<std::uint32_t> all(128);
    for (std::uint32_t i = 0; i < 128; ++i) all[i] = i;
    return all;
  }(), 128);
  Pairs every;
  for (std::uint32_t i = 0; i < 128; ++i) every.emplace_back(0, i);

  {  // 128 copies of one part: one remains, not collapsed.
    ParserTopAccept accept;
    accept.parser_top_accept_parts[3] = parts(false);
    const auto stats = collapse_huge_top_accept_parts(accept, 130);
    EXPECT_EQ(accept.parser_top_accept_parts.at(3).size(), 1u);
    EXPECT_TRUE(accept.parser_top_accept.empty());
    EXPECT_EQ(stats.collapsed_labels, 0u);
    EXPECT_EQ(stats.part_refs_before, 128u);
    EXPECT_EQ(stats.part_refs_after, 1u);
  }
  for (const std::uint32_t terminals : {133u, 134u}) {
    // Two labels with one part set share one union; an existing entry is
    // united with it.
    ParserTopAccept accept;
    accept.parser_top_accept_parts[1] = parts(true);
    accept.parser_top_accept_parts[2] = accept.parser_top_accept_parts[1];
    accept.parser_top_accept[2] = tokens({0});
    const auto stats = collapse_huge_top_accept_parts(accept, terminals);
    if (terminals == 133) {
      EXPECT_TRUE(accept.parser_top_accept_parts.empty());
      EXPECT_EQ(stats.collapsed_labels, 2u);
      EXPECT_EQ(stats.unique_unions, 1u);
      EXPECT_EQ(stats.max_parts_before, 128u);
      ASSERT_EQ(accept.parser_top_accept.size(), 2u);
      EXPECT_EQ(artifact::testing::expand(accept.parser_top_accept.at(1), map), every);
      EXPECT_EQ(artifact::testing::expand(accept.parser_top_accept.at(2), map), every);
    } else {
      EXPECT_EQ(accept.parser_top_accept_parts.at(1).size(), 128u);
      EXPECT_EQ(stats.collapsed_labels, 0u);
      EXPECT_EQ(accept.parser_top_accept.size(), 1u);
      // First occurrences keep their order.
      EXPECT_EQ(artifact::testing::expand(accept.parser_top_accept_parts.at(2)[5], map), (Pairs{{0, 5}}));
    }
  }
}

// ---- The parser stage.

TEST(StaticParserStage, FinalCoordinatePublicationRule) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint64_t limit;
  };
  for (const Case& k : std::vector<Case>{{nullptr, 512}, {"", 512}, {" +600 ", 600}, {"0", 0}, {"x", 512},
                                         {"4294967295", 4294967295u}, {"4294967296", 512}}) {
    std::optional<ScopedEnv> env;
    if (k.value != nullptr) env.emplace("QUENLOR_PARSER_FINAL_COORDINATE_MERGE_MAX_TOKENIZER_STATES", k.value);
    EXPECT_EQ(StaticCompileSettings::read().final_coordinate_merge_max_tokenizer_states, k.limit)
        << (k.value ? k.value : "unset");
  }
  EXPECT_TRUE(final_coordinate_publication_wanted(true, true, true, 5, 512, 512));
  EXPECT_FALSE(final_coordinate_publication_wanted(true, true, true, 5, 513, 512));
  EXPECT_TRUE(final_coordinate_publication_wanted(true, true, true, 5, 513, 600));
  EXPECT_FALSE(final_coordinate_publication_wanted(true, true, true, 6, 1, 512));
  EXPECT_FALSE(final_coordinate_publication_wanted(true, true, false, 5, 1, 512));
  EXPECT_FALSE(final_coordinate_publication_wanted(false, true, true, 5, 1, 512));
  EXPECT_FALSE(final_coordinate_publication_wanted(true, false, true, 5, 1, 512));
  EXPECT_FALSE(final_coordinate_publication_wanted(true, true, true, 5, 1, 0));
}

TEST(StaticParserStage, ModesDecideTheParserDwaAndThePrebuild) {
  const Compiled c = compile_parser_lane(list_grammar());
  const vocab::Vocab vocab = vocab_of(8);
  auto tokenizer = std::make_shared<const lexer::Tokenizer>(tokenizer_of(3));
  const std::uint32_t states = tokenizer->num_states();
  TerminalDwaFamilies families;
  families.l1 = MappedTerminalAutomaton{lexing({{0}, {1}, {2}}), token_map({0, 1, 2}, 8, states)};
  families.l2p = MappedTerminalAutomaton{lexing({{0, 0, 1}, {0, 1}}), token_map({3, 5}, 8, states)};
  // Possible matches that tell tokens 6 and 7 apart from the others.
  const artifact::InternalIdMap possible_matches = token_map({6, 7}, 8, states);
  struct Case {
    const char* name;
    std::uint8_t mode;
    bool map_arrived;
    const char* early;  // QUENLOR_EARLY_TOKEN_CACHE_PREBUILD, nullptr: unset
    bool parser_dwa, prebuild;
  };
  const std::vector<Case> cases = {
      {"mode 5", 5, true, nullptr, true, true},
      {"mode 6", 6, true, nullptr, true, true},
      {"mode 5, no map yet", 5, false, nullptr, true, false},
      {"mode 5, prebuild off", 5, true, "off", true, false},
      {"mode 0", 0, true, nullptr, false, false},
      {"mode 4", 4, true, nullptr, false, false},
  };
  for (const char* serial : {"1", "0"}) {
    ScopedEnv macro("QUENLOR_DISABLE_MACRO_PARALLELISM", serial);
    for (const Case& k : cases) {
      std::optional<ScopedEnv> early;
      if (k.early != nullptr) early.emplace("QUENLOR_EARLY_TOKEN_CACHE_PREBUILD", k.early);
      ParserStageInput input;
      input.terminal.tokenizer.tokenizer = tokenizer;
      input.terminal.families = families;
      input.analysis.analysis = c.analysis;
      input.templates = c.templates;
      if (k.map_arrived) input.compacted_possible_matches_id_map = possible_matches;
      input.possible_matches_mode = k.mode;
      input.graph_start = CompileClock::now();
      input.settings = StaticCompileSettings::read();
      input.parser_dwa = ParserDwaSettings::read();
      const CompileDagResult result = run_parser_stage(std::move(input), vocab);
      EXPECT_EQ(result.parser_dwa.has_value(), k.parser_dwa) << k.name;
      ASSERT_EQ(result.token_cache_prebuild.has_value(), k.prebuild) << k.name;
      EXPECT_EQ(result.templates.table, c.table) << k.name;
      EXPECT_TRUE(result.terminal.families.l1 && result.terminal.families.l2p) << k.name;
      if (result.parser_dwa) expect_merge_means_the_family_union(families, c, *result.parser_dwa, 2);
      if (result.token_cache_prebuild) {
        // Eight model tokens: one mask word.
        const auto& [map, prebuild] = *result.token_cache_prebuild;
        EXPECT_EQ(map.vocab_tokens.original_to_internal.size(), 8u) << k.name;
        EXPECT_EQ(prebuild.mask_words, 1u) << k.name;
        const auto l1_map = families.l1->id_map, l2p_map = families.l2p->id_map;
        auto family_common = artifact::common_internal_id_map({&l2p_map, &l1_map});
        EXPECT_EQ(map, artifact::common_internal_id_map({&family_common, &possible_matches})) << k.name;
      }
    }
  }
}

// The whole graph's inputs built for real (tokenizer lane, flat/global and
// possible-matches jobs, classification and terminal-DWA stages): the stage
// in mode 5 gives the union of the families' parser DWAs, built directly
// from the families as the terminal stage delivered them. A prebuild the
// stage hands on (the map still to come) and finishes later gives the map
// and caches of one whose map had arrived.
TEST(StaticParserStage, RealFamiliesMergeToTheirUnion) {
  using grammar::Terminal;
  grammar::GrammarDef g;
  // S -> if " " E | E ; E -> name | name number ; S -> <special 20>
  g.terminals = {Terminal::literal(0, "if"), Terminal::pattern(1, "[a-z]+", false), Terminal::literal(2, " "),
                 Terminal::pattern(3, "[0-9]+", false), Terminal::special_token(4, 20)};
  g.rules = {{0, {Symbol::terminal(0), Symbol::terminal(2), Symbol::nonterminal(1)}},
             {0, {Symbol::nonterminal(1)}},
             {0, {Symbol::terminal(4)}},
             {1, {Symbol::terminal(1)}},
             {1, {Symbol::terminal(1), Symbol::terminal(3)}}};
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "i"}, {1, "if"}, {2, "f "}, {3, " x"}, {4, "x1"}, {6, "12"},
                                                   {7, "if x"}, {9, "a"}, {10, " "}, {11, "x 1"}});
  const auto start = CompileClock::now();
  const Compiled c = compile_parser_lane(g);
  const AnalysisDagLane analysis = compute_analysis_dag_lane(analyze_grammar_job(g, {}), start);
  const TokenizerLaneOutput lane = run_static_tokenizer_lane(g, vocab, false, 2, start,
      StaticCompileSettings::read(), TokenizerSettings::read());
  TerminalStageInputs in;
  in.tokenizer = lane.lane;
  in.flat_global = run_flat_and_global_job(lane.lane.tokenizer, vocab, start,
      StaticCompileSettings::read().profile_summary_set, nullptr, terminal_dwa::PartitionBuildSettings::from_env());
  in.analysis = analysis.analysis;
  in.disallowed = analysis.disallowed_follows;
  in.classify = run_classify_stage(*lane.lane.tokenizer, g, *analysis.disallowed_follows, start,
      StaticCompileSettings::read().profile_summary_set, terminal_dwa::CoreSettings::read());
  const TerminalDagResult terminal =
      run_terminal_dwa_stage(in, g, vocab, start, terminal_dwa::PartitionBuildSettings::from_env());
  ASSERT_TRUE(terminal.families.split_l1.has_value());
  const PossibleMatchesDagResult matches =
      run_eager_possible_matches_job(*lane.lane.tokenizer, in.flat_global.flat, vocab, start,
                                     Settings::read());
  ASSERT_TRUE(matches.early_compacted_id_map.has_value());

  // kTaken: the map came after launch, before the prebuild's lane asked;
  // kLate: after that too.
  enum Road { kNoMap, kArrived, kTaken, kLate };
  std::optional<std::pair<artifact::InternalIdMap, runtime::TokenMaskCachePrebuild>> arrived;
  for (const Road road : {kNoMap, kArrived, kTaken, kLate}) {
    ParserStageInput input;
    input.terminal = terminal;
    input.analysis = analysis;
    input.templates = c.templates;
    if (road == kArrived) input.compacted_possible_matches_id_map = matches.early_compacted_id_map;
    FinalCoordinateMapCell cell;
    std::optional<std::pair<artifact::InternalIdMap, runtime::TokenMaskCachePrebuild>> late;
    bool published = false;
    if (road == kTaken || road == kLate) {
      input.take_late_map = [&] {
        return road == kTaken ? matches.early_compacted_id_map : std::optional<artifact::InternalIdMap>();
      };
      // Finished at once, as the graph does when the map is already there.
      input.hand_on_prebuild = [&](PendingTokenCachePrebuild pending) {
        published = pending.publish;
        late = finish_token_cache_prebuild(pending.family_map, *matches.early_compacted_id_map,
                                           pending.publish ? &cell : nullptr, StaticCompileSettings::read().artifact);
      };
      input.late_final_map = &cell;
    }
    input.graph_start = start;
    input.settings = StaticCompileSettings::read();
    input.parser_dwa = ParserDwaSettings::read();
    CompileDagResult result = run_parser_stage(std::move(input), vocab);
    ASSERT_TRUE(result.parser_dwa.has_value());
    EXPECT_EQ(result.token_cache_prebuild.has_value(), road == kArrived || road == kTaken);
    expect_merge_means_the_family_union(terminal.families, c, *result.parser_dwa, 3);
    if (road == kArrived) arrived = std::move(result.token_cache_prebuild);
    if (road == kTaken && result.token_cache_prebuild && arrived) {
      EXPECT_FALSE(late);
      EXPECT_EQ(result.token_cache_prebuild->first, arrived->first);
    }
    if (road != kLate) continue;
    ASSERT_TRUE(late && arrived);
    EXPECT_TRUE(published);
    if (published) late->first = cell.take();
    EXPECT_EQ(late->first, arrived->first);
    EXPECT_EQ(late->second.mask_words, arrived->second.mask_words);
    EXPECT_EQ(late->second.internal_token_buf_masks, arrived->second.internal_token_buf_masks);
  }
}

// ---- Certified terminal-run collapse.

// S -> S a | a: once the first a is read, more a's change nothing.
grammar::GrammarDef run_grammar() {
  return grammar_of({{0, {Symbol::nonterminal(0), Symbol::terminal(0)}},
                     {0, {Symbol::terminal(0)}},
                     {0, {Symbol::terminal(1)}}},
                    2);
}

// Token i lexes as a^(i + 1) for i < runs, then one token "b".
TerminalDwaFamilies run_families(std::uint32_t runs) {
  std::vector<std::vector<std::uint32_t>> words;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < runs; ++i) {
    words.emplace_back(i + 1, 0);
    ids.push_back(i);
  }
  words.push_back({1});
  ids.push_back(runs);
  TerminalDwaFamilies f;
  f.l2p = MappedTerminalAutomaton{lexing(words), token_map(ids, runs + 1)};
  return f;
}

void expect_same_parser_effect(const TerminalAutomaton& before, const TerminalAutomaton& after, const Compiled& c,
                               const artifact::InternalIdMap& map) {
  const DWA a = parser_dwa::build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
      *c.table, c.analysis->num_terminals, before, c.templates.templates, false);
  const DWA b = parser_dwa::build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
      *c.table, c.analysis->num_terminals, after, c.templates.templates, false);
  for (const auto& stack : stacks(c.table->num_states, 3)) {
    ASSERT_EQ(stack_meaning(b, {}, stack, map), stack_meaning(a, {}, stack, map)) << "stack of " << stack.size();
  }
}

TEST(TerminalRunCollapse, CapsCertifiedRunsKeepingTheParserEffect) {
  const Compiled c = compile_parser_lane(run_grammar());
  for (const bool verify : {false, true}) {
    std::optional<ScopedEnv> verified;
    if (verify) verified.emplace("QUENLOR_VERIFY_TERMINAL_RUN_CERTIFICATES", "");
    TerminalDwaFamilies families = run_families(12);
    const TerminalAutomaton before = families.l2p->artifact;
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
    ::testing::internal::CaptureStderr();
    const TerminalRunCollapseReport report =
        collapse_certified_terminal_runs(families, *c.table, *c.analysis, c.templates.templates,
            StaticCompileSettings::read(), ParserDwaSettings::read());
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.candidates, 1u);
    EXPECT_EQ(report.caps, 1u);
    EXPECT_EQ(report.states_before, 14u);
    EXPECT_LT(report.states_after, report.states_before);
    EXPECT_EQ(report.states_after, families.l2p->artifact.stats().states);
    EXPECT_NE(lines.find("[quenlor/profile][certified_terminal_runs] candidates={0: 8} caps={0: "), std::string::npos)
        << lines;
    expect_same_parser_effect(before, families.l2p->artifact, c, families.l2p->id_map);
  }
}

TEST(TerminalRunCollapse, LeavesTheAutomatonAloneWhenNothingIsCertified) {
  const Compiled c = compile_parser_lane(run_grammar());
  struct Case {
    const char* name;
    std::uint32_t runs;
    const char* disable;  // nullptr: the switch unset
    TerminalRunCollapseReport expected;
  };
  const std::vector<Case> cases = {
      // Longest run 7: no candidate, before = after, no times.
      {"run of seven", 7, nullptr, {0, 0, 9, 9, 8, 8, 0, 0}},
      // Disabled by presence, even empty: all zeros.
      {"disabled", 12, "", {}},
  };
  for (const Case& k : cases) {
    std::optional<ScopedEnv> disable;
    if (k.disable != nullptr) disable.emplace("QUENLOR_DISABLE_CERTIFIED_TERMINAL_RUN_COLLAPSE", k.disable);
    TerminalDwaFamilies families = run_families(k.runs);
    const auto stats = families.l2p->artifact.stats();
    EXPECT_EQ(collapse_certified_terminal_runs(families, *c.table, *c.analysis, c.templates.templates,
        StaticCompileSettings::read(), ParserDwaSettings::read()), k.expected)
        << k.name;
    EXPECT_EQ(families.l2p->artifact.stats(), stats) << k.name;
  }
  TerminalDwaFamilies none;
  EXPECT_EQ(collapse_certified_terminal_runs(none, *c.table, *c.analysis, c.templates.templates,
      StaticCompileSettings::read(), ParserDwaSettings::read()),
            TerminalRunCollapseReport{});
}

// Without templates every parser effect is empty; a cut certified on them
// would let the direct-regular acceptance read "aa" as "a" in a b*.
TEST(TerminalRunCollapse, NothingIsCertifiedWithoutTemplates) {
  const Compiled c = compile_parser_lane(direct_regular_grammar());
  ASSERT_TRUE(c.templates.templates.dfas.empty());
  TerminalDwaFamilies families = run_families(10);
  const auto stats = families.l2p->artifact.stats();
  const auto report = collapse_certified_terminal_runs(families, *c.table, *c.analysis, c.templates.templates,
      StaticCompileSettings::read(), ParserDwaSettings::read());
  EXPECT_EQ(report.candidates, 1u);
  EXPECT_EQ(report.caps, 0u);
  EXPECT_EQ(report.states_after, report.states_before);
  EXPECT_EQ(families.l2p->artifact.stats(), stats);
}

}  // namespace
}  // namespace quenlor::compiler

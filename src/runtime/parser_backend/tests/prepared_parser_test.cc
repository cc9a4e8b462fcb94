// Parsers prepared from compiler tables: advancing stack graphs through the
// prepared per-terminal programs gives the stacks of the LR table's own
// advance; the regular route keeps or refuses the stack coordinate.
#include <gtest/gtest.h>

#include <random>

#include "template_test_names.h"
#include "runtime/stack_support/coarse.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/templates/native_index.h"
#include "runtime/commit/template_advance.h"
#include "runtime/switches.h"
#include "runtime/parser_backend/embedding.h"
#include "runtime/parser_backend/prepared_parser.h"

namespace quenlor::runtime::parser_backend {
namespace {

// The advances check themselves against the literal run when the process asks.
bool literal_check() { return template_advance::TemplateLiteralSwitches::once().validate; }

std::set<Stack> values_of(const ParserGss& graph) {
  const auto stacks = graph.to_stacks(100000);
  EXPECT_TRUE(stacks.has_value());
  std::set<Stack> out;
  for (const auto& [values, acc] : *stacks) out.insert(values);
  return out;
}

TEST(PreparedParser, TemplateAdvanceMatchesTheTable) {
  std::mt19937 rng(73);
  std::size_t checked = 0;
  for_each_corpus_table(rng, 60, [&](std::size_t i, const char* construction, const GLRTable& table) {
    CompilerParts parts;
    parts.table = &table;
    parts.extra_ignored_terminal = 0;
    const auto prepared = from_compiler_parts(parts);
    if (!prepared) return;  // reductions that cascade without bound
    ++checked;
    ASSERT_EQ(prepared->state_count, table.num_states);
    // The preparation's inventory and the parser share each program.
    for (std::uint32_t t = 0; t < table.num_terminals; ++t) {
      ASSERT_EQ(prepared->fast_template_dfas_by_terminal[t]->source, prepared->template_dfas_by_terminal[t]);
    }
    ASSERT_EQ(prepared->template_dfas_by_terminal.size(), table.num_terminals);
    ASSERT_TRUE(prepared->link_grammar != nullptr);
    EXPECT_EQ(prepared->link_grammar->flat->scoped_ignores.at(0).front(), 0u);
    const std::set<Stack> reached = reached_stacks(table, rng, 5);
    const std::vector<Stack> stacks(reached.begin(), reached.end());
    for (int round = 0; round < 12; ++round) {
      std::vector<Stack> pick{stacks[rng() % stacks.size()]};
      for (int extra = round % 3; extra > 0; --extra) pick.push_back(stacks[rng() % stacks.size()]);
      const ParserGss graph = graph_of(pick);
      for (std::uint32_t t = 0; t < table.num_terminals; ++t) {
        std::set<Stack> expected;
        for (const Stack& s : pick) expected.merge(reference(table, s, t));
        const auto advanced = template_advance::advance_stacks_template_dfa(
            prepared->template_dfas_by_terminal, prepared->fast_template_dfas_by_terminal, graph, t, literal_check());
        ASSERT_TRUE(advanced.has_value());
        ASSERT_EQ(values_of(*advanced), expected)
            << "grammar " << i << " " << construction << " terminal " << t << " from "
            << parser_dwa::templates::bracketed_list(pick[0]);
        // The plain walk without prepared forms agrees.
        ASSERT_EQ(values_of(template_advance::advance_with_template(*prepared->template_dfas_by_terminal[t], graph,
                                                                    nullptr)),
                  expected);
      }
    }
  });
  EXPECT_GT(checked, 100u);
}

finite_automata::DFA looping_dfa() {
  finite_automata::DFA dfa;
  const auto s = dfa.add_state();
  dfa.add_transition(s, 0, s);
  return dfa;
}

// Retained template DFAs replace the table's programs only on the static
// backend and with one entry per terminal; among failing terminals the
// smallest is named. The profile line counts what was used.
TEST(PreparedParser, RetainedProgramsAndTheProfileLine) {
  using glr::testing::N;
  using glr::testing::T;
  // S -> a b c d e f g h, eight terminals in one rule.
  std::vector<grammar::Symbol> rhs;
  for (std::uint32_t t = 0; t < 8; ++t) rhs.push_back(T(t));
  const GLRTable table = glr::testing::build_table(parser_dwa::templates::testing::flat_grammar({{0, rhs}}, 8), "lalr");
  const std::uint32_t n = table.num_terminals;
  ASSERT_GE(n, 8u);
  finite_automata::DFA refuse_all;
  refuse_all.add_state();
  std::vector<std::optional<finite_automata::DFA>> dfas(n);
  dfas[5] = refuse_all;
  CompilerParts parts;
  parts.table = &table;
  parts.terminal_dfas = dfas;

  struct Row {
    bool use_retained;
    std::size_t length;
    const char* retained;
  };
  for (const Row& row : {Row{true, n, "retained=1 "}, Row{false, n, "retained=0 "}, Row{true, n - 1, "retained=0 "}}) {
    parts.use_retained = row.use_retained;
    parts.terminal_dfas = std::span(dfas).first(row.length);
    const test_support::ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "");
    ::testing::internal::CaptureStderr();
    const auto prepared = from_compiler_parts(parts);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    EXPECT_NE(err.find("[quenlor/profile][native_template_pipeline] terminals=" + std::to_string(n) + " "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(row.retained), std::string::npos) << err;
    EXPECT_NE(err.find(" index_ms="), std::string::npos) << err;
    // Only the retained program refuses every stack: terminal 5 follows
    // "abcde" on the table, nowhere under its empty program.
    bool five_possible = false;
    for (const auto& r : prepared->parser->possible) five_possible = five_possible || r.contains(5);
    EXPECT_EQ(five_possible, std::string(row.retained) == "retained=0 ");
  }
  ::testing::internal::CaptureStderr();
  parts.use_retained = true;
  parts.terminal_dfas = dfas;
  EXPECT_TRUE(from_compiler_parts(parts).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no profile line unless asked";

  dfas[7] = looping_dfa();
  dfas[3] = looping_dfa();
  const auto failed = from_compiler_parts(parts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().rfind("terminal 3 template compilation failed: ", 0), 0u)
      << failed.error().message();
  EXPECT_NE(failed.error().message().find("; refusing table fallback"), std::string::npos);
}

// The preparation's error text, or what it raised.
std::string refusal_of(const CompilerParts& parts) {
  try {
    const auto prepared = from_compiler_parts(parts);
    return prepared ? std::string() : prepared.error().message();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The child embedding of a native preparation: its nullability is the
// table's root mark, and its finish returns from the completed child. The
// finish walked before the terminals gives the parser the walk beside them
// gives, and the same refusal once the finish passes the characterization
// bound.
TEST(PreparedParser, NativeEmbeddingFollowsTheRootMark) {
  std::mt19937 rng(11);
  std::size_t embedded = 0, refused = 0;
  for (const auto& grammar : parser_dwa::templates::testing::grammar_corpus(rng, 12)) {
    const GLRTable table = glr::testing::build_table(grammar, "lalr");
    for (const bool nullable : {false, true}) {
      CompilerParts parts;
      parts.table = &table;
      parts.root_marks.root_nullable = nullable;
      const auto prepared = from_compiler_parts(parts);
      parts.finish_first = true;
      const auto first = from_compiler_parts(parts);
      ASSERT_EQ(prepared.has_value(), first.has_value());
      if (!prepared) continue;  // reductions that cascade without bound
      ASSERT_EQ(prepared->template_dfas_by_terminal.size(), first->template_dfas_by_terminal.size());
      for (std::size_t t = 0; t < first->template_dfas_by_terminal.size(); ++t) {
        EXPECT_EQ(*prepared->template_dfas_by_terminal[t], *first->template_dfas_by_terminal[t]);
      }
      {
        const test_support::ScopedEnv small("QUENLOR_CHARACTERIZATION_MAX_WORDS", "1");
        const std::string walked_first = refusal_of(parts);
        parts.finish_first = false;
        EXPECT_EQ(refusal_of(parts), walked_first);
        refused += walked_first.find("QUENLOR_CHARACTERIZATION_MAX_WORDS") != std::string::npos ? 1 : 0;
      }
      const auto& embedding = prepared->parser->embedding;
      ASSERT_EQ(embedding == nullptr, first->parser->embedding == nullptr);
      if (!embedding) continue;
      ++embedded;
      EXPECT_EQ(embedding->nullable, nullable);
      EXPECT_TRUE(embedding->return_pop == 1 || embedding->return_pop == 2);
      EXPECT_EQ(embedding->finish_view.symbols, table.num_states);
      EXPECT_EQ(*embedding->finish, *first->parser->embedding->finish);
    }
  }
  EXPECT_GE(embedded, 6u);
  EXPECT_GE(refused, 6u);
}

TEST(PreparedParser, RegularRouteAndItsCoordinate) {
  grammar::DirectRegularAutomaton automaton;
  automaton.states.resize(2);
  automaton.states[0].transitions[0] = {1};
  automaton.states[1].is_accepting = true;
  automaton.start_states = {0};
  GLRTable table;
  table.num_terminals = 1;
  table.num_states = 3;  // the item alphabet: start plus two states
  CompilerParts parts;
  parts.table = &table;
  parts.direct_regular = &automaton;
  parts.preserve_state_coordinate = true;
  const auto kept = from_compiler_parts(parts);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->parser->state_count, 3u);
  EXPECT_EQ(kept->link_grammar, nullptr);
  // The embedding: every terminal enters, the return pops the one item, and
  // the start item does not finish.
  ASSERT_NE(kept->parser->embedding, nullptr);
  EXPECT_FALSE(kept->parser->embedding->nullable);
  EXPECT_EQ(kept->parser->embedding->return_pop, 1u);
  EXPECT_EQ(kept->parser->embedding->entries, (std::set<std::uint32_t>{0}));
  EXPECT_EQ(kept->parser->embedding->finish, kept->parser->completion_template);
  EXPECT_TRUE(kept->fast_template_dfas_by_terminal.at(0) != nullptr);
  // One item on the stack: the terminal replaces the start item by state 1.
  const auto advanced = template_advance::advance_stacks_template_dfa(
      kept->template_dfas_by_terminal, kept->fast_template_dfas_by_terminal, graph_of({{0}}), 0, literal_check());
  ASSERT_TRUE(advanced.has_value());
  EXPECT_EQ(values_of(*advanced), (std::set<Stack>{{2}}));
  table.num_states = 5;
  const auto changed = from_compiler_parts(parts);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(),
            "template conversion would change a composed parser's stack coordinate");
  parts.preserve_state_coordinate = false;
  const auto free = from_compiler_parts(parts);
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->state_count, 5u);
  EXPECT_EQ(free->parser->state_count, 3u);

  // A start marked nullable: the embedding's finish also pops the start
  // item, which the completion alone does not finish.
  parts.root_marks.root_nullable = true;
  const auto marked = from_compiler_parts(parts);
  ASSERT_TRUE(marked.has_value());
  const auto& embedding = *marked->parser->embedding;
  EXPECT_TRUE(embedding.nullable);
  EXPECT_FALSE(marked->parser->finished(graph_of({{0}})));
  EXPECT_TRUE(embedding.finish_view.admits(graph_of({{0}})));
  EXPECT_TRUE(embedding.finish_view.admits(graph_of({{2}})));
  EXPECT_FALSE(embedding.finish_view.admits(graph_of({{1}})));
  // An accepting start state makes it nullable without the mark.
  parts.root_marks.root_nullable = false;
  automaton.states[0].is_accepting = true;
  const auto accepting = from_compiler_parts(parts);
  ASSERT_TRUE(accepting.has_value());
  EXPECT_TRUE(accepting->parser->embedding->nullable);
}

// The stacks a prepared parser holds along random walks from [0], read top
// first, are all admitted by the coarse certificate of the link grammar's
// stack effects. Returns the number of stacks checked.
std::size_t walk_through_certificate(const PreparedTemplateParser& prepared, std::mt19937& rng, int walks) {
  const auto& effects = prepared.link_grammar->flat->stack_effects;
  const auto certificate =
      compiler::boundary_stack_support::certify(std::vector<std::uint32_t>{0}, effects->effects, effects->states);
  EXPECT_TRUE(certificate.has_value()) << certificate.error();
  if (!certificate) return 0;
  std::size_t checked = 0;
  for (int walk = 0; walk < walks; ++walk) {
    ParserGss graph = graph_of({{0}});
    for (int step = 0; step < 10; ++step) {
      std::vector<ParserGss> next;
      for (std::uint32_t t = 0; t < prepared.terminal_count; ++t) {
        auto advanced = template_advance::advance_stacks_template_dfa(
            prepared.template_dfas_by_terminal, prepared.fast_template_dfas_by_terminal, graph, t, literal_check());
        if (advanced && !values_of(*advanced).empty()) next.push_back(std::move(*advanced));
      }
      if (next.empty()) break;
      graph = std::move(next[rng() % next.size()]);
      for (const Stack& stack : values_of(graph)) {
        if (stack.size() > 40) return checked;
        ++checked;
        const Stack top_first(stack.rbegin(), stack.rend());
        EXPECT_TRUE(certificate->domain.accepts(top_first)) << parser_dwa::templates::bracketed_list(stack);
      }
    }
  }
  return checked;
}

// Native preparations carry the effects of their table's index.
TEST(PreparedParser, NativeStackEffects) {
  std::mt19937 rng(124);
  std::size_t prepared_count = 0, stacks = 0;
  for_each_corpus_table(rng, 40, [&](std::size_t, const char*, const GLRTable& table) {
    CompilerParts parts;
    parts.table = &table;
    const auto prepared = from_compiler_parts(parts);
    if (!prepared) return;  // reductions that cascade without bound
    ++prepared_count;
    ASSERT_NE(prepared->link_grammar, nullptr);
    const auto& effects = prepared->link_grammar->flat->stack_effects;
    ASSERT_NE(effects, nullptr);
    const auto index =
        parser_dwa::templates::NativeTableIndex::create(table, std::vector<bool>(table.num_terminals, true));
    ASSERT_EQ(*effects, *compiler::boundary_stack_support::CompilerEffects::from_index(*index));
    stacks += walk_through_certificate(*prepared, rng, 4);
  });
  EXPECT_GT(prepared_count, 60u);
  EXPECT_GT(stacks, 500u);

  // A builder error (here: more states than effects may name) leaves the
  // grammar without effects, and the preparation goes on.
  GLRTable wide = glr::testing::build_table(parser_dwa::templates::testing::grammar_corpus(rng, 1)[0], "lalr");
  wide.num_states = 50001;
  CompilerParts parts;
  parts.table = &wide;
  const auto prepared = from_compiler_parts(parts);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  ASSERT_NE(prepared->link_grammar, nullptr);
  EXPECT_EQ(prepared->link_grammar->flat->stack_effects, nullptr);
}

// Regular preparations (of random direct-regular automata whose table keeps
// an augmented root) carry the effects of their item programs.
TEST(PreparedParser, RegularStackEffects) {
  std::mt19937 rng(125);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  std::size_t stacks = 0;
  for (int round = 0; round < 120; ++round) {
    const std::uint32_t n = 1 + pick(6), terminals = 1 + pick(4);
    grammar::DirectRegularAutomaton automaton;
    automaton.states.resize(n);
    for (auto& state : automaton.states) {
      state.is_accepting = pick(3) == 0;
      for (std::uint32_t e = pick(4); e > 0; --e) state.transitions[pick(terminals)].push_back(pick(n));
      if (pick(3) == 0) state.epsilons.push_back(pick(n));
    }
    automaton.start_states = {pick(n)};
    GLRTable table;
    table.num_terminals = terminals;
    table.num_states = n + 1;
    table.rules = {grammar::Rule{0, {grammar::Symbol::nonterminal(1)}}, grammar::Rule{1, {}}};
    table.nonterminal_display_names = {"S'", "S"};
    CompilerParts parts;
    parts.table = &table;
    parts.direct_regular = &automaton;
    const auto prepared = from_compiler_parts(parts);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    ASSERT_NE(prepared->link_grammar, nullptr);
    const auto& effects = prepared->link_grammar->flat->stack_effects;
    ASSERT_NE(effects, nullptr);
    EXPECT_EQ(effects->states, n + 1);
    EXPECT_EQ(effects->terminals, terminals);
    // Accepting items are those the completion admits alone on the stack.
    for (std::uint32_t item = 0; item <= n; ++item) {
      const bool accepting = std::binary_search(effects->accepting.begin(), effects->accepting.end(), item);
      EXPECT_EQ(accepting, prepared->parser->finished(graph_of({{item}}))) << item;
    }
    stacks += walk_through_certificate(*prepared, rng, 3);
  }
  EXPECT_GT(stacks, 300u);
}

}  // namespace
}  // namespace quenlor::runtime::parser_backend

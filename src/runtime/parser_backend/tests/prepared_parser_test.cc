// Parsers prepared from compiler tables: advancing stack graphs through the
// prepared per-terminal programs gives the stacks of the LR table's own
// advance; the regular route keeps or refuses the stack coordinate.
#include <gtest/gtest.h>

#include <random>

#include "template_test_util.h"
#include "runtime/commit/template_advance.h"
#include "runtime/parser_backend/prepared_parser.h"

namespace quenlor::runtime::parser_backend {
namespace {

using glr::GLRTable;
using glr::ParserGss;
using parser_dwa::templates::testing::reached_stacks;
using parser_dwa::templates::testing::reference;
using parser_dwa::templates::testing::Stack;

ParserGss graph_of(const std::vector<Stack>& stacks) {
  std::vector<ParserGss::Stack> with_acc;
  for (const Stack& s : stacks) with_acc.push_back({s, {}});
  return ParserGss::from_stacks(with_acc);
}

std::set<Stack> values_of(const ParserGss& graph) {
  const auto stacks = graph.to_stacks(100000);
  EXPECT_TRUE(stacks.has_value());
  std::set<Stack> out;
  for (const auto& [values, acc] : *stacks) out.insert(values);
  return out;
}

TEST(PreparedParser, TemplateAdvanceMatchesTheTable) {
  std::mt19937 rng(73);
  const auto grammars = parser_dwa::templates::testing::grammar_corpus(rng, 60);
  std::size_t checked = 0;
  for (std::size_t i = 0; i < grammars.size(); ++i) {
    for (const char* construction : {"legacy", "lalr", "core-lac"}) {
      const GLRTable table = glr::testing::build_table(grammars[i], construction);
      CompilerParts parts;
      parts.table = &table;
      parts.extra_ignored_terminal = 0;
      const auto prepared = from_compiler_parts(parts);
      if (!prepared) continue;  // reductions that cascade without bound
      ++checked;
      ASSERT_EQ(prepared->state_count, table.num_states);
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
              prepared->template_dfas_by_terminal, prepared->fast_template_dfas_by_terminal, graph, t);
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
    }
  }
  EXPECT_GT(checked, 100u);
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
  // One item on the stack: the terminal replaces the start item by state 1.
  const auto advanced = template_advance::advance_stacks_template_dfa(
      kept->template_dfas_by_terminal, kept->fast_template_dfas_by_terminal, graph_of({{0}}), 0);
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
}

}  // namespace
}  // namespace quenlor::runtime::parser_backend

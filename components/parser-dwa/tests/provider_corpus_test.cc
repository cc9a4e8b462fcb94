// The template corpus's tables placed side by side behind one provider step
// like each table alone.
#include <gtest/gtest.h>

#include <random>

#include "provider_test_util.h"
#include "template_test_util.h"
#include "quenlor/glr/table/compose.h"
#include "quenlor/parser_dwa/templates/native_index.h"
#include "quenlor/parser_dwa/templates/native_program.h"

namespace quenlor::parser_dwa::templates::provider_corpus_test {

TEST(ProviderCorpus, SideBySideCorpusTablesStepLikeEachTable) {
  std::mt19937 rng(113);
  glr::testing::RandomTables random(113);
  std::vector<glr::GLRTable> corpus;
  for (const grammar::GrammarDef& grammar : testing::grammar_corpus(rng, 24)) {
    corpus.push_back(glr::testing::build_table(grammar, "lalr"));
  }
  std::size_t compared = 0;
  for (std::size_t first = 0; first < corpus.size(); first += 3) {
    std::vector<glr::GLRTable> tables;
    for (std::size_t k = first; k < std::min(corpus.size(), first + 1 + first % 4); ++k) tables.push_back(corpus[k]);
    const glr::testing::Placed placed(std::move(tables));
    glr::testing::check_side_by_side(placed, rng, random, compared);
    if (HasFailure()) return;
  }
  EXPECT_GT(compared, 500u);
}

}  // namespace quenlor::parser_dwa::templates::provider_corpus_test

namespace quenlor::parser_dwa::templates::provider_corpus_test {

// A corpus table as the child of a one-state parent: on the stacks walks
// reach, the finish-transfer program gives what the provider's Finish
// answers do (the parent's state below the child's part).
TEST(ProviderCorpus, FinishTransferRunsLikeTheProviderFinish) {
  std::mt19937 rng(114);
  std::size_t compared = 0;
  for (const grammar::GrammarDef& grammar : testing::grammar_corpus(rng, 30)) {
    for (const bool nullable : {false, true}) {
      std::vector<glr::GLRTable> tables = {glr::testing::make_table({1, 1, {}, {}, {}}),
                                           glr::testing::build_table(grammar, "lalr")};
      const glr::GLRTable& child = tables[1];
      const auto pop = glr::compose::subgrammar_child_return_pop(child, child.rules);
      ASSERT_TRUE(pop.has_value()) << pop.error();
      const auto index = NativeTableIndex::create(child, std::vector<bool>(child.num_terminals, true));
      ASSERT_TRUE(index.has_value());
      const auto finish = index->finish({nullable ? std::optional<std::uint32_t>(0) : std::nullopt, *pop});
      if (!finish) continue;  // a shape the finish transfer refuses
      const auto program = ProgramCompiler(false, true).compile(finish->characterization);
      ASSERT_TRUE(program.has_value()) << program.error();
      const glr::testing::Placed placed(std::move(tables), {{0, 0, 1, 0, *pop, nullable}});
      const glr::testing::Provider provider = placed.provider();
      const std::uint32_t offset = placed.offsets[1];
      for (const testing::Stack& stack : testing::reached_stacks(placed.tables[1], rng, 8)) {
        testing::Stack global{0};
        for (std::uint32_t v : stack) global.push_back(v + offset);
        std::set<testing::Stack> expected;
        for (const testing::Stack& left : testing::run_program(*program, stack)) {
          testing::Stack below{0};
          for (std::uint32_t v : left) below.push_back(v + offset);
          expected.insert(below);
        }
        const auto got = glr::advance_provider_traversal(provider, testing::graph_of({global}),
                                                         glr::ScopedParserSymbol(glr::scoped::Finish{1}), false);
        EXPECT_EQ(testing::stacks_of(got.stacks), expected) << "nullable " << nullable << " stack size " << stack.size();
        ++compared;
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(compared, 300u);
}

}  // namespace quenlor::parser_dwa::templates::provider_corpus_test

// Embeddings of child parsers: finishing a complete child on top of a parent
// entry returns exactly to that entry, whatever the grammar; the errors.
#include <gtest/gtest.h>

#include <random>

#include "template_test_names.h"
#include "runtime/parser_backend/embedding.h"

namespace quenlor::runtime::parser_backend {
namespace {

TEST(Embedding, FinishingACompleteChildReturnsToItsParent) {
  constexpr std::uint32_t kParent = 999;
  std::mt19937 rng(102);
  const ProgramCompiler compiler;
  std::size_t complete = 0, checked = 0;
  for_each_corpus_table(rng, 40, [&](std::size_t i, const char* construction, const GLRTable& table) {
    std::vector<bool> selected(table.num_terminals, true);
    selected[0] = false;
    const auto index = NativeTableIndex::create(table, selected);
    ASSERT_TRUE(index.has_value());
    const auto return_pop = index->canonical_return_pop();
    ASSERT_TRUE(return_pop.has_value()) << return_pop.error();
    const auto completion = index->completion();
    if (!completion) return;
    const auto end = compiler.compile(*completion);
    ASSERT_TRUE(end.has_value());
    for (const bool nullable : {false, true}) {
      const auto embedding = TemplateEmbedding::from_index(*index, compiler, nullable, *return_pop);
      if (!embedding) {
        EXPECT_NE(embedding.error().find("re-reduction cycle"), std::string::npos) << embedding.error();
        continue;
      }
      EXPECT_EQ(embedding->entries.size(), table.num_terminals - 1u);
      EXPECT_FALSE(embedding->entries.contains(0));
      for (const Stack& stack : reached_stacks(table, rng, 3)) {
        Stack placed{kParent};
        placed.insert(placed.end(), stack.begin(), stack.end());
        const bool done = !run_program(*end, stack).empty() || (nullable && stack == Stack{0});
        complete += done;
        ++checked;
        ASSERT_EQ(stacks_of(embedding->finish_view.advance(graph_of({placed}))),
                  done ? std::set<Stack>{{kParent}} : std::set<Stack>{})
            << "grammar " << i << " " << construction << " stack " << parser_dwa::templates::bracketed_list(stack);
      }
    }
  });
  EXPECT_GT(complete, 100u);
  EXPECT_GT(checked, complete);
}

TEST(Embedding, Errors) {
  // S' -> S, S -> a: state 0 --a--> 2, 2 reduces S at end of input, 0
  // --S--> 1 accepts.
  const GLRTable table = glr::testing::build_table(
      parser_dwa::templates::testing::flat_grammar({{0, {glr::testing::T(0)}}}, 1), "lalr");
  const auto index = NativeTableIndex::create(table, {true});
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(TemplateEmbedding::from_index(*index, ProgramCompiler(), false, 3).error(),
            "finish transfer requires canonical return_pop 1|2, got 3");
  const auto pops_far = std::make_shared<const CommitTemplateDfas>(
      CommitTemplateDfas{template_dfa({{false, {{7, 1}}}, {true, {}}}), DFA({}, 0), DFA({}, 0), {}, {}, {}});
  EXPECT_EQ(TemplateEmbedding::create(false, 2, {}, pops_far, 3).error(),
            "Compilation error: template stack symbol 7 outside alphabet 3");
  const auto made = TemplateEmbedding::create(true, 1, {0}, pops_far, 8);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->finish_view.symbols, 8u);
  EXPECT_EQ(made->finish, pops_far);
}

}  // namespace
}  // namespace quenlor::runtime::parser_backend

// The completion template: on the template corpus it accepts exactly the
// stacks a table accepts at the end of input and runs like the native
// completion program; then its refusals.
#include <gtest/gtest.h>

#include <random>

#include "quenlor/glr/parser/step.h"
#include "template_test_util.h"
#include "quenlor/parser_dwa/templates/completion.h"
#include "quenlor/parser_dwa/templates/native_index.h"
#include "quenlor/parser_dwa/templates/native_program.h"

namespace quenlor::parser_dwa::templates::completion_template_test {

using glr::Action;
using glr::GLRTable;
using testing::Stack;

TEST(CompletionTemplate, CorpusAcceptsWhatTheTableAccepts) {
  std::mt19937 rng(113);
  std::size_t built = 0, stacks = 0, accepted = 0;
  for (const grammar::GrammarDef& grammar : testing::grammar_corpus(rng, 60)) {
    const GLRTable table = glr::testing::build_table(grammar, "lalr");
    const auto completion = compile_completion_template(table);
    if (!completion) continue;  // a finish no bounded template describes
    ++built;
    const auto index = NativeTableIndex::create(table, std::vector<bool>(table.num_terminals, true));
    ASSERT_TRUE(index.has_value());
    const auto domain = index->completion();
    ASSERT_TRUE(domain.has_value()) << domain.error();
    const auto native = ProgramCompiler(false, true).compile(*domain);
    ASSERT_TRUE(native.has_value()) << native.error();
    for (const Stack& stack : testing::reached_stacks(table, rng, 12)) {
      const bool finishes = glr::stacks_finished(table, glr::ParserGss::from_single_stack(stack, {}));
      const std::set<Stack> ran = testing::run_program(*completion, stack);
      EXPECT_EQ(!ran.empty(), finishes) << built;
      EXPECT_EQ(ran, testing::run_program(*native, stack)) << built;
      ++stacks;
      accepted += finishes;
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(built, 40u);
  EXPECT_GT(accepted, 50u);
  EXPECT_GT(stacks, accepted);
}

TEST(CompletionTemplate, Refusals) {
  using glr::testing::make_table;
  GLRTable control = make_table({1, 1, {{0, glr::kEndOfInput, Action::accept()}}, {}, {}});
  control.control_terminals.insert(0);
  EXPECT_EQ(compile_completion_template(control).error(),
            "standalone completion templates do not support linker-control closure");
}

}  // namespace quenlor::parser_dwa::templates::completion_template_test

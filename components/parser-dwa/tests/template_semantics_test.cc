// The meaning of a template: running a terminal's template DFA over a
// concrete stack (pops matched top first, 0x7FFFFFFE matching any entry,
// then the pushes), and running its commit program, must each give exactly
// the stacks the GLR reference advance gives for that stack and terminal. Checked on hand-written and random
// grammars under the three table constructions, on stacks reached by random
// parses, and on random tables with every action kind.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "template_test_util.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/templates/characterize.h"
#include "quenlor/parser_dwa/templates/commit_template.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "quenlor/parser_dwa/templates/native_program.h"

namespace quenlor::parser_dwa::templates {
namespace {

using glr::GLRTable;
using testing::reached_stacks;
using testing::reference;
using testing::run_program;
using testing::run_template;
using testing::Stack;
using ::quenlor::test_support::ScopedEnv;

std::string text(const std::set<Stack>& stacks) {
  std::string s;
  for (const Stack& st : stacks) s += bracketed_list(st) + " ";
  return s;
}

// Compares every terminal's template with the reference on `stacks`.
// False when the table has a terminal whose reductions can climb down the
// stack without bound (a re-reduction cycle), which has no finite template.
bool expect_templates_agree(const GLRTable& table, const std::set<Stack>& stacks, const std::string& where) {
  CharacterizationMap map;
  try {
    map = characterize_terminals_profiled(table, table.num_terminals).first;
  } catch (const InternalInvariantViolation& e) {
    EXPECT_NE(std::string(e.what()).find("contains a reduction cycle"), std::string::npos) << where << e.what();
    return false;
  }
  const Templates templates = Templates::from_characterizations(map);
  const ProgramCompiler compiler;
  for (std::uint32_t t = 0; t < table.num_terminals; ++t) {
    const DFA& dfa = templates.dfas.at(t);
    for (const Stack& stack : stacks) {
      const auto expected = reference(table, stack, t);
      const auto got = run_template(dfa, stack);
      EXPECT_EQ(got, expected) << where << " terminal " << t << " stack " << bracketed_list(stack)
                               << "\ntemplate: " << text(got) << "\nreference: " << text(expected);
      if (got != expected) return true;
    }
    // The same effect as a commit program: from the template with its
    // defaults specialized, and compiled natively from the characterization.
    auto program_agrees = [&](const Expected<CommitTemplateDfas, std::string>& program, const char* road) {
      EXPECT_TRUE(program.has_value()) << where << " terminal " << t << " " << road << ": " << program.error();
      if (!program) return false;
      for (const Stack& stack : stacks) {
        const auto expected = reference(table, stack, t);
        const auto got = run_program(*program, stack);
        EXPECT_EQ(got, expected) << where << " terminal " << t << " " << road << " stack " << bracketed_list(stack)
                                 << "\nprogram: " << text(got) << "\nreference: " << text(expected);
        if (got != expected) return false;
      }
      return true;
    };
    const DFA specialized = specialize_template_dfa_defaults_for_commit_determinized(dfa);
    const auto split = dense_split(specialized);
    if (!program_agrees(split, "split")) return true;
    const auto reference_split = try_split_commit_template_dfas(specialized);
    EXPECT_TRUE(reference_split.has_value()) << where << " terminal " << t;
    if (reference_split) assert_same_split(*split, *reference_split);
    if (!program_agrees(compiler.compile(map.at(t)), "native")) return true;
  }
  return true;
}

const char* const kConstructions[] = {"legacy", "lalr", "core-lac"};

void check_grammar_corpus(const std::string& label) {
  std::mt19937 rng(69);
  const std::vector<grammar::GrammarDef> grammars = testing::grammar_corpus(rng, 304);
  std::size_t checked = 0, refused = 0;
  for (std::size_t i = 0; i < grammars.size(); ++i) {
    for (const char* construction : kConstructions) {
      const GLRTable table = glr::testing::build_table(grammars[i], construction);
      const std::string where = label + " grammar " + std::to_string(i) + " " + construction;
      (expect_templates_agree(table, reached_stacks(table, rng, 6), where) ? checked : refused) += 1;
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Unbounded reduction cascades are the exception among these grammars.
  EXPECT_GT(checked, 4 * refused) << label << ": " << checked << " checked, " << refused << " refused";
}

TEST(TemplateSemantics, GrammarTablesMatchTheReferenceAdvance) { check_grammar_corpus("defaults"); }

TEST(TemplateSemantics, SwitchesKeepTheMeaningAndTheChecksQuiet) {
  ScopedEnv a("QUENLOR_VALIDATE_COMPILER_TEMPLATES", "1");
  ScopedEnv b("QUENLOR_VALIDATE_TEMPLATE_QUOTIENT", "1");
  ScopedEnv c("QUENLOR_VALIDATE_CHARACTERIZATION_QUOTIENT", "1");
  ScopedEnv d("QUENLOR_VALIDATE_SPARSE_ACTION_SIGNATURES", "1");
  {
    ScopedEnv off("QUENLOR_DISABLE_CHARACTERIZATION_QUOTIENT", "1");
    check_grammar_corpus("quotient off");
  }
  ScopedEnv skip("QUENLOR_SKIP_TEMPLATE_MINIMIZE", "1");
  check_grammar_corpus("minimize skipped");
}

// Random tables reach every action kind (guarded shifts with guards out of
// order or deeper than the pop, replace-shifts, splits, skips) on arbitrary
// stacks. Forwarded shifts only arise from table construction, where the
// pair's meaning holds; the random ones are left out.
TEST(TemplateSemantics, RandomTablesMatchTheReferenceAdvance) {
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    glr::testing::RandomTables random(seed);
    GLRTable table = random.table(8, 3, 4);
    table.forwarded_shifts.clear();
    std::set<Stack> stacks{{}};
    for (int i = 0; i < 40; ++i) {
      Stack s(1 + random.pick(6));
      for (auto& v : s) v = random.pick(8);
      stacks.insert(s);
    }
    EXPECT_TRUE(expect_templates_agree(table, stacks, "seed " + std::to_string(seed)));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace quenlor::parser_dwa::templates

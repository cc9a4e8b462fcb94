// Disallowed follows of scoped template programs: hand-made programs
// (exact, open and appended tops, control closure, relocated scopes), the
// errors, budgets that run out anywhere, and the programs of grammar tables
// against the follows their parses show.
#include <gtest/gtest.h>

#include <random>

#include "compiler/composition/template_follow_support.h"
#include "runtime/parser_backend/composition.h"
#include "template_test_util.h"

namespace quenlor::compiler::template_follow_support {
namespace {

using parser_dwa::templates::CommitTemplateDfas;
using parser_dwa::templates::DFA;
using parser_dwa::templates::push_label;
using parser_dwa::templates::testing::template_dfa;
using runtime::parser_backend::ScopedProgram;
using Links = std::vector<std::optional<std::uint32_t>>;
using Source = std::shared_ptr<const CommitTemplateDfas>;

// Reads `read` on top and pushes `push` (local symbols); its only top is
// `push`. With `finishes` false the push ends in a state that does not
// accept: no top at all.
Source read_push(std::int32_t read, std::uint32_t push, bool finishes = true) {
  return std::make_shared<const CommitTemplateDfas>(
      CommitTemplateDfas{template_dfa({{false, {}}}), template_dfa({{false, {{read, 1}}}, {false, {}}}),
                         template_dfa({{false, {{push_label(push), 1}}}, {finishes, {}}}), Links{0},
                         Links{std::nullopt}, Links{std::nullopt, 0}});
}
// Pops `label` and ends: whatever lay below is on top.
Source pop_then_end(std::int32_t label) {
  return std::make_shared<const CommitTemplateDfas>(
      CommitTemplateDfas{template_dfa({{false, {{label, 1}}}, {true, {}}}), DFA({}, 0), DFA({}, 0), {}, {}, {}});
}

ScopedProgram scoped(Source source, std::uint32_t offset = 0, std::uint32_t symbols = 4,
                     std::optional<std::uint32_t> append_push = std::nullopt) {
  auto program = ScopedProgram::prepare(std::move(source), symbols);
  EXPECT_TRUE(program.has_value()) << program.error().message();
  ScopedProgram out = offset ? *program->relocated(offset) : *program;
  out.append_push = append_push;
  return out;
}

DisallowedRows run(const std::vector<ScopedProgram>& programs, std::size_t ordinary,
                   std::uint64_t budget = kCompositionFollowBudget) {
  auto rows = disallowed_scoped(programs, ordinary, budget);
  EXPECT_TRUE(rows.has_value()) << rows.error();
  return rows ? *rows : DisallowedRows{};
}

TEST(TemplateFollowSupport, RowsOfHandMadePrograms) {
  // 1 -> 2 -> 3 -> 1: each program reads the top the previous one pushes.
  const ScopedProgram a = scoped(read_push(1, 2)), b = scoped(read_push(2, 3)), c = scoped(read_push(3, 1));
  const struct {
    const char* name;
    std::vector<ScopedProgram> programs;
    std::size_t ordinary;
    DisallowedRows expected;
  } cases[] = {
      {"exact tops", {a, b, c}, 3, {{0, 2}, {0, 1}, {1, 2}}},
      // Ending without a push leaves any top: such a program excludes
      // nothing, but is itself excluded by what cannot precede it.
      {"open tops", {a, scoped(pop_then_end(2)), c}, 3, {{0, 2}, {}, {1, 2}}},
      {"appended push replaces open tops", {a, scoped(pop_then_end(2), 0, 4, 3), c}, 3, {{0, 2}, {0, 1}, {1, 2}}},
      {"exact empty tops exclude every program", {a, scoped(read_push(0, 3, false)), c}, 3,
       {{0, 1, 2}, {0, 1, 2}, {1, 2}}},
      // b between a and c: after a the control program may push 3, which c
      // reads; after c it never runs.
      {"control closure", {a, c, b}, 2, {{0}, {1}}},
      {"open control program stops the closure", {a, c, scoped(pop_then_end(2))}, 2, {{}, {1}}},
      // a and c' live at offset 4 of an 8-symbol space, b at 0: a leaves 6,
      // which c' reads as its local 2; b reads 2 in its own range only.
      {"relocated scopes",
       {scoped(read_push(1, 2), 4), scoped(read_push(2, 1), 4), scoped(read_push(2, 3))},
       3,
       {{0, 2}, {1, 2}, {0, 1, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.programs, c.ordinary), c.expected) << c.name;
}

TEST(TemplateFollowSupport, MalformedProgramsAreErrors) {
  const ScopedProgram base = scoped(read_push(1, 2));
  auto with_source = [&](CommitTemplateDfas source) {
    ScopedProgram p = base;
    p.source = std::make_shared<const CommitTemplateDfas>(std::move(source));
    return p;
  };
  CommitTemplateDfas off_graph = *base.source, plain_push = *base.source, push_off_graph = *base.source;
  off_graph.pop_to_read = Links{5};
  plain_push.push = template_dfa({{false, {{2, 1}}}, {true, {}}});
  push_off_graph.push = template_dfa({{false, {{push_label(1), 7}}}, {true, {}}});
  const struct {
    const char* name;
    std::vector<ScopedProgram> programs;
    std::size_t ordinary;
    const char* error;
  } cases[] = {
      {"split", {base}, 2, "invalid ordinary/control split"},
      {"link outside", {base, with_source(off_graph)}, 2, "template support state leaves its graph"},
      {"plain push label", {with_source(plain_push)}, 1, "PUSH support has a non-PUSH label"},
      {"push outside", {base, with_source(push_off_graph)}, 1, "PUSH support edge leaves its graph"},
  };
  for (const auto& c : cases) {
    const auto rows = disallowed_scoped(c.programs, c.ordinary, kCompositionFollowBudget);
    ASSERT_FALSE(rows.has_value()) << c.name;
    EXPECT_EQ(rows.error(), c.error) << c.name;
  }
}

TEST(TemplateFollowSupport, ExhaustedBudgetsOnlyDropExclusions) {
  const std::vector<ScopedProgram> programs{scoped(read_push(1, 2)), scoped(read_push(3, 1)),
                                            scoped(read_push(2, 3))};
  const DisallowedRows full = run(programs, 3);
  ASSERT_EQ(full, (DisallowedRows{{0, 1}, {1, 2}, {0, 2}}));
  bool partial_row = false;
  for (std::uint64_t budget = 0; budget < 60; ++budget) {
    const DisallowedRows rows = run(programs, 3, budget);
    ASSERT_EQ(rows.size(), full.size());
    for (std::size_t m = 0; m < rows.size(); ++m) {
      ASSERT_TRUE(std::includes(full[m].begin(), full[m].end(), rows[m].begin(), rows[m].end()))
          << "budget " << budget << " row " << m;
      partial_row = partial_row || (!rows[m].empty() && rows[m].size() < full[m].size());
    }
  }
  EXPECT_TRUE(partial_row);
  EXPECT_EQ(run(programs, 3, 59), full);
  // With controls an exhausted budget empties the rows still to come.
  std::vector<ScopedProgram> with_control = programs;
  with_control.push_back(scoped(read_push(0, 0)));
  const DisallowedRows closed = run(with_control, 3);
  for (std::uint64_t budget = 0; budget < 80; ++budget) {
    const DisallowedRows rows = run(with_control, 3, budget);
    for (std::size_t m = 0; m < rows.size(); ++m) {
      ASSERT_TRUE(std::includes(closed[m].begin(), closed[m].end(), rows[m].begin(), rows[m].end()));
    }
  }
}

// Every pair (a, b) seen in a parse, a then b from a stack some random parse
// reached, is never excluded; the programs still exclude pairs.
TEST(TemplateFollowSupport, TableProgramsNeverExcludeAParsedFollow) {
  namespace tt = parser_dwa::templates::testing;
  std::mt19937 rng(115);
  std::size_t excluded = 0, checked = 0;
  for (const grammar::GrammarDef& grammar : tt::grammar_corpus(rng, 30)) {
    const glr::GLRTable table = glr::testing::build_table(grammar, "lalr");
    const auto relations = runtime::parser_backend::compile_table_relations(table);
    if (!relations) continue;
    const std::uint32_t n = table.num_terminals;
    std::vector<ScopedProgram> programs;
    for (std::uint32_t t = 0; t < n; ++t) programs.push_back(scoped((*relations)[t], 0, table.num_states));
    const DisallowedRows rows = run(programs, n);
    ASSERT_EQ(rows.size(), n);
    for (const auto& row : rows) excluded += row.size();
    for (const tt::Stack& stack : tt::reached_stacks(table, rng, 6)) {
      for (std::uint32_t a = 0; a < n; ++a) {
        for (const tt::Stack& after : tt::reference(table, stack, a)) {
          for (std::uint32_t b = 0; b < n; ++b) {
            if (tt::reference(table, after, b).empty()) continue;
            ++checked;
            ASSERT_FALSE(std::binary_search(rows[a].begin(), rows[a].end(), b))
                << "terminal " << b << " follows " << a << " on a parsed stack";
          }
        }
      }
    }
  }
  EXPECT_GT(excluded, 20u);
  EXPECT_GT(checked, 200u);
}

TEST(TemplateFollowSupport, RowsAsDisallowedFollows) {
  const auto follows = rows_as_disallowed_follows({{1, 4}, {}, {0}}, 3);
  ASSERT_EQ(follows.size(), 2u);
  EXPECT_EQ(follows.at(0).to_u32_vec(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(follows.at(2).to_u32_vec(), std::vector<std::uint32_t>{0});
  EXPECT_EQ(follows.at(0).len(), 3u);
}

}  // namespace
}  // namespace quenlor::compiler::template_follow_support

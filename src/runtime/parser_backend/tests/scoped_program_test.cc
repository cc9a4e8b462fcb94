// Scoped programs: coordinate checks, relocation and admission within a
// label range.
#include <gtest/gtest.h>

#include "template_test_util.h"
#include "runtime/parser_backend/scoped_program.h"

namespace quenlor::runtime::parser_backend {
namespace {

using parser_dwa::templates::CommitTemplateDfas;
using parser_dwa::templates::DFA;
using parser_dwa::templates::testing::template_dfa;
using parser_dwa::templates::testing::graph_of;

// Pops 1 then 2 (local labels).
std::shared_ptr<const CommitTemplateDfas> pop_1_2() {
  return std::make_shared<const CommitTemplateDfas>(CommitTemplateDfas{
      template_dfa({{false, {{1, 1}}}, {false, {{2, 2}}}, {true, {}}}), DFA({}, 0), DFA({}, 0), {}, {}, {}});
}

TEST(ScopedProgram, Coordinates) {
  auto program = ScopedProgram::prepare(pop_1_2(), 4);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->symbols, 4u);
  EXPECT_EQ(ScopedProgram::prepare(pop_1_2(), 2).error().message(), "template stack symbol 2 outside alphabet 2");
  const struct {
    std::uint32_t offset, symbols;
    std::optional<std::uint32_t> push;
    std::uint32_t states;
    bool ok;
  } cases[] = {
      {6, 4, std::nullopt, 10, true},  {7, 4, std::nullopt, 10, false}, {0, 0, std::nullopt, 10, false},
      {0, 4, 9, 10, true},             {0, 4, 10, 10, false},
  };
  for (const auto& c : cases) {
    ScopedProgram p = *program;
    p.offset = c.offset;
    p.symbols = c.symbols;
    p.append_push = c.push;
    const auto checked = p.validate_coordinate(c.states);
    EXPECT_EQ(!checked.has_value(), c.ok) << c.offset << " " << c.symbols;
    if (checked) EXPECT_EQ(checked->message(), "scoped program lies outside parser coordinate");
  }
  ScopedProgram p = *program;
  p.offset = 5;
  EXPECT_EQ(p.relocated(0xFFFFFFFF).error().message(), "scoped program offset overflow");
  p.offset = 0;
  p.append_push = 0xFFFFFFF0;
  EXPECT_EQ(p.relocated(0x20).error().message(), "CALL output offset overflow");
  p.append_push = 3;
  EXPECT_EQ(p.relocated(0x7FFFFFFA).error().message(), "scoped program lies outside parser coordinate");
  const auto moved = p.relocated(10);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->offset, 10u);
  EXPECT_EQ(moved->append_push, std::optional<std::uint32_t>(13));
}

TEST(ScopedProgram, AdmitsWithinItsRange) {
  auto program = *ScopedProgram::prepare(pop_1_2(), 4);
  auto moved = *program.relocated(10);
  EXPECT_FALSE(moved.admits(glr::ParserGss()));
  EXPECT_TRUE(moved.admits(graph_of({{12, 11}})));
  EXPECT_FALSE(moved.admits(graph_of({{2, 1}})));
  EXPECT_TRUE(moved.admits(graph_of({{2, 1}, {0, 12, 11}})));
  EXPECT_FALSE(moved.admits(graph_of({{12, 3, 11}})));  // a foreign label ends the branch

  // Accepting at the start: a guard owner still needs a top in its range.
  auto any = *ScopedProgram::prepare(std::make_shared<const CommitTemplateDfas>(CommitTemplateDfas{
                                         template_dfa({{true, {}}}), DFA({}, 0), DFA({}, 0), {}, {}, {}}),
                                     4);
  auto guarded = *any.relocated(10);
  EXPECT_FALSE(guarded.admits(graph_of({{1}, {2}})));
  EXPECT_TRUE(guarded.admits(graph_of({{1}, {13}})));
  guarded.guard_owner = false;
  EXPECT_TRUE(guarded.admits(graph_of({{1}, {2}})));
}

}  // namespace
}  // namespace quenlor::runtime::parser_backend

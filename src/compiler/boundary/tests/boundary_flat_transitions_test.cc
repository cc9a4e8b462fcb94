// The boundary flat transition table: the state limit, serial and parallel
// filling, refusal of virtual runtimes, and equality with the ordinary table.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include "automata_support.h"
#include "compiler/boundary/crossing/flat_transitions.h"
#include "quenlor/terminal_dwa/core.h"

namespace quenlor::compiler::boundary_flat_transitions {
namespace {

// A chain over 'x' with a few side edges; the last state has no transition.
lexer::Tokenizer chain(std::uint32_t states) {
  lexer::DFA dfa(states);
  dfa.ensure_group_capacity(1);
  for (std::uint32_t s = 0; s + 1 < states; ++s) {
    dfa.add_transition(s, 'x', s + 1);
    if (s % 7 == 0) dfa.add_transition(s, static_cast<std::uint8_t>(128 + s % 100), (s * 31) % states);
  }
  dfa.overwrite_state_metadata(states - 1, lexer::testing::groups(1, {0}), base::BitSet(1));
  dfa.recompute_possible_futures();
  return lexer::Tokenizer::from_parts(std::move(dfa), 1, nullptr);
}

TEST(BoundaryFlatTransitions, StateLimit) {
  EXPECT_NE(build(chain(65536), false), nullptr);
  EXPECT_EQ(build(chain(65537), false), nullptr);
  EXPECT_EQ(build_bounded(chain(9), false, 8), nullptr);
}

TEST(BoundaryFlatTransitions, SerialAndParallelGiveTheOrdinaryTable) {
  tbb::task_arena arena(4);
  for (std::uint32_t n : {2047u, 2048u, 5000u}) {
    const lexer::Tokenizer t = chain(n);
    const SharedTable serial = build(t, false);
    SharedTable parallel;
    arena.execute([&] { parallel = build(t, true); });
    ASSERT_NE(serial, nullptr);
    ASSERT_NE(parallel, nullptr);
    EXPECT_EQ(*serial, *parallel) << n;
    EXPECT_EQ(*serial, *terminal_dwa::build_flat_transition_table(t)) << n;
    const std::vector<std::uint32_t> last(serial->end() - 256, serial->end());
    EXPECT_EQ(last, std::vector<std::uint32_t>(256, kNoTransition)) << "a state without transitions";
  }
}

TEST(BoundaryFlatTransitions, VirtualRuntimesAreRefused) {
  lexer::Tokenizer t = chain(4);
  std::vector<std::pair<lexer::Expr, std::uint32_t>> components;
  components.emplace_back(lexer::testing::lit("ab"), 0);
  ASSERT_TRUE(t.install_virtual_residual_components(components));
  ASSERT_TRUE(t.has_virtual_runtime());
  EXPECT_EQ(build(t, false), nullptr);
}

}  // namespace
}  // namespace quenlor::compiler::boundary_flat_transitions

// Direct-mask components appended to a tokenizer: alias groups, skipped
// groups, the two future modes and the coordinate rows of appended states.
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/virtual/direct_mask_components.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quenlor::lexer {
namespace direct_mask_components_test {

// "ab" as a one-group component: 0 -a-> 1 -b-> 2 (accepting).
std::shared_ptr<const DFA> ab_component() {
  const bool finals[] = {false, false, true};
  const bool futures[] = {true, true, false};
  DFA dfa = DFA::new_with_single_group_metadata(finals, futures, base::U8Set::from_bytes("ab"));
  dfa.add_transition(0, 'a', 1);
  dfa.add_transition(1, 'b', 2);
  return std::make_shared<const DFA>(std::move(dfa));
}

// `states` physical states over `terminals` terminals, no edges.
Tokenizer proxy(std::uint32_t states, std::uint32_t terminals) {
  DFA dfa(states);
  dfa.ensure_group_capacity(terminals);
  return Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
}

// Every one of `rows` rows holds (t, row) for each terminal t.
TerminalResidualCoordinates table(std::uint32_t rows, std::uint32_t terminals) {
  std::vector<ResidualRow> all(rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t t = 0; t < terminals; ++t) all[r].emplace_back(t, r);
  }
  return TerminalResidualCoordinates::from_rows_and_dfas(
      all, std::vector<std::shared_ptr<const DFA>>(terminals, std::make_shared<const DFA>(1)));
}

bool accepts(const Tokenizer& t, std::uint32_t state, std::uint32_t terminal) {
  return t.dfa().states()[state].finalizers.contains(terminal);
}

TEST(DirectMaskComponents, AliasGroupsShareOneCopy) {
  Tokenizer t = proxy(2, 8);
  EXPECT_TRUE(install_direct_mask_component_alias_groups(t, {}));
  EXPECT_EQ(t.num_states(), 2u);

  // The first group's entry is no state of its component: skipped, the
  // second still installed.
  ASSERT_TRUE(install_direct_mask_component_alias_groups(t, {{ab_component(), 9, {1}}, {ab_component(), 0, {3, 7}}}));
  ASSERT_EQ(t.num_states(), 5u);
  EXPECT_EQ(t.dfa().group_id_to_u8set()[7], t.dfa().group_id_to_u8set()[3]);
  EXPECT_EQ(t.dfa().group_id_to_u8set()[3], base::U8Set::from_bytes("ab"));
  EXPECT_TRUE(accepts(t, 4, 3) && accepts(t, 4, 7));
  EXPECT_FALSE(accepts(t, 4, 1));
  const auto& eps = t.dfa().states()[0].epsilon_targets;
  EXPECT_EQ(eps, std::vector<std::uint32_t>{2});
  // Incremental futures: state 0 gains exactly the group's terminals.
  EXPECT_TRUE(t.dfa().states()[0].possible_future_group_ids.contains(3));
  EXPECT_TRUE(t.dfa().states()[0].possible_future_group_ids.contains(7));
  EXPECT_FALSE(t.dfa().states()[0].possible_future_group_ids.contains(1));
}

TEST(DirectMaskComponents, IncomingEdgesRecomputeEveryFuture) {
  Tokenizer t = proxy(2, 4);
  t.dfa_mut().add_transition(1, 'z', 0);
  const test_support::ScopedEnv profile("QUENLOR_PROFILE_TOKENIZER_TIMING", "");
  const std::string err = test_support::stderr_of([&] {
    ASSERT_TRUE(install_direct_mask_components_shared(t, {{ab_component(), 0, 2}}));
  });
  EXPECT_TRUE(test_support::contains_all(err, {
      "[quenlor/profile][direct_mask_install] components=1 physical_components=1 appended_states=3 "
      "future_mode=full start_has_incoming=true incoming_scan_ms="}));
  // Recomputed: state 1 reaches terminal 2 through state 0.
  EXPECT_TRUE(t.dfa().states()[1].possible_future_group_ids.contains(2));
}

TEST(DirectMaskComponents, CoordinateRowsOfAppendedStates) {
  Tokenizer t = proxy(10, 6);
  t.set_terminal_residual_coordinates(table(10, 6));
  const std::shared_ptr<const DFA> ab = ab_component();
  ASSERT_TRUE(install_direct_mask_component_alias_groups(t, {{ab, 0, {2, 5}}}));
  const TerminalResidualCoordinates& c = *t.terminal_residual_coordinates();
  ASSERT_EQ(c.row_count(), 13u);
  for (std::size_t r = 0; r < 10; ++r) {
    for (const auto& [terminal, coordinate] : c.row(r)) EXPECT_TRUE(terminal != 2 && terminal != 5) << r;
    EXPECT_EQ(c.row(r).size(), 4u);
  }
  for (std::uint32_t s = 0; s < 3; ++s) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {{2, s}, {5, s}};
    EXPECT_EQ(std::vector(c.row(10 + s).begin(), c.row(10 + s).end()), want);
  }
  EXPECT_EQ((*c.terminal_dfas)[2], ab);
  EXPECT_EQ((*c.terminal_dfas)[5], ab);
  EXPECT_NE((*c.terminal_dfas)[1], ab);

  // A terminal in two groups: refused with a table, accepted without one.
  Tokenizer with = proxy(10, 6);
  with.set_terminal_residual_coordinates(table(10, 6));
  EXPECT_FALSE(install_direct_mask_component_alias_groups(with, {{ab, 0, {1, 4}}, {ab, 0, {4}}}));
  Tokenizer without = proxy(10, 6);
  EXPECT_TRUE(install_direct_mask_component_alias_groups(without, {{ab, 0, {1, 4}}, {ab, 0, {4}}}));
  EXPECT_EQ(without.num_states(), 16u);
}

}  // namespace direct_mask_components_test
}  // namespace quenlor::lexer

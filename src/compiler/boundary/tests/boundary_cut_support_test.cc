// The cut support against the follow-aware token support and the brute
// force on random compositions, and its own limits.
#include <gtest/gtest.h>

#include <string>

#include "boundary_harness.h"
#include "compiler/boundary/crossing/cut_support.h"
#include "compiler/boundary/crossing/flat_transitions.h"
#include "compiler/boundary/crossing/token_support.h"

namespace quenlor::compiler::boundary_cut_support {
namespace {

using boundary_harness::Composition;
using boundary_token_support::PreparedSupportTransitions;

std::optional<CutSupport> cut(const Composition& c, const vocab::Vocab& vocab, const std::vector<bool>& initial,
                              std::uint32_t component, const PreparedSupportTransitions* prepared) {
  return crossing_support_with_transitions(c.tokenizer, vocab, initial, c.owners, component, c.disallowed,
                                           c.ignore_terminal, c.follow_transparent ? &*c.follow_transparent : nullptr,
                                           &c.extra_adjacency, prepared);
}

TEST(BoundaryCutSupport, AgreesWithTheFollowSupport) {
  boundary_harness::for_each_random_composition(4242, 150, [&](boundary_harness::Random& random,
                                                               const Composition& c, const vocab::Vocab& vocab, int) {
    const auto table = boundary_flat_transitions::build(c.tokenizer, false);
    const PreparedSupportTransitions prepared(c.tokenizer, *table);
    for (std::uint32_t component = 0; component < c.component_count; ++component) {
      const std::vector<bool> initial = c.block(component);
      if (std::none_of(initial.begin(), initial.end(), [](bool b) { return b; })) continue;
      const auto follow = boundary_harness::follow_support(c, vocab, initial, component, nullptr);
      const auto with_table = cut(c, vocab, initial, component, &prepared);
      const auto without = cut(c, vocab, initial, component, nullptr);
      ASSERT_TRUE(follow && with_table && without);
      EXPECT_EQ(with_table->tokens, follow->tokens);
      EXPECT_EQ(without->tokens, follow->tokens);
      EXPECT_EQ(with_table->tokens, boundary_harness::brute_support(c, vocab, initial, component, true));
    }
  });
}

TEST(BoundaryCutSupport, Limits) {
  boundary_harness::Random random(5);
  const Composition c = random.composition();
  const std::vector<bool> initial = c.block(c.leaf_owners[0]);
  const std::uint32_t component = c.leaf_owners[0];
  const vocab::Vocab walked = vocab::Vocab::create({{0, std::string(1000, 'a')}, {1, ""}});
  const vocab::Vocab refused = vocab::Vocab::create({{0, std::string(1001, 'a')}, {1, ""}});
  const auto at = cut(c, walked, initial, component, nullptr);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->tokens.back(), 1u) << "the empty token is in";
  EXPECT_FALSE(cut(c, refused, initial, component, nullptr));

  const Composition other = random.composition();
  const auto table = boundary_flat_transitions::build(other.tokenizer, false);
  const PreparedSupportTransitions foreign_prepared(other.tokenizer, *table);
  EXPECT_FALSE(cut(c, walked, initial, component, &foreign_prepared)) << "declines instead of stopping";
  EXPECT_FALSE(cut(c, walked, std::vector<bool>(initial.size() + 1, true), component, nullptr));
  const std::string profile = at->profile.debug_string();
  EXPECT_EQ(profile.rfind("Profile { states: ", 0), 0u) << profile;
}

}  // namespace
}  // namespace quenlor::compiler::boundary_cut_support

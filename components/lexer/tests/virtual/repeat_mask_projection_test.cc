// The repeat family's mask-time tokenizer against its runtime, by brute
// force: from states reached by random byte walks, the projected state must
// read every word up to the horizon like the runtime state (same steps
// alive, same finalizers, same futures being empty or not). A runtime state
// no projection maps stops with an invariant failure.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/virtual/repeat_runtimes.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"

namespace quenlor::lexer {
namespace repeat_mask_projection_test {

Expr repeat_of(std::string_view bytes, bool unit, std::uint64_t min, std::uint64_t max) {
  return Expr::repeat(unit ? Expr::u8class(base::U8Set::from_bytes(bytes)) : Expr::u8seq(bytes), min, max);
}

Tokenizer shell(std::uint32_t terminals) {
  DFA dfa(1);
  dfa.ensure_group_capacity(terminals);
  return Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
}

// Every word over `alphabet` of up to `horizon` bytes reads alike from the
// runtime state and from its projection.
void expect_same_words(const Tokenizer& runtime, const Tokenizer& mask, std::uint32_t state, std::uint32_t projected,
                       std::string_view alphabet, int horizon, const std::string& where) {
  struct Item {
    std::uint32_t full, masked;
    int depth;
  };
  std::vector<Item> work = {{state, projected, 0}};
  while (!work.empty()) {
    const Item item = work.back();
    work.pop_back();
    ASSERT_EQ(runtime.state_finalizers(item.full), mask.state_finalizers(item.masked)) << where;
    ASSERT_EQ(runtime.state_futures(item.full).is_empty(), mask.state_futures(item.masked).is_empty()) << where;
    if (item.depth == horizon) continue;
    for (const char c : alphabet) {
      const auto b = static_cast<std::uint8_t>(c);
      const std::optional<std::uint32_t> f = runtime.step(item.full, b);
      const std::optional<std::uint32_t> m = mask.step(item.masked, b);
      ASSERT_EQ(f.has_value(), m.has_value()) << where << " then '" << c << "' at depth " << item.depth;
      if (f) work.push_back({*f, *m, item.depth + 1});
    }
  }
}

// Random walks from the start; at each state every word up to the horizon.
void check_walks(const Tokenizer& runtime, std::string_view alphabet, int horizon, std::uint32_t seed) {
  const auto built = virtual_repeat_mask_tokenizer(runtime, static_cast<std::uint64_t>(horizon));
  ASSERT_TRUE(built);
  const auto& [mask, projections] = *built;
  ASSERT_FALSE(mask.has_virtual_runtime());
  // The walks start at the runtimes' roots, each an epsilon target of state 0.
  std::vector<std::uint32_t> roots;
  if (runtime.virtual_unit_repeat()) roots.push_back(runtime.virtual_unit_repeat()->root_state());
  for (const auto& r : runtime.virtual_repeat_intersections()) roots.push_back(r->root_state());
  std::mt19937 rng(seed);
  for (int walk = 0; walk < 6; ++walk) {
    std::uint32_t state = roots[static_cast<std::size_t>(walk) % roots.size()];
    for (int step = 0; step < 160; ++step) {
      const std::string where = "horizon " + std::to_string(horizon) + " walk " + std::to_string(walk) + " step " +
                                std::to_string(step) + " state " + std::to_string(state);
      expect_same_words(runtime, mask, state, repeat_mask_projection_state(projections, state), alphabet, horizon,
                        where);
      if (::testing::Test::HasFatalFailure()) return;
      std::vector<std::uint32_t> next;
      for (const char c : alphabet) {
        if (auto s = runtime.step(state, static_cast<std::uint8_t>(c))) next.push_back(*s);
      }
      if (next.empty()) break;
      // Mostly the first live byte, so walks go deep into the repeat.
      state = next[rng() % 4 == 0 ? rng() % next.size() : 0];
    }
  }
}

TEST(RepeatMaskProjection, UnitRepeatReadsLikeItsRuntime) {
  for (const auto& [min, max] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 4096}, {1, 10000}, {60, 100}}) {
    Tokenizer t = shell(1);
    ASSERT_TRUE(t.install_virtual_unit_repeat_component(base::U8Set::from_bytes("ab"), min, max, 0));
    for (int horizon = 1; horizon <= 8; ++horizon) {
      check_walks(t, "abx", horizon, static_cast<std::uint32_t>(min + horizon));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(RepeatMaskProjection, RepeatIntersectionsReadLikeTheirRuntimes) {
  // A repeat of a word on its own (identical specs), two zero-min repeats
  // intersected, and two runtimes in one tokenizer.
  const Expr words = repeat_of("ab", false, 1, 5000);
  const Expr both = Expr::intersect(repeat_of("ab", false, 0, 5000), repeat_of("ab", true, 0, 6000));
  std::vector<std::vector<std::pair<VirtualBinaryRepeatIntersectionDescriptor, std::uint32_t>>> tokenizers;
  tokenizers.push_back({{*virtual_large_bounded_repeat_descriptor(words), 0}});
  tokenizers.push_back({{*virtual_binary_bounded_repeat_intersection_descriptor(both), 0}});
  tokenizers.push_back({{*virtual_large_bounded_repeat_descriptor(repeat_of("ab", false, 0, 4096)), 0},
                        {*virtual_large_bounded_repeat_descriptor(repeat_of("x", false, 3, 6000)), 1}});
  for (std::size_t i = 0; i < tokenizers.size(); ++i) {
    Tokenizer t = shell(2);
    ASSERT_TRUE(t.install_virtual_binary_repeat_intersection_components(tokenizers[i])) << i;
    for (int horizon = 1; horizon <= 8; ++horizon) {
      check_walks(t, "abx", horizon, static_cast<std::uint32_t>(10 * i + horizon));
      if (HasFatalFailure()) return;
    }
  }
}

// The quotient of the product projection against the projection as built:
// every residual's state reads every word alike in both (past the horizon
// too: the merge keeps all behaviour), and a repeat intersected with itself
// keeps about one state per remaining count and body state instead of the
// square of the counts.
TEST(RepeatMaskProjection, QuotientKeepsEveryProjectedStateAndShrinksTheSquare) {
  const int horizon = 6;
  struct Case {
    std::vector<std::pair<VirtualBinaryRepeatIntersectionDescriptor, std::uint32_t>> components;
    std::size_t body_states;  // per runtime and count; 0 leaves the size unchecked
  };
  const Expr both = Expr::intersect(repeat_of("ab", false, 0, 5000), repeat_of("ab", true, 0, 6000));
  std::vector<Case> cases;
  cases.push_back({{{*virtual_large_bounded_repeat_descriptor(repeat_of("ab", false, 0, 5000)), 0}}, 2});
  cases.push_back({{{*virtual_large_bounded_repeat_descriptor(repeat_of("ab", true, 0, 10000)), 0},
                    {*virtual_large_bounded_repeat_descriptor(repeat_of("x", false, 0, 6000)), 1}},
                   1});
  cases.push_back({{{*virtual_large_bounded_repeat_descriptor(repeat_of("ab", false, 2, 4096)), 0}}, 0});
  cases.push_back({{{*virtual_binary_bounded_repeat_intersection_descriptor(both), 0}}, 0});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Tokenizer t = shell(2);
    ASSERT_TRUE(t.install_virtual_binary_repeat_intersection_components(cases[i].components)) << i;
    std::optional<std::pair<Tokenizer, VirtualRepeatMaskProjections>> built;
    {
      test_support::ScopedEnv off("QUENLOR_DISABLE_REPEAT_MASK_PROJECTION_QUOTIENT", "1");
      built = virtual_repeat_mask_tokenizer(t, horizon);
    }
    const auto merged = virtual_repeat_mask_tokenizer(t, horizon);
    ASSERT_TRUE(built && merged) << i;
    const auto& full = built->second.products;
    const auto& quotient = merged->second.products;
    ASSERT_EQ(full.size(), quotient.size());
    for (std::size_t r = 0; r < full.size(); ++r) {
      ASSERT_EQ(full[r].mask_state_by_residual().size(), quotient[r].mask_state_by_residual().size());
      for (const auto& [residual, state] : full[r].mask_state_by_residual()) {
        const auto found = quotient[r].mask_state_by_residual().find(residual);
        ASSERT_NE(found, quotient[r].mask_state_by_residual().end());
        expect_same_words(built->first, merged->first, state, found->second, "abx", horizon + 4,
                          "case " + std::to_string(i) + " state " + std::to_string(state));
        if (HasFatalFailure()) return;
      }
      // The physical root steps like the all-zero residual in both.
      const std::uint32_t root = full[r].runtime().root_state();
      expect_same_words(built->first, merged->first, root, root, "abx", horizon + 4, "root");
    }
    EXPECT_LE(merged->first.num_states(), built->first.num_states()) << i;
    if (cases[i].body_states != 0) {
      std::size_t bound = t.num_states();
      for (const auto& p : full) bound += (std::size_t{p.far()} + 1) * cases[i].body_states;
      EXPECT_LE(merged->first.num_states(), bound) << i;
    }
  }
}

TEST(RepeatMaskProjection, AStateNoProjectionOwnsIsAnInvariantStop) {
  Tokenizer unit = shell(1);
  ASSERT_TRUE(unit.install_virtual_unit_repeat_component(base::U8Set::from_bytes("a"), 0, 5000, 0));
  const auto unit_mask = virtual_repeat_mask_tokenizer(unit, 4);
  ASSERT_TRUE(unit_mask);
  // Past the last count.
  EXPECT_THROW(repeat_mask_projection_state(unit_mask->second, 0x7FFFFFF0u), InternalInvariantViolation);

  Tokenizer product = shell(1);
  ASSERT_TRUE(product.install_virtual_binary_repeat_intersection_component(
      *virtual_large_bounded_repeat_descriptor(repeat_of("ab", false, 0, 5000)), 0));
  const auto product_mask = virtual_repeat_mask_tokenizer(product, 4);
  ASSERT_TRUE(product_mask);
  // Allocated by nobody yet.
  EXPECT_THROW(repeat_mask_projection_state(product_mask->second, product.num_states() + 1000),
               InternalInvariantViolation);
  // Physical states are their own.
  EXPECT_EQ(repeat_mask_projection_state(product_mask->second, 0), 0u);

  // Residual runtimes, or no runtime at all, have no repeat projection.
  EXPECT_FALSE(virtual_repeat_mask_tokenizer(shell(1), 4));
}

}  // namespace repeat_mask_projection_test
}  // namespace quenlor::lexer

// The shard pass over installed template boundaries: on a composition whose
// tokens cross from parent to child and back, the boundary parsers give
// exactly the crossing tokens the composed mask holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "lark_composition.h"
#include "runtime/static_mask/static_tables.h"
#include "runtime/state/constraint_state.h"

namespace quenlor {
namespace {

std::vector<std::uint32_t> ids_of(const std::vector<std::uint32_t>& mask) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t id = 0; id < mask.size() * 32; ++id) {
    if (mask[id / 32] >> (id % 32) & 1u) out.push_back(id);
  }
  return out;
}

TEST(InstalledBoundaryShards, CrossingTokensOfTheFixedComposition) {
  // "(a" crosses into the child, "a)" back out; the rest stays inside one
  // component.
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "("}, {3, ")"}, {4, "(a"}, {5, "a)"}});
  for (const Optimization road : {Optimization::Auto, Optimization::FastRuntime}) {
    Expected<runtime::Constraint, std::string> joined = test_support::compose_lark(
        "start: \"(\" X \")\" | \"b\"\nX: @token(999)", {{"X", "start: \"a\"+"}}, vocab, road);
    ASSERT_TRUE(joined.has_value()) << joined.error();
    auto constraint = std::make_shared<const runtime::Constraint>(std::move(*joined));
    const runtime::StaticDynamicOverlayMetadata& overlay = *constraint->static_dynamic_overlay;
    for (const runtime::SegmentedParserComponent& component : overlay.segmented_parser_components) {
      ASSERT_TRUE(component.boundary.has_value());
      ASSERT_TRUE(std::holds_alternative<runtime::BoundaryBackendStaticParser>(component.boundary->backend));
    }
    // The seeds of the boundary walks come from the composed static tables,
    // over the scoped states.
    ASSERT_TRUE(runtime::uses_scoped_state_coordinate(*constraint));
    const runtime::static_mask::StaticMaskTables* tables = constraint->static_mask_tables.get();
    ASSERT_NE(tables, nullptr);
    ASSERT_FALSE(tables->seed_universe_dense->empty());
    runtime::ConstraintState state = runtime::start(constraint);
    struct Step {
      std::uint32_t token;
      std::vector<std::uint32_t> crossing;
    };
    for (const Step& step : std::vector<Step>{{4, {4}}, {5, {5}}}) {
      std::vector<std::uint32_t> mask(runtime::body_mask_len(*constraint), 0u);
      ASSERT_TRUE(state.or_segmented_boundary_shards_mask_impl(overlay, mask));
      EXPECT_EQ(ids_of(mask), step.crossing) << "before " << step.token;
      ASSERT_FALSE(state.commit_token(step.token).has_value());
    }
    std::vector<std::uint32_t> mask(runtime::body_mask_len(*constraint), 0u);
    ASSERT_TRUE(state.or_segmented_boundary_shards_mask_impl(overlay, mask));
    EXPECT_TRUE(ids_of(mask).empty());
  }
}

// A linked composition's shards are all direct: the pass asks the dynamic
// engine once, whose mask is the whole composed mask, as long as a stack
// opens some shard (the root's opens at the start, the child's inside it).
TEST(InstalledBoundaryShards, DirectShardsOfALinkedCompositionGiveTheDynamicMask) {
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "("}, {3, ")"}, {4, "(a"}, {5, "a)"}});
  Expected<runtime::Constraint, std::string> joined = test_support::compose_lark(
      "start: \"(\" X \")\" | \"b\"\nX: @token(999)", {{"X", "start: \"a\"+"}}, vocab, Optimization::Auto, false);
  ASSERT_TRUE(joined.has_value()) << joined.error();
  auto constraint = std::make_shared<const runtime::Constraint>(std::move(*joined));
  ASSERT_TRUE(constraint->uses_compact_segmented_parser_runtime());
  runtime::ConstraintState state = runtime::start(constraint);
  for (const std::uint32_t token : {2u, 0u, 0u, 3u}) {
    std::vector<std::uint32_t> expected(runtime::mask_len(*constraint), 0u);
    state.fill_mask_dynamic(expected);
    std::vector<std::uint32_t> mask(runtime::body_mask_len(*constraint), 0u);
    ASSERT_TRUE(state.or_segmented_boundary_shards_mask_impl(*constraint->static_dynamic_overlay, mask));
    expected.resize(mask.size());
    EXPECT_EQ(ids_of(mask), ids_of(expected)) << "before " << token;
    ASSERT_FALSE(state.commit_token(token).has_value());
  }
}

}  // namespace
}  // namespace quenlor

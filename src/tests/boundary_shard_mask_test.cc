// The shard pass over installed template boundaries: on a composition whose
// tokens cross from parent to child and back, the boundary parsers give
// exactly the crossing tokens the composed mask holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "lark_composition.h"
#include "quenlor/glr/gss/disallow_alternatives.h"
#include "runtime/commit/commit.h"
#include "runtime/tests/mask_ids.h"
#include "runtime/token_space/blocked_tokens.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/state/constraint_state.h"
#include "runtime/constraint/token_space.h"

namespace quenlor {
namespace {

using test_support::mask_ids;

TEST(InstalledBoundaryShards, CrossingTokensOfTheFixedComposition) {
  // "(a" crosses into the child, "a)" back out; the rest stays inside one
  // component.
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "("}, {3, ")"}, {4, "(a"}, {5, "a)"}});
  for (const Optimization road : {Optimization::Auto, Optimization::FastRuntime}) {
    Expected<runtime::Constraint, std::string> joined = test_support::compose_lark(
        "start: \"(\" X \")\" | \"b\"\nX: @token(999)", {{"X", "start: \"a\"+"}}, vocab, road);
    ASSERT_TRUE(joined.has_value()) << joined.error();
    auto constraint = std::make_shared<const runtime::Constraint>(std::move(*joined));
    const runtime::StaticDynamicOverlayMetadata& overlay = *constraint->composition.static_dynamic_overlay;
    for (const runtime::SegmentedParserComponent& component : overlay.segmented_parser_components) {
      ASSERT_TRUE(component.boundary.has_value());
      ASSERT_TRUE(std::holds_alternative<runtime::BoundaryBackendStaticParser>(component.boundary->backend));
    }
    // The seeds of the boundary walks come from the composed static tables,
    // over the scoped states.
    ASSERT_TRUE(runtime::uses_scoped_state_coordinate(*constraint));
    const runtime::static_mask::StaticMaskTables* tables = constraint->static_tables.static_mask_tables.get();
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
      EXPECT_EQ(mask_ids(mask), step.crossing) << "before " << step.token;
      ASSERT_FALSE(state.commit_token(step.token).has_value());
    }
    std::vector<std::uint32_t> mask(runtime::body_mask_len(*constraint), 0u);
    ASSERT_TRUE(state.or_segmented_boundary_shards_mask_impl(overlay, mask));
    EXPECT_TRUE(mask_ids(mask).empty());
  }
}

// The original tokens of dense internal words.
std::vector<std::uint32_t> originals_of(const runtime::Constraint& c, const runtime::static_mask::Words& words) {
  const std::vector<std::vector<std::uint32_t>>& groups = runtime::internal_token_groups(c);
  std::vector<std::uint32_t> out;
  for (std::size_t x = 0; x < words.size() * 64 && x < groups.size(); ++x) {
    if ((words[x / 64] >> (x % 64)) & 1u) out.insert(out.end(), groups[x].begin(), groups[x].end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The tokens one (state, terminal) pair blocks, scanning the pairs the
// tables lack as the static road does.
std::vector<std::uint32_t> blocked_by(const runtime::Constraint& c, std::uint32_t state, std::uint32_t terminal) {
  const runtime::static_mask::BlockedTokenScan scan = [&](std::uint32_t q, std::uint32_t t,
                                                          runtime::static_mask::Words& out) {
    EXPECT_TRUE(runtime::or_blocked_internal_tokens_for_exclusions(
        c, glr::TerminalsDisallowed::from_pairs({{q, t}}), out, true, runtime::ScanCacheSettings{}));
  };
  runtime::static_mask::Words words;
  c.static_tables.static_mask_tables->fill_blocked_seed_dense(glr::TerminalsDisallowed::from_pairs({{state, terminal}}), words, scan);
  return originals_of(c, words);
}

// The composed seeds in the scoped coordinate: at every leaf state and leaf
// terminal, a pair blocks the tokens the leaf's own pair blocks.
TEST(InstalledBoundaryShards, ComposedSeedsBlockWhatTheLeavesBlock) {
  const Vocab vocab =
      Vocab::create({{0, "a"}, {1, "b"}, {2, "("}, {3, ")"}, {4, "(a"}, {5, "a)"}, {6, "ab)"}, {7, "ab"}, {8, "aa"}});
  for (const Optimization road : {Optimization::Auto, Optimization::FastRuntime}) {
    // The literal child blocks nothing; the pattern's pairs block its
    // extensions.
    std::size_t blocking = 0;
    for (const char* child : {"start: \"a\"+", "start: A | A \"ab\"\nA: /a+/"}) {
      SCOPED_TRACE(child);
      Expected<runtime::Constraint, std::string> joined =
          test_support::compose_lark("start: \"(\" X \")\" | \"b\"\nX: @token(999)", {{"X", child}}, vocab, road);
      ASSERT_TRUE(joined.has_value()) << joined.error();
      const runtime::Constraint& composed = *joined;
      ASSERT_TRUE(runtime::uses_scoped_state_coordinate(composed));
      const runtime::RecursiveParserLayout* layout = composed.recursive_parser_layout_ref();
      ASSERT_NE(layout, nullptr);
      for (std::size_t leaf = 0; leaf < layout->leaves.size(); ++leaf) {
        const runtime::Constraint& own = *composed.recursive_leaf_constraint(leaf);
        ASSERT_NE(own.static_tables.static_mask_tables, nullptr);
        for (std::uint32_t q = 0; q < own.tokenizer->num_states(); ++q) {
          for (std::uint32_t t = 0; t < runtime::commit::parser_terminal_count(own); ++t) {
            const std::vector<std::uint32_t> want = blocked_by(own, q, t);
            EXPECT_EQ(blocked_by(composed, *composed.recursive_tokenizer_scoped_state(leaf, q),
                                 *composed.recursive_terminal_scoped_id(leaf, t)),
                      want)
                << "leaf " << leaf << " state " << q << " terminal " << t;
            blocking += !want.empty();
          }
        }
      }
    }
    EXPECT_GT(blocking, 0u);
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
    ASSERT_TRUE(state.or_segmented_boundary_shards_mask_impl(*constraint->composition.static_dynamic_overlay, mask));
    expected.resize(mask.size());
    EXPECT_EQ(mask_ids(mask), mask_ids(expected)) << "before " << token;
    ASSERT_FALSE(state.commit_token(token).has_value());
  }
}

}  // namespace
}  // namespace quenlor

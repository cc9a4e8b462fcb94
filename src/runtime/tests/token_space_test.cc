// Token-space and token-byte queries on hand-built constraint records.
#include "runtime/constraint/token_space.h"

#include <gtest/gtest.h>

#include "runtime/constraint/token_queries.h"
#include "runtime/state/constraint_state.h"
#include "runtime/tests/token_ids.h"

namespace quenlor::runtime {
namespace {

using testing::kNone;

Constraint with_tokens(std::vector<std::pair<std::uint32_t, std::string>> tokens, std::vector<std::uint32_t> ends) {
  Constraint c;
  c.token_bytes = std::make_shared<const vocab::VocabEntries>(std::move(tokens));
  c.end_tokens = Table<std::uint32_t>(std::move(ends));
  return c;
}

TEST(TokenQueries, LargestIdsAndSpecialTokens) {
  Constraint c = with_tokens({{0, "a"}, {5, "bcd"}}, {});
  EXPECT_EQ(body_max_original_token_id(c), 5u);
  EXPECT_EQ(max_token_byte_len(c), 3u);
  c.special_token_terminals = {{/*terminal*/ 2, /*token*/ 40}, {/*terminal*/ 3, /*token*/ 70}};
  c.composition.late_grammar_slots = {{"slot", 3}};  // token 70 is an unlinked placeholder
  EXPECT_EQ(body_max_original_token_id(c), 40u);
  EXPECT_TRUE(has_special_token_id(c, 40));
  EXPECT_FALSE(has_special_token_id(c, 70));
  c.end_tokens = Table<std::uint32_t>(std::vector<std::uint32_t>{64});
  EXPECT_EQ(max_original_token_id(c), 64u);
  EXPECT_EQ(mask_len(c), 3u);

  const Constraint ends_only = with_tokens({}, {3, 9});
  EXPECT_EQ(body_max_original_token_id(ends_only), std::nullopt);
  EXPECT_EQ(max_original_token_id(ends_only), 9u);
  EXPECT_EQ(mask_len(with_tokens({}, {})), 0u);

  const vocab::Vocab twin = vocab::Vocab::create({{5, "bcd"}, {0, "a"}});
  EXPECT_TRUE(token_bytes_match_vocab(c, twin));
  EXPECT_FALSE(token_bytes_match_vocab(c, vocab::Vocab::create({{5, "bcd"}})));
}

TEST(TokenSpace, IdentityAndMappedTokens) {
  const Constraint identity = with_tokens({{0, "a"}, {5, "b"}}, {9});
  EXPECT_EQ(internal_token_count(identity), 10u);
  EXPECT_TRUE(internal_token_groups(identity).empty());
  EXPECT_EQ(internal_token_universe(identity), std::make_pair(0u, 9u));
  EXPECT_EQ(final_internal_token_for_original(identity, 5), std::nullopt);
  EXPECT_EQ(internal_token_universe(with_tokens({}, {})), std::nullopt);

  Constraint unmapped = with_tokens({{0, "a"}, {5, "b"}}, {});
  unmapped.static_tables.original_token_to_internal = {kNone, kNone};
  EXPECT_EQ(internal_token_count(unmapped), 6u);  // falls through to the identity count

  Constraint mapped = with_tokens({{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}}, {});
  mapped.static_tables.original_token_to_internal = {1, kNone, 0, 7};
  EXPECT_EQ(internal_token_count(mapped), 8u);
  EXPECT_EQ(internal_token_universe(mapped), std::make_pair(0u, 7u));
  const auto& groups = internal_token_groups(mapped);
  ASSERT_EQ(groups.size(), 8u);
  EXPECT_EQ(groups[0], std::vector<std::uint32_t>{2});
  EXPECT_EQ(groups[1], std::vector<std::uint32_t>{0});
  EXPECT_EQ(groups[7], std::vector<std::uint32_t>{3});
  EXPECT_EQ(final_internal_token_for_original(mapped, 3), 7u);
  EXPECT_EQ(final_internal_token_for_original(mapped, 1), std::nullopt);
  EXPECT_EQ(final_internal_token_for_original(mapped, 10), std::nullopt);
  mapped.static_tables.internal_token_buf_masks.resize(5);  // a stored count below a mapped value
  Constraint copy = mapped;
  EXPECT_EQ(internal_token_count(copy), 8u);  // the filled groups cell came along
}

TEST(TokenSpace, TsidsAndProductStates) {
  Constraint c;
  c.static_tables.state_internal_tsid_offsets = {0, 2, 2, 5, 3};
  c.static_tables.state_internal_tsids = {10, 11, 12, 13, 14};
  c.static_tables.state_to_internal_tsid = {9, 8, 7, 6, 5};
  const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> cases = {
      {0, {10, 11}}, {1, {}}, {2, {12, 13, 14}}, {3, {6}}, {4, {5}}, {9, {}}};
  for (const auto& [state, expected] : cases) EXPECT_EQ(internal_tsids_for_state(c, state), expected) << state;

  EXPECT_EQ(runtime_product_state_for_source_subset(c, {1, 2}), std::nullopt);
  c.static_tables.runtime_product_state_by_source_subset[{1, 2}] = 4;
  EXPECT_EQ(runtime_product_state_for_source_subset(c, {1, 2}), 4u);
  EXPECT_EQ(runtime_product_state_for_source_subset(c, {2, 1}), std::nullopt);
}

}  // namespace
}  // namespace quenlor::runtime

// The identity refinement's fixed maps, decline rules and certificate.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/identity_refinement.h"
#include "quenlor/terminal_dwa/partitions/switches.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"

namespace quenlor::terminal_dwa {
namespace identity_refinement_test {

using weight::TokenSet;
using weight::Weight;
using weighted_automata::DWA;

Weight tokens(std::vector<std::uint32_t> ids) { return Weight::from_token_set_for_tsid(0, TokenSet::from_values(ids)); }

TEST(IdentityRefinement, FixedMaps) {
  const std::vector<std::uint8_t> initial{0, 1, 0, 1, 0};
  const artifact::ManyToOneIdMap packed = singleton_state_map(initial, 5, true);
  EXPECT_EQ(packed.representative_original_ids, (std::vector<std::uint32_t>{1, 3, 0, 2, 4}));
  EXPECT_EQ(packed.original_to_internal, (std::vector<std::uint32_t>{2, 0, 3, 1, 4}));
  EXPECT_EQ(packed.internal_to_originals[1], std::vector<std::uint32_t>{3});
  EXPECT_EQ(singleton_state_map(initial, 5, false).original_to_internal, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));

  const vocab::Vocab vocab = vocab::Vocab::create({{7, "b"}, {2, "ab"}, {5, "b"}, {0, "a"}, {3, "ab"}});
  const artifact::InternalIdMap ids = identity_internal_id_map(singleton_state_map({}, 3, true), vocab);
  EXPECT_EQ(ids.num_tsids(), 3u);
  EXPECT_EQ(ids.vocab_tokens.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{0}, {2, 3}, {5, 7}}));
  EXPECT_EQ(ids.vocab_tokens.representative_original_ids, (std::vector<std::uint32_t>{0, 2, 5}));
  EXPECT_EQ(ids.vocab_tokens.original_to_internal,
            (std::vector<std::uint32_t>{0, 0xFFFFFFFFu, 1, 1, 0xFFFFFFFFu, 2, 0xFFFFFFFFu, 2}));
}

TEST(IdentityRefinement, DeclineRules) {
  const lexer::Tokenizer tk = testing::naive_test_tokenizer({lexer::Expr::u8seq("ab")}, false);
  const lexer::StateList reset_list = tk.deterministic_reset_states();
  const std::vector<std::uint32_t> resets(reset_list.begin(), reset_list.end());
  const auto declines = [&](const vocab::Vocab& v, std::size_t mask_len, std::vector<std::uint32_t> scope_resets) {
    std::sort(scope_resets.begin(), scope_resets.end());
    scope_resets.erase(std::unique(scope_resets.begin(), scope_resets.end()), scope_resets.end());
    return identity_refinement_declines({tk, v, tk.num_terminals(), std::size_t{tk.num_states()} * 256, mask_len,
                                         scope_resets, std::nullopt, 0});
  };
  const std::size_t n = tk.num_states();
  EXPECT_FALSE(declines(testing::vocab_of_tokens({"a", "b"}), n, resets));
  std::vector<std::string> many(4097, "a");
  for (const auto& [v, why] : std::vector<std::pair<vocab::Vocab, const char*>>{
           {testing::vocab_of_tokens({}), "empty vocabulary"},
           {testing::vocab_of_tokens({"a", ""}), "empty token"},
           {testing::vocab_of_tokens(many), "4,097 tokens"},
           {vocab::Vocab::create({{2000000, "a"}}), "token id 2,000,000"}}) {
    EXPECT_TRUE(declines(v, n, resets)) << why;
  }
  EXPECT_FALSE(declines(vocab::Vocab::create({{1999999, "a"}}), n, resets));
  EXPECT_TRUE(declines(testing::vocab_of_tokens({"a"}), n + 1, resets));
  std::vector<std::uint32_t> other = resets;
  other.push_back(static_cast<std::uint32_t>(n - 1));
  EXPECT_TRUE(declines(testing::vocab_of_tokens({"a"}), n, other));
  // Through an observation that leaves a reset state out.
  std::vector<std::uint32_t> raw_to_local(n, 0xFFFFFFFFu);
  EXPECT_TRUE(identity_refinement_declines({tk, testing::vocab_of_tokens({"a"}), tk.num_terminals(), n * 256, 1, {},
                                            std::span<const std::uint32_t>(raw_to_local), 1}));
}

// A DAG whose states at depth 1 all lead to one final state 0; the start
// (the last state) reaches each of them.
DWA layered(std::size_t middle) {
  DWA dwa;
  dwa.set_final_weight(0, tokens({0, 1}));
  for (std::size_t i = 0; i < middle; ++i) {
    const std::uint32_t s = dwa.add_state();
    dwa.add_transition(s, 0, 0, tokens({0}));
  }
  const std::uint32_t start = dwa.add_state();
  for (std::uint32_t s = 1; s < start; ++s) dwa.add_transition(start, static_cast<std::int32_t>(s), s, tokens({0, 2}));
  dwa.start_state = start;
  return dwa;
}

TEST(IdentityRefinement, Certificate) {
  ASSERT_TRUE(NativeMinimizationFixedPoint::from_native(layered(64), std::nullopt, true));
  EXPECT_FALSE(NativeMinimizationFixedPoint::from_native(layered(65), std::nullopt, true));  // 65 at depth 1
  EXPECT_FALSE(NativeMinimizationFixedPoint::from_native(layered(3), 0u, true));             // an ignore terminal
  DWA flat;
  for (int i = 0; i < 64; ++i) flat.add_state();
  EXPECT_TRUE(NativeMinimizationFixedPoint::from_native(flat, std::nullopt, true));  // 65 states at depth 0
  DWA up = layered(1);
  up.add_transition(0, 1, 1, tokens({0}));
  EXPECT_FALSE(NativeMinimizationFixedPoint::from_native(up, std::nullopt, true));
  DWA empty_weight = layered(1);
  empty_weight.add_transition(1, 3, 0, Weight::empty());
  EXPECT_FALSE(NativeMinimizationFixedPoint::from_native(empty_weight, std::nullopt, true));

  // The root support unites the start's weights; the reference cuts each to
  // what its target supports.
  const std::optional<NativeMinimizationFixedPoint> cert =
      NativeMinimizationFixedPoint::from_native(layered(2), std::nullopt, true);
  ASSERT_TRUE(cert && cert->root_support);
  EXPECT_EQ(*cert->root_support, tokens({0, 2}));
  EXPECT_EQ(native_support_reference(layered(2)), tokens({0}));
  EXPECT_FALSE(NativeMinimizationFixedPoint::from_native(layered(2), std::nullopt, false)->root_support);
  {
    test_support::ScopedEnv off("QUENLOR_BOUNDARY_CERTIFIED_ROOT_SUPPORT", "off");
    EXPECT_FALSE(PartitionSettings::read().boundary_certified_root_support);
  }
  try {
    (void)native_support_reference(up);
    ADD_FAILURE();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_STREQ(e.what(), "native certificate expects bottom-up DAG");
  }
}

// The native boundary entries' falsy-off rule (any bytes, Unicode-trimmed,
// any case; on when unset), and the direct identity entry off when any of
// its three variables is.
TEST(IdentityRefinement, BoundaryEntrySwitches) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"", false},  {" OFF ", false}, {"False", false}, {"no", false},
      {"0", false},         {"2", true},  {"yes", true},    {"\xff", true},   {"\xe3\x80\x80off", false}};
  for (const auto& [value, expected] : cases) {
    test_support::ScopedEnv env("QUENLOR_BOUNDARY_PACK_INITIAL_TSIDS", value);
    EXPECT_EQ(PartitionSettings::read().boundary_pack_initial_tsids, expected) << (value ? *value : "unset");
  }
  for (const char* name : {"QUENLOR_BOUNDARY_DIRECT_IDENTITY_ENTRY", "QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE",
                           "QUENLOR_BOUNDARY_NATIVE_TERMINAL_ALGEBRA"}) {
    EXPECT_TRUE(PartitionSettings::read().boundary_direct_identity_entry);
    test_support::ScopedEnv off(name, "off");
    EXPECT_FALSE(PartitionSettings::read().boundary_direct_identity_entry) << name;
  }
}

}  // namespace identity_refinement_test
}  // namespace quenlor::terminal_dwa

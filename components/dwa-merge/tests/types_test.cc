#include "quenlor/dwa_merge/types.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quenlor::dwa_merge {
namespace {

using artifact::InternalIdMap;
using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using weight::TokenSet;
using weight::Weight;

TEST(LocalIdMapTerminalDwa, RoundTripKeepsMapAndDwaWithZeroProfile) {
  weighted_automata::DWA dwa;
  const auto s = dwa.add_state();
  dwa.add_transition(0, 3, s, Weight::from_uniform(0, 1, TokenSet::from_values({0, 2})));
  dwa.set_final_weight(s, Weight::from_uniform(1, 1, TokenSet::from_values({1})));
  InternalIdMap map;
  map.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({1, 0, kUnmapped}, 2);
  map.deferred_vocab_singleton_original_ids = std::make_shared<const std::vector<std::uint32_t>>(
      std::vector<std::uint32_t>{4, 0, 9});
  const auto before = dwa.eval_word(std::vector<std::int32_t>{3});

  auto record = LocalIdMapTerminalDwa::from_mapped({dwa, map});
  EXPECT_EQ(record.profile, TerminalDwaPhaseProfile{});
  auto back = std::move(record).into_mapped();
  EXPECT_EQ(back.id_map, map);
  EXPECT_EQ(back.artifact.states, dwa.states);
  EXPECT_EQ(back.artifact.eval_word(std::vector<std::int32_t>{3}), before);
}

}  // namespace
}  // namespace quenlor::dwa_merge

#include "quenlor/artifact/mapped_artifact.h"

#include <gtest/gtest.h>

#include <map>

namespace quenlor::artifact {
namespace {

using weight::TokenSet;

Weight w(std::uint32_t tsid, std::uint32_t token) {
  return Weight::from_uniform(tsid, tsid, TokenSet::from_values({token}));
}

// The listing order over every artifact kind, and the mutable listing
// naming the same slots as the shared one.
TEST(WeightRefs, ListingOrderPerKind) {
  DWA dwa;
  dwa.add_state();
  dwa.add_transition(0, 5, 1, w(0, 2));
  dwa.add_transition(0, -1, 1, w(0, 1));
  dwa.set_final_weight(0, w(0, 0));
  dwa.set_final_weight(1, w(0, 3));
  NWA nwa;
  nwa.add_state();
  nwa.add_epsilon(0, 0, w(1, 3));
  nwa.add_transition(0, 2, 0, w(1, 1));
  nwa.add_transition(0, 1, 0, w(1, 0));
  nwa.add_transition(0, 2, 0, w(1, 2));
  std::map<std::uint32_t, Weight> table{{9, w(2, 1)}, {4, w(2, 0)}};
  std::map<std::int32_t, std::vector<Weight>> lists{{1, {w(3, 1), w(3, 2)}}, {-1, {w(3, 0)}}};

  auto artifact = std::make_pair(
      std::make_pair(std::vector<TerminalAutomaton>{TerminalAutomaton::dwa(dwa), TerminalAutomaton::nwa(nwa)}, table),
      lists);
  const WeightList shared = weight_refs(artifact);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  for (const Weight* x : shared) {
    const auto e = weight::compact_entries(*x);
    order.emplace_back(e[0].start, e[0].set->ranges()[0].start);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
  for (std::uint32_t group = 0; group < 4; ++group)
    for (std::uint32_t i = 0; i < (group == 2 ? 2u : group == 3 ? 3u : 4u); ++i) expected.emplace_back(group, i);
  EXPECT_EQ(order, expected);

  const WeightListMut mut = weight_refs_mut(artifact);
  ASSERT_EQ(mut.size(), shared.size());
  for (std::size_t i = 0; i < mut.size(); ++i) EXPECT_EQ(mut[i], shared[i]) << i;
  EXPECT_TRUE(weight_refs(DWA()).empty());
}

TEST(WeightRefs, MutableListingNeverReachesARowSharedWithAnotherDwa) {
  DWA a;
  a.add_state();
  a.add_transition(0, 1, 1, w(0, 0));
  a = std::move(a).share_exact_transition_rows_owned();
  const DWA b = a;
  (void)a.num_transitions();
  ASSERT_TRUE(a.transition_count_cached());
  for (Weight* x : weight_refs_mut(a)) *x = w(7, 7);
  EXPECT_FALSE(a.transition_count_cached());
  EXPECT_EQ(a.eval_word(std::vector<std::int32_t>{1}), Weight::empty());
  EXPECT_EQ(b.states[0].transitions.view().at(1).weight, w(0, 0));
}

TEST(MappedArtifact, SplitVecAndSameIdSpace) {
  InternalIdMap map;
  map.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 0}, 1);
  map.deferred_vocab_singleton_original_ids = std::make_shared<const std::vector<std::uint32_t>>(
      std::vector<std::uint32_t>{2, 0});
  auto parts = split_vec({{TerminalAutomaton::dwa(DWA()), TerminalAutomaton::nwa(NWA()), TerminalAutomaton::dwa(DWA())},
                          map});
  ASSERT_EQ(parts.size(), 3u);
  for (const auto& p : parts) EXPECT_EQ(p.id_map, map);
  EXPECT_EQ(parts[1].artifact.tag(), TerminalAutomaton::Tag::kNwa);

  // A deferred list counts as the forward vector it stands for.
  InternalIdMap spelled = map;
  spelled.materialize_deferred_vocab_singletons();
  InternalIdMap other = map;
  other.deferred_vocab_singleton_original_ids = std::make_shared<const std::vector<std::uint32_t>>(
      std::vector<std::uint32_t>{0, 2});
  InternalIdMap reps = spelled;
  reps.tokenizer_states.representative_original_ids[0] = 1;
  EXPECT_TRUE(same_id_space(map, spelled));
  EXPECT_TRUE(same_id_space(spelled, reps));
  EXPECT_FALSE(same_id_space(map, other));
  EXPECT_FALSE(same_id_space(other, spelled));
}

}  // namespace
}  // namespace quenlor::artifact

// The compact residual DFA and the residual mask-projection record: sizes of
// their stored forms, the DFAs that have a compact form, round trips, and
// stored records that convert to no DFA.
#include "quenlor/lexer/virtual/residual_artifacts.h"

#include <gtest/gtest.h>

#include <functional>

#include "automata_support.h"

namespace quenlor::lexer {
namespace residual_artifacts_test {

std::vector<std::uint8_t> bytes_of(const auto& record) {
  std::vector<std::uint8_t> out;
  base::RecordWriter w(out);
  record.write_record(w);
  return out;
}

// A chain of `n` states over 'a', the last accepting group 0, every state
// live but the last.
DFA chain(std::uint32_t n) {
  DFA dfa(n);
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, base::U8Set::from_bytes("ab"));
  for (std::uint32_t s = 0; s + 1 < n; ++s) dfa.add_transition(s, 'a', s + 1);
  dfa.overwrite_state_metadata(n - 1, testing::groups(1, {0}), base::BitSet(1));
  dfa.recompute_possible_futures();
  return dfa;
}

TEST(CompactResidualDfaArtifact, StoredSizes) {
  const auto one = CompactResidualDfaArtifact::from_dfa(DFA(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->transition_offsets, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_TRUE(one->transition_bytes.empty());
  EXPECT_EQ(one->finalizer_words.size(), 1u);
  EXPECT_EQ(one->future_words.size(), 1u);
  // The fixed part, two offsets and two words.
  EXPECT_EQ(bytes_of(*one).size(), 76u + 2 * 4 + 2 * 8);
  EXPECT_EQ(bytes_of(VirtualResidualMaskProjectionArtifact{}).size(), 24u);
}

TEST(CompactResidualDfaArtifact, WhichDfasHaveOne) {
  EXPECT_TRUE(CompactResidualDfaArtifact::from_dfa(chain(65'535)));
  EXPECT_FALSE(CompactResidualDfaArtifact::from_dfa(chain(65'536)));
  DFA epsilon = chain(3);
  epsilon.add_epsilon_transition(0, 2);
  EXPECT_FALSE(CompactResidualDfaArtifact::from_dfa(epsilon));
}

TEST(CompactResidualDfaArtifact, RoundTrips) {
  DFA dfa = chain(70);  // two bit words
  dfa.add_transition(3, 'b', 0);
  const auto compact = CompactResidualDfaArtifact::from_dfa(dfa);
  ASSERT_TRUE(compact);
  const std::vector<std::uint8_t> stored = bytes_of(*compact);
  base::RecordReader in(stored);
  auto read = CompactResidualDfaArtifact::read_record(in);
  ASSERT_TRUE(read);
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_EQ(*read, *compact);
  const std::optional<DFA> back = std::move(*read).into_dfa();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, dfa);
  // Several groups come back as one, their byte sets joined.
  DFA two = chain(2);
  two.ensure_group_capacity(2);
  two.set_group_u8set(1, base::U8Set::from_bytes("z"));
  EXPECT_EQ(CompactResidualDfaArtifact::from_dfa(two)->alphabet, base::U8Set::from_bytes("abz"));
  // Every cut of the stored bytes is an encoding error.
  for (std::size_t cut = 0; cut < stored.size(); cut += 7) {
    base::RecordReader short_in(std::span<const std::uint8_t>(stored).first(cut));
    EXPECT_FALSE(CompactResidualDfaArtifact::read_record(short_in)) << cut;
  }

  VirtualResidualMaskProjectionArtifact projection{3, 10, {10, 11, 12}, {'B', 'C', 'O', '2'}};
  const std::vector<std::uint8_t> projection_bytes = bytes_of(projection);
  base::RecordReader projection_in(projection_bytes);
  auto projection_read = VirtualResidualMaskProjectionArtifact::read_record(projection_in);
  ASSERT_TRUE(projection_read);
  EXPECT_EQ(*projection_read, projection);
}

TEST(CompactResidualDfaArtifact, InconsistentRecordsGiveNoDfa) {
  DFA dfa = chain(4);
  dfa.add_transition(1, 'b', 3);
  const CompactResidualDfaArtifact good = *CompactResidualDfaArtifact::from_dfa(dfa);
  const std::pair<const char*, std::function<void(CompactResidualDfaArtifact&)>> cases[] = {
      {"decreasing offsets", [](auto& r) { r.transition_offsets[2] = 0; }},
      {"last offset off the count", [](auto& r) { r.transition_offsets.back() -= 1; }},
      {"repeated byte in a state", [](auto& r) { r.transition_bytes[2] = r.transition_bytes[1]; }},
      {"target equal to the state count", [](auto& r) { r.transition_targets[0] = 4; }},
      {"a word too many", [](auto& r) { r.future_words.push_back(0); }},
      {"no states", [](auto& r) { r.state_count = 0; }},
  };
  ASSERT_TRUE(CompactResidualDfaArtifact(good).into_dfa());
  for (const auto& [name, edit] : cases) {
    CompactResidualDfaArtifact edited = good;
    edit(edited);
    EXPECT_FALSE(std::move(edited).into_dfa()) << name;
  }
}

}  // namespace residual_artifacts_test
}  // namespace quenlor::lexer

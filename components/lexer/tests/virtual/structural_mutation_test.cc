// Packed metadata written back into the plain DFA before a structural edit:
// the own table grows the DFA and brings its rows and epsilon edges, a
// segment's local ids are shifted by its offset, edges already there are not
// doubled, and a tokenizer without packed metadata is left alone.
#include <gtest/gtest.h>

#include "automata_support.h"
#include "quenlor/lexer/tokenizer/packed_tables.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace structural_mutation_test {

using artifact_bytes::Table;
using testing::groups;
using testing::members;

// `n` states over two terminals: state i finalizes finals[i] (a terminal or
// -1), every state lists both futures; epsilon runs as (state, targets).
std::shared_ptr<const PackedTokenizerMetadata> table(
    std::uint32_t n, const std::vector<int>& finals,
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>& epsilon) {
  auto m = std::make_shared<PackedTokenizerMetadata>();
  m->state_count = n;
  m->finalizer_rows = {base::BitSet(2), groups(2, {0}), groups(2, {1})};
  m->finalizer_lists = {{}, {0}, {1}};
  std::vector<std::uint32_t> rows;
  for (std::uint32_t i = 0; i < n; ++i) rows.push_back(static_cast<std::uint32_t>(finals[i] + 1));
  m->finalizer_row_ids = packed_row_ids_from_u32(rows, 3);
  m->future_rows = {groups(2, {0, 1})};
  m->future_row_ids = packed_row_ids_from_u32(std::vector<std::uint32_t>(n, 0), 1);
  std::vector<std::uint32_t> states, offsets{0}, targets;
  for (const auto& [state, to] : epsilon) {
    states.push_back(state);
    targets.insert(targets.end(), to.begin(), to.end());
    offsets.push_back(static_cast<std::uint32_t>(targets.size()));
  }
  m->epsilon_states = Table<std::uint32_t>(states);
  m->epsilon_offsets = Table<std::uint32_t>(offsets);
  m->epsilon_targets = Table<std::uint32_t>(targets);
  return m;
}

Tokenizer plain(std::uint32_t states) {
  DFA dfa(states);
  dfa.ensure_group_capacity(2);
  return Tokenizer::from_parts(std::move(dfa), 2, nullptr);
}

TEST(MaterializeRuntimeMetadata, OwnTableGrowsTheDfa) {
  Tokenizer t = plain(1);
  t.dfa_mut().add_epsilon_transition(0, 1);
  t.set_packed_runtime_metadata(table(3, {-1, 0, 1}, {{0, {1, 2}}}));
  t.materialize_runtime_metadata_for_structural_mutation();
  EXPECT_EQ(t.packed_runtime_metadata(), nullptr);
  ASSERT_EQ(t.dfa().num_states(), 3u);
  EXPECT_EQ(members(t.dfa().states()[1].finalizers), std::vector<std::uint32_t>{0});
  EXPECT_EQ(members(t.dfa().states()[2].finalizers), std::vector<std::uint32_t>{1});
  EXPECT_EQ(members(t.dfa().states()[2].possible_future_group_ids), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(t.dfa().transitions(2).empty());
  EXPECT_EQ(t.dfa().states()[0].epsilon_targets, (std::vector<std::uint32_t>{1, 2})) << "1 not doubled";
  // The DFA now answers: an edit shows.
  t.dfa_mut().overwrite_state_metadata(2, base::BitSet(2), base::BitSet(2));
  EXPECT_TRUE(t.state_finalizers(2).is_empty());
}

TEST(MaterializeRuntimeMetadata, SegmentsShiftByTheirOffset) {
  Tokenizer t = plain(106);
  auto segments = std::make_shared<std::vector<PackedTokenizerMetadataSegment>>();
  segments->push_back({100, table(4, {-1, -1, 0, 1}, {{2, {5}}})});
  // Local state 3 would be 103; local targets past the DFA add nothing.
  segments->push_back({104, table(3, {1, -1, 0}, {})});
  t.set_packed_runtime_metadata_segments(segments);
  t.materialize_runtime_metadata_for_structural_mutation();
  EXPECT_EQ(t.num_states(), 106u) << "segments do not grow the DFA";
  EXPECT_EQ(t.dfa().states()[102].epsilon_targets, std::vector<std::uint32_t>{105});
  EXPECT_EQ(members(t.dfa().states()[102].finalizers), std::vector<std::uint32_t>{0});
  EXPECT_EQ(members(t.dfa().states()[104].finalizers), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(t.dfa().states()[99].possible_future_group_ids.is_empty());

  Tokenizer untouched = plain(2);
  untouched.dfa_mut().add_transition(0, 'a', 1);
  const DFA before = untouched.dfa();
  untouched.materialize_runtime_metadata_for_structural_mutation();
  EXPECT_EQ(untouched.dfa(), before);
}

}  // namespace structural_mutation_test
}  // namespace quenlor::lexer

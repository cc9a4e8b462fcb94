// The record forms of a DWA: the placeholder and the plain pooled form.
#include "quenlor/weighted_automata/dwa_serde.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weight/pooled_codec.h"

namespace quenlor::weighted_automata {
namespace dwa_serde_test {

using Bytes = std::vector<std::uint8_t>;
using weight::TokenSet;

Bytes record_of(const DWA& d) {
  Bytes out;
  base::RecordWriter w(out);
  write_dwa_record(w, d);
  return out;
}

Expected<DWA, std::string> read_record(const Bytes& b) {
  base::RecordReader r(b);
  return read_dwa_record(r);
}

TEST(DwaSerde, OneStateShellAndPlaceholder) {
  const Bytes plain = record_of(DWA());
  ASSERT_EQ(plain.size(), 37u);
  EXPECT_EQ(plain, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(external_serde_enabled());
  EXPECT_FALSE(set_external_serde(true));
  DWA big;
  big.add_transition(0, 1, 0, Weight::all());
  EXPECT_EQ(record_of(big), Bytes{0});
  EXPECT_EQ(dwa_record_size(big), 1u);
  auto one = read_record({0});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->states.size(), 1u);
  EXPECT_EQ(one->start_state, 0u);
  EXPECT_EQ(one->states[0].transitions.len(), 0u);
  EXPECT_FALSE(one->states[0].final_weight);
  auto bad = read_record({1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid external DWA placeholder");
  EXPECT_FALSE(read_record({}));
  EXPECT_TRUE(set_external_serde(false));
}

TEST(DwaSerde, PoolsAndReadsBack) {
  const Weight w = Weight::from_uniform(0, 3, TokenSet::from_ranges({{1, 2}}));
  // Equal to w, distinct objects.
  const std::vector<Weight> copies = *weight::unpack_pooled_weights(weight::pack_pooled_weights({w, w}));
  ASSERT_NE(copies[0].ptr_key(), copies[1].ptr_key());
  DWA d;
  d.add_state();
  d.add_transition(0, -1, 1, copies[0]);
  d.add_transition(0, 0x7FFFFFFE, 1, copies[1]);
  d.set_final_weight(1, Weight::all());
  const DWASerde s = DWASerde::from_dwa(d);
  EXPECT_EQ(s.weights.size(), 2u);  // w and the full weight
  EXPECT_EQ(s.token_sets.size(), 1u);
  EXPECT_EQ(s.states[0].transitions[0].weight, s.states[0].transitions[1].weight);
  EXPECT_TRUE(s.weights[1].full);
  EXPECT_TRUE(s.weights[1].entries.empty());
  auto back = read_record(record_of(d));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->states[0].transitions.view().at(-1).weight.ptr_key(), w.ptr_key()) << "interned";
  EXPECT_TRUE(back->states[1].final_weight->is_full());

  // A label listed twice keeps its later transition.
  DWASerde twice = s;
  twice.states[0].transitions = {{4, 1, 0}, {4, 0, 1}};
  auto later = twice.to_dwa();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->states[0].transitions.view().size(), 1u);
  EXPECT_EQ(later->states[0].transitions.view().at(4).target, 0u);
}

TEST(DwaSerde, RefusesWhatWritersNeverWrite) {
  DWA d;
  d.add_transition(0, 1, 0, Weight::from_uniform(0, 3, TokenSet::from_ranges({{1, 2}})));
  const DWASerde good = DWASerde::from_dwa(d);
  struct Case {
    void (*edit)(DWASerde&);
    const char* message;
  };
  const Case cases[] = {
      {[](DWASerde& s) { s.states[0].transitions[0].weight = 1; }, "DWA record weight id 1 outside its pool of 1"},
      {[](DWASerde& s) { s.states[0].final_weight = 7; }, "DWA record weight id 7 outside its pool of 1"},
      {[](DWASerde& s) { s.weights[0].entries[0].token_set = 1; }, "DWA record token-set id 1 outside its pool of 1"},
      {[](DWASerde& s) { s.token_sets[0] = {{1, 2}, {3, 4}}; }, "DWA record token ranges must ascend without touching"},
      {[](DWASerde& s) { s.token_sets[0] = {{5, 2}}; }, "DWA record token ranges must ascend without touching"},
      {[](DWASerde& s) { s.weights[0].entries.push_back({2, 5, 0}); },
       "DWA record weight entries must ascend without overlapping"},
      {[](DWASerde& s) { s.weights[0].entries.push_back({4, 5, 0}); },
       "DWA record weight has touching entries with equal token sets"},
  };
  for (const Case& c : cases) {
    DWASerde s = good;
    c.edit(s);
    auto got = s.to_dwa();
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error(), c.message);
  }
  // Bytes: a bad bool, a bad option tag, and a forged count.
  Bytes bytes = record_of(d);
  Bytes bad_bool = bytes;
  bad_bool[32] = 2;  // the weight's full flag
  EXPECT_EQ(read_record(bad_bool).error(), "invalid value: integer `2`, expected a bool");
  Bytes bad_tag = bytes;
  bad_tag[bytes.size() - 5] = 3;  // the state's final tag
  EXPECT_EQ(read_record(bad_tag).error(), "invalid value: integer `3`, expected an option tag");
  EXPECT_EQ(read_record({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).error(), base::RecordReader::UNEXPECTED_END);
}

TEST(DwaSerde, PackedRowsMaterializeUpToTheShortestComponent) {
  auto pool = std::make_shared<PackedDwaRowPool>();
  pool->labels = {{1, 2, 3}};
  pool->targets = {{7, 8}};
  pool->weight_ids = {{0, 0, 0}};
  pool->weights = std::make_shared<const std::vector<Weight>>(std::vector<Weight>{Weight::all()});
  auto row = std::make_shared<PackedDwaTransitionRow>();
  row->pool = pool;
  const DwaRowMap& map = row->map();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(2).target, 8u);
  EXPECT_EQ(&row->map(), &map) << "built once";
}

TEST(DwaSerde, SizePassAndProfileLines) {
  DWA d;
  d.add_state();
  d.add_transition(0, 3, 1, Weight::from_uniform(0, 3, TokenSet::from_ranges({{1, 2}, {9, 9}})));
  d.set_final_weight(1, Weight::all());
  test_support::ScopedEnv on("QUENLOR_PROFILE_DWA_SERIALIZATION", "1");
  ::testing::internal::CaptureStderr();
  const std::size_t size = dwa_record_size(d);
  const Bytes bytes = record_of(d);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(size, bytes.size());
  const std::string line =
      "[quenlor/profile][dwa_serde] states=2 transitions=1 weights=2 weight_entries=1 token_sets=1 token_ranges=2\n";
  EXPECT_EQ(err, line + line);
}

}  // namespace dwa_serde_test
}  // namespace quenlor::weighted_automata

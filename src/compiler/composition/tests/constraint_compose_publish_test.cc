#include "compiler/composition/constraint_compose_publish.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/tests/test_env.h"

namespace quenlor::compiler::constraint_compose {
namespace {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using boundary_transfer::template_program::CompiledClassedProgram;
using testing::ScopedEnv;
using weight::TokenSet;
using weight::Weight;
using weighted_automata::DWA;

Weight w(std::uint32_t token) { return Weight::from_token_set_for_tsid(0, TokenSet::from_values({token})); }

// A shard over a union of 1 + 2 + 3 states (union state 0 the fresh start):
// leaf 0 owns union states 1..2, leaf 1 union states 3..5; union state 4
// has no shard TSID. Two token classes.
boundary_walk::BuiltBoundaryShardWalk walk() {
  boundary_walk::BuiltBoundaryShardWalk out;
  out.output.id_map.tokenizer_states =
      ManyToOneIdMap::from_original_to_internal_allowing_unmapped({kUnmapped, 0, 1, 1, kUnmapped, 2}, 3);
  out.output.id_map.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 0, 1, 1}, 2);
  out.start_component = 1;
  out.tokens = {4, 2, 9};
  return out;
}

// Stack labels 3 and 7 from the start, 7 accepting.
DWA parser_dwa() {
  DWA dwa;
  dwa.add_state();
  dwa.add_state();
  dwa.add_transition(0, 3, 1, w(0));
  dwa.add_transition(0, 7, 2, w(1));
  dwa.set_final_weight(2, Weight::all());
  return dwa;
}

CompiledClassedProgram compiled(DWA dwa) {
  CompiledClassedProgram out;
  out.dwa = std::move(dwa);
  out.templates_ms = 0.5;
  out.prepare_ms = 1.25;
  out.normalize_ms = 2.0;
  out.rest_ms = 4.0;
  out.terms = 6;
  return out;
}

TEST(SignedShardPublish, PublishesTheCompiledDwaWithTheLeafCoordinates) {
  const std::vector<std::uint32_t> first{1, 3}, counts{2, 1};
  Expected<PublishedShard, std::string> published = publish_signed_shard(walk(), compiled(parser_dwa()), first, counts);
  ASSERT_TRUE(published) << published.error();
  const auto& [shard, stats] = *published;
  EXPECT_EQ(shard.start_component, 1u);
  EXPECT_EQ(*shard.candidate_tokens, (std::vector<std::uint32_t>{2, 4, 9}));
  const runtime::SegmentedBoundaryParser& parser = *shard.parser;
  EXPECT_EQ(parser.tokenizer_state_to_tsid, (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_EQ(parser.internal_token_to_originals, (std::vector<std::vector<std::uint32_t>>{{0, 2}, {1, 3, 4}}));
  ASSERT_TRUE(parser.recursive_parser_dwa.has_value());
  EXPECT_EQ(parser.recursive_parser_dwa->eval_word({7}), w(1));
  EXPECT_FALSE(parser.uses_composed_tsid_coordinate);
  // The plain automaton is the trivial one: one state, nothing accepted.
  EXPECT_EQ(parser.parser_dwa.states.size(), 1u);
  EXPECT_EQ(parser.parser_dwa.num_transitions(), 0u);
  EXPECT_FALSE(parser.parser_dwa.states[0].final_weight.has_value());
  EXPECT_EQ(stats.templates_ms, 0.5);
  EXPECT_EQ(stats.materialize_ms, 3.25);
  EXPECT_EQ(stats.normalize_ms, 4.0);
  EXPECT_EQ(stats.terms, 6u);
  EXPECT_EQ(stats.parser_states, 3u);
  EXPECT_EQ(stats.parser_trans, 2u);
}

TEST(SignedShardPublish, EmptyLeavesContributeNoCoordinates) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> first, counts, tsids;
  };
  const std::vector<Case> cases = {
      {"no leaves", {}, {}, {}},
      {"a leaf of no states, even past the table", {1, 40, 5}, {1, 0, 1}, {0, 2}},
  };
  for (const Case& c : cases) {
    Expected<PublishedShard, std::string> published =
        publish_signed_shard(walk(), compiled(parser_dwa()), c.first, c.counts);
    ASSERT_TRUE(published) << c.name << ": " << published.error();
    EXPECT_EQ(published->first.parser->tokenizer_state_to_tsid, c.tsids) << c.name;
  }
}

TEST(SignedShardPublish, RefusesPushLabelsAndUnmappedLeafStates) {
  DWA pushing = parser_dwa();
  pushing.add_transition(1, static_cast<std::int32_t>(0x80000005u), 2, w(0));
  struct Case {
    const char* name;
    DWA dwa;
    std::vector<std::uint32_t> first, counts;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"a PUSH label", pushing, {1}, {2},
                   "runtime boundary parser DWA contains negative/PUSH label -2147483643 at state 1"});
  cases.push_back({"leaf lists of different lengths", parser_dwa(), {1, 3}, {2},
                   "walk boundary shard 1 tokenizer layout mismatch: 2 offsets vs 1 components"});
  cases.push_back({"an unmapped leaf state", parser_dwa(), {1, 3}, {2, 2},
                   "walk boundary shard 1 scoped state (component 1, local 1) has no TSID (merged 4)"});
  cases.push_back({"a leaf state past the table", parser_dwa(), {5}, {2},
                   "walk boundary shard 1 scoped state (component 0, local 1) has no TSID (merged 6)"});
  for (Case& c : cases) {
    Expected<PublishedShard, std::string> published =
        publish_signed_shard(walk(), compiled(std::move(c.dwa)), c.first, c.counts);
    ASSERT_FALSE(published) << c.name;
    EXPECT_EQ(published.error(), c.error) << c.name;
  }
}

TEST(SignedShardPublish, ProfileLineComesBeforeTheLayoutCheck) {
  for (const char* name : {"QUENLOR_PROFILE_COMPOSE", "QUENLOR_PROFILE_COMPILE"}) {
    ScopedEnv compose("QUENLOR_PROFILE_COMPOSE", nullptr), compile("QUENLOR_PROFILE_COMPILE", nullptr);
    ScopedEnv on(name, "");
    ::testing::internal::CaptureStderr();
    const std::vector<std::uint32_t> first{1, 3}, counts{2};
    Expected<PublishedShard, std::string> published =
        publish_signed_shard(walk(), compiled(parser_dwa()), first, counts, BoundarySettings::read().profile_boundary);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(published) << name;
    EXPECT_NE(err.find("[quenlor/profile][constraint_signed_shard_publish] start_component=1 terms=6 parser_states=3 "
                       "parser_trans=2 templates_ms=0.500 materialize_ms=3.250 normalize_ms=4.000\n"),
              std::string::npos)
        << name << ": " << err;
  }
  ScopedEnv compose("QUENLOR_PROFILE_COMPOSE", nullptr), compile("QUENLOR_PROFILE_COMPILE", nullptr);
  ::testing::internal::CaptureStderr();
  const std::vector<std::uint32_t> first{1}, counts{2};
  EXPECT_TRUE(publish_signed_shard(walk(), compiled(parser_dwa()), first, counts,
                                   BoundarySettings::read().profile_boundary));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("constraint_signed_shard_publish"), std::string::npos);
}

}  // namespace
}  // namespace quenlor::compiler::constraint_compose

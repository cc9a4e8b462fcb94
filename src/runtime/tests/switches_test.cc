// The runtime's switch list: each per-call switch follows its own value
// rule, and the profile selector. Each case sets its variable afresh.
#include "runtime/switches.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quenlor/invariant/env.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::runtime {
namespace {

using test_support::ScopedEnv;

TEST(RuntimeSwitches, PerCallRules) {
  struct Case {
    std::optional<std::string> value;
    bool template_dfa;                   // trimmed, case-sensitive words
    std::optional<std::uint64_t> diag;   // untrimmed number, valid UTF-8
    bool commit_debug;                   // presence
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, std::nullopt, false},
      {"", false, std::nullopt, true},
      {" on ", true, std::nullopt, true},
      {" yes ", true, std::nullopt, true},
      {"TRUE", false, std::nullopt, true},
      {"2", false, 2, true},
      {"ON", false, std::nullopt, true},
      {"1", true, 1, true},
      {"+7", false, 7, true},
      {" 7", false, std::nullopt, true},
      {"\xff", false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    const ScopedEnv template_dfa("QUENLOR_DYNAMIC_TEMPLATE_DFA", c.value);
    const ScopedEnv diag("QUENLOR_DIAG_GUARDED_ROOT_GENERATION", c.value);
    const ScopedEnv commit_debug("QUENLOR_DEBUG_COMMIT_PATH", c.value);
    const std::string shown = c.value.value_or("<unset>");
    EXPECT_EQ(dynamic_template_dfa_requested(), c.template_dfa) << shown;
    EXPECT_EQ(dynamic_mask::DynamicMaskSettings::read(0).diag_guarded_root_generation, c.diag) << shown;
    EXPECT_EQ(commit::CommitSettings::read().path_debug, c.commit_debug) << shown;
  }
}

TEST(RuntimeSwitches, ProfileSelector) {
  {
    const ScopedEnv one("QUENLOR_PROFILE_DYNAMIC_MASK_GENERATION", "3");
    const DynamicMaskProfileSelector generation = DynamicMaskProfileSelector::from_env();
    EXPECT_TRUE(generation.selects(3));
    EXPECT_FALSE(generation.selects(4));
    const ScopedEnv every("QUENLOR_PROFILE_DYNAMIC_MASK", "");
    const DynamicMaskProfileSelector all = DynamicMaskProfileSelector::from_env();
    EXPECT_TRUE(all.selects(3));
    EXPECT_TRUE(all.selects(4));
  }
  const ScopedEnv no_generation("QUENLOR_PROFILE_DYNAMIC_MASK_GENERATION", nullptr);
  const ScopedEnv no_profile("QUENLOR_PROFILE_DYNAMIC_MASK", nullptr);
  EXPECT_FALSE(DynamicMaskProfileSelector::from_env().selects(0));
}

// The segmented roads read their switches where a road starts: a variable
// changed between two readings is seen by the second, by its own rule.
TEST(SegmentedMaskSwitches, ReadWhereTheRoadStarts) {
  struct Case {
    std::optional<std::string> pruned;  // the dynamic-mask flag rule
    std::optional<std::string> frontier;  // presence disables
    bool want_pruned;
    bool want_frontier;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, true},
      {"0", "", false, false},
      {" Off ", std::nullopt, false, true},
      {"", "0", false, false},
      {"yes", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    const ScopedEnv pruned("QUENLOR_BOUNDARY_PRUNED_FIXED_VOCABULARY", c.pruned);
    const ScopedEnv frontier("QUENLOR_DISABLE_BOUNDARY_FRONTIER_SELECTION", c.frontier);
    const SegmentedMaskSwitches read = SegmentedMaskSwitches::read();
    EXPECT_EQ(read.pruned_fixed_vocabulary, c.want_pruned) << c.pruned.value_or("<unset>");
    EXPECT_EQ(read.frontier_selection, c.want_frontier) << c.frontier.value_or("<unset>");
  }
}

// The dense walk's switches as a request reads them, each ctest entry with
// its own values and the expected reading "witness acceleration singleton
// min_root_ops". A value changed after a reading is seen by the next one.
TEST(DenseWalkSwitches, ValueRulesReadPerRequest) {
  const std::optional<std::string> expect = env::get("QUENLOR_TEST_EXPECT_DENSE_WALK_SWITCHES");
  if (!expect) GTEST_SKIP() << "only under the switch test entries";
  std::istringstream in(*expect);
  bool witness = false;
  bool acceleration = false;
  bool singleton = false;
  std::uint64_t min_root_ops = 0;
  ASSERT_TRUE(in >> witness >> acceleration >> singleton >> min_root_ops) << *expect;
  const auto check = [&](bool w, bool a, bool s, std::uint64_t ops) {
    const dynamic_mask::DynamicMaskSettings read = dynamic_mask::DynamicMaskSettings::read(0);
    EXPECT_EQ(read.dense.witness, w);
    EXPECT_EQ(read.acceleration, a);
    EXPECT_EQ(read.dense.parser_cache.acceleration, a);
    EXPECT_EQ(read.dense.singleton_proof, s);
    EXPECT_EQ(read.dense.hot.min_root_ops, ops);
  };
  check(witness, acceleration, singleton, min_root_ops);
  // Each variable flipped: a set one unset (its default), an unset one "1".
  const char* names[] = {"QUENLOR_DISABLE_LIVE_BRANCH_WITNESS", "QUENLOR_DISABLE_FULL_WALK_ACCELERATION",
                         "QUENLOR_DISABLE_SINGLETON_POSITIVE_REBUILD", "QUENLOR_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS"};
  bool was_set[4] = {};
  test_support::ScopedEnvs flipped;
  for (int i = 0; i < 4; ++i) {
    was_set[i] = std::getenv(names[i]) != nullptr;
    flipped.set(names[i], was_set[i] ? nullptr : "1");
  }
  check(was_set[0], was_set[1], was_set[2], was_set[3] ? 4096 : 1);
}

}  // namespace
}  // namespace quenlor::runtime

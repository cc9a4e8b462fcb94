#include "quenlor/terminal_dwa/branch_active_state_map.h"

#include <gtest/gtest.h>

#include "captured_stderr.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/branch_tokenizers.h"
#include "quenlor/terminal_dwa/partitions/switches.h"
#include "quenlor/terminal_dwa/state_equivalence/state_maps.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"

namespace quenlor::terminal_dwa {
namespace {

using lexer::Expr;
using test_support::ScopedEnv;
using testing::captured;

TEST(BranchActiveStateMap, DefaultSelectionProfiles) {
  struct Case {
    const char* branch;
    std::uint64_t active, tokens, source_reps, longest;
    bool selected, requires_fast;
  };
  for (const Case& c : std::vector<Case>{
           // Profile A: X up to 16,384, t 128..512, Y >= 50,000, X * Y >= 4e8.
           {"p3.l1", 128, 50'000, 16'384, 10, true, false},
           {"p3.l1", 127, 50'000, 16'384, 10, false, false},
           {"p3.l1", 128, 50'000, 16'385, 10, false, false},
           {"p3.l1", 513, 50'000, 16'384, 10, false, false},
           {"p3.l1", 128, 50'000, 7'999, 10, false, false},  // 3.99995e8 cells
           {"p3.l2p", 300, 60'000, 16'000, 10, false, false},
           {"l1", 300, 60'000, 16'000, 10, false, false},
           // Profile B: t 220..240, Y 2..4, X >= 60,000, longest 24..48 bytes.
           {"p9.l1", 230, 3, 60'000, 24, true, true},
           {"p9.l1", 230, 3, 60'000, 48, true, true},
           {"p9.l1", 230, 3, 60'000, 50, false, true},
           {"p9.l1", 230, 3, 59'999, 30, false, false},
           {"p9.l1", 241, 3, 60'000, 30, false, false},
           // Profile C: t 180..512, Y 2,000..30,000, X >= 40,000, X * Y >= 5e7.
           {"p4.l1", 180, 2'000, 40'000, 10, true, true},
           {"p4.l1", 179, 2'000, 40'000, 10, false, false},
           {"p4.l1", 180, 30'001, 40'000, 10, false, false},
           {"p4.l1", 180, 1'249, 40'000, 10, false, false},
           {"p4.l1", 180, 1'250, 39'999, 10, false, false},
       }) {
    const BranchActiveSelection got =
        default_branch_active_selection(c.branch, c.active, c.tokens, c.source_reps, c.longest);
    EXPECT_EQ(got.selected, c.selected) << c.branch << " t=" << c.active << " Y=" << c.tokens << " X=" << c.source_reps;
    if (got.selected || c.requires_fast) EXPECT_EQ(got.requires_fast_projected, c.requires_fast) << c.branch;
  }
}

TEST(BranchActiveStateMap, KeptOnlyForLargeSavings) {
  EXPECT_FALSE(branch_active_map_kept(10'000, 9'489, false, 16'384));
  EXPECT_TRUE(branch_active_map_kept(10'000, 9'488, false, 16'384));
  EXPECT_TRUE(branch_active_map_kept(10'000, 9'488, true, 9'488));
  EXPECT_FALSE(branch_active_map_kept(10'000, 9'488, true, 9'487));
  EXPECT_TRUE(branch_active_map_kept(10'000, 9'488, false, 9'487));
  EXPECT_FALSE(branch_active_map_kept(10'000, 10'600, false, 16'384));
}

// Terminals over "ab" beside a literal of 1,200 bytes no token holds: the
// stable and k-bounded maps fold the literal's states for a branch whose
// active terminals are the short ones, and so does the structural map on
// the epsilon tokenizer, whose odd component holds the literal alone.
struct Fixture {
  lexer::Tokenizer tokenizer;
  vocab::Vocab vocab = testing::vocab_of_tokens({"ab", "ba", "abba", "b"});
  std::vector<std::uint8_t> active{1, 0, 1};
  explicit Fixture(bool epsilon)
      : tokenizer(testing::naive_test_tokenizer(
            {Expr::u8seq("ab"), Expr::u8seq(std::string(1200, 'z')), Expr::u8seq("ba")}, epsilon)) {}
};

TEST(BranchActiveStateMap, ModesSwitchAndFilter) {
  for (const bool epsilon : {false, true}) {
    const Fixture fx(epsilon);
    const std::uint32_t n = fx.tokenizer.num_states();
    // The default selection takes no small branch; forcing does.
    EXPECT_FALSE(build_branch_active_state_map(fx.tokenizer, fx.vocab, fx.active, nullptr, "p0.l1", false, PartitionSettings::read()));
    std::optional<std::pair<artifact::ManyToOneIdMap, double>> stable;
    {
      ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
      const std::string err = captured(
          [&] { stable = build_branch_active_state_map(fx.tokenizer, fx.vocab, fx.active, nullptr, "p0.l1", true, PartitionSettings::read()); });
      ASSERT_TRUE(stable) << epsilon;
      EXPECT_LE(stable->first.num_classes() + 512, n);
      EXPECT_NE(err.find("[quenlor/profile][branch_active_state_map] branch=p0.l1 mode=stable active_terminals=2 "
                         "vocab_tokens=4 horizon=4 source_reps=" + std::to_string(n) +
                         " reps=" + std::to_string(stable->first.num_classes())),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("requires_fast_projected=false enters_fast_projected=true fast_projected_max_tsids=16384 "
                         "selected=true"),
                std::string::npos)
          << err;
    }
    {
      ScopedEnv mode("QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE", "kbounded");
      EXPECT_TRUE(build_branch_active_state_map(fx.tokenizer, fx.vocab, fx.active, nullptr, "p0.l1", true, PartitionSettings::read()));
    }
    {
      // The structural mode folds dispatch components: only the epsilon
      // tokenizer has them, and never over a source map.
      ScopedEnv mode("QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE", "structural");
      const std::optional<std::pair<artifact::ManyToOneIdMap, double>> structural =
          build_branch_active_state_map(fx.tokenizer, fx.vocab, fx.active, nullptr, "p0.l1", true, PartitionSettings::read());
      EXPECT_EQ(structural.has_value(), epsilon);
      if (structural) {
        EXPECT_EQ(structural->first, *inactive_dispatch_component_state_map(fx.tokenizer, fx.active, PartitionSettings::read()));
      }
      const artifact::ManyToOneIdMap identity = identity_state_map(n);
      EXPECT_FALSE(build_branch_active_state_map(fx.tokenizer, fx.vocab, fx.active, &identity, "p0.l1", true, PartitionSettings::read()));
    }
    for (const char* off : {"0", "", " FALSE "}) {
      ScopedEnv disabled("QUENLOR_BRANCH_ACTIVE_STATE_MAP", off);
      EXPECT_FALSE(build_branch_active_state_map(fx.tokenizer, fx.vocab, fx.active, nullptr, "p0.l1", true, PartitionSettings::read())) << off;
    }
    for (const char* on : {"no", "off", "1"}) {
      ScopedEnv enabled("QUENLOR_BRANCH_ACTIVE_STATE_MAP", on);
      EXPECT_TRUE(build_branch_active_state_map(fx.tokenizer, fx.vocab, fx.active, nullptr, "p0.l1", true, PartitionSettings::read())) << on;
    }
    {
      // A set filter replaces both the default selection and forcing.
      ScopedEnv filter("QUENLOR_BRANCH_ACTIVE_STATE_MAP_FILTER", "l1, ,p2");
      EXPECT_TRUE(build_branch_active_state_map(fx.tokenizer, fx.vocab, fx.active, nullptr, "p0.l1", false, PartitionSettings::read()));
      EXPECT_TRUE(build_branch_active_state_map(fx.tokenizer, fx.vocab, fx.active, nullptr, "p2.l2p", false, PartitionSettings::read()));
      EXPECT_FALSE(build_branch_active_state_map(fx.tokenizer, fx.vocab, fx.active, nullptr, "p3.l2p", true, PartitionSettings::read()));
    }
    // Nothing for an empty vocabulary or a single source class.
    EXPECT_FALSE(build_branch_active_state_map(fx.tokenizer, testing::vocab_of_tokens({}), fx.active, nullptr,
                                               "p0.l1", true, PartitionSettings::read()));
    const artifact::ManyToOneIdMap one = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
        std::vector<std::uint32_t>(n, 0), 1);
    EXPECT_FALSE(build_branch_active_state_map(fx.tokenizer, fx.vocab, fx.active, &one, "p0.l1", true, PartitionSettings::read()));
  }
}

TEST(BranchActiveStateMap, InvalidModeStops) {
  const Fixture fx(false);
  ScopedEnv mode("QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE", "Stable");
  try {
    (void)build_branch_active_state_map(fx.tokenizer, fx.vocab, fx.active, nullptr, "p0.l1", true, PartitionSettings::read());
    FAIL() << "an invalid mode must stop";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_NE(std::string(e.what()).find("invalid QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE=\"Stable\"; expected "
                                         "structural, stable, or kbounded"),
              std::string::npos)
        << e.what();
  }
  // An unselected branch never reads the mode.
  EXPECT_FALSE(build_branch_active_state_map(fx.tokenizer, fx.vocab, fx.active, nullptr, "p0.l1", false, PartitionSettings::read()));
}

}  // namespace
}  // namespace quenlor::terminal_dwa

// The static branch of the mask dispatcher on hand-assembled static
// constraints: a compiled grammar whose record is switched to the Static
// backend and given static tables by hand (internal token = model token id,
// one TSID, a one-state parser DWA whose final weight is the start mask).
// Such a DWA is right at the start and wrong after a commit, which is what
// the cache and the equivalence check need.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/violation_text.h"
#include "quenlor/weighted_automata/dwa.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/token_space/blocked_tokens.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/state/constraint_state.h"
#include "runtime/position/strict_static.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/switches.h"
#include "runtime/tests/possible_match_reference.h"
#include "runtime/tests/static_fixture.h"
#include "tests/runtime/states/union_fixture.h"

namespace quenlor::runtime {
namespace {

using test_fixtures::compile_union;
using test_fixtures::Pairs;
using test_fixtures::Words;

using test_fixtures::kAbTokens;

constexpr const char* kAb = R"(start: "a" "b")";  // start mask {0, 2}; after "a": {1}
constexpr std::uint32_t kEnd = 50;

std::shared_ptr<const Constraint> static_constraint(const std::vector<std::uint32_t>& start_mask) {
  Constraint c = *compile_union(kAb, kAbTokens, {kEnd}).shared_constraint(0);
  std::vector<weight::U32Range> ranges;
  for (std::uint32_t id : start_mask) ranges.push_back({id, id});
  test_fixtures::switch_to_static_identity(c, weight::Weight::from_token_set_for_tsid(0, weight::TokenSet::from_ranges(ranges)));
  return std::make_shared<const Constraint>(std::move(c));
}

Words ids_mask(std::size_t len, const std::vector<std::uint32_t>& ids) {
  Words out(len, 0);
  for (std::uint32_t id : ids) out[id / 32] |= 1u << (id % 32);
  return out;
}

// Marks the state's cached body with `id`, so a fill that copies the cache
// shows it. The marked body no longer matches its internal tokens, so they
// are dropped: the next generation must not reuse it.
void mark_cached(const ConstraintState& state, std::uint32_t id) {
  std::lock_guard lock(state.mask_cache_mutex());
  ASSERT_TRUE(state.mask_cache_locked().has_value());
  state.mask_cache_locked()->mask_words[id / 32] |= 1u << (id % 32);
  state.mask_cache_locked()->internal_words.clear();
}

TEST(StaticFillMask, FirstMaskComesFromThePrefill) {
  if (StaticHotSwitches::once().assert_equivalence) GTEST_SKIP() << "reads a deliberately wrong cached mask";
  const auto constraint = static_constraint({0, 2});
  const std::size_t len = mask_len(*constraint);
  ConstraintState state = start(constraint);
  {
    std::lock_guard lock(state.mask_cache_mutex());
    const std::optional<MaskCacheData>& entry = state.mask_cache_locked();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->generation, 0u);
    EXPECT_EQ(entry->mask_words, ids_mask(body_mask_len(*constraint), {0, 2}));
    // The road keeps the internal tokens for the next generation's reuse.
    EXPECT_FALSE(entry->internal_words.empty());
  }
  mark_cached(state, 3);
  EXPECT_EQ(state.mask(), ids_mask(len, {0, 2, 3}));
  // A clone starts without a cached mask and computes its own.
  const ConstraintState copy = state.clone();
  EXPECT_EQ(copy.mask(), ids_mask(len, {0, 2}));
}

TEST(StaticFillMask, SecondFillInAGenerationIsACacheHit) {
  if (StaticHotSwitches::once().assert_equivalence) GTEST_SKIP() << "reads a deliberately wrong parser DWA";
  const auto constraint = static_constraint({0, 2});
  const std::size_t len = mask_len(*constraint);
  ConstraintState state = start(constraint);
  ASSERT_FALSE(state.commit_token(0).has_value());
  // The one-state DWA answers its start mask again after "a"; the end token
  // follows acceptance.
  EXPECT_EQ(state.mask(), ids_mask(len, {0, 2}));
  mark_cached(state, 3);
  EXPECT_EQ(state.mask(), ids_mask(len, {0, 2, 3}));
  ASSERT_FALSE(state.commit_token(1).has_value());
  EXPECT_EQ(state.mask(), ids_mask(len, {0, 2, kEnd}));
}

TEST(StaticFillMask, StrictTrapStopsADynamicFillOfAStaticConstraint) {
  const auto constraint = static_constraint({0, 2});
  const auto dynamic = compile_union(kAb, kAbTokens, {kEnd}).shared_constraint(0);
  ConstraintState state = start(constraint);
  ConstraintState dynamic_state = start(dynamic);
  Words body(body_mask_len(*constraint), 0);
  {
    const test_support::ScopedEnv trap("QUENLOR_STRICT_STATIC_TRAP_DYNAMIC", "");
    try {
      state.fill_mask_dynamic(body);
      ADD_FAILURE() << "no stop";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_STREQ(e.what(),
                   "QUENLOR_STRICT_STATIC_TRAP_DYNAMIC: dynamic mask fallback 'ConstraintState::fill_mask_dynamic' "
                   "fired on a strict-static path");
    }
    // The static fill itself, a permitted section and a dynamic constraint
    // never trip it.
    EXPECT_EQ(state.mask(), ids_mask(mask_len(*constraint), {0, 2}));
    {
      const StrictStaticPermit permit;
      state.fill_mask_dynamic(body);
    }
    EXPECT_EQ(body, ids_mask(body.size(), {0, 2}));
    EXPECT_EQ(strict_static_permit_depth(), 0u);
    dynamic_state.fill_mask_dynamic(body);
  }
  const test_support::ScopedEnv no_trap("QUENLOR_STRICT_STATIC_TRAP_DYNAMIC", nullptr);
  state.fill_mask_dynamic(body);
}

// Under QUENLOR_PROFILE_MASK_INNER (its ctest rerun) every uncached mask is
// a timed queue walk with one line; the second generation's walk gives the
// same internal tokens and copies the first mask.
TEST(StaticFillMask, InnerProfileLineNamesTheFinalizationRoad) {
  if (!StaticHotSwitches::once().inner_profile) GTEST_SKIP() << "needs QUENLOR_PROFILE_MASK_INNER";
  if (StaticHotSwitches::once().assert_equivalence) GTEST_SKIP() << "reads a deliberately wrong parser DWA";
  const auto constraint = static_constraint({0, 2});
  ::testing::internal::CaptureStdout();
  ConstraintState state = start(constraint);
  ASSERT_FALSE(state.commit_token(0).has_value());
  EXPECT_EQ(state.mask(), ids_mask(mask_len(*constraint), {0, 2}));
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    if (out.compare(at, 28, "[quenlor/debug][mask_inner] ") == 0) lines.push_back(out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("[quenlor/debug][mask_inner] queue_mode=DepthMerge total_ns=", 0), 0u) << line;
    EXPECT_NE(line.find(" popped_items=0 parser_dwa_transitions_enqueued=0"), std::string::npos) << line;
  }
  EXPECT_NE(lines[0].find(" finalize_equal_dense_copy_seed=0 finalize_delta_replay=0 finalize_scratch_rebuild=1 "),
            std::string::npos);
  EXPECT_NE(lines[1].find(" finalize_equal_dense_copy_seed=1 finalize_delta_replay=0 finalize_scratch_rebuild=0 "),
            std::string::npos);
}

// Run by ctest with QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE=1 (read once per
// process) and the strict trap set, which the check's own dynamic fill must
// not trip.
TEST(StaticFillMaskAsserted, AWrongStaticMaskStops) {
  if (!StaticHotSwitches::once().assert_equivalence) GTEST_SKIP() << "needs QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE";
  const auto right = static_constraint({0, 2});
  ConstraintState fine = start(right);
  EXPECT_EQ(fine.mask(), ids_mask(mask_len(*right), {0, 2}));

  const auto wrong = static_constraint({0, 3});
  ConstraintState state = start(wrong);
  Words buffer(mask_len(*wrong), 0xFFFFFFFFu);
  try {
    (void)state.fill_mask(buffer);
    ADD_FAILURE() << "no stop";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_STREQ(e.what(),
                 "dynamic/static mask mismatch at generation 0: differing_tokens=2 first_differing_token_ids=[2, 3] "
                 "parser_state_keys=[0]");
  }
  // No partial mask survives the stop.
  EXPECT_EQ(buffer, Words(buffer.size(), 0));
  // The right constraint goes wrong after a commit, and says at which
  // generation.
  ASSERT_FALSE(fine.commit_token(0).has_value());
  const std::string thrown = test_support::violation_text([&] { (void)fine.mask(); });
  EXPECT_NE(thrown.find("mismatch at generation 1: differing_tokens=3 "
                        "first_differing_token_ids=[0, 1, 2]"),
            std::string::npos)
      << thrown;
}

// The scan behind the seed cache: a token is blocked by (state, terminal)
// when some prefix of its bytes, lexed from the state, matches the terminal;
// checked against stepping the lexer over every token, for every pair.
TEST(BlockedTokenScan, MatchesSteppingTheLexerOverEveryToken) {
  const Pairs tokens = {{0, "1"}, {1, "12"}, {2, "1,"}, {3, "a"}, {4, ","}, {5, "2,3"}, {6, ",1"}, {9, "x1"}};
  const auto constraint =
      compile_union("start: NUM (\",\" NUM)*\nNUM: /[0-9]+/", tokens).shared_constraint(0);
  const lexer::Tokenizer& lexer = *constraint->tokenizer;
  std::size_t blocked_pairs = 0;
  for (std::uint32_t state = 0; state < lexer.num_states(); ++state) {
    for (std::uint32_t terminal = 0; terminal < constraint->terminal_display_names.size(); ++terminal) {
      std::vector<std::uint64_t> want(1, 0);
      for (const std::uint32_t id : test_reference::brute_force_possible_matches(lexer, tokens, state, terminal)) {
        want[0] |= std::uint64_t{1} << id;
      }
      // Bits already set stay set; the possible-match weights and the trie
      // scan answer alike.
      for (const bool possible_matches : {true, false}) {
        std::vector<std::uint64_t> got(1, std::uint64_t{1} << 63);
        ASSERT_TRUE(or_blocked_internal_tokens_for_exclusions(
            *constraint, glr::TerminalsDisallowed::from_pairs({{state, terminal}}), got, possible_matches,
            ScanCacheSettings{}));
        EXPECT_EQ(got[0], want[0] | std::uint64_t{1} << 63)
            << "state " << state << " terminal " << terminal << " possible matches " << possible_matches;
      }
      blocked_pairs += want[0] != 0;
    }
  }
  EXPECT_GT(blocked_pairs, 2u);
  // An empty accumulator leaves the seed alone; a word past the seed is
  // never written.
  std::vector<std::uint64_t> none;
  EXPECT_TRUE(or_blocked_internal_tokens_for_exclusions(*constraint, {}, none, true, ScanCacheSettings{}));
  EXPECT_TRUE(or_blocked_internal_tokens_for_exclusions(
      *constraint, glr::TerminalsDisallowed::from_pairs({{0, 0}, {0, 1}}), none, true, ScanCacheSettings{}));
}

}  // namespace
}  // namespace quenlor::runtime

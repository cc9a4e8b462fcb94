#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quenlor/weight/intern.h"
#include "quenlor/weight/weight.h"
#include "test_support.h"

namespace quenlor::weight {
namespace {

using namespace testing;

TEST(WeightIntersection, Cases) {
  const SharedTokenSet s1 = set_of({{1, 1}}), s12 = set_of({{1, 2}}), s23 = set_of({{2, 3}}), s09 = set_of({{0, 9}});
  const Weight full = Weight::all(), empty = Weight::empty();
  const Weight w = weight_of({{0, 3, s1}, {7, 8, s12}});
  // `w` lies inside `outer` entry by entry and set by set.
  const Weight outer = weight_of({{0, 10, s09}});
  struct Case {
    const char* name;
    Weight a, b;
    std::vector<Entry> expected;
    const Weight* handle;  // the operand whose handle must come back, if any
  };
  const std::vector<Case> cases = {
      {"empty left", empty, w, {}, nullptr},
      {"empty right", w, empty, {}, nullptr},
      {"empty against full", empty, full, {}, nullptr},
      {"full against empty", full, empty, {}, nullptr},
      {"full left", full, w, {}, &w},
      {"full right", w, full, {}, &w},
      {"full both", full, full, {}, &full},
      {"touching single entries", weight_of({{0, 4, s12}}), weight_of({{5, 9, s12}}), {}, nullptr},
      {"disjoint single entries", weight_of({{0, 4, s12}}), weight_of({{6, 9, s12}}), {}, nullptr},
      {"disjoint token sets", weight_of({{0, 4, s1}}), weight_of({{0, 9, set_of({{5, 5}})}}), {}, nullptr},
      {"single entries ending at the last TSID", weight_of({{kMax - 5, kMax, s12}}),
       weight_of({{kMax - 1, kMax, s23}}), {{kMax - 1, kMax, *set_of({{2, 2}})}}, nullptr},
      {"overlapping single entries", weight_of({{0, 5, s12}}), weight_of({{3, 9, s23}}),
       {{3, 5, *set_of({{2, 2}})}}, nullptr},
      {"inside, swept", w, weight_of({{0, 5, s09}, {6, 9, s12}}), {}, &w},
      {"inside, one entry", w, outer, {}, &w},
      {"inside, one entry reversed", outer, w, {}, &w},
      {"point below the first TSID", weight_of({{2, 2, s1}}), weight_of({{3, 3, s1}, {9, 9, s1}}), {}, nullptr},
      {"point in a gap", weight_of({{5, 5, s1}}), weight_of({{3, 3, s1}, {9, 9, s1}}), {}, nullptr},
      {"point hits a later entry", weight_of({{9, 9, s12}}), weight_of({{3, 3, s1}, {9, 9, s23}}),
       {{9, 9, *set_of({{2, 2}})}}, nullptr},
      {"sweep keeps neither", weight_of({{0, 3, s12}, {8, 9, s1}}), weight_of({{2, 8, s23}, {9, 9, s1}}),
       {{2, 3, *set_of({{2, 2}})}, {9, 9, *s1}}, nullptr},
  };
  for (const Case& c : cases) {
    for (const Weight& r : {c.a.intersection(c.b), c.b.intersection(c.a), c.a.intersection_uncached(c.b),
                            c.a.intersection_with_index(c.b.intersection_index())}) {
      if (c.handle != nullptr) {
        EXPECT_EQ(r.ptr_key(), c.handle->ptr_key()) << c.name << " " << r;
      } else {
        EXPECT_EQ(entries_of(r), c.expected) << c.name;
        EXPECT_TRUE(canonical_and_interned(r)) << c.name;
      }
    }
    if (!c.a.is_full() && !c.b.is_full()) {
      EXPECT_EQ(Weight::intersection_uncached_impl(c.a, c.b), c.a.intersection(c.b)) << c.name;
    }
  }
}

TEST(WeightIntersection, SingleEntryParts) {
  const SharedTokenSet s12 = set_of({{1, 2}}), s2 = set_of({{2, 2}});
  const Weight w = weight_of({{0, 4, s12}, {6, 9, s2}});
  EXPECT_EQ(entries_of(w.intersect_single_parts(3, 7, s2)), (std::vector<Entry>{{3, 4, *s2}, {6, 7, *s2}}));
  EXPECT_EQ(entries_of(w.intersect_single_parts(5, 5, s2)), std::vector<Entry>{});
  EXPECT_EQ(entries_of(w.intersect_single_parts(8, 8, set_of({{7, 7}}))), std::vector<Entry>{});
  // An entry equal to the weight's own set keeps the entry's set handle.
  const Weight r = w.intersect_single_parts(2, 2, s12);
  EXPECT_EQ(r.range_entries()[0].set, s12);
}

TEST(WeightIntersection, IndexFindsWhatThePublicEntryStored) {
  const Weight x = weight_of({{0, 5, set_of({{1, 40}})}, {9, 9, set_of({{3, 3}})}});
  const Weight y = weight_of({{2, 9, set_of({{30, 50}})}, {11, 12, set_of({{3, 3}})}});
  const Weight r = x.intersection(y);
  const auto before = weight_cache_stats().current_thread_public_intersections;
  const Weight again = y.intersection_with_index(x.intersection_index());
  EXPECT_EQ(again.ptr_key(), r.ptr_key());
  EXPECT_EQ(weight_cache_stats().current_thread_public_intersections, before);
  // And the other way round.
  const Weight z = weight_of({{1, 1, set_of({{30, 31}})}, {4, 7, set_of({{0, 99}})}});
  const Weight by_index = z.intersection_with_index(y.intersection_index());
  EXPECT_EQ(y.intersection(z).ptr_key(), by_index.ptr_key());
  EXPECT_EQ(entries_of(by_index), (std::vector<Entry>{{4, 7, TokenSet::from_ranges({{30, 50}})}}));
}

TEST(TokenIntersection, OperandHandlesUnderEveryStrategy) {
  const SharedTokenSet a = set_of({{2, 3}}), b = set_of({{0, 9}}), c = set_of({{3, 12}});
  const SharedTokenSet a_copy = std::make_shared<const TokenSet>(*a);
  for (bool sweep : {false, true}) {
    // Twice each: the second answer comes from the memo.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(shared_token_intersection_cached(a, b, sweep), a);
      EXPECT_EQ(shared_token_intersection_cached(b, a, sweep), a);
      EXPECT_EQ(*shared_token_intersection_cached(b, c, sweep), TokenSet::from_ranges({{3, 9}}));
      EXPECT_EQ(shared_token_intersection_cached(a, set_of({{7, 7}}), sweep), nullptr);
    }
    EXPECT_EQ(shared_token_intersection_cached(a_copy, a, sweep), a_copy);
  }
  EXPECT_EQ(shared_token_intersection(a, b), a);
  EXPECT_EQ(shared_token_intersection(a_copy, a), a_copy);
}

// Each strategy is fixed for the process, so every value runs in a child
// process of this binary; the child checks the mode it expects.
TEST(TokenIntersection, StrategyProbe) {
  const char* expected = std::getenv("QUENLOR_TEST_EXPECT_INTERSECTION_MODE");
  if (expected == nullptr) GTEST_SKIP() << "run by StrategyFromTheEnvironment";
  EXPECT_EQ(static_cast<int>(token_intersection_mode()), std::atoi(expected));
  const SharedTokenSet a = set_of({{2, 3}}), b = set_of({{0, 9}});
  EXPECT_EQ(shared_token_intersection(a, b), a);
  EXPECT_EQ(shared_token_intersection(b, a), a);
  EXPECT_EQ(shared_token_intersection(b, a), a);
}

TEST(TokenIntersection, StrategyFromTheEnvironment) {
  struct Case {
    const char* setting;  // null: unset
    TokenIntersectionMode mode;
  };
  const Case cases[] = {
      {nullptr, TokenIntersectionMode::kSweep}, {"sweep", TokenIntersectionMode::kSweep},
      {"memo", TokenIntersectionMode::kMemo},   {"Memo", TokenIntersectionMode::kPlain},
      {"plain", TokenIntersectionMode::kPlain}, {"", TokenIntersectionMode::kPlain},
      {" memo", TokenIntersectionMode::kPlain},
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const Case& c : cases) {
    std::string command = "env -u QUENLOR_EXPERIMENT_TOKEN_INTERSECTION QUENLOR_TEST_EXPECT_INTERSECTION_MODE=" +
                          std::to_string(static_cast<int>(c.mode));
    if (c.setting != nullptr) command += std::string(" 'QUENLOR_EXPERIMENT_TOKEN_INTERSECTION=") + c.setting + "'";
    command += " " + self +
               " --gtest_filter=TokenIntersection.StrategyProbe > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (c.setting ? c.setting : "<unset>");
  }
}

}  // namespace
}  // namespace quenlor::weight

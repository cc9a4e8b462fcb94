// The size rule for taking a structural pair's synthesized side, and the
// quotient of the full side read through the pair's map.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "compiler/tokenizer/structural_pair_acceptance.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler {
namespace {

TEST(StructuralPairAcceptance, SizeRuleTable) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t synthesized, full;
    bool allow_large, want;
  };
  const std::vector<Case> cases = {
      {15'000, 15'001, false, true},    // small, anything saved
      {20'000, 20'001, false, true},
      {20'001, 20'002, false, false},
      {20'000, 20'000, false, false},   // nothing saved
      {30'000, 55'000, false, false},   // neither twice nor eight times
      {30'000, 60'000, false, true},    // twice and 30,000 saved
      {9'000, 18'000, false, true},     // small first
      {25'000, 34'999, false, false},   // twice fails
      {100'000, 200'000, false, true},
      {120'000, 300'000, false, false}, // large only when allowed
      {120'000, 300'000, true, true},
      {250'000, 2'000'000, false, true},  // eight times
      {250'001, 2'000'008, false, false},
      {250'001, 2'000'008, true, true},
      {1, kMax, false, true},
      {kMax / 2, kMax, true, true},     // no product overflows
      {kMax / 2 + 1, kMax, true, false},
      {25'000, 50'000, false, true},    // exactly halved, 25,000 saved
      {25'000, 49'999, false, false},   // not quite halved
      {100'001, 300'000, false, false}, // just above 100,000
      {100'001, 300'000, true, true},
      {100'000, 800'000, false, true},  // an eighth and a large gain
      {250'001, 2'000'007, false, false},
      {0x3FFFFFFFFFFFFFFFull, kMax, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(structural_pair_accepted(c.full, c.synthesized, c.allow_large), c.want)
        << c.synthesized << " of " << c.full << (c.allow_large ? " allowing large" : "");
  }
}

TEST(StructuralPairAcceptance, QuotientClassesByFirstAppearance) {
  const artifact::ManyToOneIdMap q = certified_state_quotient({{7, 3, 5, 3, 7, 0}}, 8);
  EXPECT_EQ(q.original_to_internal, (std::vector<std::uint32_t>{0, 1, 2, 1, 0, 3}));
  EXPECT_EQ(q.num_classes(), 4u);
  EXPECT_EQ(q.internal_to_originals_vecs()[1], (std::vector<std::uint32_t>{1, 3}));
  const artifact::ManyToOneIdMap r = certified_state_quotient({{5, 2, 5, 0, 2}}, 6);
  EXPECT_EQ(r.original_to_internal, (std::vector<std::uint32_t>{0, 1, 0, 2, 1}));
  EXPECT_EQ(r.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{0, 2}, {1, 4}, {3}}));

  try {
    (void)certified_state_quotient({{0, 8}}, 8);
    FAIL() << "an entry past the synthesized states was accepted";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), "certified synthesized state is in range");
  }
}

}  // namespace
}  // namespace quenlor::compiler

// Boundary scopes: ownership layouts and their first fault, initial domains,
// scope construction, relocation into a query view, narrowing, and the two
// quotient adaptations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/l1_builder.h"
#include "quenlor/terminal_dwa/scope/boundary_scope.h"

namespace quenlor::terminal_dwa::scope {
namespace {

using artifact::kUnmapped;
using U32s = std::vector<std::uint32_t>;

std::shared_ptr<const BoundaryOwnership> two_components() {
  const U32s offsets{0, 2};
  return std::make_shared<const BoundaryOwnership>(BoundaryOwnership::flat(offsets, 4).value());
}

InitialStateDomain domain(std::vector<bool> mask) {
  const std::size_t n = mask.size();
  return InitialStateDomain::from_mask(n, std::move(mask)).value();
}

TEST(BoundaryScope, OwnershipLayouts) {
  struct Case {
    U32s offsets;
    std::uint32_t terminals;
    U32s owners;
    std::uint32_t components;
    U32s expect_owners;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0, 3}, 5, {1, 0}, 2, {1, 1, 1, 0, 0}, ""},
      {{0, 1, 4}, 6, {2, 0, 2}, 3, {2, 0, 0, 0, 2, 2}, ""},
      {{0}, 0, {0}, 1, {}, ""},
      {{0, 5}, 5, {0, 1}, 2, {}, "boundary ownership final leaf starts outside terminal domain"},
      {{0, 2, 2}, 5, {0, 1, 2}, 3, {}, "boundary ownership terminal offsets are not strictly increasing"},
      {{1}, 5, {0}, 1, {}, "boundary ownership terminal offsets must start at zero"},
      {{}, 5, {}, 1, {}, "boundary ownership terminal offsets must start at zero"},
      {{0, 2}, 5, {0}, 2, {}, "boundary ownership has 2 terminal leaf offsets but 1 leaf owners"},
      {{0, 2}, 5, {0, 1}, 0, {}, "boundary ownership has no immediate components"},
      {{0, 2}, 5, {0, 2}, 2, {}, "boundary ownership references an out-of-range immediate component"},
      // The checks run in order: the owner count mismatch comes before the
      // unsorted offsets.
      {{0, 3, 1}, 5, {0}, 2, {}, "boundary ownership has 3 terminal leaf offsets but 1 leaf owners"},
  };
  for (const Case& c : cases) {
    Expected<BoundaryOwnership, std::string> got =
        BoundaryOwnership::from_leaf_layout(c.offsets, c.terminals, c.owners, c.components);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got->terminal_owners, c.expect_owners);
      EXPECT_EQ(got->component_count, c.components);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
  const U32s offsets{0, 2};
  Expected<BoundaryOwnership, std::string> flat = BoundaryOwnership::flat(offsets, 4);
  ASSERT_TRUE(flat);
  EXPECT_EQ(*flat->terminal_owners, (U32s{0, 0, 1, 1}));
  EXPECT_EQ(flat->component_count, 2u);
  EXPECT_EQ(flat->owner(3), 1u);
  EXPECT_EQ(flat->owner(4), std::nullopt);
}

TEST(BoundaryScope, InitialDomainsAndScopes) {
  const InitialStateDomain d = domain({false, true, true});
  EXPECT_EQ(d.state_map.original_to_internal, (U32s{kUnmapped, 0, 1}));
  EXPECT_EQ(d.state_map.representative_original_ids, (U32s{1, 2}));
  EXPECT_EQ(d.count(), 2u);
  EXPECT_EQ(InitialStateDomain::from_mask(3, {false, false, false}).error(), "boundary initial-state domain is empty");
  EXPECT_EQ(InitialStateDomain::from_mask(4, {true}).error(), "boundary initial-state mask has length 1, expected 4");

  const InitialStateDomain six = domain({true, false, true, false, false, false});
  Expected<BoundaryAnalysisScope, std::string> scope =
      BoundaryAnalysisScope::create(six, {5, 2, 5}, two_components(), 1, true, std::nullopt);
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_EQ(*scope->reset_states, (U32s{2, 5}));
  EXPECT_TRUE(scope->is_foreign(0));
  EXPECT_FALSE(scope->is_foreign(3));
  EXPECT_TRUE(scope->is_foreign(4)) << "a terminal past the ownership table is foreign";
  // The start component is checked before the reset states are looked at.
  EXPECT_EQ(BoundaryAnalysisScope::create(six, {}, two_components(), 2, false, std::nullopt).error(),
            "boundary start component 2 is outside 2 ownership blocks");
  EXPECT_EQ(BoundaryAnalysisScope::create(six, {}, two_components(), 0, false, std::nullopt).error(),
            "boundary reset-state domain is empty");
  EXPECT_EQ(BoundaryAnalysisScope::create(six, {6}, two_components(), 0, false, std::nullopt).error(),
            "boundary reset state lies outside raw tokenizer domain");
}

TEST(BoundaryScope, RelocationAndNarrowing) {
  base::BitSet filter(4);
  filter.set(1);
  const BoundaryAnalysisScope scope =
      BoundaryAnalysisScope::create(domain({true, false, true, true}), {0}, two_components(), 0, true, filter).value();
  // Raw states 0, 2, 3 go to view states 0, 1, 1; raw state 1 leaves the view.
  const U32s map{0, 5, 1, 1};
  Expected<BoundaryAnalysisScope, std::string> moved = scope.relocate_query_view(map, 2, {0, 0});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved->initial_domain.mask, (std::vector<bool>{true, true}));
  EXPECT_EQ(*moved->reset_states, (U32s{0}));
  EXPECT_EQ(moved->ownership, scope.ownership);
  EXPECT_TRUE(moved->crossing_only);
  EXPECT_EQ(moved->terminal_filter, filter);

  struct Bad {
    U32s map;
    std::size_t size;
    U32s resets;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {{0, 1, 2}, 3, {0}, "query map source size"},
      {{0, 0, 2, 1}, 2, {0}, "query view omitted initial state"},
      {{0, 0, 1, 1}, 2, {1}, "query view reset relation changed"},
      {{1, 0, 0, 0}, 2, {1, 0}, "query view reset relation changed"},
  };
  for (const Bad& b : bad) EXPECT_EQ(scope.relocate_query_view(b.map, b.size, b.resets).error(), b.error);

  std::optional<BoundaryAnalysisScope> narrowed = scope.intersect_initial_support({false, true, true, true});
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->initial_domain.state_map.representative_original_ids, (U32s{2, 3}));
  EXPECT_EQ(narrowed->reset_states, scope.reset_states);
  EXPECT_EQ(narrowed->terminal_filter, filter);
  EXPECT_FALSE(scope.intersect_initial_support({false, true, false, false}));
  EXPECT_THROW((void)scope.intersect_initial_support({true}), InternalInvariantViolation);
}

TEST(BoundaryScope, QuotientAdaptations) {
  // Classes {0, 3}, {1, 2}, {4}; the domain keeps states 1, 3, 4.
  const artifact::ManyToOneIdMap quotient =
      artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 1, 0, 2}, 3);
  const InitialStateDomain d = domain({false, true, false, true, true});
  std::optional<artifact::ManyToOneIdMap> restricted = restrict_quotient_to_initial_domain(quotient, d);
  ASSERT_TRUE(restricted);
  EXPECT_EQ(restricted->original_to_internal, (U32s{kUnmapped, 0, kUnmapped, 1, 2}));
  EXPECT_EQ(restricted->internal_to_originals, (std::vector<U32s>{{1}, {3}, {4}}));
  EXPECT_EQ(restricted->representative_original_ids, (U32s{1, 3, 4}));
  EXPECT_FALSE(restrict_quotient_to_initial_domain(quotient, domain({true, false})));
  const artifact::ManyToOneIdMap holey =
      artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, kUnmapped, 0, 0, 0}, 1);
  EXPECT_FALSE(restrict_quotient_to_initial_domain(holey, d)) << "a domain state without a class";

  artifact::ManyToOneIdMap completed = *restricted;
  l1::complete_with_continuation_singletons(completed);
  EXPECT_EQ(completed.original_to_internal, (U32s{3, 0, 4, 1, 2}));
  EXPECT_EQ(completed.internal_to_originals, (std::vector<U32s>{{1}, {3}, {4}, {0}, {2}}));
  EXPECT_EQ(completed.representative_original_ids, (U32s{1, 3, 4, 0, 2}));
}

}  // namespace
}  // namespace quenlor::terminal_dwa::scope

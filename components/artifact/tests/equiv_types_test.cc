#include "quenlor/artifact/equiv_types.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quenlor/invariant/invariant.h"

#include "id_lists.h"
#include "quenlor/invariant/testing/captured_lines.h"

namespace quenlor::artifact {
namespace {

using testing::Classes;
using testing::Ids;
using testing::U;

TEST(ManyToOneIdMap, ConstructorsDeriveMembersFromForward) {
  const auto m = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({1, U, 1, 0, 7}, 3);
  EXPECT_EQ(m.internal_to_originals, (Classes{{3}, {0, 2}, {}}));
  EXPECT_EQ(m.representative_original_ids, (Ids{3, 0, U}));
  EXPECT_EQ(m.original_to_internal, (Ids{1, U, 1, 0, 7}));

  const auto r = ManyToOneIdMap::from_original_to_internal_with_representatives({1, 1, 0}, 2, {2, 1});
  EXPECT_EQ(r.internal_to_originals, (Classes{{2}, {0, 1}}));
  EXPECT_EQ(r.representative_original_ids, (Ids{2, 1}));

  const auto s = ManyToOneIdMap::from_singleton_original_to_internal_with_representatives({U, 1, 0}, {2, 1});
  EXPECT_EQ(s.internal_to_originals, (Classes{{2}, {1}}));

  // Told which originals are mapped, the members come out as the scan finds
  // them, an empty class included.
  const Ids mapped{0, 2, 3};
  EXPECT_EQ(ManyToOneIdMap::from_original_to_internal_with_mapped({1, U, 1, 0, U}, 3, mapped),
            ManyToOneIdMap::from_original_to_internal_allowing_unmapped({1, U, 1, 0, U}, 3));
}

TEST(ManyToOneIdMap, ComposeMapsThroughOuterClassesAndDropsClassesBeyondOuter) {
  const auto inner = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({2, 0, 1, U, 2}, 3);
  const auto outer = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({1, 0}, 4);
  const auto c = inner.compose(outer);
  EXPECT_EQ(c.original_to_internal, (Ids{U, 1, 0, U, U}));
  EXPECT_EQ(c.num_classes(), 4u);
  EXPECT_EQ(c.representative_original_ids, (Ids{2, 1, U, U}));
}

TEST(ManyToOneIdMap, IsolateOriginal) {
  auto base = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({U, 1, U, U, 0, 2, 0, U, U, 0}, 3);
  // Nothing for a sole member, an unmapped original or one out of range.
  for (std::uint32_t o : {1u, 5u, 0u, 10u, 100u}) {
    auto m = base;
    m.isolate_original(o);
    EXPECT_EQ(m, base) << o;
  }
  auto m = base;
  m.isolate_original(4);
  EXPECT_EQ(m.internal_to_originals, (Classes{{9, 6}, {1}, {5}, {4}}));
  EXPECT_EQ(m.representative_original_ids, (Ids{9, 1, 5, 4}));
  EXPECT_EQ(m.original_to_internal[4], 3u);
}

TEST(ManyToOneIdMap, FillUnmappedAndReorder) {
  auto full = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 0}, 2);
  EXPECT_EQ(ManyToOneIdMap(full).fill_unmapped_with_new_class(), full);
  auto gaps = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({U, 0, U, 0}, 1).fill_unmapped_with_new_class();
  EXPECT_EQ(gaps.original_to_internal, (Ids{1, 0, 1, 0}));
  EXPECT_EQ(gaps.internal_to_originals, (Classes{{1, 3}, {0, 2}}));
  EXPECT_EQ(gaps.representative_original_ids, (Ids{1, 0}));

  auto same = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({2, 0, 1, U, 9}, 3);
  auto reordered = same;
  reordered.reorder_internal_by_representative_key([](std::uint32_t) { return 0; });
  EXPECT_EQ(reordered, same);
  // Keys (flag, value): flags false first, then by value; ties keep old order.
  reordered.reorder_internal_by_representative_key(
      [](std::uint32_t rep) { return std::pair<bool, std::uint32_t>(rep == 0, 5 - rep); });
  EXPECT_EQ(reordered.original_to_internal, (Ids{2, 1, 0, U, 9}));
  EXPECT_EQ(reordered.representative_original_ids, (Ids{2, 1, 0}));
  reordered.reorder_internal_by_representative_key([](std::uint32_t rep) { return rep; });
  EXPECT_EQ(reordered.original_to_internal, (Ids{0, 1, 2, U, 9}));
  EXPECT_EQ(reordered.internal_to_originals, (Classes{{0}, {1}, {2}}));
  EXPECT_EQ(reordered.representative_original_ids, (Ids{0, 1, 2}));
}

TEST(InternalIdMap, DeferredSingletonsCountAndMaterialise) {
  InternalIdMap none;
  EXPECT_EQ(none.max_internal_token_id(), 0u);
  InternalIdMap map;
  map.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0}, 1);
  EXPECT_EQ(map.max_internal_token_id(), 0u);
  map.deferred_vocab_singleton_original_ids = std::make_shared<const Ids>(Ids{5, 2});
  EXPECT_EQ(map.num_internal_tokens(), 2u);
  EXPECT_EQ(map.max_internal_token_id(), 1u);
  const InternalIdMap copy = map;
  EXPECT_EQ(copy.deferred_vocab_singleton_original_ids.get(), map.deferred_vocab_singleton_original_ids.get());
  map.materialize_deferred_vocab_singletons();
  EXPECT_FALSE(map.deferred_vocab_singleton_original_ids);
  EXPECT_EQ(map.vocab_tokens.original_to_internal, (Ids{U, U, 1, U, U, 0}));
  EXPECT_EQ(map.vocab_tokens.internal_to_originals, (Classes{{5}, {2}}));
  EXPECT_EQ(map.vocab_tokens.representative_original_ids, (Ids{5, 2}));
  const InternalIdMap once = map;
  map.materialize_deferred_vocab_singletons();
  EXPECT_EQ(map, once);

  InternalIdMap empty;
  empty.vocab_tokens = map.vocab_tokens;
  empty.deferred_vocab_singleton_original_ids = std::make_shared<const Ids>();
  empty.materialize_deferred_vocab_singletons();
  EXPECT_EQ(empty.vocab_tokens, ManyToOneIdMap{});

  std::ostringstream os;
  os << copy;
  EXPECT_EQ(os.str().rfind("InternalIdMap { tokenizer_states: ManyToOneIdMap { original_to_internal: []", 0), 0u);
  EXPECT_TRUE(test_support::contains_all(os.str(), {"deferred_vocab_singleton_original_ids: [5, 2] }"}));
}

TEST(GlobalScannerStateQuotient, RefusesAnythingButATotalConsistentQuotient) {
  const auto good = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 0}, 2);
  EXPECT_EQ(GlobalScannerStateQuotient::from_total_raw_state_map(good, 3).map(), good);
  auto misplaced = good;
  misplaced.representative_original_ids[1] = 2;
  auto unmapped = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, U, 0}, 1);
  auto slots = good;
  slots.representative_original_ids.pop_back();
  const struct {
    ManyToOneIdMap map;
    std::size_t n;
    const char* message;
  } cases[] = {
      {good, 4, "global scanner-state quotient must cover every raw lexer state"},
      {slots, 3, "global scanner-state quotient must have one representative slot per class"},
      {unmapped, 3, "global scanner-state quotient omitted raw lexer state 1"},
      {misplaced, 3, "global scanner-state quotient representative must belong to its class"},
  };
  for (const auto& c : cases) {
    try {
      GlobalScannerStateQuotient::from_total_raw_state_map(c.map, c.n);
      ADD_FAILURE() << c.message;
    } catch (const InternalInvariantViolation& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace quenlor::artifact

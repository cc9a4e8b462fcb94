#include "quenlor/dwa_merge/global_id_map.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "merge_common.h"
#include "merge_fixtures.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/dwa_merge/settings.h"

namespace quenlor::dwa_merge {
namespace {

using test_support::ScopedEnv;
using V = std::vector<std::uint32_t>;
using testing::map_of;
using testing::U;

TEST(GlobalIdMap, GenericBuilderKeepsSharedOrderAndPutsUnmappedStatesLast) {
  const InternalIdMap a = map_of({1, 0, 1, 2}, 3, {0}, 1);
  const InternalIdMap b = map_of({1, 0, 1, 2}, 3, {0}, 1);
  const auto same = build_unified_global_id_map({&a, &b}, 4, 0);
  EXPECT_EQ(same.map.tokenizer_states.original_to_internal, (V{1, 0, 1, 2}));

  // Raw state 3 is mapped by nobody: its class sorts after every other.
  const InternalIdMap c = map_of({0, 1, 0, U}, 2, {0}, 1);
  const InternalIdMap d = map_of({0, 0, 1, U}, 2, {}, 0);
  const auto out = build_unified_global_id_map({&c, &d}, 4, 0);
  EXPECT_EQ(out.map.tokenizer_states.original_to_internal, (V{0, 2, 1, 3}));
  EXPECT_EQ(out.map.tokenizer_states.representative_original_ids, (V{0, 2, 1, 3}));
  // The fast builder refuses a raw state some input leaves unmapped.
  EXPECT_THROW(build_unified_global_id_map_fast({&c, &d}, 4, 0, std::nullopt, false), InternalInvariantViolation);
}

TEST(GlobalIdMap, DisjointTokensAreLaidOutInputByInputSkippingEmptyClasses) {
  // Input 0: local 0 = {3}, local 1 empty, local 2 = {0, 1}; input 1: local 0 = {2}.
  const InternalIdMap a = map_of({0}, 1, {2, 2, U, 0}, 3);
  const InternalIdMap b = map_of({0}, 1, {U, U, 0, U}, 1);
  const auto out = build_unified_global_id_map({&a, &b}, 1, 3);
  ASSERT_TRUE(out.direct_token_maps);
  EXPECT_EQ((*out.direct_token_maps)[0], (V{0, U, 1}));
  EXPECT_EQ((*out.direct_token_maps)[1], (V{2}));
  EXPECT_EQ(out.map.vocab_tokens.original_to_internal, (V{1, 1, 2, 0}));
  // The fast proven-disjoint layout numbers alike.
  const auto fast = build_unified_global_id_map_fast({&a, &b}, 1, 3, std::nullopt, true);
  EXPECT_EQ(fast.map.vocab_tokens.original_to_internal, out.map.vocab_tokens.original_to_internal);
  EXPECT_EQ(std::get<std::vector<DirectTokenMap>>(fast.tokens.maps), *out.direct_token_maps);
}

TEST(GlobalIdMap, SourceLayoutsNumberSingleSourceTokensFirst) {
  // Token 0: inputs 0 and 2; token 1: input 0 only, same local token;
  // token 2: input 1 only; token 3: inputs 0 and 2 again.
  const InternalIdMap a = map_of({0}, 1, {0, 0, U, 0}, 1);
  const InternalIdMap b = map_of({0}, 1, {U, U, 0, U}, 1);
  const InternalIdMap c = map_of({0}, 1, {0, U, U, 0}, 1);
  const IdMapRefs refs{&a, &b, &c};
  const auto sparse = build_unified_global_token_id_map_sparse_generic(refs, 3);
  EXPECT_EQ(sparse.vocab_tokens.original_to_internal, (V{2, 0, 1, 2}));
  EXPECT_EQ(sparse.tables[0], (TokenTable{{0, 2}}));
  EXPECT_EQ(sparse.tables[1], (TokenTable{{1}}));
  EXPECT_EQ(sparse.tables[2], (TokenTable{{2}}));
  for (bool packed : {false, true}) {
    const auto two = build_unified_global_token_id_map_at_most_two_wide(refs, 3, packed);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->vocab_tokens, sparse.vocab_tokens);
    EXPECT_EQ(two->tables, sparse.tables);
  }
  // A third source makes the slot layouts give up; the fast builder still
  // gives the same numbering under every switch.
  const InternalIdMap d = map_of({0}, 1, {0, U, U, U}, 1);
  const IdMapRefs four{&a, &b, &c, &d};
  EXPECT_FALSE(build_unified_global_token_id_map_at_most_two_wide(four, 3, false));
  EXPECT_FALSE(build_unified_global_token_id_map_at_most_two_wide(four, 3, true));
  // An input with tokens at position 255 is too far for packed slots only.
  const InternalIdMap none = map_of({0}, 1, {U, U, U, U}, 0);
  IdMapRefs wide(255, &none);
  wide.push_back(&b);
  EXPECT_FALSE(build_unified_global_token_id_map_at_most_two_wide(wide, 3, true));
  EXPECT_TRUE(build_unified_global_token_id_map_at_most_two_wide(wide, 3, false));
  const auto reference = build_unified_global_token_id_map_sparse_generic(four, 3);
  for (const char* value : {"1", "0"}) {
    ScopedEnv env("QUENLOR_TWO_SOURCE_TOKEN_MERGE", value);
    const auto fast = build_unified_global_id_map_fast(four, 1, 3, std::nullopt, false);
    EXPECT_EQ(fast.map.vocab_tokens, reference.vocab_tokens);
    EXPECT_EQ(std::get<std::vector<TokenTable>>(fast.tokens.maps), reference.tables);
  }
}

TEST(GlobalIdMap, TokenLayoutSwitchValues) {
  struct Row {
    const char* two_source;
    const char* packed;
    TokenLayoutKind want;
  };
  const Row rows[] = {
      {nullptr, nullptr, TokenLayoutKind::kPackedTwoSource}, {"FALSE", nullptr, TokenLayoutKind::kSparse},
      {" 0 ", nullptr, TokenLayoutKind::kSparse},            {"no", nullptr, TokenLayoutKind::kPackedTwoSource},
      {"", nullptr, TokenLayoutKind::kPackedTwoSource},      {"1", "false", TokenLayoutKind::kTwoSource},
      {"0", "1", TokenLayoutKind::kSparse},
  };
  for (const Row& row : rows) {
    ScopedEnv a("QUENLOR_TWO_SOURCE_TOKEN_MERGE", row.two_source);
    ScopedEnv b("QUENLOR_PACKED_TWO_SOURCE_TOKEN_MERGE", row.packed);
    EXPECT_EQ(Settings::read().first_token_layout, row.want) << (row.two_source ? row.two_source : "unset");
  }
}

TEST(GlobalIdMap, TsidOrderSwitchSortsByTheListedInputs) {
  // Input 0 splits {0,1} | {2}; input 1 splits {0} | {1,2} with ids reversed.
  const InternalIdMap a = map_of({0, 0, 1}, 2, {}, 0);
  const InternalIdMap b = map_of({1, 0, 0}, 2, {}, 0);
  const IdMapRefs refs{&a, &b};
  {
    ScopedEnv env("QUENLOR_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER", " 1 , 0");
    const auto out = build_unified_global_id_map_fast(refs, 3, 0, std::nullopt, false);
    // Signatures (0,1), (0,0), (1,0): by input 1 then input 0.
    EXPECT_EQ(out.map.tokenizer_states.original_to_internal, (V{2, 0, 1}));
    EXPECT_EQ(out.tsid_lists[1], (TsidLists{{0, 1}, {2}}));
  }
  for (const char* ignored : {"0,0", "0,1,2", "1,0,", "-1,0", "x"}) {
    ScopedEnv env("QUENLOR_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER", ignored);
    const auto out = build_unified_global_id_map_fast(refs, 3, 0, std::nullopt, false);
    EXPECT_EQ(out.map.tokenizer_states.original_to_internal, (V{0, 1, 2})) << ignored;  // first occurrence
  }
  // A source position puts that input first.
  const auto by_source = build_unified_global_id_map_fast(refs, 3, 0, std::size_t{1}, false);
  EXPECT_EQ(by_source.map.tokenizer_states.original_to_internal, (V{2, 0, 1}));
}

TEST(GlobalIdMap, BrokenInputsAreInvariantViolations) {
  const InternalIdMap ok = map_of({0, 0}, 1, {0}, 1);
  const InternalIdMap short_states = map_of({0}, 1, {0}, 1);
  const InternalIdMap big_token = map_of({0, 0}, 1, {U, U, U, 0}, 1);
  EXPECT_THROW(build_unified_global_id_map({&ok, &short_states}, 2, 0), InternalInvariantViolation);
  EXPECT_THROW(build_unified_global_id_map({&ok, &big_token}, 2, 1), InternalInvariantViolation);
  EXPECT_THROW(build_unified_global_id_map_fast({&ok, &short_states}, 2, 0, std::nullopt, false),
               InternalInvariantViolation);
  for (bool proven : {false, true}) {
    EXPECT_THROW(build_unified_global_id_map_fast({&ok, &big_token}, 2, 1, std::nullopt, proven),
                 InternalInvariantViolation);
  }
  // Lists-only maps have no table to bound: the proven layout checks their
  // members, naming the first input that holds a token past the largest.
  auto lists_only = [](InternalIdMap m) {
    m.vocab_tokens.original_to_internal.clear();
    return m;
  };
  const InternalIdMap ok_lists = lists_only(ok), big_lists = lists_only(big_token);
  for (const IdMapRefs& refs : {IdMapRefs{&ok_lists, &big_lists, &big_lists}, IdMapRefs{&big_lists, &ok_lists}}) {
    const std::size_t first_bad = refs[0] == &big_lists ? 0 : 1;
    try {
      build_unified_global_id_map_fast(refs, 2, 1, std::nullopt, true);
      ADD_FAILURE() << "no stop";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_STREQ(e.what(), ("unified global id map: token above the largest token id (input " +
                              std::to_string(first_bad) + ")")
                                 .c_str());
    }
  }
  const InternalIdMap empty;
  const IdMapRefs many(65536, &empty);
  try {
    build_unified_global_token_id_map_sparse_generic(many, 0);
    ADD_FAILURE() << "no stop";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_STREQ(e.what(), "too many immediate merge inputs");
  }
}

// On random maps: the generic and fast builders and every token layout
// give the same partition of states and tokens, and the global map refines
// every input on the ids that input maps.
TEST(GlobalIdMap, RandomBuildersAgreeAndRefineEveryInput) {
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    testing::Shape shape{2 + seed % 5, seed % 2 == 0, false, true, false};
    testing::Case c = testing::random_case(rng, shape);
    for (auto& in : c.inputs) in.id_map.materialize_deferred_vocab_singletons();
    const IdMapRefs refs = [&] {
      IdMapRefs r;
      for (const auto& in : c.inputs) r.push_back(&in.id_map);
      return r;
    }();
    const auto generic = build_unified_global_id_map(refs, c.num_raw, c.max_token);
    std::vector<int> owners(c.max_token + 1, 0);
    for (const auto* m : refs)
      for (const auto& members : m->vocab_tokens.internal_to_originals)
        for (std::uint32_t t : members) ++owners[t];
    const bool disjoint = std::all_of(owners.begin(), owners.end(), [](int o) { return o <= 1; });
    EXPECT_EQ(generic.direct_token_maps.has_value(), disjoint) << seed;
    auto same_partition = [](const ManyToOneIdMap& x, const ManyToOneIdMap& y) {
      auto classes = [](const ManyToOneIdMap& m) {
        auto v = m.internal_to_originals;
        std::sort(v.begin(), v.end());
        return v;
      };
      return classes(x) == classes(y);
    };
    const auto fast = build_unified_global_id_map_fast(refs, c.num_raw, c.max_token, std::nullopt, false);
    EXPECT_TRUE(same_partition(fast.map.tokenizer_states, generic.map.tokenizer_states)) << seed;
    EXPECT_TRUE(same_partition(fast.map.vocab_tokens, generic.map.vocab_tokens)) << seed;
    const auto sparse = build_unified_global_token_id_map_sparse_generic(refs, c.max_token);
    EXPECT_EQ(sparse.vocab_tokens, fast.map.vocab_tokens) << seed;
    if (disjoint) {
      const auto proven = build_unified_global_id_map_fast(refs, c.num_raw, c.max_token, std::nullopt, true);
      EXPECT_EQ(proven.map.vocab_tokens.original_to_internal, fast.map.vocab_tokens.original_to_internal) << seed;
      // Handed over, the inputs give the same map, with their token lists
      // moved out; and lists-only inputs (no per-token table) lay out alike.
      for (bool lists_only : {false, true}) {
        std::vector<InternalIdMap> owned;
        for (const auto* m : refs) owned.push_back(*m);
        if (lists_only) {
          for (auto& m : owned) {
            if (!m.vocab_tokens.internal_to_originals.empty()) m.vocab_tokens.original_to_internal.clear();
          }
        }
        IdMapRefs owned_refs;
        std::vector<InternalIdMap*> donors;
        for (auto& m : owned) {
          owned_refs.push_back(&m);
          donors.push_back(&m);
        }
        const auto copied = detail::build_unified_global_id_map_fast(owned_refs, c.num_raw, c.max_token,
                                                                     std::nullopt, true, Settings::read());
        const auto taken = detail::build_unified_global_id_map_fast(owned_refs, c.num_raw, c.max_token,
                                                                    std::nullopt, true, Settings::read(), donors);
        EXPECT_EQ(copied.map, proven.map) << seed << " lists_only=" << lists_only;
        EXPECT_EQ(taken.map, proven.map) << seed << " lists_only=" << lists_only;
        EXPECT_EQ(std::get<std::vector<DirectTokenMap>>(taken.tokens.maps),
                  std::get<std::vector<DirectTokenMap>>(proven.tokens.maps))
            << seed;
        for (const auto& m : owned) {
          for (const auto& members : m.vocab_tokens.internal_to_originals) EXPECT_TRUE(members.empty()) << seed;
        }
      }
    }
    const InternalIdMap only = merge_internal_id_maps_only(refs, c.num_raw, c.max_token);
    EXPECT_EQ(only, generic.map);
    for (std::size_t k = 0; k < refs.size(); ++k) {
      // Each fast TSID list and token table entry is exactly the global ids
      // whose members the local id holds.
      const auto& local = *refs[k];
      for (std::uint32_t j = 0; j < local.num_tsids(); ++j) {
        V want;
        for (std::uint32_t r : local.tokenizer_states.internal_to_originals[j])
          want.push_back(fast.map.tokenizer_states.original_to_internal[r]);
        std::sort(want.begin(), want.end());
        want.erase(std::unique(want.begin(), want.end()), want.end());
        EXPECT_EQ(fast.tsid_lists[k][j], want) << seed;
        for (std::uint32_t g : want)
          for (std::uint32_t r : fast.map.tokenizer_states.internal_to_originals[g])
            EXPECT_EQ(local.tokenizer_states.original_to_internal[r], j);
      }
      const TokenTable generic_table =
          build_local_to_global_token_map(local, generic.map.vocab_tokens.original_to_internal);
      for (std::uint32_t j = 0; j < generic_table.size(); ++j) {
        for (std::uint32_t g : generic_table[j])
          for (std::uint32_t t : generic.map.vocab_tokens.internal_to_originals[g])
            EXPECT_EQ(local.vocab_tokens.original_to_internal[t], j) << seed;
      }
    }
  }
}

}  // namespace
}  // namespace quenlor::dwa_merge

#include "l1_stages.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <map>
#include <random>
#include <set>

#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/l1_settings.h"
#include "quenlor/terminal_dwa/set_walker.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/weight/weight.h"
#include "l1_signature_lists.h"

namespace quenlor::terminal_dwa::l1 {
namespace {

using test_support::ScopedEnv;
using Ranges = std::vector<U32Range>;

constexpr std::uint64_t kK = 0x517cc1b727220a95ull;

SharedTokenSet set_of(Ranges ranges) { return std::make_shared<const weight::TokenSet>(weight::TokenSet::from_ranges(ranges)); }

Ranges ranges_of(const SharedTokenSet& set) { return {set->ranges().begin(), set->ranges().end()}; }

TEST(L1Stages, FreezeGroupsRunsBySignature) {
  const std::vector<ProfileRun> runs = {{3, 10, 12}, {1, 13, 13}, {0, 14, 15}, {3, 20, 21}};
  const WalkProfile frozen = freeze_l1_walk_profile(runs);
  ASSERT_EQ(frozen->size(), 2u);  // value 0 is no signature
  EXPECT_EQ((*frozen)[0].first, 2u);
  EXPECT_EQ(*(*frozen)[0].second, (Ranges{{10, 12}, {20, 21}}));
  EXPECT_EQ((*frozen)[1].first, 0u);
  EXPECT_EQ(*(*frozen)[1].second, (Ranges{{13, 13}}));
  // Past eight signatures a map finds them: the same grouping as a scan.
  std::vector<ProfileRun> many;
  std::map<std::uint32_t, Ranges> want;
  std::vector<std::uint32_t> first_seen;
  std::mt19937 rng(7);
  for (std::uint32_t i = 0; i < 200; ++i) {
    const std::uint32_t value = 1 + rng() % 20;
    many.push_back({value, 3 * i, 3 * i + 1});
    if (!want.contains(value - 1)) first_seen.push_back(value - 1);
    want[value - 1].push_back({3 * i, 3 * i + 1});
  }
  const WalkProfile big = freeze_l1_walk_profile(many);
  ASSERT_EQ(big->size(), first_seen.size());
  for (std::size_t g = 0; g < big->size(); ++g) {
    EXPECT_EQ((*big)[g].first, first_seen[g]);
    EXPECT_EQ(*(*big)[g].second, want[first_seen[g]]);
  }
  const std::vector<IndexedProfileEntry> indexed = index_l1_walk_profile(frozen);
  ASSERT_EQ(indexed.size(), 2u);
  EXPECT_EQ(indexed[0].count, 2u);
  EXPECT_EQ(indexed[0].ranges, (*frozen)[0].second.get());
  EXPECT_EQ(indexed[0].fingerprint, range_fingerprint(*(*frozen)[0].second));
  EXPECT_EQ(range_fingerprint(Ranges{{5, 6}}), 1 + (5 + (std::uint64_t{6} << 32)) * kK);
  EXPECT_EQ(range_fingerprint(Ranges{}), 0u);
}

TEST(L1Stages, LazyRangesAndUnsortedPairs) {
  constexpr std::uint32_t kTop = 0xFFFFFFFFu;
  const std::vector<std::pair<std::vector<Ranges>, Ranges>> cases = {
      {{{{0, 3}}, {{4, 6}, {9, 9}}}, {{0, 6}, {9, 9}}},
      {{{{0, 3}}, {{2, 8}}}, {{0, 8}}},
      {{{{0, 3}}, {}, {{7, 7}}}, {{0, 3}, {7, 7}}},
      {{{{7, kTop}}, {{3, 4}}}, {{7, kTop}}},  // the + 1 saturates
      {{}, {}},
  };
  for (const auto& [parts, want] : cases) {
    LazyRanges lazy;
    for (const Ranges& part : parts) lazy.append(&part, range_fingerprint(part), part.size());
    EXPECT_EQ(lazy.materialize(), want) << parts.size();
  }
  const Ranges pairs = {{5, 7}, {1, 2}, {3, 4}};
  const SharedTokenSet set = shared_rangeset_from_unsorted_pairs(pairs);
  ASSERT_TRUE(set);
  EXPECT_EQ(ranges_of(set), (Ranges{{1, 7}}));
  EXPECT_EQ(shared_rangeset_from_unsorted_pairs(Ranges{{3, 4}, {1, 7}}), set);  // one shared instance
  EXPECT_FALSE(shared_rangeset_from_unsorted_pairs(Ranges{}));
}

TEST(L1Stages, ContributionsWithEqualRangesShareOneSet) {
  const Ranges a = {{0, 3}}, b = {{4, 6}}, whole = {{0, 6}}, other = {{0, 2}};
  const auto lazy = [](std::vector<const Ranges*> parts) {
    LazyRanges out;
    for (const Ranges* part : parts) out.append(part, range_fingerprint(*part), part->size());
    return out;
  };
  std::vector<Contribution> in = {{0, 0, lazy({&a, &b})}, {1, 1, lazy({&other})}, {0, 2, lazy({&a, &b})},
                                  {2, 3, lazy({&whole})}};
  const std::vector<SignatureEntry> out = intern_l1_contributions(std::move(in));
  ASSERT_EQ(out.size(), 4u);
  std::map<std::uint32_t, SignatureEntry> by_tsid;
  for (const SignatureEntry& e : out) by_tsid[e.tsid] = e;
  EXPECT_EQ(by_tsid[0].set, by_tsid[2].set);
  EXPECT_EQ(by_tsid[0].signature, 0u);
  EXPECT_EQ(ranges_of(by_tsid[0].set), whole);
  EXPECT_EQ(ranges_of(by_tsid[3].set), whole);  // split otherwise: the same tokens
  EXPECT_EQ(ranges_of(by_tsid[1].set), other);
  EXPECT_TRUE(intern_l1_contributions({}).empty());
}

artifact::ManyToOneIdMap singletons(std::uint32_t n) {
  std::vector<std::uint32_t> forward(n);
  for (std::uint32_t i = 0; i < n; ++i) forward[i] = i;
  return artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(forward, n, forward);
}

TEST(L1Stages, DeferredMergeByOccurrences) {
  const SharedTokenSet A = set_of({{0, 0}}), B = set_of({{1, 1}});
  {  // TSIDs 0 and 1 merge: the merged one keeps 0's representative, members of 0 then 1
    artifact::ManyToOneIdMap map = singletons(3);
    PerSignatureLists lists = {{{0, A}, {1, A}, {2, B}}};
    const TsidMergeReport r = merge_deferred_equivalent_tsids(map, lists);
    EXPECT_EQ(r.tsids_after, 2u);
    EXPECT_EQ(r.distinct_sets, 2u);
    EXPECT_EQ(lists, (PerSignatureLists{{{0, A}, {1, B}}}));
    EXPECT_EQ(map.original_to_internal, (std::vector<std::uint32_t>{0, 0, 1}));
    EXPECT_EQ(map.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{0, 1}, {2}}));
    EXPECT_EQ(map.representative_original_ids, (std::vector<std::uint32_t>{0, 2}));
  }
  {  // Unchanged: one occurrence against two; equal contents in two objects.
    for (PerSignatureLists lists : {PerSignatureLists{{{0, A}, {1, B}}, {{1, B}}},
                                    PerSignatureLists{{{0, A}, {1, set_of({{0, 0}})}}}}) {
      artifact::ManyToOneIdMap map = singletons(2);
      const PerSignatureLists before = lists;
      EXPECT_EQ(merge_deferred_equivalent_tsids(map, lists).tsids_after, 2u);
      EXPECT_EQ(lists, before);
      EXPECT_EQ(map, singletons(2));
    }
  }
  {  // TSIDs in no list sort first and merge into TSID 0.
    artifact::ManyToOneIdMap map = singletons(3);
    PerSignatureLists lists = {{{1, A}}};
    EXPECT_EQ(merge_deferred_equivalent_tsids(map, lists).tsids_after, 2u);
    EXPECT_EQ(map.original_to_internal, (std::vector<std::uint32_t>{0, 1, 0}));
    EXPECT_EQ(lists, (PerSignatureLists{{{1, A}}}));
  }
  for (std::uint32_t t : {0u, 1u}) {
    artifact::ManyToOneIdMap map = singletons(t);
    PerSignatureLists lists = {{}};
    if (t == 1) lists[0].emplace_back(0, A);
    EXPECT_EQ(merge_deferred_equivalent_tsids(map, lists).tsids_after, t);
  }
}

// Per terminal and TSID, the tokens the DWA gives.
std::map<std::pair<std::uint32_t, std::uint32_t>, Ranges> readings(const weighted_automata::DWA& dwa,
                                                                   std::uint32_t terminals, std::uint32_t tsids) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, Ranges> out;
  for (std::uint32_t t = 0; t < terminals; ++t) {
    const std::int32_t word[1] = {static_cast<std::int32_t>(t)};
    const weight::Weight w = dwa.eval_word(word);
    for (std::uint32_t x = 0; x < tsids && !w.is_empty(); ++x) {
      const weight::TokenSet tokens = w.tokens_for_tsid(x);
      if (!tokens.empty()) out[{t, x}] = Ranges(tokens.ranges().begin(), tokens.ranges().end());
    }
  }
  return out;
}

TEST(L1Stages, DirectDwaOfTheWorkedExample) {
  // Signatures {A, B}, {A}, {B}; T0 reaches all three, T1 only {A}.
  const std::vector<std::vector<std::uint32_t>> signatures = {{0, 1}, {0}, {1}};
  const PerSignatureLists lists = {{{0, set_of({{0, 0}})}}, {{0, set_of({{1, 1}})}, {1, set_of({{0, 1}})}},
                                   {{0, set_of({{2, 2}})}}};
  DirectDwaReport report;
  const std::optional<weighted_automata::DWA> dwa = build_direct_l1_dwa(signatures, lists, 2, 2, 3, &report);
  ASSERT_TRUE(dwa);
  EXPECT_FALSE(report.parallel);
  EXPECT_EQ(report.groups, 2u);
  EXPECT_EQ(report.group_visits, 5u);
  EXPECT_EQ(dwa->num_transitions(), 2u);  // terminal 2 is in no signature
  using Key = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(readings(*dwa, 3, 2), (std::map<Key, Ranges>{{{0, 0}, {{0, 1}}}, {{0, 1}, {{0, 1}}}, {{1, 0}, {{0, 0}, {2, 2}}}}));
  // Two terminals in the same signatures share one weight.
  const std::vector<std::vector<std::uint32_t>> both = {{0, 1}};
  const std::optional<weighted_automata::DWA> shared = build_direct_l1_dwa(both, {{{0, set_of({{4, 4}})}}}, 1, 4, 2);
  ASSERT_TRUE(shared);
  const std::int32_t zero[1] = {0}, one[1] = {1};
  EXPECT_EQ(shared->eval_word(zero), shared->eval_word(one));
  // Nothing when no list holds a token.
  EXPECT_FALSE(build_direct_l1_dwa(signatures, PerSignatureLists(3), 2, 2, 3));
}

// Random signatures and lists with enough group visits for the parallel
// assembly; TSIDs with one, two or many entries per group.
testing::SignatureLists random_lists() {
  return testing::random_signature_lists({.seed = 109, .signatures = 40, .tsids = 5000, .terminals = 12,
                                          .min_terminals = 1, .max_terminals = 4, .max_entries = 6},
                                         [](std::mt19937& rng) {
                                           const auto first = static_cast<std::uint32_t>(rng() % 500);
                                           const auto width = static_cast<std::uint32_t>(rng() % 7);
                                           return set_of({{first, first + width}, {first + 20, first + 21}});
                                         });
}

TEST(L1Stages, GroupAssemblyModesAgree) {
  const testing::SignatureLists r = random_lists();
  DirectDwaReport parallel, sequential;
  const std::optional<weighted_automata::DWA> a =
      build_direct_l1_dwa(r.signatures, r.lists, r.tsids, 600, r.terminals, &parallel);
  std::optional<weighted_automata::DWA> b;
  tbb::task_arena(1).execute([&] { b = build_direct_l1_dwa(r.signatures, r.lists, r.tsids, 600, r.terminals, &sequential); });
  ASSERT_TRUE(a && b);
  EXPECT_GE(parallel.group_visits, 20000u);
  EXPECT_EQ(parallel.parallel, tbb::this_task_arena::max_concurrency() > 1);
  EXPECT_FALSE(sequential.parallel);
  const auto got = readings(*a, r.terminals, r.tsids);
  EXPECT_EQ(got, readings(*b, r.terminals, r.tsids));
  // Against the definition.
  const auto want = testing::terminal_tokens_by_definition(r);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, tokens] : want) {
    EXPECT_EQ(got.at(key), Ranges(tokens.ranges().begin(), tokens.ranges().end()));
  }
}

// The mode switch as the room reads it, passed to the assembly.
TEST(L1Stages, GroupAssemblyForcedParallel) {
  ScopedEnv mode("QUENLOR_L1_SEQUENTIAL_GROUP_ASSEMBLY", " FALSE ");
  EXPECT_EQ(L1Settings::read().sequential_group_assembly, false);
  DirectDwaReport report;
  const std::vector<std::vector<std::uint32_t>> signatures = {{0, 1}, {0}, {1}};
  const PerSignatureLists lists = {{{0, set_of({{0, 0}})}}, {{0, set_of({{1, 1}})}, {1, set_of({{0, 1}})}},
                                   {{0, set_of({{2, 2}})}}};
  const std::optional<weighted_automata::DWA> dwa =
      build_direct_l1_dwa(signatures, lists, 2, 2, 3, &report, false, L1Settings::read().sequential_group_assembly);
  ASSERT_TRUE(dwa);
  EXPECT_TRUE(report.parallel);
  using Key = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(readings(*dwa, 3, 2), (std::map<Key, Ranges>{{{0, 0}, {{0, 1}}}, {{0, 1}, {{0, 1}}}, {{1, 0}, {{0, 0}, {2, 2}}}}));
}

TEST(L1Stages, GroupAssemblyForcedSequential) {
  ScopedEnv mode("QUENLOR_L1_SEQUENTIAL_GROUP_ASSEMBLY", "");
  EXPECT_EQ(L1Settings::read().sequential_group_assembly, true);
  const testing::SignatureLists r = random_lists();
  DirectDwaReport report;
  ASSERT_TRUE(build_direct_l1_dwa(r.signatures, r.lists, r.tsids, 600, r.terminals, &report, false,
                                  L1Settings::read().sequential_group_assembly));
  EXPECT_FALSE(report.parallel);
  EXPECT_GE(report.group_visits, 20000u);
}

TEST(L1Stages, StateKeysGroupByFirstRow) {
  const std::vector<std::vector<std::uint32_t>> keys = {{4, 1}, {4, 2}, {4, 1}};
  const auto fill = [&](std::size_t begin, std::size_t end, std::span<std::uint32_t> out) {
    for (std::size_t j = begin; j < end; ++j) std::copy(keys[j].begin(), keys[j].end(), out.begin() + (j - begin) * 2);
  };
  const StateKeyClasses classes = group_l1_state_keys(3, 2, fill);
  EXPECT_EQ(classes.group, (std::vector<std::uint32_t>{0, 1, 0}));
  EXPECT_EQ(classes.leaders, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(classes.leader_keys, (std::vector<std::vector<std::uint32_t>>{{4, 1}, {4, 2}}));
  // Over a million cells the chunks run side by side; with the switch, or
  // on one thread, one after the other: the same classes.
  constexpr std::size_t kRows = 5000, kColumns = 256;
  std::vector<std::uint32_t> pattern(kRows);
  std::mt19937 rng(3);
  for (std::uint32_t& p : pattern) p = rng() % 300;
  const auto big = [&](std::size_t begin, std::size_t end, std::span<std::uint32_t> out) {
    for (std::size_t j = begin; j < end; ++j) {
      for (std::size_t c = 0; c < kColumns; ++c) out[(j - begin) * kColumns + c] = (pattern[j] * 7 + c) % 11 == 0 ? pattern[j] : 0;
    }
  };
  const StateKeyClasses parallel = group_l1_state_keys(kRows, kColumns, big);
  std::map<std::uint32_t, std::uint32_t> first;
  for (std::uint32_t j = 0; j < kRows; ++j) {
    first.try_emplace(pattern[j], j);
    EXPECT_EQ(parallel.leaders[parallel.group[j]], first[pattern[j]]) << j;
  }
  {
    ScopedEnv off("QUENLOR_DISABLE_PARALLEL_L1_STATE_KEYS", "0");
    const StateKeyClasses sequential =
        group_l1_state_keys(kRows, kColumns, big, 999999, !L1Settings::read().parallel_state_keys_disabled);
    EXPECT_EQ(sequential.group, parallel.group);
    EXPECT_EQ(sequential.leader_keys, parallel.leader_keys);
  }
  tbb::task_arena(1).execute([&] { EXPECT_EQ(group_l1_state_keys(kRows, kColumns, big).group, parallel.group); });
}

std::vector<std::pair<std::uint8_t, std::uint32_t>> unique_first_targets(std::span<const std::uint32_t> starts,
                                                                          std::span<const std::uint8_t> bytes,
                                                                          std::span<const std::uint32_t> flat,
                                                                          std::uint32_t n,
                                                                          std::span<const std::uint8_t> admitted) {
  FirstTargetTables tables;
  tables.flat = flat;
  tables.num_states = n;
  tables.admitted = admitted;
  UniqueFirstTargets out;
  collect_l1_unique_first_targets(out, starts, bytes, tables, false);
  return out.pairs;
}

TEST(L1Stages, UniqueFirstTargets) {
  // 0 -a-> 2, 1 -a-> 2, 0 -b-> 3, 1 -b-> 4 (4 not admitted); 5 is not admitted.
  constexpr std::uint32_t n = 6, kDead = 0xFFFFFFFFu;
  std::vector<std::uint32_t> flat(n * 256, kDead);
  flat[0 * 256 + 'a'] = 2, flat[1 * 256 + 'a'] = 2, flat[0 * 256 + 'b'] = 3, flat[1 * 256 + 'b'] = 4;
  flat[5 * 256 + 'a'] = 1;
  const std::vector<std::uint8_t> admitted = {1, 1, 1, 1, 0, 0};
  const std::vector<std::uint32_t> starts = {0, 1, 5};
  const std::vector<std::uint8_t> bytes = {'b', 'a'};
  using Pairs = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
  EXPECT_EQ(unique_first_targets(starts, bytes, flat, n, admitted), (Pairs{{'b', 3}, {'a', 2}}));
  // 4096 start states over a random table: chunks on 8 threads give the
  // sequential pairs.
  constexpr std::uint32_t m = 5000;
  std::mt19937 rng(114);
  std::vector<std::uint32_t> big(std::size_t{m} * 256, kDead);
  for (std::uint32_t& t : big) {
    if (rng() % 4 == 0) t = rng() % m;
  }
  std::vector<std::uint8_t> live(m);
  for (std::uint8_t& a : live) a = rng() % 8 != 0;
  std::vector<std::uint32_t> from(4096);
  for (std::uint32_t& s : from) s = rng() % m;
  std::vector<std::uint8_t> first_bytes;
  for (std::uint32_t b = 255; b >= 200; --b) first_bytes.push_back(static_cast<std::uint8_t>(b));
  Pairs sequential, chunked;
  tbb::task_arena(1).execute([&] { sequential = unique_first_targets(from, first_bytes, big, m, live); });
  tbb::task_arena(8).execute([&] { chunked = unique_first_targets(from, first_bytes, big, m, live); });
  EXPECT_EQ(chunked, sequential);
  Pairs want;
  for (const std::uint8_t b : first_bytes) {
    std::set<std::uint32_t> targets;
    for (const std::uint32_t s : from) {
      const std::uint32_t t = big[std::size_t{s} * 256 + b];
      if (live[s] != 0 && t != kDead && live[t] != 0) targets.insert(t);
    }
    for (const std::uint32_t t : targets) want.emplace_back(b, t);
  }
  EXPECT_EQ(sequential, want);
}

TEST(L1Stages, PackedPiecesAndProfileBuilderSetting) {
  std::vector<std::uint32_t> targets(1100);
  for (std::uint32_t i = 0; i < targets.size(); ++i) targets[i] = 3 * i;
  const std::vector<std::vector<std::uint32_t>> lists = deal_packed_pieces(targets, 8);
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0], std::vector<std::uint32_t>(targets.begin(), targets.begin() + 512));
  EXPECT_EQ(lists[1], std::vector<std::uint32_t>(targets.begin() + 512, targets.begin() + 1024));
  EXPECT_EQ(lists[2], std::vector<std::uint32_t>(targets.begin() + 1024, targets.end()));
  const std::vector<std::vector<std::uint32_t>> two = deal_packed_pieces(targets, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 512u + 76u);  // pieces 0 and 2
  // The setting is compared exactly: neither case nor blanks are forgiven.
  for (const auto& [value, want] : {std::pair{std::optional<std::string>{}, L1ProfileBuilder::Auto},
                                    std::pair{std::optional<std::string>{"auto"}, L1ProfileBuilder::Auto},
                                    std::pair{std::optional<std::string>{"flat"}, L1ProfileBuilder::Flat},
                                    std::pair{std::optional<std::string>{"FLAT"}, L1ProfileBuilder::Packed},
                                    std::pair{std::optional<std::string>{" flat"}, L1ProfileBuilder::Packed},
                                    std::pair{std::optional<std::string>{"packed"}, L1ProfileBuilder::Packed}}) {
    ScopedEnv setting("QUENLOR_L1_PROFILE_BUILDER", value);
    EXPECT_EQ(L1Settings::read().profile_builder, want) << value.value_or("(unset)");
  }
}

TEST(L1Stages, PowersetSetsIgnoreOrderAndRepeats) {
  const lexer::Tokenizer tokenizer =
      testing::naive_test_tokenizer({lexer::Expr::u8seq("abcdefgh"), lexer::Expr::u8seq("xy")}, false);
  ASSERT_GE(tokenizer.num_states(), 8u);
  SetWalker walker(tokenizer, 16, 16);
  const std::uint32_t id = walker.intern({7, 3, 7});
  EXPECT_EQ(walker.intern({3, 7}), id);
  EXPECT_EQ(walker.intern({7, 3}), id);
  EXPECT_NE(walker.intern({3}), id);
}

}  // namespace
}  // namespace quenlor::terminal_dwa::l1

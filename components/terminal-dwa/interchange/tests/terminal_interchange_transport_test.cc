// Transport after discovery: the replay of captured rounds into one mode per
// member, and the transport-coordinate quotient, whose shortcuts for shared
// exit maps and sparse tails must label exactly as evaluating every mode on
// every class does, and which must make every mode exact.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/thrown_message.h"
#include "quenlor/terminal_dwa/terminal_interchange/forward_domains.h"
#include "quenlor/terminal_dwa/terminal_interchange/transport_modes.h"
#include "quenlor/terminal_dwa/terminal_interchange/weight_lifter.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "captured_stderr.h"
#include "ti_fixtures.h"

namespace quenlor::terminal_dwa {
namespace terminal_interchange_transport_test {

using namespace ti_fixtures;
using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using terminal_interchange::SharedOverrides;
using terminal_interchange::SharedTransportScannerStateMap;
using terminal_interchange::SharedU32Array;
using terminal_interchange::TerminalNwaTransportMode;
using terminal_interchange::TiPartition;
using terminal_interchange::TiRoundTransportWitnesses;
using terminal_interchange::TransportScannerStateMap;
using test_support::ScopedEnv;
namespace ti = terminal_interchange;
using Map = TransportScannerStateMap;

template <typename F>
std::string failure_of(F&& f) {
  return test_support::thrown_message<InternalInvariantViolation>(f, "");
}

SharedU32Array shared(Array a) { return std::make_shared<const Array>(std::move(a)); }
SharedTransportScannerStateMap make(Map::Shape shape) { return std::make_shared<const Map>(std::move(shape)); }
SharedTransportScannerStateMap materialized(Array a) { return make(Map::Materialized{shared(std::move(a))}); }

Tokenizer ten_keywords() {
  std::vector<Expr> exprs;
  for (char c = 'a'; c < 'a' + 10; ++c) exprs.push_back(Expr::u8seq(std::string(1, c) + "x"));
  return testing::naive_test_tokenizer(exprs, false);
}

// A cyclic shift by k over n states, distinct per k.
SharedTransportScannerStateMap shift(std::uint32_t n, std::uint32_t k) {
  Array a(n);
  for (std::uint32_t s = 0; s < n; ++s) a[s] = (s + k) % n;
  return materialized(std::move(a));
}

TiPartition with_singletons(TiPartition classes, const Flags& active) {
  std::set<std::uint32_t> covered;
  for (const auto& [key, members] : classes) covered.insert(members.begin(), members.end());
  for (std::uint32_t t = 0; t < active.size(); ++t) {
    if (active[t] && !covered.contains(t)) classes[t] = {t};
  }
  return classes;
}

TEST(TiTransportModes, ReplayComposesWitnessesAcrossRounds) {
  const Tokenizer tokenizer = ten_keywords();
  const std::uint32_t n = tokenizer.num_states();
  const Flags all = all_active(10);
  // Round 1 merges 5 into 2 and 7 into 9; round 2 merges 9 into 2.
  TiRoundTransportWitnesses r1;
  r1.active_before_round = all;
  r1.round_partition = with_singletons({{2, {2, 5}}, {9, {9, 7}}}, all);
  r1.transports = {{{2, 5}, shift(n, 1)}, {{9, 7}, shift(n, 2)}};
  TiRoundTransportWitnesses r2;
  r2.active_before_round = ti::active_terminals_for_partition(r1.round_partition, 10);
  Flags visible = r2.active_before_round;
  r2.round_partition = with_singletons({{2, {2, 9}}}, visible);
  r2.transports = {{{2, 9}, shift(n, 3)}};
  const TiPartition final_partition = with_singletons({{2, {2, 5, 7, 9}}}, all);

  const auto modes = ti::binary_transport_modes_from_witnesses(tokenizer, all, final_partition, {r1, r2});
  ASSERT_EQ(modes.size(), 4u);
  EXPECT_FALSE(modes[0].member.has_value());
  EXPECT_EQ(*modes[0].map->materialized(), *shift(n, 0)->materialized());
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs = {{2, 5}, {2, 7}, {2, 9}};
  // 5: its round-1 witness only; 7: round 1 (9, 7) then round 2 (2, 9); 9: round 2.
  const std::vector<std::uint32_t> shifts = {1, 5, 3};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(modes[i + 1].member, pairs[i]);
    EXPECT_EQ(*modes[i + 1].map->materialized(), *shift(n, shifts[i])->materialized()) << i;
  }
  std::vector<SharedTransportScannerStateMap> atoms;
  Map::append_atomic_transforms(modes[2].map, atoms);
  ASSERT_EQ(atoms.size(), 2u);
  EXPECT_EQ(atoms[0].get(), r1.transports.at({9, 7}).get());
  EXPECT_EQ(atoms[1].get(), r2.transports.at({2, 9}).get());

  // A final {2: {2, 5, 9}} after two rounds: ordinary, (2, 5), (2, 9).
  TiRoundTransportWitnesses q1 = r1;
  q1.round_partition = with_singletons({{2, {2, 5}}}, all);
  q1.transports = {{{2, 5}, shift(n, 1)}};
  TiRoundTransportWitnesses q2;
  q2.active_before_round = ti::active_terminals_for_partition(q1.round_partition, 10);
  q2.round_partition = with_singletons({{2, {2, 9}}}, q2.active_before_round);
  q2.transports = {{{2, 9}, shift(n, 3)}};
  const auto three =
      ti::binary_transport_modes_from_witnesses(tokenizer, all, with_singletons({{2, {2, 5, 9}}}, all), {q1, q2});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[1].member, std::make_pair(2u, 5u));
  EXPECT_EQ(three[2].member, std::make_pair(2u, 9u));

  // Planted faults.
  TiRoundTransportWitnesses stale = r2;
  stale.active_before_round = all;
  EXPECT_EQ(failure_of([&] { ti::binary_transport_modes_from_witnesses(tokenizer, all, final_partition, {r1, stale}); }),
            "TI transport witness must use its historical pre-merge active mask");
  TiRoundTransportWitnesses lost = r1;
  lost.transports.erase({9, 7});
  EXPECT_EQ(failure_of([&] { ti::binary_transport_modes_from_witnesses(tokenizer, all, final_partition, {lost, r2}); }),
            "TI replay lost an accepted round-local transport witness: rep=9 member=7 active_before_round=[true, "
            "true, true, true, true, true, true, true, true, true]");
  EXPECT_EQ(failure_of([&] {
              ti::binary_transport_modes_from_witnesses(tokenizer, all, with_singletons({{2, {2, 5}}}, all), {r1, r2});
            }),
            "captured TI replay rounds must reproduce the retained final partition");
  EXPECT_NE(failure_of([&] { ti::binary_transport_modes_from_witnesses(tokenizer, Flags(9, 1), final_partition, {}); }),
            "");
}

ManyToOneIdMap ordinary_of(const Array& forward, std::uint32_t classes) {
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(forward, classes);
}

TEST(TiTransportModes, CoordinateQuotientEdgeCases) {
  // Raw states 0..5; 4 has no class.
  const ManyToOneIdMap ordinary = ordinary_of({1, 0, 1, 0, kUnmapped, 2}, 3);
  const std::vector<TerminalNwaTransportMode> alone = {TerminalNwaTransportMode::ordinary(6)};
  const ManyToOneIdMap only = ti::transport_coordinate_quotient(ordinary, alone);
  EXPECT_EQ(only.original_to_internal, (Array{0, 1, 0, 1, 2, 3}));
  EXPECT_EQ(only.representative_original_ids, (Array{0, 1, 4, 5}));

  // Projections over shared arrays without overrides form a trivial group.
  const SharedU32Array entry = shared({0, 1, 0, 1, 2, 3});
  const SharedU32Array exit = shared({0, 1, 4, 5});
  const auto plain = make(Map::Projection{6, entry, exit, nullptr});
  std::vector<TerminalNwaTransportMode> trivial = alone;
  trivial.push_back({plain, std::make_pair(0u, 1u)});
  trivial.push_back({plain, std::make_pair(0u, 2u)});
  {
    ScopedEnv timing("QUENLOR_PROFILE_L2P_TIMING", "1");
    std::string text = testing::captured([&] { EXPECT_EQ(ti::transport_coordinate_quotient(ordinary, trivial), only); });
    EXPECT_TRUE(test_support::contains_all(text, {
        "[quenlor/profile][transport_coordinate_quotient] modes=3 groups=2 macro_transport_groups=0 "
        "sparse_tail_groups=0 ",
        "group_source_class_counts=[6, 4] group_mode_counts=[1, 2] ",
        "raw_state_group_lookups=12 "}));
  }

  // A swap of two classes that are already apart refines nothing.
  std::vector<TerminalNwaTransportMode> swapped = alone;
  swapped.push_back({make(Map::Projection{6, entry, exit,
                                          std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(
                                              std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {1, 0}})}),
                     std::make_pair(0u, 1u)});
  EXPECT_EQ(ti::transport_coordinate_quotient(ordinary, swapped), only);
  // A projection whose class {0, 2} is split by a finer entry map does split.
  const SharedU32Array fine = shared({0, 1, 2, 1, 3, 4});
  const SharedU32Array fine_exit = shared({0, 1, 2, 4, 5});
  std::vector<TerminalNwaTransportMode> split = alone;
  split.push_back({make(Map::Projection{6, fine, fine_exit,
                                        std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(
                                            std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 1}})}),
                   std::make_pair(0u, 1u)});
  const ManyToOneIdMap refined = ti::transport_coordinate_quotient(ordinary, split);
  EXPECT_EQ(refined.original_to_internal, (Array{0, 1, 2, 1, 3, 4}));
  EXPECT_EQ(refined, ti::transport_modes_detail::transport_coordinate_quotient_generic(ordinary, split));

  EXPECT_EQ(failure_of([&] { ti::transport_coordinate_quotient(ordinary, {}); }),
            "transport coordinate quotient needs the ordinary mode");
  EXPECT_EQ(failure_of([&] { ti::transport_coordinate_quotient(ordinary, {TerminalNwaTransportMode::ordinary(5)}); }),
            "transport mode state domain must match ordinary state quotient");
  // An override naming class N of a sparse-tail group (a projection followed
  // by a tail, so the group is not trivial).
  std::vector<TerminalNwaTransportMode> outside = alone;
  const auto bad = make(Map::Projection{6, entry, exit,
                                        std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(
                                            std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 4}})});
  outside.push_back({Map::compose(materialized({0, 1, 2, 3, 4, 5}), bad), std::make_pair(0u, 1u)});
  EXPECT_EQ(failure_of([&] { ti::transport_coordinate_quotient(ordinary, outside); }),
            "TI transport deviation must stay within its source quotient");
}

// ---- Random modes over partitions that refine the ordinary one.

struct Partition {
  SharedU32Array entry;
  SharedU32Array reps;
};

// Refines the ordinary classes at random; unmapped raw states stay alone.
Partition refine(std::mt19937& rng, const ManyToOneIdMap& ordinary) {
  const auto n = static_cast<std::uint32_t>(ordinary.original_to_internal.size());
  std::map<std::uint64_t, std::uint32_t> ids;
  Array entry(n), reps;
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t c = ordinary.original_to_internal[s];
    const std::uint64_t key = c == kUnmapped ? (std::uint64_t{1} << 40) + s : std::uint64_t{c} * 4 + rng() % 3;
    const auto [it, inserted] = ids.try_emplace(key, static_cast<std::uint32_t>(reps.size()));
    if (inserted) reps.push_back(s);
    entry[s] = it->second;
  }
  return {shared(std::move(entry)), shared(std::move(reps))};
}

SharedOverrides random_overrides(std::mt19937& rng, std::uint32_t classes) {
  std::map<std::uint32_t, std::uint32_t> pairs;
  const std::uint32_t count = rng() % 4;
  for (std::uint32_t i = 0; i < count; ++i) pairs[rng() % classes] = rng() % classes;
  if (pairs.empty() && rng() % 2) return nullptr;
  return std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(pairs.begin(), pairs.end());
}

SharedTransportScannerStateMap projection(std::mt19937& rng, std::uint32_t n, const Partition& p) {
  return make(Map::Projection{n, p.entry, p.reps, random_overrides(rng, static_cast<std::uint32_t>(p.reps->size()))});
}

TEST(TiTransportModes, ShortcutsEqualGenericLabellingOnRandomModes) {
  std::mt19937 rng(108117);
  std::uint64_t refined_cases = 0;
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t n = 1 + rng() % 40;
    const std::uint32_t classes = 1 + rng() % 6;
    Array forward(n);
    for (auto& c : forward) c = rng() % 10 == 0 ? kUnmapped : rng() % classes;
    const ManyToOneIdMap ordinary = ordinary_of(forward, classes);
    const Partition p1 = refine(rng, ordinary), p2 = refine(rng, ordinary), fine = refine(rng, ordinary);
    // A coarsening of `fine` with one exit state per coarse class.
    const auto N = static_cast<std::uint32_t>(fine.reps->size());
    const std::uint32_t coarse = 1 + rng() % N;
    Array middle(N), coarse_exit(coarse);
    for (auto& m : middle) m = rng() % coarse;
    for (auto& e : coarse_exit) e = rng() % n;
    const SharedU32Array shared_middle = shared(middle), shared_exit = shared(coarse_exit);
    std::vector<SharedTransportScannerStateMap> tails = {projection(rng, n, p2), projection(rng, n, p2),
                                                         materialized([&] {
                                                           Array a(n);
                                                           for (auto& s : a) s = rng() % n;
                                                           return a;
                                                         }())};
    std::vector<TerminalNwaTransportMode> modes = {TerminalNwaTransportMode::ordinary(n)};
    const std::uint32_t count = 1 + rng() % 8;
    for (std::uint32_t k = 0; k < count; ++k) {
      SharedTransportScannerStateMap map;
      switch (rng() % 6) {
        case 0:
          map = projection(rng, n, rng() % 2 ? p1 : p2);
          break;
        case 1:
          map = make(Map::TwoLevelProjection{n, fine.entry, fine.reps, shared_middle, random_overrides(rng, coarse),
                                             shared_exit});
          break;
        case 2:
        case 3:
          map = Map::compose(tails[rng() % tails.size()], projection(rng, n, p1));
          if (rng() % 3 == 0) map = Map::compose(tails[rng() % tails.size()], map);
          break;
        case 4:
          map = tails[2];
          break;
        default: {
          // A few states moved, the rest kept: the sparse-change labelling.
          Array a(n);
          for (std::uint32_t s = 0; s < n; ++s) a[s] = s;
          for (std::uint32_t moves = rng() % 3; moves > 0; --moves) a[rng() % n] = rng() % n;
          map = materialized(std::move(a));
          break;
        }
      }
      modes.push_back({map, std::make_pair(0u, k + 1)});
    }
    const ManyToOneIdMap fast = ti::transport_coordinate_quotient(ordinary, modes);
    ASSERT_EQ(fast, ti::transport_modes_detail::transport_coordinate_quotient_generic(ordinary, modes)) << round;
    refined_cases += fast.num_classes() > ordinary.num_classes() + 1;
    // Exact transport: raw states of one coordinate share their ordinary
    // class and every mode sends them to states of one ordinary class.
    for (std::uint32_t s = 0; s < n; ++s) {
      const std::uint32_t rep = fast.representative_original_ids[fast.original_to_internal[s]];
      ASSERT_EQ(forward[s] == kUnmapped ? s : forward[s], forward[rep] == kUnmapped ? rep : forward[rep]);
      for (const auto& mode : modes) {
        const std::uint32_t a = mode.map->scanner_state(s), b = mode.map->scanner_state(rep);
        ASSERT_EQ(forward[a] == kUnmapped ? n + a : forward[a], forward[b] == kUnmapped ? n + b : forward[b])
            << round << " state " << s;
      }
    }
  }
  EXPECT_GT(refined_cases, 50u);
}

// ---- The weight lifter against the definitions, on random modes.

using weight::TokenSet;
using weight::Weight;

struct LiftCase {
  Array ordinary_class;  // per raw state; kUnmapped for none
  ManyToOneIdMap coordinates;
  std::vector<TerminalNwaTransportMode> modes;
};

LiftCase random_lift_case(std::mt19937& rng) {
  LiftCase out;
  const std::uint32_t n = 2 + rng() % 20;
  const std::uint32_t classes = 1 + rng() % 5;
  out.ordinary_class.resize(n);
  for (auto& c : out.ordinary_class) c = rng() % 8 == 0 ? kUnmapped : rng() % classes;
  out.modes.push_back(TerminalNwaTransportMode::ordinary(n));
  const std::uint32_t members = 1 + rng() % 4;
  // Projections over one partition (refining the ordinary classes, which
  // the lifter reads from the overrides alone, or arbitrary, which it
  // cannot) beside plain arrays.
  const ManyToOneIdMap ordinary = ordinary_of(out.ordinary_class, classes);
  Partition partition = refine(rng, ordinary);
  if (rng() % 3 == 0) {
    Array entry(n), reps(1 + rng() % n);
    for (auto& e : entry) e = rng() % reps.size();
    for (auto& r : reps) r = rng() % n;
    partition = {shared(std::move(entry)), shared(std::move(reps))};
  }
  for (std::uint32_t k = 0; k < members; ++k) {
    if (rng() % 2) {
      out.modes.push_back({projection(rng, n, partition), std::make_pair(0u, k + 1)});
      continue;
    }
    Array a(n);
    for (std::uint32_t s = 0; s < n; ++s) a[s] = rng() % 3 == 0 ? rng() % n : s;
    out.modes.push_back({materialized(std::move(a)), std::make_pair(0u, k + 1)});
  }
  out.coordinates = ti::transport_coordinate_quotient(ordinary_of(out.ordinary_class, classes), out.modes);
  out.coordinates.reorder_internal_by_representative_key(
      [&](std::uint32_t raw) { return out.ordinary_class[raw]; });
  return out;
}

Weight random_class_weight(std::mt19937& rng, std::uint32_t classes) {
  std::vector<std::pair<std::uint32_t, TokenSet>> pairs;
  for (std::uint32_t c = 0; c < classes; ++c) {
    if (rng() % 3 == 0) continue;
    const std::uint32_t lo = rng() % 6;
    pairs.emplace_back(c, TokenSet::from_ranges({{lo, lo + static_cast<std::uint32_t>(rng() % 3)}}));
  }
  return Weight::from_per_tsid_token_sets(std::move(pairs));
}

TokenSet tokens_at(const Weight& w, std::uint32_t cls) {
  return cls == kUnmapped ? TokenSet() : w.tokens_for_tsid(cls);
}

TokenSet united(const TokenSet& a, const TokenSet& b) {
  std::vector<weight::U32Range> ranges(a.ranges().begin(), a.ranges().end());
  ranges.insert(ranges.end(), b.ranges().begin(), b.ranges().end());
  return TokenSet::from_ranges(ranges);
}

TEST(TiWeightLifter, LiftsMatchTheirDefinitions) {
  std::mt19937 rng(108118);
  for (int round = 0; round < 300; ++round) {
    const LiftCase c = random_lift_case(rng);
    const auto C = static_cast<std::uint32_t>(c.coordinates.num_classes());
    std::vector<std::size_t> active(c.modes.size());
    for (std::size_t m = 0; m < active.size(); ++m) active[m] = m;
    ti::PostDwaWeightLifter lifter(c.ordinary_class, c.coordinates.representative_original_ids, c.modes, active);
    const auto image_class = [&](std::size_t m, std::uint32_t coordinate) {
      const std::uint32_t raw = c.modes[m].map->scanner_state(c.coordinates.representative_original_ids[coordinate]);
      return raw < c.ordinary_class.size() ? c.ordinary_class[raw] : kUnmapped;
    };
    const std::uint32_t classes = 5;
    std::vector<std::size_t> group(active.begin() + 1, active.end());
    if (rng() % 2) group.insert(group.begin(), 0);
    for (int k = 0; k < 4; ++k) {
      const Weight w = random_class_weight(rng, classes);
      const Weight mask = rng() % 2 ? Weight::all() : Weight::from_uniform(0, C, TokenSet::from_ranges({{0, 4}}));
      const Weight base = lifter.base_lift(w);
      const Weight grouped = lifter.lift_over_disjoint_group(w, 7, group, mask);
      for (std::uint32_t x = 0; x < C; ++x) {
        ASSERT_EQ(base.tokens_for_tsid(x), tokens_at(w, image_class(0, x))) << round;
        TokenSet all = tokens_at(w, image_class(0, x));
        for (std::size_t m = 1; m < c.modes.size(); ++m) {
          ASSERT_EQ(lifter.lift_for_mode(w, m).tokens_for_tsid(x), tokens_at(w, image_class(m, x))) << round;
        }
        // A group of one is its mode's lift; larger groups keep the source
        // class as well.
        if (group.size() == 1) all = TokenSet();
        for (const std::size_t m : group) all = united(all, tokens_at(w, image_class(m, x)));
        const TokenSet at_mask = mask.is_full() ? all : mask.tokens_for_tsid(x);
        std::vector<weight::U32Range> kept;
        for (const auto& r : all.ranges()) {
          for (const auto& q : at_mask.ranges()) {
            if (std::max(r.start, q.start) <= std::min(r.end, q.end)) {
              kept.push_back({std::max(r.start, q.start), std::min(r.end, q.end)});
            }
          }
        }
        ASSERT_EQ(grouped.tokens_for_tsid(x), TokenSet::from_ranges(kept))
            << round << " coordinate " << x;
      }
      // Memo hits return the same interned weight.
      EXPECT_EQ(lifter.lift_over_disjoint_group(w, 7, group, mask).ptr_key(), grouped.ptr_key());
      for (std::size_t m = 1; m < c.modes.size(); ++m) {
        if (lifter.deviations(m).empty()) EXPECT_EQ(lifter.lift_for_mode(w, m).ptr_key(), base.ptr_key());
      }
    }
    // Full and empty weights pass through; a group of one is the mode lift
    // under the mask and builds no plan.
    const std::size_t plans = lifter.coordinate_plans();
    EXPECT_TRUE(lifter.lift_for_mode(Weight::all(), 1).is_full());
    EXPECT_TRUE(lifter.lift_over_disjoint_group(Weight::empty(), 3, group, Weight::all()).is_empty());
    const Weight w = random_class_weight(rng, classes);
    EXPECT_EQ(lifter.lift_over_disjoint_group(w, 9, {1}, Weight::all()), lifter.lift_for_mode(w, 1));
    EXPECT_EQ(lifter.coordinate_plans(), plans);
  }
}

TEST(TiWeightLifter, NoneClassesAndPlansByExactSequence) {
  // Raw states 0..3: 0, 1 in class 0, 2 in class 1, 3 in none. Coordinates
  // {0}, {1}, {2}, {3}; the member sends 3 to 2 and 2 to 3.
  const Array ordinary = {0, 0, 1};
  const Array reps = {0, 1, 2, 3};
  const std::vector<TerminalNwaTransportMode> modes = {
      TerminalNwaTransportMode::ordinary(4), {materialized({1, 0, 3, 2}), std::make_pair(0u, 1u)},
      {materialized({0, 0, 2, 3}), std::make_pair(0u, 2u)}};
  ti::PostDwaWeightLifter lifter(ordinary, reps, modes, {0, 1, 2});
  EXPECT_EQ(lifter.deviations(1), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, kUnmapped}, {3, 1}}));
  EXPECT_TRUE(lifter.deviations(2).empty());
  const Weight w = Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, TokenSet>>{
      {0, TokenSet::from_ranges({{1, 1}})}, {1, TokenSet::from_ranges({{5, 6}})}});
  const Weight base = lifter.base_lift(w);
  EXPECT_EQ(base.tokens_for_tsid(3), TokenSet());  // no source class
  const Weight member = lifter.lift_for_mode(w, 1);
  EXPECT_EQ(member.tokens_for_tsid(3), TokenSet::from_ranges({{5, 6}}));  // gains through a deviation
  EXPECT_EQ(member.tokens_for_tsid(2), TokenSet());                       // loses to none
  EXPECT_EQ(member.tokens_for_tsid(0), TokenSet::from_ranges({{1, 1}}));
  lifter.prepare_group_coordinate_plan({1, 2});
  lifter.prepare_group_coordinate_plan({1, 2});
  EXPECT_EQ(lifter.coordinate_plans(), 1u);
  lifter.prepare_group_coordinate_plan({2, 1});
  EXPECT_EQ(lifter.coordinate_plans(), 2u);
  ScopedEnv timing("QUENLOR_PROFILE_L2P_TIMING", "1");
  const std::string text = testing::captured([&] { ti::PostDwaWeightLifter(ordinary, reps, modes, {0, 1, 2}); });
  EXPECT_TRUE(test_support::contains_all(text, {
      "ti_post_dwa_lifter_setup final_sources=4 coordinate_runs=2\n",
      "[quenlor/profile][ti_post_dwa_lifter] final_tsids=4 coordinate_runs=2 active_modes=3 "
      "nonempty_modes=1 total_deviations=2 max_deviations=2"}));
}

// ---- Forward domains against reachability pair by pair.

using weighted_automata::DWA;

bool holds(const Weight& w, std::uint32_t s, std::uint32_t t) { return w.is_full() || w.tokens_for_tsid(s).contains(t); }

Weight random_pair_weight(std::mt19937& rng) {
  if (rng() % 12 == 0) return Weight::all();
  std::vector<std::pair<std::uint32_t, TokenSet>> pairs;
  for (std::uint32_t s = 0; s < 3; ++s) {
    std::vector<std::uint32_t> tokens;
    for (std::uint32_t t = 0; t < 3; ++t) {
      if (rng() % 2) tokens.push_back(t);
    }
    if (!tokens.empty()) pairs.emplace_back(s, TokenSet::from_values(tokens));
  }
  return Weight::from_per_tsid_token_sets(std::move(pairs));
}

TEST(TiForwardDomains, RestrictionMatchesPairReachability) {
  std::mt19937 rng(108120);
  int cyclic = 0;
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t n = 1 + rng() % 7;
    const bool forward_only = rng() % 2;
    DWA dwa;
    while (dwa.states.size() < n) dwa.add_state();
    dwa.start_state = rng() % n;
    for (std::uint32_t u = 0; u < n; ++u) {
      if (rng() % 3 == 0) dwa.set_final_weight(u, random_pair_weight(rng));
      const std::uint32_t edges = rng() % 4;
      for (std::uint32_t e = 0; e < edges; ++e) {
        const std::uint32_t target = forward_only ? (u + 1 < n ? u + 1 + rng() % (n - u - 1) : n) : rng() % n;
        if (target >= n) continue;
        dwa.add_transition(u, static_cast<std::int32_t>(rng() % 5) - 1, target, random_pair_weight(rng));
      }
    }
    const DWA before = dwa;
    cyclic += !ti::forward_domain_topological_order(dwa).has_value();
    ti::restrict_weights_to_forward_domains_in_place(dwa);
    for (std::uint32_t s = 0; s < 3; ++s) {
      for (std::uint32_t t = 0; t < 3; ++t) {
        std::vector<std::uint8_t> reached(n, 0);
        std::vector<std::uint32_t> stack = {before.start_state};
        reached[before.start_state] = 1;
        while (!stack.empty()) {
          const std::uint32_t u = stack.back();
          stack.pop_back();
          for (const auto& [label, arc] : before.states[u].transitions.view()) {
            if (holds(arc.weight, s, t) && !reached[arc.target]) {
              reached[arc.target] = 1;
              stack.push_back(arc.target);
            }
          }
        }
        for (std::uint32_t u = 0; u < n; ++u) {
          const auto& was = before.states[u];
          const auto& now = dwa.states[u];
          const bool final_kept = was.final_weight && reached[u] && holds(*was.final_weight, s, t);
          ASSERT_EQ(now.final_weight && holds(*now.final_weight, s, t), final_kept) << round;
          for (const auto& [label, arc] : was.transitions.view()) {
            const auto it = now.transitions.view().find(label);
            const bool kept = reached[u] && holds(arc.weight, s, t);
            ASSERT_EQ(it != now.transitions.view().end() && holds(it->second.weight, s, t), kept) << round;
          }
        }
      }
    }
    // Nothing left empty; the start state's weights stay as they were when
    // nothing enters it.
    bool entered = false;
    for (const auto& state : before.states) {
      for (const auto& [label, arc] : state.transitions.view()) entered = entered || arc.target == before.start_state;
    }
    for (const auto& state : dwa.states) {
      EXPECT_TRUE(!state.final_weight || !state.final_weight->is_empty());
      for (const auto& [label, arc] : state.transitions.view()) EXPECT_FALSE(arc.weight.is_empty());
    }
    if (!entered) {
      const auto& was = before.states[before.start_state];
      const auto& now = dwa.states[before.start_state];
      std::size_t nonempty = 0;
      for (const auto& [label, arc] : was.transitions.view()) nonempty += !arc.weight.is_empty();
      EXPECT_EQ(now.transitions.view().size(), nonempty) << round;
      for (const auto& [label, arc] : now.transitions.view()) {
        EXPECT_EQ(arc.weight, was.transitions.view().at(label).weight);
      }
    }
  }
  EXPECT_GT(cyclic, 50);
}

TEST(TiForwardDomains, DegenerateInputsStayUntouched) {
  DWA none;
  none.states.clear();
  ti::restrict_weights_to_forward_domains_in_place(none);
  EXPECT_TRUE(none.states.empty());
  DWA outside;
  outside.add_transition(0, 1, 0, Weight::from_uniform(0, 0, TokenSet::from_ranges({{1, 1}})));
  outside.start_state = 3;
  const DWA copy = outside;
  ti::restrict_weights_to_forward_domains_in_place(outside);
  EXPECT_EQ(outside.states, copy.states);
  ti::ForwardDomainMemo memo;
  const Weight a = Weight::from_uniform(0, 2, TokenSet::from_ranges({{0, 3}}));
  const Weight b = Weight::from_uniform(1, 1, TokenSet::from_ranges({{2, 5}}));
  EXPECT_EQ(ti::forward_domain_intersection(memo, a, Weight::all()).ptr_key(), a.ptr_key());
  EXPECT_TRUE(ti::forward_domain_intersection(memo, Weight::empty(), Weight::all()).is_empty());
  EXPECT_EQ(ti::forward_domain_intersection(memo, a, b), ti::forward_domain_intersection(memo, b, a));
  // Trivial meets stay out of the memo, every other meet is kept, an empty
  // one included.
  EXPECT_EQ(ti::forward_domain_intersection(memo, a, a).ptr_key(), a.ptr_key());
  EXPECT_TRUE(ti::forward_domain_intersection(memo, a, Weight::empty()).is_empty());
  EXPECT_EQ(memo.size(), 1u);
  const Weight c = Weight::from_uniform(5, 6, TokenSet::from_ranges({{0, 3}}));
  EXPECT_TRUE(ti::forward_domain_intersection(memo, a, c).is_empty());
  EXPECT_EQ(memo.size(), 2u);
  EXPECT_TRUE(ti::forward_domain_intersection(memo, c, a).is_empty());
  EXPECT_EQ(memo.size(), 2u);
}

}  // namespace terminal_interchange_transport_test
}  // namespace quenlor::terminal_dwa

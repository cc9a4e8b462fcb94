// The commit's staged merges against merging every arrival as it comes:
// random arrivals over a few accumulators and pairs, and the counted run's
// shape (one restart state fed a stack per count, most under one guard);
// the fold memo across scans; and how long the commit's advance and
// liveness memos hold a graph.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/commit/commit.h"
#include "runtime/commit/commit_buffers.h"

namespace quenlor::runtime::commit {
namespace {

using Acc = glr::DisallowAlternatives;

std::vector<Acc> accumulators() {
  const glr::TerminalsDisallowed a = glr::TerminalsDisallowed().with_insert(11, 0);
  const glr::TerminalsDisallowed b = glr::TerminalsDisallowed().with_insert(12, 3);
  return {Acc(), Acc(a), Acc(b), Acc::from_records({a, b})};
}

// Count j's stack of a window: j values 1 over a 2, `top` on them.
std::vector<std::uint32_t> window_count_stack(std::size_t j, std::uint32_t top) {
  std::vector<std::uint32_t> values{2};
  values.insert(values.end(), j, 1);
  values.push_back(top);
  return values;
}

struct Sent {
  std::size_t target;
  std::uint32_t state;
  ParserGss stacks;
};

// Each stack with the accumulators it is held under, by values: what the
// graph holds. A stack under two accumulators keeps both.
std::map<std::vector<std::uint32_t>, std::vector<Acc>> stack_set(const ParserGss& g) {
  std::map<std::vector<std::uint32_t>, std::vector<Acc>> out;
  const auto stacks = g.to_stacks(1'000'000);
  if (!stacks) {
    ADD_FAILURE() << "the graph holds more stacks than the test reads";
    return out;
  }
  for (const auto& [values, acc] : *stacks) out[values].push_back(acc);
  return out;
}

// The same stacks under the same accumulators, in any order.
bool same_stacks(const ParserGss& a, const ParserGss& b) {
  const auto x = stack_set(a), y = stack_set(b);
  if (x.size() != y.size()) return false;
  for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
    if (i->first != j->first || !std::is_permutation(i->second.begin(), i->second.end(), j->second.begin(),
                                                      j->second.end())) {
      return false;
    }
  }
  return true;
}

// Staged and flushed, against each graph merged in the order the stage
// sorts them (target, state, depth; arrival order among equals); through
// `memo` and in `scratch` when given.
void expect_same_union(const std::vector<Sent>& sent, std::size_t n, const std::string& label,
                       FoldMemo* memo = nullptr, StagedMergeScratch* scratch = nullptr) {
  StagedMerges staged(memo, nullptr, scratch);
  for (const Sent& s : sent) staged.add(s.target, s.state, s.stacks);
  OffsetQueues queues;
  StateGraphs pending;
  staged.flush(queues, pending, n);
  if (memo != nullptr) memo->end_scan();

  std::vector<std::size_t> order(sent.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return std::tuple(sent[x].target, sent[x].state, sent[x].stacks.max_depth()) <
           std::tuple(sent[y].target, sent[y].state, sent[y].stacks.max_depth());
  });
  OffsetQueues want_queues;
  StateGraphs want_pending;
  for (const std::size_t i : order) {
    merge_parser_state(sent[i].target == n ? want_pending : want_queues[sent[i].target], sent[i].state,
                       sent[i].stacks);
  }
  want_queues[n] = std::move(want_pending);
  queues[n] = std::move(pending);
  ASSERT_EQ(queues.size(), want_queues.size()) << label;
  for (const auto& [target, graphs] : want_queues) {
    const StateGraphs& got = queues[target];
    ASSERT_EQ(got.size(), graphs.size()) << label << " target " << target;
    for (const auto& [state, graph] : graphs) {
      ASSERT_TRUE(got.contains(state)) << label << " state " << state;
      EXPECT_TRUE(same_stacks(got.at(state), graph)) << label << " target " << target << " state " << state;
    }
  }
}

TEST(StagedMerges, FlushGivesTheUnionOfEveryArrival) {
  const std::vector<Acc> accs = accumulators();
  std::mt19937 rng(165);
  // Equal stacks are equal lower nodes from round to round, so the memo's
  // runs are followed, left and missed.
  FoldMemo memo;
  StagedMergeScratch scratch;
  for (int round = 0; round < 300; ++round) {
    std::vector<Sent> sent;
    const int count = 1 + static_cast<int>(rng() % 24);
    std::vector<ParserGss> made;
    for (int k = 0; k < count; ++k) {
      const std::size_t target = rng() % 3;
      const std::uint32_t state = static_cast<std::uint32_t>(rng() % 2);
      ParserGss g;
      if (!made.empty() && rng() % 5 == 0) {
        // A graph sent twice, or one grown from an earlier one: shared nodes.
        g = made[rng() % made.size()];
        if (rng() % 2 == 0) g = g.push(static_cast<std::uint32_t>(rng() % 3));
      } else {
        std::vector<ParserGss::Stack> stacks;
        const int parts = 1 + static_cast<int>(rng() % 3);
        for (int p = 0; p < parts; ++p) {
          std::vector<std::uint32_t> values(rng() % 10, 1);
          for (auto& v : values) v = static_cast<std::uint32_t>(rng() % 3);
          stacks.emplace_back(std::move(values), accs[rng() % accs.size()]);
        }
        g = ParserGss::from_stacks(stacks);
      }
      made.push_back(g);
      sent.push_back({target, state, std::move(g)});
    }
    expect_same_union(sent, 2, "round " + std::to_string(round), round % 2 == 0 ? nullptr : &memo,
                      round % 3 == 0 ? nullptr : &scratch);
  }
}

// A scan that raised holds no arrival once its stage is gone, and the next
// stage over the same scratch flushes only its own; a flush keeps no more
// capacity than the bound.
TEST(StagedMerges, KeptScratchHoldsNothingOfAnEarlierStage) {
  const std::vector<Acc> accs = accumulators();
  StagedMergeScratch scratch;
  const ParserGss left = ParserGss::from_single_stack({2, 1, 0}, accs[1]);
  const ParserGss own = ParserGss::from_single_stack({2, 0}, accs[0]);
  {
    StagedMerges raised(nullptr, nullptr, &scratch);
    for (std::uint32_t state = 0; state < 40; ++state) raised.add(1, state % 3, left);
  }
  // The raised stage's graphs go with it, not with the state's next commit.
  EXPECT_EQ(left.top()->rc_count(), 1u);
  std::vector<Sent> sent;
  for (std::uint32_t k = 0; k < 40; ++k) sent.push_back({1, k % 2, own});
  expect_same_union(sent, 1, "after an unflushed stage", nullptr, &scratch);

  StagedMerges big(nullptr, nullptr, &scratch);
  for (std::size_t k = 0; k <= StagedMergeScratch::kKeptArrivals; ++k) {
    big.add(1 + k % 2, static_cast<std::uint32_t>(k % 5), own);
  }
  OffsetQueues queues;
  StateGraphs pending;
  big.flush(queues, pending, 1);
  EXPECT_EQ(pending.size(), 5u);
  EXPECT_LE(scratch.arrivals.capacity(), StagedMergeScratch::kKeptArrivals);
  EXPECT_LE(scratch.sorted.capacity(), StagedMergeScratch::kKeptArrivals);
  EXPECT_LE(scratch.order.capacity(), StagedMergeScratch::kKeptArrivals);
}

// Dealt into piles or sorted outright: interleaved ascending runs (up to
// and past the piles), sorted and reversed input, and random keys.
TEST(StagedMerges, SortByPilesSortsAnyOrder) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> piles;
  std::vector<std::uint32_t> scratch;
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = rng() % 60;
    std::vector<std::uint32_t> keys;
    const std::size_t runs = 1 + rng() % 6;
    std::vector<std::uint32_t> next(runs);
    for (std::size_t r = 0; r < runs; ++r) next[r] = static_cast<std::uint32_t>(r);
    for (std::size_t i = 0; i < n; ++i) {
      switch (round % 4) {
        case 0: {
          const std::size_t r = rng() % runs;  // runs of distinct residues
          keys.push_back(next[r]);
          next[r] += static_cast<std::uint32_t>(runs * (1 + rng() % 3));
          break;
        }
        case 1: keys.push_back(static_cast<std::uint32_t>(i)); break;
        case 2: keys.push_back(static_cast<std::uint32_t>(n - i)); break;
        default: keys.push_back(static_cast<std::uint32_t>(rng() % 1000) * 64 + static_cast<std::uint32_t>(i)); break;
      }
    }
    std::vector<std::uint32_t> want = keys;
    std::sort(want.begin(), want.end());
    sort_by_piles(keys, piles, scratch, std::less<>());
    EXPECT_EQ(keys, want) << "round " << round;
  }
}

// The flush's order against a stable sort by (target, state, depth): the
// counted run's shape (the restart state's ever shallower graphs between
// ascending count states, with repeated depths), and random arrivals.
TEST(StagedMerges, SortKeysIsTheStableOrderOfArrivals) {
  using Key = StagedMerges::SortKey;
  std::mt19937 rng(5);
  std::vector<std::uint8_t> piles;
  std::vector<Key> scratch;
  for (int round = 0; round < 400; ++round) {
    std::vector<Key> keys;
    const std::size_t n = rng() % 80;
    std::uint32_t depth = 200;
    for (std::size_t i = 0; i < n; ++i) {
      if (round % 2 == 0) {
        if (rng() % 3 != 0 && depth > 0) --depth;
        const bool restart = i % 2 == 0;
        keys.push_back(Key{rng() % 8 == 0 ? 1u : 2u, restart ? 0u : static_cast<std::uint32_t>(10 + i),
                           restart ? depth : static_cast<std::uint32_t>(rng() % 4), i});
      } else {
        keys.push_back(Key{rng() % 3, static_cast<std::uint32_t>(rng() % 4), static_cast<std::uint32_t>(rng() % 4), i});
      }
    }
    std::vector<Key> want = keys;
    std::stable_sort(want.begin(), want.end(), [](const Key& a, const Key& b) {
      return std::tie(a.target, a.state, a.depth) < std::tie(b.target, b.state, b.depth);
    });
    StagedMerges::sort_keys(keys, piles, scratch);
    ASSERT_EQ(keys.size(), want.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].index, want[i].index) << "round " << round;
  }
}

// Every sequence of up to six keys over two targets, three states and two
// depths (five falling pairs reach the sort past the piles), and long
// shapes: the fallback met by the last key only, one pair throughout,
// deepest-first runs of equal depths, and as many falling states in turn as
// there are piles and one more.
TEST(StagedMerges, SortKeysMatchesStableSortExhaustively) {
  using Key = StagedMerges::SortKey;
  std::vector<std::uint8_t> piles;
  std::vector<Key> scratch;
  const auto check = [&](std::vector<Key> keys, const std::string& what) {
    std::vector<Key> want = keys;
    std::stable_sort(want.begin(), want.end(), [](const Key& a, const Key& b) {
      return std::tie(a.target, a.state, a.depth) < std::tie(b.target, b.state, b.depth);
    });
    StagedMerges::sort_keys(keys, piles, scratch);
    bool same = keys.size() == want.size();
    for (std::size_t i = 0; same && i < keys.size(); ++i) same = keys[i].index == want[i].index;
    return same ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << what;
  };
  constexpr std::size_t kSymbols = 12;
  std::vector<Key> keys;
  for (std::size_t length = 0; length <= 6; ++length) {
    std::vector<std::size_t> digits(length, 0);
    for (bool more = true; more;) {
      keys.clear();
      std::string what = "keys";
      for (std::size_t i = 0; i < length; ++i) {
        const std::size_t d = digits[i];
        keys.push_back(Key{d / 6, static_cast<std::uint32_t>(d / 2 % 3), static_cast<std::uint32_t>(d % 2), i});
        what += " " + std::to_string(d);
      }
      ASSERT_TRUE(check(keys, what));
      more = false;
      for (std::size_t i = 0; i < length && !more; ++i) {
        more = ++digits[i] < kSymbols;
        if (!more) digits[i] = 0;
      }
    }
  }
  const auto shape = [](std::size_t n, auto key) {
    std::vector<Key> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(key(i));
    return out;
  };
  const auto u32 = [](std::size_t v) { return static_cast<std::uint32_t>(v); };
  const std::vector<std::pair<std::string, std::vector<Key>>> shapes{
      {"counted run, then the last key past the piles",
       [&] {
         std::vector<Key> k = shape(999, [&](std::size_t i) {
           return i % 2 == 0 ? Key{9, 0, u32(5000 - i / 3), i} : Key{9, u32(10 + i), u32(i % 3), i};
         });
         // Two piles so far; these take the other two, and the last goes past them.
         for (const std::uint32_t state : {3u, 2u, 1u}) k.push_back(Key{0, state, 0, k.size()});
         return k;
       }()},
      {"one pair, one depth", shape(500, [](std::size_t i) { return Key{3, 7, 4, i}; })},
      {"one pair, deepest first in stretches", shape(500, [&](std::size_t i) { return Key{3, 7, u32(100 - i / 7), i}; })},
      {"one pair, deepest first then one deeper",
       shape(500, [&](std::size_t i) { return Key{3, 7, i == 499 ? 1000u : u32(100 - i / 7), i}; })},
      // States 3, 2, 1, 0 in turn fill every pile; with 4 first, one more.
      {"four falling states in turn", shape(800, [&](std::size_t i) { return Key{1, u32(3 - i % 4), u32(i % 3), i}; })},
      {"five falling states in turn", shape(800, [&](std::size_t i) { return Key{1, u32(4 - i % 5), u32(i % 3), i}; })},
      {"targets falling, states rising",
       shape(600, [&](std::size_t i) { return Key{5 - i % 6, u32(i / 6), u32(i % 3), i}; })},
  };
  for (const auto& [name, k] : shapes) EXPECT_TRUE(check(k, name));
}

// Appends past the last state take no search: states in ascending runs,
// repeats and ones below the last, against a plain merge by state.
TEST(StagedMerges, MergeParserStateMergesByStateInAnyOrder) {
  const std::vector<Acc> accs = accumulators();
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    StateGraphs got;
    std::map<std::uint32_t, ParserGss> want;
    std::uint32_t state = static_cast<std::uint32_t>(rng() % 4);
    const int count = 1 + static_cast<int>(rng() % 30);
    for (int k = 0; k < count; ++k) {
      switch (rng() % 3) {
        case 0: state += 1 + static_cast<std::uint32_t>(rng() % 3); break;
        case 1: break;
        default: state = static_cast<std::uint32_t>(rng() % (state + 1)); break;
      }
      std::vector<std::uint32_t> values(1 + rng() % 4);
      for (auto& v : values) v = static_cast<std::uint32_t>(rng() % 3);
      const std::vector<ParserGss::Stack> stacks{{std::move(values), accs[rng() % accs.size()]}};
      const ParserGss g = ParserGss::from_stacks(stacks);
      merge_parser_state(got, state, g);
      want[state] = merge_stack_graphs(want[state], g);
    }
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (auto i = got.begin(); const auto& [s, graph] : want) {
      ASSERT_EQ(i->first, s) << "round " << round;
      EXPECT_TRUE(same_stacks(i->second, graph)) << "round " << round << " state " << s;
      ++i;
    }
  }
}

TEST(StagedMerges, CountedRunShapeKeepsEveryStackAndGuard) {
  const std::vector<Acc> accs = accumulators();
  StagedMergeScratch scratch;
  for (const std::size_t k : {3u, 40u, 300u}) {
    std::vector<Sent> sent;
    for (std::size_t j = 0; j < k; ++j) {
      // Bottom first: 2, then j ones, then 0; a few counts keep their own
      // guard, and some send the same stack twice under another one.
      std::vector<std::uint32_t> values{2};
      values.insert(values.end(), j, 1);
      values.push_back(0);
      const Acc& acc = j % 17 == 5 ? accs[1] : accs[0];
      sent.push_back({1, 0, ParserGss::from_single_stack(values, acc)});
      if (j % 29 == 3) sent.push_back({1, 0, ParserGss::from_single_stack(values, accs[2])});
    }
    sent.push_back({1, 4, ParserGss::from_single_stack({2, 0}, accs[3])});
    expect_same_union(sent, 1, "k = " + std::to_string(k), nullptr, &scratch);
  }
}

// Flushes both, ends the memo's scan, and expects the flush through the memo
// to hold the stacks and the very lower nodes (unique by content) of the one
// without.
void expect_memo_flush_as_without(StagedMerges& with, StagedMerges& without, FoldMemo& memo, const std::string& label) {
  OffsetQueues queues, want_queues;
  StateGraphs pending, want;
  with.flush(queues, pending, 1);
  without.flush(want_queues, want, 1);
  memo.end_scan();
  ASSERT_EQ(pending.size(), want.size()) << label;
  for (const auto& [state, graph] : want) {
    ASSERT_TRUE(pending.contains(state)) << label;
    const ParserGss& got = pending.at(state);
    EXPECT_TRUE(same_stacks(got, graph)) << label;
    ASSERT_TRUE(got.top()->is_interface() && graph.top()->is_interface()) << label;
    EXPECT_EQ(got.top()->interface().lower, graph.top()->interface().lower) << label;
  }
}

// A counted run sent scan after scan through one fold memo: one count more,
// a count changed, the oldest count gone, a short run, then a window of
// counts that slides past its bound (one or two counts at a time, through
// several spent fronts, one changed count on the way), a wider one sliding
// by one through many fronts, and a short one deep
// down, whose fronts hold few nodes, each hundreds of levels deep. Each flush holds the very lower nodes (unique by
// content) a flush without the memo makes. Then counts that join one graph
// at their bound (its first arrival holds every count up to `from`), as the
// counts of a bounded terminal join a state that goes on without a bound:
// one more joined and one more count each scan, then the window slides two
// at a time, a joined graph that misses a count, and one that misses the
// newest (neither holds the last scan's first nodes). Last, a wide window
// from the stacks' bottom that slides by four past its bound.
TEST(StagedMerges, FoldMemoTakesTheLastScansUnionsWhereTheyStillHold) {
  const std::vector<Acc> accs = accumulators();
  struct Scan {
    std::size_t from, to;
    std::size_t changed;  // this count gets another value on top; `to` for none
    bool joined = false;  // counts [0, from] arrive as one graph, `changed` left out
  };
  std::vector<Scan> scans{{0, 40, 40}, {0, 41, 41}, {0, 42, 42}, {0, 42, 20}, {0, 42, 42},
                          {1, 43, 43}, {1, 44, 44}, {0, 3, 3},   {0, 600, 600}, {0, 601, 601}};
  for (std::size_t k = 0; k < 90; k += k < 40 ? 1 : 2) {
    scans.push_back({k, k + 30, k == 50 ? k + 20 : k + 30});
  }
  // A wider window sliding by one through many fronts, so a front's unions
  // left for later scans are read and taken by the fronts after it.
  for (std::size_t k = 100; k < 500; ++k) scans.push_back({k, k + 120, k + 120});
  // A short window deep down: fronts of four nodes 700 levels deep.
  for (std::size_t k = 700; k < 704; ++k) scans.push_back({k, k + 4, k + 4});
  for (std::size_t k = 5; k < 60; k += k < 30 ? 1 : 2) scans.push_back({k, 300 + k, 300 + k, true});
  scans.push_back({60, 362, 30, true});
  scans.push_back({62, 364, 364, true});
  scans.push_back({64, 366, 64, true});
  scans.push_back({66, 368, 368, true});
  // A window from the stacks' bottom sliding by four past its bound: the
  // front built anew leaves its blocks waiting, and the window drops the
  // first ones while blocks made from its end wait for a walk to reach them.
  // It goes on through the second front, rebuilt from the first by joining
  // the unions the first made a share a scan, and its back grows long
  // enough beside the front's depth to be met whole.
  scans.push_back({0, 1000, 1000});
  for (std::size_t k = 4; k <= 136; k += 4) scans.push_back({k, 1000 + k, 1000 + k});
  const auto count_stack = [](std::size_t j, bool changed) {
    std::vector<std::uint32_t> values{2};
    values.insert(values.end(), j, 1);
    values.push_back(changed ? 3 : 0);
    return values;
  };
  FoldMemo memo;
  for (std::size_t k = 0; k < scans.size(); ++k) {
    const Scan& scan = scans[k];
    StagedMerges with(&memo), without;
    if (scan.joined) {
      std::vector<ParserGss::Stack> stacks;
      for (std::size_t j = 0; j <= scan.from; ++j) {
        if (j != scan.changed && j % 7 != 4) stacks.emplace_back(count_stack(j, false), accs[1]);
      }
      const ParserGss g = ParserGss::from_stacks(stacks);
      with.add(1, 0, g);
      without.add(1, 0, g);
    }
    for (std::size_t j = scan.joined ? scan.from + 1 : scan.from; j < scan.to; ++j) {
      // Most counts under one guard to one pair, every seventh under another
      // to a second pair.
      const bool other = j % 7 == 4;
      const ParserGss g = ParserGss::from_single_stack(count_stack(j, !scan.joined && j == scan.changed),
                                                       other ? accs[2] : accs[1]);
      with.add(1, other ? 1 : 0, g);
      without.add(1, other ? 1 : 0, g);
    }
    expect_memo_flush_as_without(with, without, memo, "scan " + std::to_string(k));
  }
  // A scan without folds leaves the memo holding nothing.
  EXPECT_GT(memo.held(), 0u);
  memo.end_scan();
  EXPECT_EQ(memo.held(), 0u);
}

// Two pairs fed the same counts under one guard share the last scan's run;
// each goes on from it with a count of its own, scan after scan, so each
// run's back grows from the same nodes: neither may take the other's.
TEST(StagedMerges, FoldsGoingOnFromOneRunKeepTheirOwnNodes) {
  const std::vector<Acc> accs = accumulators();
  FoldMemo memo;
  for (std::size_t to = 40; to < 48; ++to) {
    StagedMerges with(&memo), without;
    for (std::uint32_t state = 0; state < 3; ++state) {
      for (std::size_t j = 0; j < to; ++j) {
        // The newest count differs by pair from the second scan on.
        const bool own = j + 1 == to && to > 40;
        const ParserGss g = ParserGss::from_single_stack(window_count_stack(j, own ? 3 + state : 0), accs[1]);
        with.add(1, state, g);
        without.add(1, state, g);
      }
    }
    expect_memo_flush_as_without(with, without, memo, "to " + std::to_string(to));
  }
}

// A cloned state's memo and its source go on from the same runs, each its
// own way, scans interleaved: a window growing at its back (the lists both
// would append to) and one sliding on, with a count that differs by side.
TEST(StagedMerges, AClonesFoldMemoGoesOnApartFromItsSource) {
  const std::vector<Acc> accs = accumulators();
  const auto scan = [&](FoldMemo& memo, std::size_t from, std::size_t to, std::uint32_t newest,
                        const std::string& label) {
    StagedMerges with(&memo), without;
    for (std::size_t j = from; j < to; ++j) {
      const ParserGss g = ParserGss::from_single_stack(window_count_stack(j, j + 1 == to ? newest : 0), accs[1]);
      with.add(1, 0, g);
      without.add(1, 0, g);
    }
    expect_memo_flush_as_without(with, without, memo, label);
  };
  FoldMemo source;
  for (std::size_t to = 40; to < 300; to += 37) scan(source, 0, to, 0, "before " + std::to_string(to));
  FoldMemo clone = source.copy_for_clone();
  EXPECT_EQ(clone.held(), source.held());
  for (std::size_t k = 0; k < 12; ++k) {
    const std::string step = std::to_string(k);
    scan(source, k % 3, 300 + k, 0, "source " + step);
    scan(clone, k % 3 == 1 ? 1 : 0, 300 + 2 * k, 3, "clone " + step);
  }
}

// A window of counts that loses its oldest counts scan after scan and gains
// none goes on from the last scan's front each time: the counts it lost
// must not stay alive through the shared front, nor through a back that
// only loses its newest.
TEST(StagedMerges, FoldMemoLetsGoOfTheCountsAShrinkingWindowLost) {
  const std::vector<Acc> accs = accumulators();
  const auto count_stack = [](std::size_t j) {
    std::vector<std::uint32_t> values{2};
    values.insert(values.end(), j, 1);
    values.push_back(0);
    return values;
  };
  constexpr std::size_t kCounts = 200;
  std::vector<glr::LowerPtr> lower(kCounts);
  for (std::size_t j = 0; j < kCounts; ++j) {
    lower[j] = ParserGss::from_single_stack(count_stack(j), accs[1]).top()->interface().lower;
  }
  FoldMemo memo;
  const auto scan = [&](std::size_t from, std::size_t to, const std::string& label) {
    StagedMerges with(&memo), without;
    for (std::size_t j = from; j < to; ++j) {
      const ParserGss g = ParserGss::from_single_stack(count_stack(j), accs[1]);
      with.add(1, 0, g);
      without.add(1, 0, g);
    }
    expect_memo_flush_as_without(with, without, memo, label);
  };
  // Held by this test alone once no run holds it (the pairs the union
  // caches remember hold nodes too).
  const auto released = [&](std::size_t from, std::size_t to) {
    glr::clear_lower_set_caches();
    for (std::size_t j = from; j < to; ++j) {
      if (lower[j]->rc_count() != 1) return ::testing::AssertionFailure() << "count " << j << " is still held";
    }
    return ::testing::AssertionSuccess();
  };
  // The oldest counts go from the front, twenty a scan.
  scan(0, kCounts, "all");
  std::size_t from = 1;
  for (; from + 3 <= kCounts; from += 20) scan(from, kCounts, "from " + std::to_string(from));
  EXPECT_TRUE(released(0, kCounts / 2));
  // The newest counts go from a back.
  memo.end_scan();
  scan(0, kCounts, "all again");
  for (std::size_t to = kCounts; to >= 20; to -= 20) scan(0, to, "to " + std::to_string(to));
  EXPECT_TRUE(released(kCounts / 2, kCounts));
}

TEST(StagedMerges, SharedNodePrefixesKeepTheirOwnNodes) {
  const std::vector<Acc> accs = accumulators();
  std::vector<glr::LowerPtr> n;
  for (std::uint32_t k = 0; k < 6; ++k) {
    const ParserGss g = ParserGss::from_single_stack({2, k, 0}, accs[1]);
    ASSERT_TRUE(g.top()->is_interface());
    n.push_back(g.top()->interface().lower);
  }
  SharedNodePrefix a;
  for (std::size_t k = 0; k < 3; ++k) a.push_back(n[k]);
  SharedNodePrefix b = a, c = a.first(2);
  b.push_back(n[3]);
  c.push_back(n[4]);
  a.push_back(n[5]);
  const auto nodes = [](const SharedNodePrefix& p) {
    return std::vector<glr::LowerPtr>(p.view().begin(), p.view().end());
  };
  EXPECT_EQ(nodes(a), (std::vector<glr::LowerPtr>{n[0], n[1], n[2], n[5]}));
  EXPECT_EQ(nodes(b), (std::vector<glr::LowerPtr>{n[0], n[1], n[2], n[3]}));
  EXPECT_EQ(nodes(c), (std::vector<glr::LowerPtr>{n[0], n[1], n[4]}));
}

// Windows of counts that move at random between scans (grow, slide by a
// few, jump, shrink), some joined into one first graph that may miss a
// count, some with a changed count: every fold through the memo gives the
// lower node of the fold without it, whether a new front takes the last
// front's unions (making those it does not read yet at once or a few a
// scan) or unites its nodes anew (all blocks at once, or left waiting and
// read by a walk over the nodes from a shallow first node), whether a
// rebuilt front joins a front built anew's unions, and whether the back is met
// whole once it is long beside the front union's depth.
TEST(StagedMerges, FoldMemoGivesTheUnionWithoutItOnRandomWindows) {
  const std::vector<Acc> accs = accumulators();
  const auto count_stack = [](std::size_t j, bool changed) {
    std::vector<std::uint32_t> values{2};
    values.insert(values.end(), j, 1);
    values.push_back(changed ? 3 : 0);
    return values;
  };
  struct Mode {
    bool reuse, spread, spread_new, join_new = true, by_depth = true;
  };
  for (const auto& [reuse, spread, spread_new, join_new, by_depth] :
       {Mode{true, true, true}, Mode{true, true, false}, Mode{true, false, true}, Mode{false, false, true},
        Mode{false, false, false}, Mode{true, true, true, false, true}, Mode{true, false, false, true, true},
        Mode{true, true, true, true, false}, Mode{true, true, true, false, false}}) {
    std::mt19937 rng(7);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    FoldMemo memo;
    memo.reuse_fronts(reuse);
    memo.spread_fronts(spread);
    memo.spread_new_fronts(spread_new);
    memo.join_new_fronts(join_new);
    memo.back_by_depth(by_depth);
    std::size_t from = 0, to = 20;
    for (std::size_t k = 0; k < 400; ++k) {
      const std::size_t move = pick(6);
      if (move == 0) {
        to += 1;
      } else if (move == 1) {
        from += 1 + pick(3);
        to += 1 + pick(3);
      } else if (move == 2) {
        to += pick(40);
      } else if (move == 3) {
        from += pick(4);
      } else if (move == 4) {
        to -= std::min(to - from, 1 + pick(2));
      } else if (pick(8) == 0) {
        from = pick(30);
        to = from + 2 + pick(60);
      }
      to = std::max(to, from + 2);
      const bool joined = pick(3) == 0 && from > 0;
      const std::size_t changed = pick(4) == 0 ? from + pick(to - from) : to;
      StagedMerges with(&memo), without;
      if (joined) {
        std::vector<ParserGss::Stack> stacks;
        for (std::size_t j = 0; j <= from; ++j) {
          if (j != changed && pick(10) != 0) stacks.emplace_back(count_stack(j, false), accs[1]);
        }
        if (stacks.empty()) stacks.emplace_back(count_stack(from, false), accs[1]);
        const ParserGss g = ParserGss::from_stacks(stacks);
        with.add(1, 0, g);
        without.add(1, 0, g);
      }
      for (std::size_t j = joined ? from + 1 : from; j < to; ++j) {
        const bool other = j % 7 == 4;
        const ParserGss g = ParserGss::from_single_stack(count_stack(j, j == changed), other ? accs[2] : accs[1]);
        with.add(1, other ? 1 : 0, g);
        without.add(1, other ? 1 : 0, g);
      }
      expect_memo_flush_as_without(with, without, memo,
                                   "scan " + std::to_string(k) + (reuse ? "" : " anew") + (spread ? " spread" : "") +
                                       (spread_new ? " spread new" : "") + (join_new ? " join new" : "") +
                                       (by_depth ? " by depth" : "") + " from " +
                                       std::to_string(from) + " to " + std::to_string(to));
    }
  }
}

// Counts under guards of their own, so their stacks meet the queue's graph
// one by one: a window that grows, then slides, scan after scan, through
// union memos that keep no levels, a few, and their default. Each flush
// holds what a flush without a memo holds, and each memo stays within its
// bound.
TEST(StagedMerges, UnionMemoUnderAnyBoundGivesTheUnionWithout) {
  std::vector<Acc> guards;
  for (std::uint32_t g = 0; g < 6; ++g) guards.push_back(Acc(glr::TerminalsDisallowed().with_insert(11 + g, g % 3)));
  const std::vector<std::size_t> bounds{0, 40, 400, glr::UpperUnionMemo<Acc>::kLevelsPerScan};
  std::vector<glr::UpperUnionMemo<Acc>> memos;
  for (const std::size_t bound : bounds) memos.emplace_back(bound);
  std::vector<std::size_t> most(bounds.size(), 0);
  for (std::size_t scan = 0; scan < 60; ++scan) {
    const std::size_t from = scan < 30 ? 0 : scan - 30, to = scan + 5;
    std::vector<ParserGss> sent;
    for (std::size_t j = from; j < to; ++j) {
      std::vector<std::uint32_t> values{2};
      values.insert(values.end(), j, 1);
      values.push_back(j % 4 == 1 ? 3 : 0);
      sent.push_back(ParserGss::from_single_stack(values, guards[j % guards.size()]));
    }
    OffsetQueues want_queues;
    StateGraphs want;
    StagedMerges without;
    for (const ParserGss& g : sent) without.add(1, 0, g);
    without.flush(want_queues, want, 1);
    for (std::size_t m = 0; m < memos.size(); ++m) {
      const std::string at = "scan " + std::to_string(scan) + ", bound " + std::to_string(bounds[m]);
      StagedMerges with(nullptr, &memos[m]);
      for (const ParserGss& g : sent) with.add(1, 0, g);
      OffsetQueues queues;
      StateGraphs pending;
      with.flush(queues, pending, 1);
      memos[m].end_scan();
      ASSERT_EQ(pending.size(), 1u) << at;
      EXPECT_TRUE(pending.at(0) == want.at(0)) << at;
      EXPECT_TRUE(same_stacks(pending.at(0), want.at(0))) << at;
      EXPECT_LE(memos[m].held_levels(), 2 * bounds[m]) << at;
      most[m] = std::max(most[m], memos[m].size());
    }
  }
  // The bounds bind: none keeps nothing, a small one keeps some, the default more.
  EXPECT_EQ(most[0], 0u);
  EXPECT_GT(most[1], 0u);
  EXPECT_LT(most[1], most[3]);
}

TEST(CommitAdvanceMemo, HoldsAGraphOneScanPastItsLastUse) {
  CommitBuffers buffers;
  const ParserGss source = ParserGss::from_single_stack({0, 1}, Acc());
  const CommitBuffers::AdvanceKey key{source.top().get(), 3};
  buffers.remember_advance(key, {source, source.push(2), {}, {}});
  buffers.end_scan();
  // A commit's first step empties its own generations, not the last scan's.
  buffers.clear_all();
  ASSERT_NE(buffers.find_advance(key), nullptr);  // used again: kept one scan more
  buffers.end_scan();
  buffers.clear_all();
  ASSERT_NE(buffers.find_advance(key), nullptr);
  EXPECT_EQ(buffers.find_advance(key)->advanced, source.push(2));
  buffers.end_scan();
  buffers.end_scan();  // a scan that did not use it
  EXPECT_EQ(buffers.find_advance(key), nullptr);
  // Nothing else holds the graph once the memo let it go.
  EXPECT_EQ(source.top()->rc_count(), 1u);
}

// A long scan fills generation after generation: it keeps its two newest
// and the last scan's, whatever it used last, and lets the rest go.
TEST(CommitAdvanceMemo, AScanKeepsItsTwoNewestGenerationsAndTheLastScans) {
  constexpr std::size_t kGen = CommitBuffers::kAdvanceMemoGeneration;
  CommitBuffers buffers;
  std::vector<ParserGss> graphs;
  for (std::uint32_t k = 0; k < 2 * kGen + 3; ++k) graphs.push_back(ParserGss::from_single_stack({0, k + 1}, Acc()));
  const auto key = [&](std::size_t k) { return CommitBuffers::AdvanceKey{graphs[k].top().get(), 3}; };
  const auto remember = [&](std::size_t k) { buffers.remember_advance(key(k), {graphs[k], graphs[k], {}, {}}); };
  const std::size_t last = 2 * kGen + 2;
  remember(last);
  buffers.end_scan();
  for (std::size_t k = 0; k < kGen; ++k) remember(k);  // the newest is full
  remember(kGen);                                       // the first ones are the older now
  ASSERT_NE(buffers.find_advance(key(0)), nullptr);    // brought to the newest
  for (std::size_t k = kGen + 1; k < 2 * kGen + 1; ++k) remember(k);  // and again
  EXPECT_NE(buffers.find_advance(key(0)), nullptr);
  EXPECT_EQ(buffers.find_advance(key(1)), nullptr);
  EXPECT_EQ(graphs[1].top()->rc_count(), 1u);  // let go: only the test holds it
  EXPECT_NE(buffers.find_advance(key(last)), nullptr);
  EXPECT_NE(buffers.find_advance(key(2 * kGen)), nullptr);
  buffers.end_scan();
  EXPECT_EQ(buffers.find_advance(key(kGen)), nullptr);  // the older of the scan before
  EXPECT_NE(buffers.find_advance(key(2 * kGen)), nullptr);
}

TEST(CommitLivenessMemo, KeepsAnAnswerOneScanPastItsLastUse) {
  CommitBuffers buffers;
  const ParserGss graph = ParserGss::from_single_stack({0, 1}, Acc());
  const base::BitSet futures = base::BitSet::from_sparse_u32(8, std::vector<std::uint32_t>{1, 4});
  const base::BitSet others = base::BitSet::from_sparse_u32(8, std::vector<std::uint32_t>{1});
  buffers.remember_liveness(graph, futures, true);
  EXPECT_EQ(buffers.find_liveness(graph, futures), std::optional<bool>(true));
  EXPECT_EQ(buffers.find_liveness(graph, others), std::nullopt);
  buffers.end_scan();
  EXPECT_EQ(buffers.find_liveness(graph, futures), std::optional<bool>(true));  // used: one scan more
  buffers.end_scan();
  buffers.end_scan();  // a scan that did not ask
  EXPECT_EQ(buffers.find_liveness(graph, futures), std::nullopt);
  EXPECT_EQ(graph.top()->rc_count(), 1u);
}

// Answers over many terminals are kept by their words, so an idle state's
// memo stays small when each future-terminal set is large.
TEST(CommitLivenessMemo, KeepsNoMoreFutureWordsThanItsBound) {
  CommitBuffers buffers;
  const std::size_t half = CommitBuffers::kLivenessWords / 2;
  const base::BitSet wide = base::BitSet::from_sparse_u32(half * 64 + 1, std::vector<std::uint32_t>{3});
  const ParserGss first = ParserGss::from_single_stack({0, 1}, Acc());
  const ParserGss second = ParserGss::from_single_stack({0, 2}, Acc());
  buffers.remember_liveness(first, wide, true);
  buffers.remember_liveness(second, wide, false);
  EXPECT_EQ(buffers.find_liveness(first, wide), std::optional<bool>(true));
  EXPECT_EQ(buffers.find_liveness(second, wide), std::nullopt);
  buffers.end_scan();
  buffers.remember_liveness(second, wide, false);  // the bound is per scan
  EXPECT_EQ(buffers.find_liveness(second, wide), std::optional<bool>(false));
}

// A counted run's graphs against a deque, under random moves of the run
// (a new count 1, counts dropped past a bound and taken back, some as the
// graph their slot held), with views taken on the way as a checkpoint
// takes them and copies as a clone makes them: every view and copy keeps
// what it saw while the owner moves on.
TEST(RunGraphs, ViewsAndCopiesKeepWhatTheySawWhileTheRunMovesOn) {
  std::mt19937 rng(7);
  std::vector<ParserGss> pool;
  for (std::uint32_t k = 0; k < 40; ++k) pool.push_back(ParserGss::from_single_stack({0, k + 1}, Acc()));
  const auto same = [](const auto& run, const std::vector<ParserGss>& want) {
    if (run.size() != want.size()) return false;
    for (std::size_t k = 0; k < want.size(); ++k) {
      if (run[k].top() != want[k].top()) return false;
    }
    return true;
  };
  RunGraphs run;
  std::deque<ParserGss> model;
  std::vector<std::pair<RunGraphs::View, std::vector<ParserGss>>> views;
  std::vector<std::pair<RunGraphs, std::vector<ParserGss>>> copies;
  std::vector<ParserGss> dropped;  // the counts past the bound, nearest first
  for (int step = 0; step < 4000; ++step) {
    const std::uint32_t op = rng() % 10;
    if (op < 5 || model.empty()) {
      const ParserGss& g = pool[rng() % pool.size()];
      run.push_front(g);
      model.push_front(g);
    } else if (op < 7) {
      const std::size_t n = model.size() - rng() % std::min<std::size_t>(model.size(), 4);
      for (std::size_t k = model.size(); k-- > n;) dropped.insert(dropped.begin(), model[k]);
      run.resize(n);
      model.resize(n);
    } else if (op < 9) {
      // The count that dropped last comes back, or another graph does.
      const bool again = !dropped.empty() && rng() % 2 == 0;
      const ParserGss g = again ? dropped.front() : pool[rng() % pool.size()];
      if (!dropped.empty()) dropped.erase(dropped.begin());
      run.push_back(g);
      model.push_back(g);
    } else if (rng() % 2 == 0) {
      const std::size_t n = rng() % (model.size() + 1);
      views.emplace_back(run.view(n), std::vector<ParserGss>(model.begin(), model.begin() + n));
    } else {
      copies.emplace_back(run, std::vector<ParserGss>(model.begin(), model.end()));
    }
    if (views.size() > 6) views.erase(views.begin());
    if (copies.size() > 3) copies.erase(copies.begin());
    ASSERT_TRUE(same(run, std::vector<ParserGss>(model.begin(), model.end()))) << "step " << step;
    for (const auto& [view, want] : views) ASSERT_TRUE(same(view, want)) << "step " << step;
    for (const auto& [copy, want] : copies) ASSERT_TRUE(same(copy, want)) << "step " << step;
  }
}

// A run moved out (a state moved into another, a run swapped) leaves an
// empty run that takes new counts, not bounds over a store it gave away.
TEST(RunGraphs, AMovedFromRunIsEmpty) {
  std::vector<ParserGss> pool;
  for (std::uint32_t k = 0; k < 100; ++k) pool.push_back(ParserGss::from_single_stack({0, k + 1}, Acc()));
  for (const bool assign : {false, true}) {
    RunGraphs run;
    for (const ParserGss& g : pool) run.push_front(g);
    run.resize(90);
    RunGraphs assigned;
    if (assign) assigned = std::move(run);
    const RunGraphs moved = assign ? std::move(assigned) : std::move(run);
    ASSERT_EQ(moved.size(), 90u);
    EXPECT_EQ(moved.front().top(), pool.back().top());
    EXPECT_TRUE(run.empty());
    run.push_front(pool[0]);
    run.push_back(pool[1]);
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0].top(), pool[0].top());
    EXPECT_EQ(run[1].top(), pool[1].top());
  }
}

}  // namespace
}  // namespace quenlor::runtime::commit

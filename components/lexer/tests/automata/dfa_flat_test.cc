// DFAs from flat tables: sparse metadata and single-group flags (serial and
// parallel builds agree), and compact single-group tables, which round-trip
// and refuse every inconsistency.
#include <gtest/gtest.h>

#include <random>

#include <tbb/task_arena.h>

#include "automata_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {
namespace {

using testing::groups;

TEST(FlatConstructors, SparseMetadata) {
  const std::vector<std::uint32_t> none;
  const std::vector<std::uint32_t> one_offset{0};
  for (const auto& offsets : {none, one_offset}) {
    DFA empty = DFA::new_from_sparse_metadata({base::U8Set::from_bytes("a"), base::U8Set()}, offsets, none, offsets, none, offsets,
                                              none);
    EXPECT_EQ(empty.num_states(), 0u);
    EXPECT_EQ(empty.num_groups(), 2u);
  }

  // Two states over two groups. Id 2 is dropped, a repeated epsilon target
  // kept; the finalizer offsets carry one entry too many, which is ignored.
  const std::vector<std::uint32_t> eps_offsets{0, 2, 2}, eps{1, 1};
  const std::vector<std::uint32_t> fin_offsets{0, 1, 3, 3}, fin{2, 1, 0};
  const std::vector<std::uint32_t> fut_offsets{0, 2, 2}, fut{1, 1};
  DFA dfa = DFA::new_from_sparse_metadata({base::U8Set::from_bytes("a"), base::U8Set::from_bytes("b")}, eps_offsets, eps,
                                          fin_offsets, fin, fut_offsets, fut);
  ASSERT_EQ(dfa.num_states(), 2u);
  EXPECT_EQ(dfa.states()[0].epsilon_targets, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(dfa.states()[0].finalizers, groups(2, {}));
  EXPECT_EQ(dfa.states()[1].finalizers, groups(2, {0, 1}));
  EXPECT_EQ(dfa.states()[0].possible_future_group_ids, groups(2, {1}));
  EXPECT_EQ(dfa.transition_count(), 0u);
  EXPECT_FALSE(dfa.step(0, 'a'));
  EXPECT_EQ(dfa.group_id_to_u8set()[1], base::U8Set::from_bytes("b"));

  const std::vector<std::uint32_t> short_offsets{0, 1};
  EXPECT_THROW(DFA::new_from_sparse_metadata({}, eps_offsets, eps, short_offsets, fin, fut_offsets, fut),
               InternalInvariantViolation);
}

TEST(FlatConstructors, SerialAndParallelBuildsAgree) {
  for (std::size_t n : {std::size_t{16383}, std::size_t{16384}}) {
    std::mt19937 rng(static_cast<unsigned>(n));
    auto pick = [&](std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(0, hi)(rng); };
    std::vector<std::uint32_t> eps_offsets{0}, fin_offsets{0}, fut_offsets{0}, eps, fin, fut;
    auto bool_flags = std::make_unique<bool[]>(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::uint32_t k = pick(2); k > 0; --k) eps.push_back(pick(static_cast<std::uint32_t>(n - 1)));
      for (std::uint32_t k = pick(2); k > 0; --k) fin.push_back(pick(70));
      for (std::uint32_t k = pick(3); k > 0; --k) fut.push_back(pick(70));
      eps_offsets.push_back(static_cast<std::uint32_t>(eps.size()));
      fin_offsets.push_back(static_cast<std::uint32_t>(fin.size()));
      fut_offsets.push_back(static_cast<std::uint32_t>(fut.size()));
      bool_flags[i] = pick(1);
      bool_flags[n + i] = pick(1);
    }
    const std::span<const bool> finals(bool_flags.get(), n), futures(bool_flags.get() + n, n);
    std::vector<DFA> sparse, flags;
    for (int threads : {1, 4}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        sparse.push_back(DFA::new_from_sparse_metadata(std::vector<base::U8Set>(70), eps_offsets, eps, fin_offsets, fin,
                                                       fut_offsets, fut));
        flags.push_back(DFA::new_with_single_group_metadata(finals, futures, base::U8Set::from_bytes("x")));
      });
    }
    EXPECT_EQ(sparse[0], sparse[1]) << n;
    EXPECT_EQ(flags[0], flags[1]) << n;
    ASSERT_EQ(flags[0].num_states(), n);
    const std::size_t last = n - 1;
    EXPECT_EQ(flags[0].states()[last].finalizers.contains(0), finals[last]);
    EXPECT_EQ(flags[0].states()[last].possible_future_group_ids.contains(0), futures[last]);
    EXPECT_EQ(flags[0].states()[last].finalizers.len(), 1u);
    EXPECT_EQ(sparse[0].states()[last].epsilon_targets.size(), eps_offsets[n] - eps_offsets[last]);
  }
}

// The compact table of a single-group DFA, which must have 1..65535 states.
struct Compact {
  std::size_t state_count;
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint16_t> targets;
  std::vector<std::uint64_t> finals, futures;

  explicit Compact(const DFA& dfa) : state_count(dfa.num_states()) {
    finals.assign((state_count + 63) / 64, 0);
    futures = finals;
    for (std::size_t i = 0; i < state_count; ++i) {
      const DFAState& st = dfa.states()[i];
      for (const CharTransition& t : st.transitions) {
        bytes.push_back(t.byte);
        targets.push_back(static_cast<std::uint16_t>(t.target));
      }
      offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
      if (st.finalizers.contains(0)) finals[i / 64] |= std::uint64_t{1} << (i % 64);
      if (st.possible_future_group_ids.contains(0)) futures[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  std::optional<DFA> decode() const {
    return DFA::new_from_compact_single_group(state_count, offsets, bytes, targets, finals, futures,
                                              base::U8Set::from_bytes("ab"));
  }
};

TEST(FlatConstructors, CompactTablesRoundTrip) {
  std::mt19937 rng(4);
  for (std::uint32_t n : {1u, 2u, 64u, 65u, 200u}) {
    std::vector<testing::Edge> edges;
    std::map<std::uint32_t, std::vector<std::uint32_t>> accepts;
    for (std::uint32_t s = 0; s < n; ++s) {
      for (char c : std::string("abc")) {
        if (rng() % 3) edges.push_back({s, c, static_cast<std::uint32_t>(rng() % n)});
      }
      if (rng() % 3 == 0) accepts[s] = {0};
    }
    DFA dfa = testing::make_dfa(n, 1, edges, accepts);
    dfa.set_group_u8set(0, base::U8Set::from_bytes("ab"));
    dfa.recompute_possible_futures();
    const Compact compact(dfa);
    EXPECT_EQ(compact.finals.size(), n > 64 ? (n > 128 ? 4u : 2u) : 1u);
    std::optional<DFA> decoded = compact.decode();
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(*decoded, dfa) << n;
  }
}

TEST(FlatConstructors, CompactTablesRefuse) {
  // 0 -a-> 1 -b-> 2 -a-> 0, state 3 without transitions (an empty row).
  DFA dfa = testing::make_dfa(4, 1, {{0, 'a', 1}, {1, 'b', 2}, {2, 'a', 0}}, {{2, {0}}});
  const Compact good(dfa);
  ASSERT_TRUE(good.decode());
  EXPECT_TRUE(good.decode()->states()[3].transitions.empty());

  struct Case {
    const char* name;
    void (*spoil)(Compact&);
  };
  for (const Case& c : std::vector<Case>{
           {"no offsets", [](Compact& t) { t.offsets.clear(); }},
           {"zero states", [](Compact& t) { t.state_count = 0; }},
           {"offsets one short", [](Compact& t) { t.offsets.pop_back(); }},
           {"first offset 1", [](Compact& t) { t.offsets[0] = 1; }},
           {"bytes longer than targets", [](Compact& t) { t.bytes.push_back('z'); }},
           {"last offset short", [](Compact& t) { t.offsets.back() -= 1; }},
           {"final words one too long", [](Compact& t) { t.finals.push_back(0); }},
           {"future words shorter", [](Compact& t) { t.futures.clear(); }},
           {"decreasing offsets", [](Compact& t) { t.offsets[1] = 2, t.offsets[2] = 1; }},
           {"repeated byte",
            [](Compact& t) { t.offsets = {0, 2, 2, 3, 3}, t.bytes = {'a', 'a', 'a'}, t.targets = {1, 1, 0}; }},
           {"falling bytes",
            [](Compact& t) { t.offsets = {0, 2, 2, 3, 3}, t.bytes = {'b', 'a', 'a'}, t.targets = {1, 1, 0}; }},
           {"target equal to the state count", [](Compact& t) { t.targets[0] = 4; }},
       }) {
    Compact spoiled = good;
    c.spoil(spoiled);
    EXPECT_FALSE(spoiled.decode()) << c.name;
  }

  // The largest state count is taken, one more is refused.
  for (std::size_t n : {std::size_t{65535}, std::size_t{65536}}) {
    std::vector<std::uint32_t> offsets(n + 1, 1);
    offsets[0] = 0;
    const std::vector<std::uint8_t> bytes{'a'};
    const std::vector<std::uint16_t> targets{65534};
    const std::vector<std::uint64_t> words((n + 63) / 64, 0);
    auto decoded = DFA::new_from_compact_single_group(n, offsets, bytes, targets, words, words, base::U8Set());
    EXPECT_EQ(decoded.has_value(), n == 65535) << n;
    if (decoded) {
      EXPECT_EQ(decoded->num_states(), 65535u);
      EXPECT_EQ(decoded->step(0, 'a'), 65534u);
    }
  }
}

}  // namespace
}  // namespace quenlor::lexer

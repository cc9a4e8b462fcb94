#include "quenlor/terminal_dwa/l1_residual.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "captured_stderr.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/thrown_message.h"
#include "quenlor/terminal_dwa/flat_column_classes.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/l1_settings.h"
#include "quenlor/terminal_dwa/testing/l1_fixture.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/weight/weight.h"

namespace quenlor::terminal_dwa::l1::residual_tests {
namespace {

using lexer::Expr;
using namespace projected;
using test_support::ScopedEnv;
using U32s = std::vector<std::uint32_t>;

using testing::abort_message;
using testing::captured;

// ---- Minimisers against a naive Moore refinement.

// Classes of the coarsest stable partition refining `seeds` (one block
// without), numbered by first state.
U32s naive_moore(const EdgeLists& edges, const U32s* seeds) {
  const std::size_t n = edges.size();
  U32s cls(n, 0);
  if (seeds != nullptr) cls = *seeds;
  while (true) {
    std::map<std::vector<std::uint64_t>, std::uint32_t> ids;
    U32s next(n);
    for (std::size_t s = 0; s < n; ++s) {
      std::vector<std::uint64_t> key{cls[s]};
      for (const auto& [c, t] : edges[s]) key.push_back((std::uint64_t{c} << 32) | cls[t]);
      next[s] = ids.try_emplace(key, static_cast<std::uint32_t>(ids.size())).first->second;
    }
    if (next == cls) return cls;
    const std::size_t before = std::set<std::uint32_t>(cls.begin(), cls.end()).size();
    cls = next;
    if (ids.size() == before) return cls;
  }
}

bool same_partition(const U32s& a, const U32s& b) {
  if (a.size() != b.size()) return false;
  std::map<std::uint32_t, std::uint32_t> ab, ba;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ab.try_emplace(a[i], b[i]).first->second != b[i]) return false;
    if (ba.try_emplace(b[i], a[i]).first->second != a[i]) return false;
  }
  return true;
}

// The quotient's columns agree with every state's edges.
void expect_consistent(const Minimized& m, const EdgeLists& edges, std::size_t columns) {
  ASSERT_EQ(m.columns.size(), columns);
  for (std::size_t s = 0; s < edges.size(); ++s) {
    std::vector<std::uint32_t> want(columns, kNone);
    for (const auto& [c, t] : edges[s]) want[c] = m.class_of[t];
    for (std::size_t a = 0; a < columns; ++a) ASSERT_EQ(m.columns[a][m.class_of[s]], want[a]) << "state " << s;
  }
}

// Groups of random partial DFAs, edges inside their group; some groups
// acyclic, some with self-loops, some with cycles.
EdgeLists random_machine(std::mt19937& rng, std::size_t groups, std::size_t columns, U32s& seeds) {
  EdgeLists edges;
  for (std::uint32_t g = 0; g < groups; ++g) {
    const std::size_t k = 1 + rng() % 40;
    const std::size_t base = edges.size();
    const int shape = static_cast<int>(rng() % 3);
    for (std::size_t i = 0; i < k; ++i) {
      std::vector<Edge> list;
      for (std::size_t c = 0; c < columns; ++c) {
        if (rng() % 3 == 0) continue;
        std::size_t target;
        if (shape == 0) {
          if (i + 1 >= k) continue;
          target = i + 1 + rng() % (k - i - 1);  // acyclic
        } else if (shape == 1) {
          target = rng() % 4 == 0 ? i : (i + 1 < k ? i + 1 + rng() % (k - i - 1) : i);  // self-loops
        } else {
          target = rng() % k;
        }
        list.emplace_back(static_cast<std::uint8_t>(c), static_cast<std::uint32_t>(base + target));
      }
      edges.push_back(std::move(list));
      seeds.push_back(g);
    }
  }
  return edges;
}

// Hopcroft's refinement as first written: every split rebuilds the whole
// block. The fast split must number classes exactly as this does, since the
// numbering reaches later stages' first-appearance orders.
U32s rebuilding_hopcroft(const EdgeLists& edges, std::size_t m, const U32s* seeds) {
  const std::size_t n = edges.size();
  U32s block_of(n, 0);
  std::size_t blocks = n == 0 ? 0 : 1;
  if (seeds != nullptr) {
    U32s ids(seeds->begin(), seeds->begin() + n);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    blocks = ids.size();
    for (std::size_t s = 0; s < n; ++s) {
      block_of[s] = static_cast<std::uint32_t>(std::lower_bound(ids.begin(), ids.end(), (*seeds)[s]) - ids.begin());
    }
  }
  std::vector<U32s> members(blocks);
  for (std::uint32_t s = 0; s < n; ++s) members[block_of[s]].push_back(s);
  std::vector<std::vector<Edge>> into(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const auto& [c, t] : edges[s]) into[t].emplace_back(c, s);
  }
  for (auto& list : into) std::sort(list.begin(), list.end());
  std::vector<std::uint32_t> count(blocks * m, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const auto& [c, t] : edges[s]) ++count[std::size_t{block_of[t]} * m + c];
  }
  std::deque<std::pair<std::uint32_t, std::uint8_t>> work;
  std::vector<std::uint8_t> queued(blocks * m, 0);
  for (std::uint32_t b = 0; b < blocks; ++b) {
    for (std::size_t a = 0; a < m; ++a) {
      if (count[b * m + a] != 0) work.emplace_back(b, static_cast<std::uint8_t>(a)), queued[b * m + a] = 1;
    }
  }
  while (!work.empty()) {
    const auto [splitter, column] = work.front();
    work.pop_front();
    queued[std::size_t{splitter} * m + column] = 0;
    std::vector<U32s> touched(members.size());
    U32s order;
    for (std::uint32_t t : members[splitter]) {
      for (const auto& [c, s] : into[t]) {
        if (c != column) continue;
        if (touched[block_of[s]].empty()) order.push_back(block_of[s]);
        touched[block_of[s]].push_back(s);
      }
    }
    for (std::uint32_t x : order) {
      if (touched[x].size() == members[x].size()) continue;
      const std::set<std::uint32_t> hit(touched[x].begin(), touched[x].end());
      const auto y = static_cast<std::uint32_t>(members.size());
      U32s kept, moved;
      for (std::uint32_t s : members[x]) (hit.count(s) ? moved : kept).push_back(s);
      members[x] = kept;
      for (std::uint32_t s : moved) block_of[s] = y;
      members.push_back(moved);
      touched.emplace_back();
      count.resize(members.size() * m, 0);
      queued.resize(members.size() * m, 0);
      for (std::uint32_t s : moved) {
        for (const auto& [c, source] : into[s]) ++count[std::size_t{y} * m + c], --count[std::size_t{x} * m + c];
      }
      for (std::size_t a = 0; a < m; ++a) {
        const std::size_t xa = std::size_t{x} * m + a, ya = std::size_t{y} * m + a;
        if (queued[xa]) {
          if (count[ya] != 0) work.emplace_back(y, static_cast<std::uint8_t>(a)), queued[ya] = 1;
          continue;
        }
        const std::size_t pick = members[y].size() < members[x].size() ? ya : xa;
        if (count[pick] != 0 && !queued[pick]) {
          work.emplace_back(pick == ya ? y : x, static_cast<std::uint8_t>(a)), queued[pick] = 1;
        }
      }
    }
  }
  return block_of;
}

// Rows of every length a machine over bytes can have (none to 256) cross
// many chunk ends; each must read back whole, wherever its chunk ended.
TEST(L1ResidualMinimize, EdgeRowsReadBackAcrossChunks) {
  std::mt19937 rng(3);
  EdgeLists lists;
  std::size_t total = 0;
  while (total < 100000) {
    const std::size_t length = rng() % 5 == 0 ? 0 : (rng() % 4 == 0 ? 256 : rng() % 257);
    std::vector<Edge> row;
    for (std::size_t c = 0; c < length; ++c) {
      row.emplace_back(static_cast<std::uint8_t>(c), static_cast<std::uint32_t>(rng()));
    }
    total += length;
    lists.push_back(std::move(row));
  }
  const EdgeRows rows(lists);
  ASSERT_EQ(rows.size(), lists.size());
  EXPECT_EQ(rows.edge_count(), total);
  for (std::size_t s = 0; s < lists.size(); ++s) {
    const std::span<const Edge> row = rows[s];
    ASSERT_TRUE(std::equal(row.begin(), row.end(), lists[s].begin(), lists[s].end())) << "row " << s;
  }
  EdgeRows source(lists);
  const EdgeRows moved = std::move(source);
  ASSERT_EQ(moved.size(), lists.size());
  EXPECT_TRUE(std::equal(moved[lists.size() - 1].begin(), moved[lists.size() - 1].end(), lists.back().begin(),
                         lists.back().end()));
  EXPECT_TRUE(EdgeRows(EdgeLists(2))[1].empty());
}

// A machine's lanes cut their chunks from blocks they share: rows pushed to
// the lanes in turn, enough for several blocks, read back whole lane by
// lane, and a lane moved out keeps the blocks after its machine is gone.
TEST(L1ResidualMinimize, LanesReadBackAcrossSharedBlocks) {
  std::mt19937 rng(5);
  constexpr std::size_t kLanes = 4;
  GroupedRows rows(kLanes);
  std::vector<EdgeLists> lists(kLanes);
  std::size_t total = 0;
  while (total < 700000) {
    const std::size_t g = rng() % kLanes;
    const std::size_t length = rng() % 5 == 0 ? 0 : (rng() % 4 == 0 ? 256 : rng() % 257);
    std::vector<Edge> row;
    for (std::size_t c = 0; c < length; ++c) {
      row.emplace_back(static_cast<std::uint8_t>(c), static_cast<std::uint32_t>(rng()));
    }
    rows.lanes[g].add_row(row);
    lists[g].push_back(std::move(row));
    total += length;
  }
  EXPECT_EQ(rows.edge_count(), total);
  const auto reads_back = [&](const EdgeRows& lane, const EdgeLists& expected) {
    if (lane.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (!std::equal(lane[i].begin(), lane[i].end(), expected[i].begin(), expected[i].end())) return false;
    }
    return true;
  };
  for (std::size_t g = 0; g < kLanes; ++g) EXPECT_TRUE(reads_back(rows.lanes[g], lists[g])) << "lane " << g;
  const EdgeRows kept = std::move(rows.lanes[1]);
  rows = GroupedRows();
  EXPECT_TRUE(reads_back(kept, lists[1]));
}

// The grouped form keeps each group's rows in state order with targets as
// ranks, and refuses an edge into another group.
TEST(L1ResidualMinimize, GroupedRowsRankTargetsWithinTheirGroup) {
  // Groups 1, 0, 1, 0, 2: state 4 alone in group 2, group 3 without states.
  const EdgeLists edges{{{0, 2}, {1, 0}}, {{0, 3}}, {{2, 0}}, {}, {{0, 4}}};
  const U32s seeds{1, 0, 1, 0, 2, 3};
  const GroupedRows rows = group_rows(edges, seeds);
  EXPECT_EQ(rows.group_of, (U32s{1, 0, 1, 0, 2}));
  EXPECT_EQ(rows.rank, (U32s{0, 0, 1, 1, 0}));
  ASSERT_EQ(rows.lanes.size(), 3u);
  const auto lane = [&](std::size_t g) {
    EdgeLists out;
    for (std::size_t i = 0; i < rows.lanes[g].size(); ++i) {
      out.emplace_back(rows.lanes[g][i].begin(), rows.lanes[g][i].end());
    }
    return out;
  };
  EXPECT_EQ(lane(0), (EdgeLists{{{0, 1}}, {}}));
  EXPECT_EQ(lane(1), (EdgeLists{{{0, 1}, {1, 0}}, {{2, 0}}}));
  EXPECT_EQ(lane(2), (EdgeLists{{{0, 0}}}));
  EXPECT_EQ(rows.edge_count(), 5u);
  EXPECT_EQ(rows.max_row(), 2u);
  for (const EdgeLists& bad : {EdgeLists{{{0, 1}}, {}, {}, {}, {}}, EdgeLists{{{0, 9}}, {}, {}, {}, {}}}) {
    EXPECT_THROW((void)group_rows(bad, seeds), InternalInvariantViolation);
  }
}

TEST(L1ResidualMinimize, AllMinimizersGiveTheNaivePartition) {
  std::mt19937 rng(7);
  // One scratch through machines of every size: what a call leaves in it
  // must not reach the next call's classes.
  SeededScratch scratch;
  for (int round = 0; round < 60; ++round) {
    const std::size_t columns = 1 + rng() % 4;
    U32s seeds;
    const EdgeLists edges = random_machine(rng, 1 + rng() % 4, columns, seeds);
    std::vector<std::uint8_t> bytes;
    for (std::size_t c = 0; c < columns; ++c) bytes.push_back(static_cast<std::uint8_t>('a' + 2 * c));
    const U32s want = naive_moore(edges, nullptr);

    const Minimized seeded = minimize_seeded(edges, bytes, nullptr, L1Settings::read());
    EXPECT_TRUE(same_partition(seeded.class_of, want)) << "round " << round;
    expect_consistent(seeded, edges, columns);
    EXPECT_EQ(seeded.byte_to_column['a' + 2 * (columns - 1)], columns - 1);
    const Minimized with_seeds = minimize_seeded(edges, bytes, &seeds, L1Settings::read());
    EXPECT_TRUE(same_partition(with_seeds.class_of, naive_moore(edges, &seeds))) << "round " << round;
    EXPECT_EQ(seeded.class_of, rebuilding_hopcroft(edges, columns, nullptr)) << "round " << round;
    EXPECT_EQ(with_seeds.class_of, rebuilding_hopcroft(edges, columns, &seeds)) << "round " << round;
    for (const Minimized* fresh : {&seeded, &with_seeds}) {
      const Minimized reused =
          minimize_seeded(edges, bytes, fresh == &seeded ? nullptr : &seeds, L1Settings::read(), scratch);
      EXPECT_EQ(reused.class_of, fresh->class_of) << "round " << round;
      EXPECT_EQ(reused.columns, fresh->columns) << "round " << round;
      EXPECT_EQ(reused.rounds, fresh->rounds) << "round " << round;
    }
    const Minimized direct = minimize_direct_residual_union(edges, bytes);
    EXPECT_TRUE(same_partition(direct.class_of, want)) << "round " << round;
    expect_consistent(direct, edges, columns);

    for (const char* grouped_seeded : {"0", "1"}) {
      for (const char* dag : {"0", "1"}) {
        for (const char* scc : {"0", "1"}) {
          ScopedEnv a("QUENLOR_L1_PROJECTED_GROUPED_SEEDED", grouped_seeded);
          ScopedEnv b("QUENLOR_L1_PROJECTED_DAG_MINIMIZE", dag);
          ScopedEnv c("QUENLOR_L1_PROJECTED_SCC_MINIMIZE", scc);
          const auto [grouped, stats] = minimize_grouped(edges, seeds, bytes, L1Settings::read());
          ASSERT_TRUE(same_partition(grouped.class_of, want))
              << "round " << round << " seeded " << grouped_seeded << " dag " << dag << " scc " << scc;
          expect_consistent(grouped, edges, columns);
          if (grouped_seeded[0] == '1') {
            EXPECT_EQ(stats.dag_groups + stats.hopcroft_groups, 0u);
            EXPECT_EQ(stats.local_max_group_ms, stats.local_ms);
          } else {
            EXPECT_EQ(stats.dag_states + stats.hopcroft_states, edges.size());
            if (dag[0] == '0') EXPECT_EQ(stats.dag_groups, 0u);
          }
        }
      }
    }
    // The reducer alone is sound: it never merges states that differ.
    const SccDagClasses reduced = minimize_scc_dag(EdgeRows(edges), L1Settings::read());
    std::map<std::uint32_t, std::uint32_t> fine_to_want;
    for (std::size_t s = 0; s < edges.size(); ++s) {
      EXPECT_EQ(fine_to_want.try_emplace(reduced.class_of[s], want[s]).first->second, want[s]) << "round " << round;
    }
    EXPECT_EQ(reduced.representatives.size(), std::set<std::uint32_t>(reduced.class_of.begin(), reduced.class_of.end()).size());
  }
}

TEST(L1ResidualMinimize, SeededSplitsLongChainsExactly) {
  // Long chains peeled a state at a time, the shape of a bounded string's
  // residual: 400,000 states answer at once (quadratic before).
  for (std::uint32_t n : {2u, 3000u, 400000u}) {
    EdgeLists chain(n);
    for (std::uint32_t i = 0; i + 1 < n; ++i) chain[i] = {{0, i + 1}, {1, i + 1}};
    const std::vector<std::uint8_t> bytes{'a', 'b'};
    const Minimized m = minimize_seeded(chain, bytes, nullptr, L1Settings::read());
    EXPECT_EQ(m.class_count, n);
    if (n <= 3000) EXPECT_EQ(m.class_of, rebuilding_hopcroft(chain, 2, nullptr));
    for (std::uint32_t i = 0; i + 1 < n; ++i) ASSERT_EQ(m.columns[1][m.class_of[i]], m.class_of[i + 1]);
  }
}

TEST(L1ResidualMinimize, SeededEdgeCasesAndProfile) {
  const std::vector<std::uint8_t> bytes{'a', 'b'};
  const Minimized empty = minimize_seeded({}, bytes, nullptr, L1Settings::read());
  EXPECT_EQ(empty.class_count, 0u);
  EXPECT_TRUE(empty.class_of.empty());
  ASSERT_EQ(empty.columns.size(), 2u);
  EXPECT_TRUE(empty.columns[0].empty() && empty.columns[1].empty());

  const Minimized no_edges = minimize_seeded(EdgeLists(3), bytes, nullptr, L1Settings::read());
  EXPECT_EQ(no_edges.class_count, 1u);
  EXPECT_EQ(no_edges.columns, (std::vector<U32s>{{kNone}, {kNone}}));

  // Seed ids with gaps (group ids of a subset) number blocks by rank.
  const U32s gap{5, 2, 2};
  const Minimized gapped = minimize_seeded(EdgeLists(3), bytes, &gap, L1Settings::read());
  EXPECT_EQ(gapped.class_count, 2u);
  EXPECT_EQ(gapped.class_of, (U32s{1, 0, 0}));
  const U32s apart{0, 1};
  EXPECT_EQ(minimize_seeded(EdgeLists(2), bytes, &apart, L1Settings::read()).class_count, 2u);

  ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "");
  for (std::size_t n : {999u, 1000u}) {
    EdgeLists chain(n);
    for (std::uint32_t i = 0; i + 1 < n; ++i) chain[i].emplace_back(0, i + 1);
    ::testing::internal::CaptureStderr();
    const Minimized m = minimize_seeded(chain, bytes, nullptr, L1Settings::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.class_count, n);
    EXPECT_EQ(err.find("[quenlor/profile][l1_minimize_seeded] states=1000 edges=999 alphabet=2 initial_blocks=1 "
                       "final_blocks=1000 ") != std::string::npos,
              n == 1000)
        << err;
  }
}

TEST(L1ResidualMinimize, SccSwitch) {
  const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b;
    for (int c = 0; c < 20; ++c) b.push_back(static_cast<std::uint8_t>('A' + c));
    return b;
  }();
  const auto ring = [](std::uint32_t n) {
    EdgeLists edges(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::uint8_t c = 0; c < 20; ++c) edges[i].emplace_back(c, (i + c + 1) % n);
    }
    return edges;
  };
  ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "");
  const struct {
    const char* value;
    std::uint32_t states;
    bool reducer;
  } cases[] = {{"0", 100000, false}, {"yes", 300, true}, {nullptr, 300, false}, {"false", 300, false}};
  for (const auto& c : cases) {
    ScopedEnv scc("QUENLOR_L1_PROJECTED_SCC_MINIMIZE", c.value);
    const EdgeLists edges = ring(c.states);
    ::testing::internal::CaptureStderr();
    const auto [m, stats] = minimize_grouped(edges, U32s(c.states, 0), bytes, L1Settings::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.class_count, 1u);
    EXPECT_EQ(err.find("[quenlor/profile][l1_projected_group_scc] group=0 states=" + std::to_string(c.states)) !=
                  std::string::npos,
              c.reducer)
        << (c.value ? c.value : "unset");
    EXPECT_EQ(stats.hopcroft_groups, 1u);
  }
}

TEST(L1ResidualMinimize, FingerprintsAndSccShapes) {
  const U32s classes{0, 1, 2};
  EXPECT_EQ(residual_row_fingerprint({}, classes), 0x243F6A8885A308D3ull);
  const std::vector<Edge> row{{0, 1}, {3, 2}};
  const std::uint64_t f = residual_row_fingerprint(row, classes);
  const std::uint64_t g = residual_row_fingerprint(std::vector<Edge>{{0, 2}}, classes);
  EXPECT_NE(f, g);
  const std::vector<std::uint64_t> prints{f, g, f};
  EXPECT_EQ(number_fingerprints(prints), (U32s{0, 1, 0}));
  EXPECT_THROW((void)residual_row_fingerprint(std::vector<Edge>{{0, 3}}, classes), InternalInvariantViolation);

  // Two lone self-loop states in different components share a class; a
  // two-state cycle of equal signatures is one class, and being equivalent
  // to an earlier class it still gets its own.
  const EdgeLists edges{{{0, 1}}, {{0, 0}}, {{0, 2}}, {{0, 3}}, {{1, 2}}};
  const SccDagClasses r = minimize_scc_dag(EdgeRows(edges), L1Settings::read());
  EXPECT_EQ(r.class_of[2], r.class_of[3]);
  EXPECT_EQ(r.class_of[0], r.class_of[1]);
  EXPECT_NE(r.class_of[0], r.class_of[2]);
  EXPECT_EQ(r.cyclic_sccs, 1u);
  EXPECT_EQ(r.cyclic_states, 2u);
  EXPECT_TRUE(minimize_scc_dag(EdgeRows(), L1Settings::read()).class_of.empty());
}

// The two-pass decomposition the reducer's numbering was defined by:
// finishing order forwards, then a predecessor search backwards from the
// latest finished state (predecessors by source, then row order).
SccComponents two_pass_components(const U32s& offsets, const std::vector<Edge>& edges) {
  const std::uint32_t n = static_cast<std::uint32_t>(offsets.size() - 1);
  std::vector<U32s> preds(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) {
      if (edges[e].second != i) preds[edges[e].second].push_back(i);
    }
  }
  U32s order;
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (visited[root]) continue;
    visited[root] = 1;
    stack.emplace_back(root, offsets[root]);
    while (!stack.empty()) {
      auto& [s, next] = stack.back();
      std::uint32_t t = kNone;
      while (next < offsets[s + 1] && t == kNone) {
        const std::uint32_t u = edges[next++].second;
        if (u != s && !visited[u]) t = u;
      }
      if (t == kNone) {
        order.push_back(s);
        stack.pop_back();
      } else {
        visited[t] = 1;
        stack.emplace_back(t, offsets[t]);
      }
    }
  }
  SccComponents out;
  out.component_of.assign(n, kNone);
  out.member_offsets.push_back(0);
  std::fill(visited.begin(), visited.end(), 0);
  for (std::size_t i = order.size(); i-- > 0;) {
    if (visited[order[i]]) continue;
    const auto c = static_cast<std::uint32_t>(out.member_offsets.size() - 1);
    U32s search{order[i]};
    visited[order[i]] = 1;
    while (!search.empty()) {
      const std::uint32_t s = search.back();
      search.pop_back();
      out.component_of[s] = c;
      out.members.push_back(s);
      for (std::uint32_t p : preds[s]) {
        if (!visited[p]) visited[p] = 1, search.push_back(p);
      }
    }
    out.member_offsets.push_back(static_cast<std::uint32_t>(out.members.size()));
  }
  return out;
}

TEST(L1ResidualMinimize, OneSearchComponentsNumberAsTwoPasses) {
  // Shapes of the projected groups: forward edges with self-loops, forward
  // edges with short back edges (many small cycles), dense few-target
  // graphs, and anything.
  std::mt19937 rng(164);
  std::size_t multi = 0, nested = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::uint32_t n = 1 + rng() % (round % 10 == 0 ? 400 : 40);
    const std::uint32_t columns = 1 + rng() % 6;
    const int shape = round % 4;
    U32s offsets{0};
    std::vector<Edge> flat;
    EdgeLists lists(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::uint32_t c = 0; c < columns; ++c) {
        if (rng() % 3 == 0) continue;
        const std::uint32_t forward = i + rng() % (n - i);
        const std::uint32_t t = shape == 0   ? rng() % n
                                : shape == 1 ? forward
                                : shape == 2 ? (rng() % 6 == 0 ? i - std::min<std::uint32_t>(i, rng() % 3) : forward)
                                             : (rng() % 4 == 0 ? i : rng() % std::min<std::uint32_t>(n, 5));
        flat.emplace_back(static_cast<std::uint8_t>(c), t);
        lists[i].push_back(flat.back());
      }
      offsets.push_back(static_cast<std::uint32_t>(flat.size()));
    }
    const SccComponents want = two_pass_components(offsets, flat);
    const SccComponents got = scc_components(EdgeRows(lists));
    ASSERT_EQ(got.component_of, want.component_of) << "round " << round;
    ASSERT_EQ(got.member_offsets, want.member_offsets) << "round " << round;
    ASSERT_EQ(got.members, want.members) << "round " << round;
    std::size_t big = 0;
    for (std::size_t c = 0; c + 1 < want.member_offsets.size(); ++c) {
      big += want.member_offsets[c + 1] - want.member_offsets[c] > 2;
    }
    multi += big > 0;
    nested += big > 1;
  }
  // Not vacuous: components of several states, several in one graph.
  EXPECT_GT(multi, 1000u);
  EXPECT_GT(nested, 100u);
  const EdgeLists bad{{{0, 1}}};
  EXPECT_THROW((void)scc_components(EdgeRows(bad)), InternalInvariantViolation);
}

// ---- Reverse subsets and the reverse trie.

TEST(L1ResidualReverse, SubsetsMatchBruteForcePreimages) {
  {
    const std::vector<U32s> columns{U32s{}};
    ReverseSubsets none(columns, 0, false);
    EXPECT_EQ(none.num_sets(), 1u);
    EXPECT_EQ(none.prepend_symbol(0, 0), 0u);
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const std::size_t n = 1 + rng() % 150, m = 1 + rng() % 4;
    std::vector<U32s> columns(m, U32s(n, kNone));
    for (auto& column : columns) {
      if (rng() % 5 == 0) continue;  // a symbol without transitions
      for (auto& t : column) t = rng() % 3 == 0 ? kNone : static_cast<std::uint32_t>(rng() % n);
    }
    ReverseSubsets direct(columns, n, false), scan(columns, n, true);
    // Walk random strings; compare each set with the brute-force preimage.
    for (int w = 0; w < 20; ++w) {
      std::vector<bool> want(n, true);
      std::uint32_t a = 0, b = 0;
      for (int len = 0; len < 6; ++len) {
        const std::size_t sym = rng() % m;
        std::vector<bool> next(n, false);
        for (std::size_t q = 0; q < n; ++q) next[q] = columns[sym][q] != kNone && want[columns[sym][q]];
        want = next;
        a = direct.prepend_symbol(a, sym);
        b = scan.prepend_symbol(b, sym);
        for (std::size_t q = 0; q < n; ++q) {
          ASSERT_EQ(((direct.set(a)[q / 64] >> (q % 64)) & 1) != 0, want[q]) << "round " << round;
          ASSERT_TRUE(std::ranges::equal(direct.set(a), scan.set(b)));
        }
      }
    }
    const std::uint64_t before = direct.reverse_transitions;
    (void)direct.prepend_symbol(0, 0);
    (void)direct.prepend_symbol(0, 0);
    EXPECT_LE(direct.reverse_transitions, before + 1);
    const std::uint64_t memo = direct.reverse_transitions;
    (void)direct.prepend_symbol(0, 0);
    EXPECT_EQ(direct.reverse_transitions, memo);
  }
}

TEST(L1ResidualReverse, TrieShapes) {
  const std::vector<std::string_view> none;
  const ReverseVocabTrie empty = build_reverse_vocab_trie(none, L1Settings::read());
  EXPECT_EQ(empty.parent, (U32s{kNone}));
  const std::vector<std::string_view> strings{"", "ab", "b", "cab"};
  const ReverseVocabTrie t = build_reverse_vocab_trie(strings, L1Settings::read());
  EXPECT_EQ(t.string_node[0], 0u);
  EXPECT_EQ(t.parent[t.string_node[2]], 0u);             // b at depth 1
  EXPECT_EQ(t.parent[t.string_node[1]], t.string_node[2]);  // ab under b
  EXPECT_EQ(t.edge_byte[t.string_node[1]], 'a');
  EXPECT_EQ(t.parent[t.string_node[3]], t.string_node[1]);
  EXPECT_EQ(t.parent.size(), 4u);
  // Every string reads back forwards from its node to the root; parents
  // come first.
  for (std::size_t j = 0; j < strings.size(); ++j) {
    std::string spelled;
    for (std::uint32_t v = t.string_node[j]; v != 0; v = t.parent[v]) {
      EXPECT_LT(t.parent[v], v);
      spelled.push_back(static_cast<char>(t.edge_byte[v]));
    }
    EXPECT_EQ(spelled, strings[j]);
  }
  // The level-at-a-time build numbers every node as the sorted one does.
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    std::set<std::string> distinct;
    if (round % 3 == 0) distinct.insert("");
    const int alphabet = round % 2 == 0 ? 3 : 256;
    // The last rounds give deeper levels runs long enough to count-sort.
    for (int k = 0; k < (round < 38 ? 1 + round * 5 : 6000); ++k) {
      std::string w;
      for (std::size_t len = rng() % 7; len-- > 0;) w.push_back(static_cast<char>(0xFF - rng() % alphabet));
      distinct.insert(w);
    }
    std::vector<std::string> owned(distinct.begin(), distinct.end());
    std::shuffle(owned.begin(), owned.end(), rng);
    const std::vector<std::string_view> views(owned.begin(), owned.end());
    const ReverseVocabTrie levels = build_reverse_vocab_trie(views, L1Settings::read());
    ScopedEnv sorted("QUENLOR_DISABLE_L1_LEVELWISE_REVERSE_TRIE", "");
    const ReverseVocabTrie reference = build_reverse_vocab_trie(views, L1Settings::read());
    EXPECT_EQ(levels.parent, reference.parent) << round;
    EXPECT_EQ(levels.edge_byte, reference.edge_byte) << round;
    EXPECT_EQ(levels.string_node, reference.string_node) << round;
  }
}

// ---- Local residuals.

TEST(L1ResidualDirect, LocalResidualMinimisedBelowFiveThousandTransitions) {
  // `arms` equivalent states, each reading a into one final sink, and one
  // state outside the residual: minimised, the arms are one class.
  const auto star = [](std::uint32_t arms) {
    lexer::DFA dfa(arms + 2);
    for (std::uint32_t s = 0; s < arms; ++s) dfa.add_transition(s, 'a', arms);
    dfa.add_transition(0, 'z', arms + 1);
    for (std::uint32_t s = 0; s <= arms + 1; ++s) {
      base::BitSet finals(1), futures(1);
      if (s == arms) finals.set(0);
      if (s < arms) futures.set(0);
      dfa.overwrite_state_metadata(s, std::move(finals), std::move(futures));
    }
    return dfa;
  };
  std::array<std::uint8_t, 256> to_column;
  to_column.fill(255);
  to_column['a'] = 0;
  const std::vector<std::uint8_t> bytes{'a'};
  for (const auto& [arms, states] : std::vector<std::pair<std::uint32_t, std::size_t>>{{4999, 2}, {5000, 5001}}) {
    const DirectLocalResidual r = build_direct_local_residual(star(arms), 0, bytes, to_column, L1Settings::read());
    EXPECT_EQ(r.state_map[arms + 1], kNone);  // the 'z' target is outside, and 'z' has no column
    EXPECT_EQ(r.transitions.size(), states) << arms;
    EXPECT_EQ(r.transitions[r.state_map[0]], (std::vector<Edge>{{0, r.state_map[arms]}}));
  }
  const DirectLocalResidual absent = build_direct_local_residual(star(3), 1, bytes, to_column, L1Settings::read());
  EXPECT_TRUE(absent.transitions.empty());
  EXPECT_EQ(absent.state_map, U32s(5, kNone));
}

// ---- The kernel against brute force and the other builders.

using Fixture = testing::L1Fixture;

using testing::brute_terminals;
using testing::expect_brute_force_readings;
using testing::observed_terminals;

// The shared random input, and now and then a vocabulary of one-byte strings
// only.
Fixture random_fixture(std::uint32_t seed, bool epsilon) {
  Fixture f = testing::random_l1_fixture(seed, epsilon);
  if (seed % 11 == 4) {
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    std::uint32_t id = 0;
    for (char c : std::string("ab;xa")) pairs.emplace_back(id++ * 3, std::string(1, c));
    f.vocab = vocab::Vocab::create(std::move(pairs));
  }
  return f;
}

void expect_exact(const Fixture& f, const BuildContext& context, const std::optional<LocalIdMapTerminalDwa>& r,
                  const std::string& what) {
  const std::optional<LocalIdMapTerminalDwa> expected = scalar::build(context, L1Settings::read());
  ASSERT_NO_THROW(verify::assert_equivalent(context, Implementation::Projected, r, Implementation::Scalar, expected,
                                            L1Settings::read()))
      << what;
  if (!r) return;
  expect_brute_force_readings(f, *r, what);
}

TEST(L1Residual, ByteClassesAreTheColumnClasses) {
  // Bytes share a class exactly when their columns agree over every state,
  // named by their first byte in the order given: flat table or not, every
  // byte or a shuffled part, by column hashes or by the refinement a hash
  // collision falls back to. The shared classes, from the compile's cache
  // or their own, answer alike after other bytes were asked first, and are
  // ignored for any other table.
  std::mt19937 rng(5);
  // A cache whose classes put every byte in one: what a build must not read
  // for a table it does not describe.
  FlatTransitionCacheCell wrong;
  (void)wrong.get_or_init([] { return FlatTransitionCache{}; });
  for (std::uint32_t seed = 0; seed < 24; ++seed) {
    const Fixture f = random_fixture(seed, seed % 2 == 1);
    const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
    FlatTransitionCacheCell compile;
    (void)compile.get_or_init([&] { return derive_flat_transition_cache(f.tokenizer, flat); });
    const FlatColumnClasses shared(f.tokenizer, flat, seed % 4 < 2 ? &compile : nullptr);
    std::vector<std::uint8_t> asked_first(1 + rng() % 256);
    for (std::uint8_t& b : asked_first) b = static_cast<std::uint8_t>(rng());
    std::sort(asked_first.begin(), asked_first.end());
    asked_first.erase(std::unique(asked_first.begin(), asked_first.end()), asked_first.end());
    (void)shared.first_of_class(asked_first);
    std::vector<std::uint8_t> bytes(256);
    for (int b = 0; b < 256; ++b) bytes[b] = static_cast<std::uint8_t>(b);
    if (seed % 3 != 0) {
      std::shuffle(bytes.begin(), bytes.end(), rng);
      bytes.resize(1 + rng() % 256);
    }
    BuildContext context = f.context("p3");
    if (seed % 2 == 0) context.flat = *flat;
    std::vector<std::uint8_t> want_reps;
    std::array<std::uint8_t, 256> want_rep_of{};
    std::map<U32s, std::uint8_t> columns;
    for (std::uint8_t b : bytes) {
      U32s column;
      for (std::uint32_t s = 0; s < f.tokenizer.num_states(); ++s) column.push_back(f.tokenizer.get_transition(s, b));
      const auto [it, inserted] = columns.try_emplace(column, b);
      if (inserted) want_reps.push_back(b);
      want_rep_of[b] = it->second;
    }
    std::vector<ByteClasses> answers = {quotient_input_bytes(context, bytes), refine_input_bytes(context, bytes)};
    BuildContext with_shared = context;
    with_shared.flat = *flat;
    with_shared.column_classes = &shared;
    answers.push_back(quotient_input_bytes(with_shared, bytes));
    const FlatColumnClasses other(f.tokenizer, std::make_shared<const std::vector<std::uint32_t>>(*flat), &wrong);
    with_shared.column_classes = &other;
    answers.push_back(quotient_input_bytes(with_shared, bytes));
    for (const ByteClasses& got : answers) {
      EXPECT_EQ(got.representatives, want_reps) << "seed " << seed;
      EXPECT_EQ(got.rep_of, want_rep_of) << "seed " << seed;
    }
  }
}

TEST(L1Residual, MatchesBruteForceAndScalarUnderEverySwitch) {
  struct Setting {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
  };
  const std::vector<Setting> settings = {
      {"default", {}},
      {"seeded minimiser", {{"QUENLOR_L1_PROJECTED_GROUPED_MINIMIZE", "0"}}},
      {"two-pass grouped", {{"QUENLOR_L1_PROJECTED_GROUPED_SEEDED", "1"}}},
      {"scc reducer", {{"QUENLOR_L1_PROJECTED_SCC_MINIMIZE", "1"}}},
      {"projection, trie, dense",
       {{"QUENLOR_L1_RESIDUAL_PREPARED_VOCAB_MIN_TOKENS", "0"},
        {"QUENLOR_L1_REVERSE_TRIE_MIN_TOKENS", "0"},
        {"QUENLOR_L1_RESIDUAL_DENSE_REVERSE", "1"}}},
      {"dense cap 0, source scan",
       {{"QUENLOR_L1_RESIDUAL_DENSE_REVERSE", "yes"},
        {"QUENLOR_L1_RESIDUAL_DENSE_REVERSE_MAX_STATES", "0"},
        {"QUENLOR_L1_RESIDUAL_REVERSE_SOURCE_SCAN", "1"}}},
      {"direct residuals", {{"QUENLOR_L1_DIRECT_TERMINAL_RESIDUALS", "1"}}},
      {"strings one by one", {{"QUENLOR_L1_RESIDUAL_REVERSE_TRIE", "0"}}},
      {"no forward walk", {{"QUENLOR_L1_RESIDUAL_FORWARD_WALK_MAX_STEPS", "0"}, {"QUENLOR_L1_RESIDUAL_RAW_WALK", "0"}}},
      {"forward walk, no raw walk", {{"QUENLOR_L1_RESIDUAL_RAW_WALK", "0"}}},
      {"merged raw states",
       {{"QUENLOR_L1_RESIDUAL_RAW_QUOTIENT", "1"},
        {"QUENLOR_L1_RESIDUAL_RAW_WALK", "0"},
        {"QUENLOR_L1_RESIDUAL_FORWARD_WALK_MAX_STEPS", "0"}}},
      {"merged raw states, forward walk",
       {{"QUENLOR_L1_RESIDUAL_RAW_QUOTIENT", "1"}, {"QUENLOR_L1_RESIDUAL_RAW_WALK", "0"}}},
      {"laid by lanes",
       {{"QUENLOR_L1_RESIDUAL_FILTER_LANES", "1"},
        {"QUENLOR_L1_RESIDUAL_RAW_WALK", "0"},
        {"QUENLOR_L1_RESIDUAL_FORWARD_WALK_MAX_STEPS", "0"}}},
      {"expanded, not laid by lanes",
       {{"QUENLOR_L1_RESIDUAL_FILTER_LANES", "0"},
        {"QUENLOR_L1_RESIDUAL_RAW_WALK", "0"},
        {"QUENLOR_L1_RESIDUAL_FORWARD_WALK_MAX_STEPS", "0"}}},
  };
  for (const Setting& setting : settings) {
    test_support::ScopedEnvs env;
    for (const auto& [name, value] : setting.env) env.set(name, value);
    // Vocabularies are rebuilt per setting: the projection is cached per
    // vocabulary.
    for (bool epsilon : {false, true}) {
      for (std::uint32_t seed = 0; seed < 24; ++seed) {
        const Fixture f = random_fixture(seed, epsilon);
        const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
        BuildContext context = f.context(seed % 2 == 0 ? "p3" : "p2");
        if (seed % 3 == 0) context.flat = *flat;
        const std::string what = std::string(setting.name) + " seed " + std::to_string(seed) + " epsilon " +
                                 std::to_string(epsilon);
        const std::optional<LocalIdMapTerminalDwa> r = build_binary_impl(context, false, L1Settings::read());
        expect_exact(f, context, r, what);
        if (!r) continue;
        // Token classes are the scalar builder's, as a partition.
        const std::optional<LocalIdMapTerminalDwa> expected = scalar::build(context, L1Settings::read());
        U32s ours, theirs;
        for (vocab::TokenId id : f.vocab.entries().ids()) {
          ours.push_back(r->id_map.vocab_tokens.original_to_internal[id]);
          theirs.push_back(expected->id_map.vocab_tokens.original_to_internal[id]);
        }
        EXPECT_TRUE(same_partition(ours, theirs)) << what;
        const std::optional<LocalIdMapTerminalDwa> again = build_binary_impl(context, false, L1Settings::read());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->id_map, r->id_map) << what;
        EXPECT_EQ(again->dwa.states, r->dwa.states) << what;
      }
    }
  }
}

// The forward walk reads the strings from the roots where the general road
// expands, minimises and reads them backwards; its roots are finer than the
// minimised classes, which must not reach the result: id maps and DWA are
// the general road's, and the walk really ran (its profile line says so).
TEST(L1Residual, ForwardWalkGivesTheGeneralRoadsResult) {
  ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "1");
  ScopedEnv no_raw_walk("QUENLOR_L1_RESIDUAL_RAW_WALK", "0");
  std::size_t walked_builds = 0;
  for (bool epsilon : {false, true}) {
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
      const Fixture f = random_fixture(seed, epsilon);
      const BuildContext context = f.context(seed % 2 == 0 ? "p3" : "p2");
      const std::string what = "seed " + std::to_string(seed) + " epsilon " + std::to_string(epsilon);
      std::optional<LocalIdMapTerminalDwa> general, walked;
      {
        const ScopedEnv off("QUENLOR_L1_RESIDUAL_FORWARD_WALK_MAX_STEPS", "0");
        const std::string lines =
            captured([&] { general = build_binary_impl(context, false, L1Settings::read()); });
        EXPECT_EQ(lines.find("forward_walk=true"), std::string::npos) << what;
      }
      {
        const ScopedEnv on("QUENLOR_L1_RESIDUAL_FORWARD_WALK_MAX_STEPS", "1000000");
        const ScopedEnv any_length("QUENLOR_L1_RESIDUAL_FORWARD_WALK_STEPS_PER_BYTE_CLASS", "1000000");
        const std::string lines = captured([&] { walked = build_binary_impl(context, false, L1Settings::read()); });
        walked_builds += lines.find("forward_walk=true") != std::string::npos;
      }
      ASSERT_EQ(general.has_value(), walked.has_value()) << what;
      if (!general) continue;
      EXPECT_EQ(walked->id_map, general->id_map) << what;
      EXPECT_EQ(walked->dwa.states, general->dwa.states) << what;
    }
  }
  EXPECT_GE(walked_builds, 40u);
}

// An exact domain over `n` states folding every third state onto the one
// before it; with `leave_last` the last state stays outside it.
artifact::ManyToOneIdMap folded_domain(std::uint32_t n, bool leave_last) {
  U32s forward(n, kNone), reps;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (leave_last && s + 1 == n && s > 0) continue;
    if (s % 3 == 2) {
      forward[s] = forward[s - 1];
      continue;
    }
    forward[s] = static_cast<std::uint32_t>(reps.size());
    reps.push_back(s);
  }
  return artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(forward, reps.size(), reps);
}

// The raw walk reads every string from every raw state where the general
// road expands the projected machine: id maps and DWA must be the general
// road's, with and without an exact domain (binding or not, the
// vocabulary-only entry too), with epsilon moves and with states that no
// string tells apart merged before the walk, and the walk must really run
// (its profile line says so). A tokenizer whose signatures do not shrink along a run (a
// terminal possible in states 0 and 2 but not in state 1 between them)
// shows a walk that read the last signature instead of every one.
TEST(L1Residual, RawWalkGivesTheGeneralRoadsResult) {
  ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "1");
  ScopedEnv always("QUENLOR_L1_RESIDUAL_RAW_WALK", "1");
  std::vector<Fixture> fixtures;
  {
    lexer::DFA dfa(4);
    dfa.add_transition(0, 'a', 1);
    dfa.add_transition(1, 'a', 2);
    dfa.add_transition(2, 'a', 3);
    dfa.add_transition(1, 'b', 3);
    const std::vector<std::vector<std::uint32_t>> possible = {{0, 1}, {1}, {0, 1}, {0}};
    for (std::uint32_t s = 0; s < 4; ++s) {
      base::BitSet finals(2), futures(2);
      for (std::uint32_t t : possible[s]) futures.set(t);
      if (s == 3) finals.set(0);
      dfa.overwrite_state_metadata(s, std::move(finals), std::move(futures));
    }
    fixtures.push_back({lexer::Tokenizer::from_parts(std::move(dfa), 2, nullptr),
                        testing::vocab_of_tokens({"a", "aa", "aaa", "ab", "b"}), std::vector<std::uint8_t>{1, 1}});
  }
  for (std::uint32_t seed = 0; seed < 40; ++seed) fixtures.push_back(random_fixture(seed, seed % 5 == 4));
  std::size_t walked_builds = 0, epsilon_walked_builds = 0, walked_states = 0, merged_states = 0;
  const auto walk_states = [](const std::string& lines) -> std::size_t {
    const std::size_t at = lines.find("raw_walk_states=");
    return at == std::string::npos ? 0 : std::stoul(lines.substr(at + 16));
  };
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    const Fixture& f = fixtures[i];
    // With `i` odd the last state stays outside the domain.
    const artifact::ManyToOneIdMap domain = folded_domain(f.tokenizer.num_states(), i % 2 == 1);
    for (int mode = 0; mode < 4; ++mode) {
      BuildContext context = f.context(i % 2 == 0 ? "p3" : "p2");
      if (mode > 0) context.exact_domain = &domain;
      context.exact_domain_binding = mode == 2;
      context.vocab_only = mode == 3;
      const std::string what = "fixture " + std::to_string(i) + " mode " + std::to_string(mode);
      std::optional<LocalIdMapTerminalDwa> general, walked, merged;
      {
        const ScopedEnv off("QUENLOR_L1_RESIDUAL_RAW_WALK", "0");
        general = build_binary_impl(context, false, L1Settings::read());
      }
      const std::string lines = captured([&] { walked = build_binary_impl(context, false, L1Settings::read()); });
      const bool ran = lines.find("raw_walk=true") != std::string::npos;
      walked_builds += ran;
      epsilon_walked_builds += ran && f.tokenizer.has_epsilon_transitions();
      std::string merged_lines;
      {
        const ScopedEnv merge("QUENLOR_L1_RESIDUAL_RAW_WALK_MERGE_MIN_FILTERS", "0");
        merged_lines = captured([&] { merged = build_binary_impl(context, false, L1Settings::read()); });
      }
      walked_states += walk_states(lines);
      merged_states += walk_states(merged_lines);
      ASSERT_EQ(general.has_value(), walked.has_value()) << what;
      ASSERT_EQ(general.has_value(), merged.has_value()) << what;
      if (!general) continue;
      EXPECT_EQ(walked->id_map, general->id_map) << what;
      EXPECT_EQ(walked->dwa.states, general->dwa.states) << what;
      EXPECT_EQ(merged->id_map, general->id_map) << what;
      EXPECT_EQ(merged->dwa.states, general->dwa.states) << what;
      // The first fixture's futures do not follow its transitions, which
      // the scalar reading assumes.
      if (mode == 0 && i > 0) expect_exact(f, context, walked, what);
    }
  }
  EXPECT_GE(walked_builds, 80u);
  EXPECT_GE(epsilon_walked_builds, 20u);
  // Merging states walks fewer of them.
  EXPECT_LT(merged_states, walked_states);
}

// The general road's expansion over merged raw states: a class's states
// carry one signature and step on every byte class into one class (or all
// die), states of wider closures and their members stay alone, and the id
// maps and DWA are those of the unmerged expansion, with and without an
// exact domain (binding or not, the vocabulary-only entry too). The merge
// must really run and merge.
TEST(L1Residual, RawQuotientGivesTheGeneralRoadsResult) {
  ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "1");
  ScopedEnv no_raw_walk("QUENLOR_L1_RESIDUAL_RAW_WALK", "0");
  ScopedEnv no_forward_walk("QUENLOR_L1_RESIDUAL_FORWARD_WALK_MAX_STEPS", "0");
  std::size_t merged_builds = 0, epsilon_merged_builds = 0, merges = 0;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    const Fixture f = random_fixture(seed, seed % 3 == 2);
    const std::uint32_t n = f.tokenizer.num_states();
    const std::string fixture = "seed " + std::to_string(seed);
    {
      const ScopedEnv always("QUENLOR_L1_RESIDUAL_RAW_QUOTIENT", "1");
      BuildContext context = f.context("p3");
      const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
      context.flat = *flat;
      std::vector<std::uint8_t> bytes(256);
      for (int b = 0; b < 256; ++b) bytes[b] = static_cast<std::uint8_t>(b);
      const ByteClasses classes = quotient_input_bytes(context, bytes);
      std::vector<U32s> signatures(n);
      for (std::uint32_t x = 0; x < n; ++x) {
        signatures[x] = collect_active_terminal_signature(f.tokenizer, x, context.active);
      }
      const std::optional<RawQuotient> q =
          raw_state_quotient(context, classes.representatives, signatures, L1Settings::read());
      ASSERT_TRUE(q) << fixture;
      std::shared_ptr<const lexer::SingletonEpsilonClosures> closures;
      if (f.tokenizer.has_epsilon_transitions()) closures = f.tokenizer.all_singleton_epsilon_closures();
      std::vector<std::uint8_t> alone(n, 0);
      for (std::uint32_t x = 0; closures && x < n; ++x) {
        const std::span<const std::uint32_t> c = closures->index(x);
        if (c.size() == 1 && c[0] == x) continue;
        alone[x] = 1;
        for (std::uint32_t u : c) alone[u] = 1;
      }
      const U32s& first = *q->first;
      ASSERT_EQ(first.size(), n) << fixture;
      for (std::uint32_t x = 0; x < n; ++x) {
        const std::uint32_t r = first[x];
        ASSERT_LE(r, x) << fixture;
        ASSERT_EQ(first[r], r) << fixture;
        merges += r != x;
        if (r == x) continue;
        EXPECT_FALSE(alone[x] || alone[r]) << fixture << " state " << x;
        EXPECT_EQ(signatures[x], signatures[r]) << fixture << " state " << x;
        for (int b = 0; b < 256; ++b) {
          const std::uint32_t tx = (*flat)[std::size_t{x} * 256 + b], tr = (*flat)[std::size_t{r} * 256 + b];
          ASSERT_EQ(tx == lexer::NO_TRANSITION, tr == lexer::NO_TRANSITION) << fixture << " state " << x;
          if (tx == lexer::NO_TRANSITION) continue;
          EXPECT_EQ(first[tx], first[tr]) << fixture << " state " << x << " byte " << b;
        }
      }
    }
    // With `seed` odd the last state stays outside the domain.
    const artifact::ManyToOneIdMap domain = folded_domain(n, seed % 2 == 1);
    for (int mode = 0; mode < 4; ++mode) {
      BuildContext context = f.context(seed % 2 == 0 ? "p3" : "p2");
      if (mode > 0) context.exact_domain = &domain;
      context.exact_domain_binding = mode == 2;
      context.vocab_only = mode == 3;
      const std::string what = fixture + " mode " + std::to_string(mode);
      std::optional<LocalIdMapTerminalDwa> general, merged;
      {
        const ScopedEnv off("QUENLOR_L1_RESIDUAL_RAW_QUOTIENT", "0");
        general = build_binary_impl(context, false, L1Settings::read());
      }
      const ScopedEnv always("QUENLOR_L1_RESIDUAL_RAW_QUOTIENT", "1");
      const std::string lines = captured([&] { merged = build_binary_impl(context, false, L1Settings::read()); });
      const bool ran = lines.find("raw_quotient_classes=0") == std::string::npos &&
                       lines.find("raw_quotient_classes=") != std::string::npos;
      merged_builds += ran;
      epsilon_merged_builds += ran && f.tokenizer.has_epsilon_transitions();
      ASSERT_EQ(general.has_value(), merged.has_value()) << what;
      if (!general) continue;
      EXPECT_EQ(merged->id_map, general->id_map) << what;
      EXPECT_EQ(merged->dwa.states, general->dwa.states) << what;
      if (mode == 0) expect_exact(f, context, merged, what);
    }
  }
  EXPECT_GE(merged_builds, 100u);
  EXPECT_GE(epsilon_merged_builds, 20u);
  EXPECT_GE(merges, 10u);
}

// The lanes laid from the flat table are the expansion's machine up to the
// numbering inside each lane: with or without epsilon moves, in every
// domain mode, the id maps and DWA are the expanded machine's, and at any
// state limit both stop with the same error or hand over alike.
TEST(L1Residual, FilterLanesGiveTheExpansionsResult) {
  ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "1");
  ScopedEnv no_raw_walk("QUENLOR_L1_RESIDUAL_RAW_WALK", "0");
  ScopedEnv no_forward_walk("QUENLOR_L1_RESIDUAL_FORWARD_WALK_MAX_STEPS", "0");
  ScopedEnv no_merge("QUENLOR_L1_RESIDUAL_RAW_QUOTIENT", "0");
  ScopedEnv everywhere("QUENLOR_L1_RESIDUAL_FILTER_LANES", "1");
  std::size_t laid = 0, epsilon_laid = 0, counted = 0;
  // The outcome of one build: its maps and DWA states, or its error.
  const auto outcome = [](const BuildContext& context) {
    std::optional<LocalIdMapTerminalDwa> r;
    std::string error =
        test_support::thrown_message([&] { r = build_binary_impl(context, false, L1Settings::read()); }, "");
    return std::make_pair(std::move(r), std::move(error));
  };
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    const Fixture f = random_fixture(seed, seed % 3 == 2);
    const std::uint32_t n = f.tokenizer.num_states();
    const artifact::ManyToOneIdMap domain = folded_domain(n, seed % 2 == 1);
    for (int mode = 0; mode < 4; ++mode) {
      for (const char* limit : {"2000000", "1", "6", "24"}) {
        ScopedEnv states("QUENLOR_L1_SINGLE_MAX_STATES", limit);
        BuildContext context = f.context(seed % 2 == 0 ? "p3" : "p2");
        if (mode > 0) context.exact_domain = &domain;
        context.exact_domain_binding = mode == 2;
        context.vocab_only = mode == 3;
        const std::string what = "seed " + std::to_string(seed) + " mode " + std::to_string(mode) + " limit " + limit;
        std::pair<std::optional<LocalIdMapTerminalDwa>, std::string> expanded, lanes;
        std::string expanded_lines;
        {
          const ScopedEnv off("QUENLOR_L1_RESIDUAL_FILTER_LANES", "0");
          expanded_lines = captured([&] { expanded = outcome(context); });
        }
        const std::string lines = captured([&] { lanes = outcome(context); });
        const bool ran = lines.find("filter_lanes=true") != std::string::npos;
        laid += ran;
        epsilon_laid += ran && f.tokenizer.has_epsilon_transitions();
        // The same machine: as many states (a domain's rows laid as steps
        // meet them count too, as the limit does).
        const auto states_of = [](const std::string& text) {
          const std::size_t at = text.find(" projected_states=");
          return at == std::string::npos ? std::string() : text.substr(at, text.find(' ', at + 1) - at);
        };
        EXPECT_EQ(states_of(lines), states_of(expanded_lines)) << what;
        counted += ran && !states_of(lines).empty();
        EXPECT_EQ(lanes.second, expanded.second) << what;
        ASSERT_EQ(lanes.first.has_value(), expanded.first.has_value()) << what;
        if (!lanes.first) continue;
        EXPECT_EQ(lanes.first->id_map, expanded.first->id_map) << what;
        EXPECT_EQ(lanes.first->dwa.states, expanded.first->dwa.states) << what;
        if (mode == 0 && ran) expect_exact(f, context, lanes.first, what);
      }
    }
  }
  EXPECT_GE(laid, 150u);
  EXPECT_GE(epsilon_laid, 40u);
  EXPECT_GE(counted, 100u);
}

// A p2 the precheck hands to the bounded finite kernel goes to the residual
// kernel at once: where the attempt spends its budget, the result is the
// attempt's handover, equal to it in every domain mode; where the attempt
// would finish, the residual result reads the same.
TEST(L1Residual, P2SkipsTheBoundedFiniteAttempt) {
  ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "1");
  ScopedEnv threshold("QUENLOR_L1_RESIDUAL_FINITE_SWITCH_STATES", "1");
  ScopedEnv runs("QUENLOR_P2_FINITE_MAX_PROFILE_RUNS", "100000000");
  // The switch reads only vocabularies of 50,000 tokens and more: every
  // string of up to eight of the fixtures' bytes.
  std::vector<std::string> many{""};
  for (std::size_t i = 0; many.size() < 50001; ++i) {
    for (char c : std::string("ab;x")) many.push_back(many[i] + c);
  }
  many.erase(many.begin());
  const vocab::Vocab large = testing::vocab_of_tokens(many);
  std::size_t finished = 0, spent = 0;
  for (std::uint32_t seed = 0; seed < 8; ++seed) {
    Fixture f = random_fixture(seed, seed % 3 == 2);
    f.vocab = large;
    const artifact::ManyToOneIdMap domain = folded_domain(f.tokenizer.num_states(), seed % 2 == 1);
    for (int mode = 0; mode < 4; ++mode) {
      BuildContext context = f.context("p2");
      if (mode > 0) context.exact_domain = &domain;
      context.exact_domain_binding = mode == 2;
      context.vocab_only = mode == 3;
      for (const char* visits : {"100000000", "3"}) {
        ScopedEnv budget("QUENLOR_P2_FINITE_MAX_PAIR_VISITS", visits);
        const std::string what = "seed " + std::to_string(seed) + " mode " + std::to_string(mode) + " visits " + visits;
        std::optional<LocalIdMapTerminalDwa> skipped, attempted;
        const std::string skip_lines =
            captured([&] { skipped = build_binary_impl(context, true, L1Settings::read()); });
        std::string attempt_lines;
        {
          ScopedEnv old("QUENLOR_P2_BOUNDED_FINITE", "1");
          attempt_lines = captured([&] { attempted = build_binary_impl(context, true, L1Settings::read()); });
        }
        if (attempt_lines.find("partition=p2 memberships=") == std::string::npos) continue;  // not selected
        // A state outside the domain keeps the attempt: the kernels read it
        // differently.
        const bool outside = mode > 0 && seed % 2 == 1;
        EXPECT_EQ(skip_lines.find("[l1_finite_bounded_skip] partition=p2 action=residual") != std::string::npos,
                  !outside)
            << what;
        if (outside) {
          ASSERT_TRUE(skipped.has_value() && attempted.has_value()) << what;
          EXPECT_EQ(skipped->id_map, attempted->id_map) << what;
          EXPECT_EQ(skipped->dwa.states, attempted->dwa.states) << what;
          continue;
        }
        EXPECT_EQ(skip_lines.find("[l1_finite]"), std::string::npos) << what;
        ASSERT_EQ(skipped.has_value(), attempted.has_value()) << what;
        if (!skipped) continue;
        if (attempt_lines.find("l1_finite_budget_abort") != std::string::npos) {
          ++spent;
          EXPECT_EQ(skipped->id_map, attempted->id_map) << what;
          EXPECT_EQ(skipped->dwa.states, attempted->dwa.states) << what;
        } else {
          finished += attempt_lines.find("[l1_finite]") != std::string::npos;
          BuildContext full = context;
          full.vocab_only = false;
          EXPECT_NO_THROW(verify::assert_equivalent(full, Implementation::Projected, skipped, Implementation::Projected,
                                                    attempted, L1Settings::read()))
              << what;
        }
        if (mode == 0) expect_exact(f, context, skipped, what);
      }
    }
  }
  EXPECT_GE(finished, 16u);
  EXPECT_GE(spent, 16u);
}

// A raw state outside the exact domain is read by the finite and production
// kernels as by the residual one, unless the domain binds a full build: the
// state keeps a class (against the brute-force reading) and the tokens it
// tells apart stay apart, in the vocabulary-only build too (epsilon fixtures
// take the production kernel's generic roads).
TEST(L1Residual, KernelsReadStatesOutsideTheDomain) {
  std::size_t apart = 0;
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    const Fixture f = random_fixture(seed, seed % 3 == 2);
    // Every raw state its own class but the last, which lies outside.
    const std::uint32_t last = f.tokenizer.num_states() - 1;
    U32s forward(last + 1), reps(last);
    for (std::uint32_t s = 0; s < last; ++s) forward[s] = reps[s] = s;
    forward[last] = kNone;
    const artifact::ManyToOneIdMap domain =
        artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(forward, last, reps);
    for (const auto& [binding, vocab_only] : {std::pair{false, false}, {false, true}, {true, true}, {true, false}}) {
      BuildContext context = f.context("p2");
      context.exact_domain = &domain;
      context.exact_domain_binding = binding;
      context.vocab_only = vocab_only;
      const std::string what = "seed " + std::to_string(seed) + " binding " + std::to_string(binding) +
                               " vocab_only " + std::to_string(vocab_only);
      const std::optional<LocalIdMapTerminalDwa> finite =
          projected::build_finite_projected_impl(context, true, L1Settings::read());
      const std::optional<LocalIdMapTerminalDwa> residual = build_binary_impl(context, false, L1Settings::read());
      ASSERT_TRUE(finite.has_value() && residual.has_value()) << what;
      EXPECT_EQ(finite->id_map.vocab_tokens, residual->id_map.vocab_tokens) << what;
      const bool read = !binding || vocab_only;
      EXPECT_EQ(finite->id_map.tokenizer_states.original_to_internal[last] != kNone, !binding) << what;
      if (!vocab_only) {
        EXPECT_EQ(finite->id_map.tokenizer_states, residual->id_map.tokenizer_states) << what;
        if (!binding) expect_exact(f, context, finite, what);
        const std::optional<LocalIdMapTerminalDwa> built = production::build(context, L1Settings::read());
        ASSERT_TRUE(built.has_value()) << what;
        EXPECT_EQ(built->id_map.tokenizer_states.original_to_internal[last] != kNone, !binding) << what;
        EXPECT_NO_THROW(verify::assert_equivalent(context, Implementation::Quotient, built, Implementation::Projected,
                                                  residual, L1Settings::read()))
            << what;
        if (!binding) expect_exact(f, context, built, what);
      }
      if (read) {
        BuildContext inside = context;
        inside.exact_domain_binding = true;
        inside.vocab_only = false;
        const std::optional<LocalIdMapTerminalDwa> bound =
            projected::build_finite_projected_impl(inside, true, L1Settings::read());
        apart += bound && bound->id_map.vocab_tokens.num_classes() < finite->id_map.vocab_tokens.num_classes();
      }
    }
  }
  // The outside state tells tokens apart in some fixtures: the case above
  // is not vacuous.
  EXPECT_GE(apart, 2u);
}

// A sub-vocabulary built with its parent's order reads that order and
// leaves nothing in its own cache: it is made anew on every compile, so a
// projection stored there (the fault this guards) would cost its whole
// build on each one. Results are those of the sub-vocabulary on its own.
TEST(L1Residual, PreparedOrderFiltersTheParentsOrder) {
  ScopedEnv min_tokens("QUENLOR_L1_RESIDUAL_PREPARED_VOCAB_MIN_TOKENS", "0");
  ScopedEnv trie_min("QUENLOR_L1_REVERSE_TRIE_MIN_TOKENS", "0");
  for (std::uint32_t seed = 0; seed < 16; ++seed) {
    const Fixture alone = random_fixture(seed, seed % 2 == 1);
    const Fixture sub = random_fixture(seed, seed % 2 == 1);
    std::vector<std::pair<vocab::TokenId, std::string>> wider;
    sub.vocab.for_each([&](vocab::TokenId id, std::string_view bytes) { wider.emplace_back(id, std::string(bytes)); });
    wider.emplace_back(500, "ab");
    wider.emplace_back(501, "zz;");
    const vocab::Vocab parent = vocab::Vocab::create(std::move(wider));
    for (const char* label : {"p1", "p2", "p3"}) {
      const std::string what = std::string(label) + " seed " + std::to_string(seed);
      const std::optional<LocalIdMapTerminalDwa> expected = build_binary_impl(alone.context(label), true,
                                                                              L1Settings::read());
      BuildContext prepared = sub.context(label);
      prepared.parent_order = l1_identity_vocab_order(parent);
      EXPECT_FALSE(residual_finite_switch_states(prepared, L1Settings::read())) << what;
      EXPECT_FALSE(small_prepared_vocab_enabled(sub.tokenizer, prepared.parent_order.get(),
                                                L1Settings::read())) << what;
      EXPECT_FALSE(preordered_vocab_map_enabled(sub.tokenizer, prepared.parent_order.get(),
                                                L1Settings::read())) << what;
      // The token pairs read off the order, and the sort they replace.
      for (const char* sorted : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv pairs("QUENLOR_DISABLE_L1_ORDERED_TOKEN_PAIRS", sorted);
        const std::string road = what + (sorted ? " sorted pairs" : "");
        const std::optional<LocalIdMapTerminalDwa> r = build_binary_impl(prepared, true, L1Settings::read());
        ASSERT_EQ(r.has_value(), expected.has_value()) << road;
        EXPECT_EQ(sub.vocab.vocab_derived_cache_get_internal<FiniteVocabProjection>(), nullptr) << road;
        EXPECT_EQ(sub.vocab.vocab_derived_cache_get_internal<L1IdentityVocabOrder>(), nullptr) << road;
        if (!r) continue;
        expect_exact(sub, prepared, r, road);
        EXPECT_EQ(r->id_map, expected->id_map) << road;
        EXPECT_EQ(r->dwa.states, expected->dwa.states) << road;
      }
    }
  }
  // Without a prepared order the small-tokenizer rule holds.
  const Fixture f = random_fixture(1, false);
  EXPECT_TRUE(small_prepared_vocab_enabled(f.tokenizer, nullptr, L1Settings::read()));
  ScopedEnv preordered("QUENLOR_L1_PREORDERED_VOCAB_MAP", "1");
  const std::shared_ptr<const L1IdentityVocabOrder> order = l1_identity_vocab_order(f.vocab);
  EXPECT_TRUE(preordered_vocab_map_enabled(f.tokenizer, order.get(), L1Settings::read()));
}

// The projection's token pairs without a sort, and its finite trie only
// when the finite kernel asks for it, give what the eager, sorted build
// gives; the residual kernel leaves the trie unbuilt.
TEST(L1Residual, ProjectionPairsAndLazyTrie) {
  ScopedEnv min_tokens("QUENLOR_L1_RESIDUAL_PREPARED_VOCAB_MIN_TOKENS", "0");
  const auto same_trie = [](const FiniteTrie& a, const FiniteTrie& b) {
    if (a.nodes.size() != b.nodes.size()) return false;
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
      const FiniteTrieNode &x = a.nodes[i], &y = b.nodes[i];
      if (x.terminal != y.terminal || x.children != y.children || x.representative != y.representative ||
          x.subtree_bytes != y.subtree_bytes || x.label_start != y.label_start || x.label_end != y.label_end ||
          x.range_start != y.range_start || x.range_end != y.range_end) {
        return false;
      }
    }
    return true;
  };
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    const std::string what = "seed " + std::to_string(seed);
    const Fixture fast = random_fixture(seed, false);
    const Fixture eager = random_fixture(seed, false);
    const std::optional<LocalIdMapTerminalDwa> r = build_binary_impl(fast.context("p2"), false, L1Settings::read());
    const std::shared_ptr<const FiniteVocabProjection> lazy = finite_vocab_projection(fast.vocab);
    EXPECT_FALSE(lazy->has_trie()) << what;
    std::shared_ptr<const FiniteVocabProjection> built;
    std::optional<LocalIdMapTerminalDwa> old_road;
    {
      ScopedEnv sorted("QUENLOR_DISABLE_L1_ORDERED_TOKEN_PAIRS", "");
      ScopedEnv at_once("QUENLOR_DISABLE_L1_LAZY_FINITE_TRIE", "");
      old_road = build_binary_impl(eager.context("p2"), false, L1Settings::read());
      built = finite_vocab_projection(eager.vocab);
      EXPECT_TRUE(built->has_trie()) << what;
    }
    EXPECT_EQ(lazy->token_to_string, built->token_to_string) << what;
    EXPECT_TRUE(same_trie(lazy->trie(), built->trie())) << what;
    EXPECT_TRUE(lazy->has_trie()) << what;
    ASSERT_EQ(r.has_value(), old_road.has_value()) << what;
    if (!r) continue;
    EXPECT_EQ(r->id_map, old_road->id_map) << what;
    EXPECT_EQ(r->dwa.states, old_road->dwa.states) << what;
  }
}

// The token maps sized by the groups give the builds that counting the
// token pairs gives, on both kernels and both map forms, and they are exact.
TEST(L1Residual, GroupCountedVocabMapsKeepTheBuilds) {
  ScopedEnv min_tokens("QUENLOR_L1_RESIDUAL_PREPARED_VOCAB_MIN_TOKENS", "0");
  for (std::uint32_t seed = 0; seed < 16; ++seed) {
    for (const char* label : {"p1", "p2", "p4"}) {
      for (const char* kernel : {"finite", "residual"}) {
        const std::string what = "seed " + std::to_string(seed) + " " + label + " " + kernel;
        ScopedEnv road("QUENLOR_L1_PROJECTED_KERNEL", kernel);
        const Fixture f = random_fixture(seed, seed % 3 == 1);
        BuildContext context = f.context(label);
        context.lists_only_vocab_map = seed % 2 == 0;
        const std::optional<LocalIdMapTerminalDwa> r = build_binary_impl(context, false, L1Settings::read());
        std::optional<LocalIdMapTerminalDwa> counted;
        {
          ScopedEnv off("QUENLOR_DISABLE_L1_GROUP_COUNTED_VOCAB_MAP", "");
          counted = build_binary_impl(context, false, L1Settings::read());
        }
        ASSERT_EQ(r.has_value(), counted.has_value()) << what;
        if (!r) continue;
        EXPECT_EQ(r->id_map, counted->id_map) << what;
        EXPECT_EQ(r->dwa.states, counted->dwa.states) << what;
        if (!context.lists_only_vocab_map) expect_exact(f, context, r, what);
      }
    }
  }
}

// The projection's reverse trie: none on the first request (a one-off
// compile reads its strings one by one), then one trie, the one a direct
// build gives; none ever below the size threshold.
TEST(L1Residual, ProjectionReverseTrieComesOnTheSecondRequest) {
  ScopedEnv min_tokens("QUENLOR_L1_RESIDUAL_PREPARED_VOCAB_MIN_TOKENS", "0");
  {
    ScopedEnv trie_min("QUENLOR_L1_REVERSE_TRIE_MIN_TOKENS", "0");
    const L1Settings settings = L1Settings::read();
    const Fixture f = random_fixture(5, false);
    const std::shared_ptr<const FiniteVocabProjection> p = finite_vocab_projection(f.vocab, settings);
    EXPECT_FALSE(p->reverse_trie(settings));
    const std::shared_ptr<const ReverseVocabTrie> trie = p->reverse_trie(settings);
    ASSERT_TRUE(trie);
    EXPECT_EQ(p->reverse_trie(settings), trie);
    const ReverseVocabTrie direct = build_reverse_vocab_trie(p->strings, settings);
    EXPECT_EQ(trie->parent, direct.parent);
    EXPECT_EQ(trie->edge_byte, direct.edge_byte);
    EXPECT_EQ(trie->string_node, direct.string_node);
  }
  const L1Settings settings = L1Settings::read();
  const Fixture f = random_fixture(5, false);
  const std::shared_ptr<const FiniteVocabProjection> p = finite_vocab_projection(f.vocab, settings);
  for (int request = 0; request < 3; ++request) EXPECT_FALSE(p->reverse_trie(settings));
}

TEST(L1Residual, ExactDomainAndVocabOnly) {
  const Fixture f = random_fixture(2, false);
  const std::uint32_t n = f.tokenizer.num_states();
  // Pairs of raw states (2k, 2k+1) as classes when they are equivalent by
  // the scalar builder; the last raw state outside the domain.
  const std::optional<LocalIdMapTerminalDwa> reference = scalar::build(f.context("p3"), L1Settings::read());
  ASSERT_TRUE(reference);
  U32s forward(n, kNone);
  std::vector<U32s> members;
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    const std::uint32_t row = reference->id_map.tokenizer_states.original_to_internal[s];
    std::uint32_t c = kNone;
    for (std::uint32_t k = 0; k < members.size(); ++k) {
      if (reference->id_map.tokenizer_states.original_to_internal[members[k][0]] == row && s != 0 &&
          members[k][0] != 0) {
        c = k;
      }
    }
    if (c == kNone) c = static_cast<std::uint32_t>(members.size()), members.emplace_back();
    members[c].push_back(s);
    forward[s] = c;
  }
  U32s reps;
  for (const U32s& m : members) reps.push_back(m[0]);
  const artifact::ManyToOneIdMap domain =
      artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(forward, members.size(), reps);
  for (std::uint16_t flags : {std::uint16_t{0}, kExactDomainFlag}) {
    BuildContext context = f.context("p3");
    context.exact_domain = &domain;
    context.exact_domain_binding = flags != 0;
    const std::optional<LocalIdMapTerminalDwa> r = build_binary_impl(context, false, L1Settings::read());
    ASSERT_TRUE(r);
    for (std::uint32_t s = 0; s < n; ++s) {
      if (flags != 0 && forward[s] == kNone) {
        EXPECT_EQ(r->id_map.tokenizer_states.original_to_internal[s], kNone);
        continue;
      }
      for (std::size_t k = 0; k < f.vocab.size(); ++k) {
        ASSERT_EQ(observed_terminals(*r, static_cast<std::uint32_t>(f.active.size()), s, f.vocab.entries().id_at(k)),
                  brute_terminals(f, s, f.vocab.entries().bytes_at(k)))
            << "flags " << flags << " state " << s;
      }
    }
  }
  // The vocabulary-only entry: the scalar builder's token classes, numbered
  // by first token id, one singleton class per raw state, no transitions.
  for (const char* kernel : {"finite", "residual"}) {
    ScopedEnv choose("QUENLOR_L1_PROJECTED_KERNEL", kernel);
    const std::optional<LocalIdMapTerminalDwa> only = build_l1_id_map_and_terminal_dwa_mode(f.context("p3"), kVocabOnlyFlag);
    ASSERT_TRUE(only);
    EXPECT_EQ(only->dwa.num_transitions(), 0u);
    EXPECT_EQ(only->id_map.tokenizer_states.num_classes(), n);
    U32s ours, theirs;
    std::uint32_t next = 0;
    for (vocab::TokenId id : f.vocab.entries().ids()) {
      const std::uint32_t c = only->id_map.vocab_tokens.original_to_internal[id];
      EXPECT_LE(c, next);
      if (c == next) ++next;
      ours.push_back(c);
      theirs.push_back(reference->id_map.vocab_tokens.original_to_internal[id]);
    }
    EXPECT_TRUE(same_partition(ours, theirs)) << kernel;
  }
}

// ---- The projected machine.

TEST(L1ResidualProjected, FiltersInterningAndRoots) {
  // Terminals 0 and 1 share every state ("ab" twice), terminal 2 ("c") has
  // its own: two filters.
  const Fixture f{testing::naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("ab"), Expr::u8seq("c")}, false),
                  testing::vocab_of_tokens({"ab"}), {1, 1, 1}};
  BuildContext c = f.context("p3");
  const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
  c.flat = *flat;
  Projected machine(c);
  EXPECT_EQ(machine.num_filters(), 2u);
  EXPECT_EQ(machine.filter_of_active(), (U32s{0, 0, 1}));
  const auto row = machine.root_sparse_row(0);
  ASSERT_EQ(row.size(), 2u);  // the pairs of terminals 0 and 1 collapse into one
  EXPECT_EQ(row[0].first, 0u);
  EXPECT_EQ(row[1].first, 1u);
  const std::size_t states = machine.num_states();
  EXPECT_EQ(machine.intern(0, {0}), row[0].second);  // one member: the singleton
  const std::uint32_t outside = f.tokenizer.step(0, 'c').value();
  EXPECT_EQ(machine.intern(0, {0, outside}), row[0].second);  // filtered to one member
  EXPECT_EQ(machine.intern(0, {outside}), kNone);
  EXPECT_EQ(machine.num_states(), states);
  const std::uint32_t after_a = f.tokenizer.step(0, 'a').value();
  const std::uint32_t pair = machine.intern_filtered(0, {0, after_a});
  EXPECT_EQ(machine.intern_filtered(0, {0, after_a}), pair);
  EXPECT_EQ(machine.num_states(), states + 1);
  EXPECT_EQ(SparseRoots::from_rows({}).offsets, (U32s{0}));
  // A dead byte from a one-member state is none.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> rows;
  for (std::uint32_t s = 0; s < f.tokenizer.num_states(); ++s) rows.push_back(machine.root_sparse_row(s));
  const SparseRoots roots = SparseRoots::from_rows(std::move(rows));
  EXPECT_EQ(machine.step(row[0].second, 'z', roots), kNone);
  EXPECT_NE(machine.step(row[0].second, 'a', roots), kNone);
}

// Every state of the projected machine stepped over every byte, with the
// root rows spread over the filters and without; odd raw states copy a
// representative's root row, so their steps work out their own.
void expect_dense_rows_step_as_the_search(const std::vector<Expr>& exprs, bool epsilon) {
  const Fixture f{testing::naive_test_tokenizer(exprs, epsilon), testing::vocab_of_tokens({"ab"}),
                  std::vector<std::uint8_t>(exprs.size(), 1)};
  BuildContext c = f.context("p3");
  const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
  c.flat = *flat;
  std::vector<EdgeLists> expanded;
  for (const bool dense : {false, true}) {
    Projected machine(c, dense);
    // The table is filled by the first read, not by the machine: the filter
    // lanes read none.
    EXPECT_EQ(machine.singleton_table_cells(), 0u);
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> rows;
    std::vector<std::uint8_t> own;
    for (std::uint32_t s = 0; s < f.tokenizer.num_states(); ++s) {
      rows.push_back(s % 2 == 0 ? machine.root_sparse_row(s) : machine.root_sparse_row(0));
      own.push_back(s % 2 == 0);
    }
    machine.set_own_rows(std::move(own));
    const SparseRoots roots = SparseRoots::from_rows(std::move(rows));
    EdgeLists edges;
    for (std::uint32_t p = 0; p < machine.num_states(); ++p) {
      edges.emplace_back();
      for (int b = 0; b < 256; ++b) {
        const std::uint32_t q = machine.step(p, static_cast<std::uint8_t>(b), roots);
        if (q != kNone) edges.back().emplace_back(static_cast<std::uint8_t>(b), q);
      }
    }
    EXPECT_EQ(machine.singleton_table_cells(), dense ? f.tokenizer.num_states() * machine.num_filters() : 0u);
    expanded.push_back(std::move(edges));
  }
  EXPECT_GT(expanded[0].size(), exprs.size()) << epsilon;
  EXPECT_EQ(expanded[0], expanded[1]) << epsilon;
}

TEST(L1ResidualProjected, DenseRootRowsStepAsTheSearch) {
  // Overlapping terminals give many filters per raw state. Under an epsilon
  // root some closures are wider than their state, and their rows are not
  // their singletons'.
  const std::vector<Expr> exprs{Expr::u8seq("ab"), Expr::u8seq("abc"), Expr::u8seq("c"),
                                Expr::seq({Expr::u8seq("a"), Expr::repeat(Expr::u8seq("b"), 0, std::nullopt)}),
                                Expr::repeat(Expr::u8seq("bc"), 1, std::nullopt), Expr::u8seq("cab")};
  for (const bool epsilon : {false, true}) {
    const lexer::Tokenizer tokenizer = testing::naive_test_tokenizer(exprs, epsilon);
    std::size_t wide = 0;
    for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) {
      wide += tokenizer.all_singleton_epsilon_closures()->index(s).size() > 1;
    }
    EXPECT_EQ(wide > 0, epsilon);
    expect_dense_rows_step_as_the_search(exprs, epsilon);
  }
  // Random literals and repeats over a few bytes.
  std::mt19937 rng(1640);
  const auto piece = [&] {
    std::string text;
    for (std::uint32_t i = 0, n = 1 + rng() % 3; i < n; ++i) text += "abc"[rng() % 3];
    return Expr::u8seq(text);
  };
  for (int round = 0; round < 6; ++round) {
    std::vector<Expr> random;
    for (std::uint32_t t = 0, n = 3 + rng() % 5; t < n; ++t) {
      switch (rng() % 3) {
        case 0: random.push_back(piece()); break;
        case 1: random.push_back(Expr::repeat(piece(), rng() % 2, std::nullopt)); break;
        default: random.push_back(Expr::seq({piece(), Expr::repeat(piece(), 0, 1 + rng() % 3)}));
      }
    }
    expect_dense_rows_step_as_the_search(random, round % 2 == 1);
  }
}

TEST(L1ResidualProjected, OneByteAndEmptyTokenRoadsAndReuse) {
  const lexer::Tokenizer tokenizer =
      testing::naive_test_tokenizer({Expr::u8seq("ab"), Expr::repeat(Expr::u8seq("c"), 1, std::nullopt)}, false);
  ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "");
  for (const auto& [tokens, one_byte] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"a", "b", "c", "c"}, true}, {{"", "a", "c"}, false}, {{"ab", "c"}, false}}) {
    const Fixture f{tokenizer, testing::vocab_of_tokens(tokens), {1, 1}};
    ::testing::internal::CaptureStderr();
    const std::optional<LocalIdMapTerminalDwa> r = build_binary_impl(f.context("p3"), false, L1Settings::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[quenlor/profile][l1_single_one_byte]") != std::string::npos, one_byte) << err;
    EXPECT_EQ(err.find("[quenlor/profile][l1_single] ") != std::string::npos, !one_byte) << err;
    expect_exact(f, f.context("p3"), r, tokens.front());
  }
  // Only "0" and "false" turn the cached projection off.
  ScopedEnv min_tokens("QUENLOR_L1_RESIDUAL_PREPARED_VOCAB_MIN_TOKENS", "0");
  for (const auto& [value, cached] : std::vector<std::pair<const char*, bool>>{{"off", true}, {"0", false}, {" FALSE", false}}) {
    ScopedEnv reuse("QUENLOR_L1_RESIDUAL_REUSE_PREPARED_VOCAB", value);
    const Fixture f{tokenizer, testing::vocab_of_tokens({"ab", "cc"}), {1, 1}};
    (void)build_binary_impl(f.context("p3"), false, L1Settings::read());
    EXPECT_EQ(f.vocab.vocab_derived_cache_get_internal<FiniteVocabProjection>() != nullptr, cached) << value;
  }
}

// ---- Limits, switches and handovers.

// "ab+" and "c": four raw states whose roots are five projected states.
Fixture limit_fixture() {
  return {testing::naive_test_tokenizer({Expr::seq({Expr::u8seq("a"), Expr::repeat(Expr::u8seq("b"), 1, std::nullopt)}),
                                         Expr::u8seq("c")},
                                        false),
          testing::vocab_of_tokens({"a", "ab", "abbb", "b", "c", "bb"}), std::vector<std::uint8_t>{1, 1}};
}

// The projected states after the roots and after the expansion.
std::pair<std::size_t, std::size_t> projected_sizes(const BuildContext& context) {
  BuildContext c = context;
  const SharedFlatTable flat = build_flat_transition_table(*c.tokenizer);
  c.flat = *flat;
  Projected machine(c);
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> rows;
  for (std::uint32_t s = 0; s < c.tokenizer->num_states(); ++s) rows.push_back(machine.root_sparse_row(s));
  const SparseRoots roots = SparseRoots::from_rows(std::move(rows));
  const std::size_t c0 = machine.num_states();
  for (std::uint32_t p = 0; p < machine.num_states(); ++p) {
    for (int b = 0; b < 256; ++b) (void)machine.step(p, static_cast<std::uint8_t>(b), roots);
  }
  return {c0, machine.num_states()};
}

TEST(L1Residual, StateLimitAndFiniteSwitch) {
  const Fixture f = limit_fixture();
  ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "");
  ScopedEnv kernel("QUENLOR_L1_PROJECTED_KERNEL", "residual");
  {
    // Roots alone pass L: a resource limit, after the abort line.
    ScopedEnv limit("QUENLOR_L1_SINGLE_MAX_STATES", "4");
    ::testing::internal::CaptureStderr();
    const std::string message = abort_message([&] { (void)projected::build(f.context("p3"), L1Settings::read()); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "projected L1 partition \"p3\" has 5 states, exceeding QUENLOR_L1_SINGLE_MAX_STATES=4");
    EXPECT_THROW((void)projected::build(f.context("p3"), L1Settings::read()), CompilationResourceLimit);
    EXPECT_NE(err.find("[quenlor/profile][l1_single_projected_abort] partition=p3 projected_states=5 limit=4 "
                       "action=reject"),
              std::string::npos)
        << err;
  }
  {
    // With a threshold of 3 the roots go to the finite kernel first, laid
    // only until their count passes it (4 of the 5).
    ScopedEnv limit("QUENLOR_L1_SINGLE_MAX_STATES", "4");
    ScopedEnv threshold("QUENLOR_P1_RESIDUAL_FINITE_SWITCH_STATES", "3");
    ScopedEnv precheck("QUENLOR_L1_RESIDUAL_FINITE_PRECHECK", "yes");
    ::testing::internal::CaptureStderr();
    const std::optional<LocalIdMapTerminalDwa> r = projected::build(f.context("p1"), L1Settings::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quenlor/profile][l1_residual_finite_switch] partition=p1 projected_states=4 threshold=3 "
                       "phase=roots action=finite"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("l1_residual_finite_precheck"), std::string::npos) << err;
    expect_exact(f, f.context("p1"), r, "roots switch");
  }
}

TEST(L1Residual, PastBothBudgetsAndLimitEndsExact) {
  // An epsilon tokenizer whose expansion grows past its roots (0 opens
  // on epsilon to 1 and 2, both read a into a set of two states): L = the
  // roots' count, finite budgets of one visit.
  lexer::DFA dfa(7);
  dfa.add_epsilon_transition(0, 1);
  dfa.add_epsilon_transition(0, 2);
  dfa.add_transition(1, 'a', 3);
  dfa.add_transition(2, 'a', 4);
  dfa.add_transition(3, 'b', 5);
  dfa.add_transition(4, 'c', 6);
  for (std::uint32_t s = 0; s < 7; ++s) {
    base::BitSet finals(1), futures(1);
    if (s >= 5) finals.set(0);
    if (s < 5) futures.set(0);
    dfa.overwrite_state_metadata(s, std::move(finals), std::move(futures));
  }
  const std::optional<Fixture> f(std::in_place, lexer::Tokenizer::from_parts(std::move(dfa), 1, nullptr),
                                 testing::vocab_of_tokens({"a", "ab", "ac", "b", "abc", ""}), std::vector<std::uint8_t>{1});
  const std::pair<std::size_t, std::size_t> sizes = projected_sizes(f->context("p1"));
  ASSERT_GT(sizes.second, sizes.first);
  ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "");
  ScopedEnv limit("QUENLOR_L1_SINGLE_MAX_STATES", std::to_string(sizes.first).c_str());
  ScopedEnv visits("QUENLOR_P1_FINITE_MAX_PAIR_VISITS", "1");
  ScopedEnv precheck("QUENLOR_L1_RESIDUAL_FINITE_PRECHECK", "0");
  for (const char* kernel : {"residual", "finite"}) {
    ScopedEnv choose("QUENLOR_L1_PROJECTED_KERNEL", kernel);
    ::testing::internal::CaptureStderr();
    const std::optional<LocalIdMapTerminalDwa> r = projected::build(f->context("p1"), L1Settings::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    expect_exact(*f, f->context("p1"), r, kernel);
    EXPECT_NE(err.find("[quenlor/profile][l1_single_projected_abort] partition=p1 projected_states=" +
                       std::to_string(sizes.first + 1) + " limit=" + std::to_string(sizes.first)),
              std::string::npos)
        << kernel << err;
    EXPECT_NE(err.find("action=residual"), std::string::npos) << kernel << err;
    // The last kernel is the finite one, unbounded.
    EXPECT_NE(err.rfind("[quenlor/profile][l1_finite] partition=p1"), std::string::npos) << kernel << err;
    EXPECT_EQ(err.find("l1_single]"), std::string::npos) << kernel << err;
  }
  // Without a finite switch, merged raw states must not take a partition
  // past the limit that the unmerged expansion passes (its set of two
  // states is one more than the roots): both hand over alike.
  ScopedEnv choose("QUENLOR_L1_PROJECTED_KERNEL", "residual");
  for (const char* merge : {"0", "1"}) {
    ScopedEnv always("QUENLOR_L1_RESIDUAL_RAW_QUOTIENT", merge);
    ::testing::internal::CaptureStderr();
    const std::optional<LocalIdMapTerminalDwa> r = projected::build(f->context("p3"), L1Settings::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    expect_exact(*f, f->context("p3"), r, merge);
    EXPECT_NE(err.find("[quenlor/profile][l1_single_projected_abort] partition=p3 projected_states=" +
                       std::to_string(sizes.first + 1)),
              std::string::npos)
        << merge << err;
  }
}

// Builds over a tokenizer large enough to wait for the process's
// large-expansion slot, four threads at once and twice each, on every road
// that takes the slot: each must let it go (a road that kept it would hold
// the next build forever) and give the result of a build alone.
TEST(L1Residual, LargeExpansionsTakeTurnsAndAgree) {
  constexpr std::uint32_t kStates = 17000;
  lexer::DFA dfa(kStates);
  for (std::uint32_t s = 0; s + 1 < kStates; ++s) dfa.add_transition(s, s % 2 == 0 ? 'a' : 'b', s + 1);
  for (std::uint32_t s = 0; s < kStates; ++s) {
    base::BitSet finals(1), futures(1);
    finals.set(0);
    if (s + 1 < kStates) futures.set(0);
    dfa.overwrite_state_metadata(s, std::move(finals), std::move(futures));
  }
  const Fixture f{lexer::Tokenizer::from_parts(std::move(dfa), 1, nullptr),
                  testing::vocab_of_tokens({"a", "ab", "b", "ba", "aba"}), std::vector<std::uint8_t>{1}};
  ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "1");
  ScopedEnv precheck("QUENLOR_L1_RESIDUAL_FINITE_PRECHECK", "0");
  ScopedEnv no_raw_walk("QUENLOR_L1_RESIDUAL_RAW_WALK", "0");
  struct Road {
    const char* name;
    const char* walk_steps;
    bool finite_switch;  // at 100 states
    const char* line;    // the profile line that says the road ran
  };
  for (const Road& road : {Road{"expansion", "0", false, "forward_walk=false"},
                           Road{"forward walk", "1000000", false, "forward_walk=true"},
                           Road{"finite switch", "0", true, "action=finite"}}) {
    ScopedEnv walk("QUENLOR_L1_RESIDUAL_FORWARD_WALK_MAX_STEPS", road.walk_steps);
    ScopedEnv walk_length("QUENLOR_L1_RESIDUAL_FORWARD_WALK_STEPS_PER_BYTE_CLASS", "1000000");
    ScopedEnv threshold("QUENLOR_P1_RESIDUAL_FINITE_SWITCH_STATES", "100");
    const L1Settings settings = L1Settings::read();
    const BuildContext context = f.context("p1");
    std::optional<LocalIdMapTerminalDwa> alone;
    const std::string lines = captured([&] { alone = build_binary_impl(context, road.finite_switch, settings); });
    ASSERT_NE(lines.find(road.line), std::string::npos) << road.name << lines;
    ASSERT_TRUE(alone.has_value()) << road.name;
    std::vector<std::optional<LocalIdMapTerminalDwa>> results(8);
    captured([&] {
      std::vector<std::thread> threads;
      for (std::size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          for (std::size_t i = 0; i < 2; ++i) results[2 * t + i] = build_binary_impl(context, road.finite_switch, settings);
        });
      }
      for (std::thread& thread : threads) thread.join();
    });
    for (const std::optional<LocalIdMapTerminalDwa>& r : results) {
      ASSERT_TRUE(r.has_value()) << road.name;
      EXPECT_EQ(r->id_map, alone->id_map) << road.name;
      EXPECT_EQ(r->dwa.states, alone->dwa.states) << road.name;
    }
  }
}

TEST(L1Residual, SwitchReaders) {
  const Fixture small = limit_fixture();
  EXPECT_FALSE(residual_finite_switch_states(small.context("single_terminal_global"), L1Settings::read()));
  EXPECT_FALSE(residual_finite_switch_states(small.context("p3"), L1Settings::read()));
  EXPECT_EQ(residual_finite_switch_states(small.context("p1"), L1Settings::read()), 3500u);
  {
    ScopedEnv p1("QUENLOR_P1_RESIDUAL_FINITE_SWITCH_STATES", "+12");
    EXPECT_EQ(residual_finite_switch_states(small.context("p1"), L1Settings::read()), 12u);
  }
  {
    ScopedEnv p1("QUENLOR_P1_RESIDUAL_FINITE_SWITCH_STATES", " 12");
    EXPECT_EQ(residual_finite_switch_states(small.context("p1"), L1Settings::read()), 3500u);
  }
  std::vector<std::string> many;
  for (int i = 0; i < 50000; ++i) many.push_back("t" + std::to_string(i));
  const Fixture large{limit_fixture().tokenizer, testing::vocab_of_tokens(many), {1, 1}};
  EXPECT_EQ(residual_finite_switch_states(large.context("p3"), L1Settings::read()), 20000u);
  EXPECT_EQ(residual_finite_switch_states(large.context("p5"), L1Settings::read()), 50000u);

  // Memberships: the signature lengths of the raw states, stopping early.
  std::uint64_t total = 0;
  for (std::uint32_t s = 0; s < small.tokenizer.num_states(); ++s) {
    total += collect_active_terminal_signature(small.tokenizer, s, small.active).size();
  }
  EXPECT_EQ(projected_root_membership_precheck(small.context("p3"), total), (std::pair{total, false}));
  EXPECT_TRUE(projected_root_membership_precheck(small.context("p3"), 0).second);

  // The precheck switch: only unset, "", "1" and "true" keep it on.
  ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "");
  for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{
           {nullptr, true}, {"", true}, {" TRUE ", true}, {"1", true}, {"yes", false}, {"0", false}}) {
    ScopedEnv precheck("QUENLOR_L1_RESIDUAL_FINITE_PRECHECK", value);
    ::testing::internal::CaptureStderr();
    (void)build_binary_impl(small.context("p1"), true, L1Settings::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[quenlor/profile][l1_residual_finite_precheck] partition=p1 memberships=") != std::string::npos,
              on)
        << (value ? value : "unset");
  }
  {
    // A large p2 tokenizer keeps the residual road.
    ScopedEnv max_states("QUENLOR_P2_RESIDUAL_FINITE_UNBOUNDED_MAX_TOKENIZER_STATES", "2");
    ScopedEnv threshold("QUENLOR_L1_RESIDUAL_FINITE_SWITCH_STATES", "1");
    ::testing::internal::CaptureStderr();
    (void)build_binary_impl(large.context("p2"), true, L1Settings::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quenlor/profile][l1_residual_finite_precheck] partition=p2 tokenizer_states=" +
                       std::to_string(small.tokenizer.num_states()) +
                       " max_unbounded_tokenizer_states=2 selected=false reason=large_tokenizer_residual"),
              std::string::npos)
        << err;
  }
  // Without the switch allowed nothing is printed.
  ::testing::internal::CaptureStderr();
  (void)build_binary_impl(small.context("p1"), false, L1Settings::read());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("finite_precheck"), std::string::npos);
}

// ---- Real shapes.

TEST(L1Residual, KeywordListAndLongRepeat) {
  // 1,200 keywords against a vocabulary of their prefixes and pieces, and
  // /[a-z]{1,2000}/ against short and long runs of letters.
  std::vector<Expr> keywords;
  std::vector<std::string> tokens;
  std::mt19937 rng(5);
  for (int i = 0; i < 1200; ++i) {
    std::string w;
    for (int k = 0; k < 3 + static_cast<int>(rng() % 6); ++k) w.push_back(static_cast<char>('a' + rng() % 26));
    keywords.push_back(Expr::u8seq(w));
    tokens.push_back(w.substr(0, 1 + rng() % w.size()));
    tokens.push_back(w.substr(rng() % w.size()));
  }
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  Fixture kw{testing::naive_test_tokenizer({Expr::choice(keywords)}, false), testing::vocab_of_tokens(tokens), {1}};
  BuildContext context = kw.context("single_terminal_global");
  const std::optional<LocalIdMapTerminalDwa> r = build_binary_impl(context, true, L1Settings::read());
  ASSERT_NO_THROW(verify::assert_equivalent(context, Implementation::Projected, r, Implementation::Quotient,
                                            production::build(context, L1Settings::read()), L1Settings::read()));

  std::vector<std::string> letters;
  for (std::size_t len : {1u, 2u, 7u, 300u, 1999u, 2000u, 2001u}) letters.push_back(std::string(len, 'q'));
  letters.push_back("ab");
  letters.push_back("a1");
  Fixture repeat{testing::naive_test_tokenizer({Expr::repeat(Expr::u8class(base::U8Set::from_range('a', 'z')), 1, 2000)},
                                               false),
                 testing::vocab_of_tokens(letters), {1}};
  BuildContext rc = repeat.context("single_terminal_global");
  const std::optional<LocalIdMapTerminalDwa> rr = build_binary_impl(rc, true, L1Settings::read());
  ASSERT_NO_THROW(
      verify::assert_equivalent(rc, Implementation::Projected, rr, Implementation::Quotient, production::build(rc,
          L1Settings::read()), L1Settings::read()));
  ASSERT_TRUE(rr);
  const auto token = [&](std::size_t i) { return repeat.vocab.entries().id_at(i); };
  for (std::size_t i = 0; i < repeat.vocab.size(); ++i) {
    const std::string_view w = repeat.vocab.entries().bytes_at(i);
    const bool alive = w.size() <= 2000 && w.find('1') == std::string_view::npos;
    EXPECT_EQ(observed_terminals(*rr, 1, 0, token(i)).size(), alive ? 1u : 0u) << w.size();
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa::l1::residual_tests

// The adjacency-layout searches against the brute-force maximum over all
// orders on small matrices, the fixed results and profile lines of the
// shapes the searches prove at once, the component split, and the
// globally exact compaction path on weights.
#include "adjacency_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quenlor/artifact/compaction.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/artifact/settings.h"

namespace quenlor::artifact {
namespace {

using layout::Layout;
using layout::Matrix;
using test_support::ScopedEnv;
using test_support::stderr_of;

Matrix layout_random_matrix(std::mt19937& rng, std::size_t n, std::uint32_t max_weight, int zero_in) {
  Matrix w(n * n, 0);
  for (std::size_t x = 0; x < n; ++x) {
    for (std::size_t y = x + 1; y < n; ++y) {
      const std::uint64_t v = rng() % zero_in == 0 ? 0 : rng() % (max_weight + 1);
      w[x * n + y] = w[y * n + x] = v;
    }
  }
  return w;
}

std::uint64_t layout_brute_force_best(const Matrix& w, std::size_t n) {
  Layout p(n);
  std::iota(p.begin(), p.end(), 0u);
  std::uint64_t best = 0;
  do best = std::max(best, layout::layout_score(w, n, p));
  while (std::next_permutation(p.begin(), p.end()));
  return best;
}

bool layout_is_permutation(const Layout& p, std::size_t n) {
  Layout sorted = p;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < n; ++i) {
    if (sorted.size() != n || sorted[i] != i) return false;
  }
  return true;
}

// Exact solvers meet the maximum over all orders, ties included (weights
// 0..2 tie often); the local search never beats it; every result is a
// permutation.
TEST(AdjacencyLayout, SolversAgainstEveryOrder) {
  std::mt19937 rng(56113);
  layout::SearchSettings settings;
  std::size_t below = 0;
  for (int round = 0; round < 700; ++round) {
    const std::size_t n = 2 + round % 7;
    const Matrix w = layout_random_matrix(rng, n, round % 3 == 0 ? 2 : 9, round % 4 == 0 ? 2 : 5);
    const std::uint64_t best = layout_brute_force_best(w, n);
    std::string lines = stderr_of([&] {
      const Layout dp = layout::subset_program_layout(w, n);
      ASSERT_TRUE(layout_is_permutation(dp, n)) << round;
      ASSERT_EQ(layout::layout_score(w, n, dp), best) << round;
      const Layout bnb = layout::branch_and_bound_layout(w, n, settings);
      ASSERT_TRUE(layout_is_permutation(bnb, n)) << round;
      ASSERT_EQ(layout::layout_score(w, n, bnb), best) << round;
      settings.seed = rng();
      const Layout almost = layout::almost_optimal_adjacency_layout(w, n, settings);
      ASSERT_TRUE(layout_is_permutation(almost, n)) << round;
      const std::uint64_t score = layout::layout_score(w, n, almost);
      ASSERT_LE(score, best) << round;
      below += score < best;
      ASSERT_EQ(almost, layout::almost_optimal_adjacency_layout(w, n, settings)) << round;
    });
  }
  // The local search is not the exact search in disguise only by luck.
  EXPECT_LT(below, 700u);
}

TEST(AdjacencyLayout, ShapesProvenAtOnce) {
  layout::SearchSettings settings;
  struct Case {
    const char* name;
    std::size_t n;
    Matrix w;
    Layout want;
    std::string line;
  };
  Matrix path(6 * 6, 0);
  for (std::size_t i = 0; i + 1 < 6; ++i) path[i * 6 + i + 1] = path[(i + 1) * 6 + i] = 1;
  const Case cases[] = {
      {"two", 2, {0, 3, 3, 0}, {0, 1}, "groups=2 score=3 upper_bound=3"},
      {"zeros", 5, Matrix(25, 0), {0, 1, 2, 3, 4}, "groups=5 score=0 upper_bound=0"},
      {"path", 6, path, {0, 1, 2, 3, 4, 5}, "groups=6 score=5 upper_bound=5"},
  };
  for (const Case& c : cases) {
    Layout got;
    const std::string err = stderr_of([&] { got = layout::almost_optimal_adjacency_layout(c.w, c.n, settings); });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(err, "[quenlor/profile][almost_optimal_compaction] " + c.line + " proven=upper_bound_tight\n") << c.name;
    // The branch and bound proves the same shapes from its incumbent.
    const std::string bnb = stderr_of([&] { got = layout::branch_and_bound_layout(c.w, c.n, settings); });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_NE(bnb.find("proven=upper_bound_tight"), std::string::npos) << c.name << bnb;
  }
}

TEST(AdjacencyLayout, ComponentsAndTheSubsetProgramTieRule) {
  layout::SearchSettings settings;
  // {0, 2} and {1, 3}: the first component's layout, then the second's (each
  // walked back from its lower end vertex).
  Matrix two(16, 0);
  two[0 * 4 + 2] = two[2 * 4 + 0] = 1;
  two[1 * 4 + 3] = two[3 * 4 + 1] = 1;
  EXPECT_EQ(layout::exact_layout_from_pair_weights(two, 4, "TSID", settings), (Layout{2, 0, 3, 1}));
  EXPECT_EQ(layout::exact_layout_from_pair_weights(Matrix(9, 0), 3, "TSID", settings), (Layout{0, 1, 2}));
  // Ends 0 and 2 tie; the lower end vertex wins and the walk back gives
  // [2, 1, 0], also when all three weights are equal.
  for (const Matrix& w : {Matrix{0, 2, 0, 2, 0, 1, 0, 1, 0}, Matrix{0, 1, 1, 1, 0, 1, 1, 1, 0}}) {
    EXPECT_EQ(layout::subset_program_layout(w, 3), (Layout{2, 1, 0}));
  }
  // Above the subset program's limit the branch and bound announces itself.
  settings.dp_limit = 2;
  const std::string err =
      stderr_of([&] { (void)layout::exact_layout_from_pair_weights(Matrix{0, 1, 1, 1, 0, 1, 1, 1, 0}, 3, "token", settings); });
  EXPECT_EQ(err.rfind("[quenlor/profile][globally_exact_compaction] dimension=token component_groups=3 dp_limit=2 "
                      "using=branch_and_bound_exact\n[quenlor/profile][globally_exact_compaction_bnb] groups=3 "
                      "incumbent_score=2 initial_upper_bound=",
                      0),
            0u)
      << err;
}

// A budget of one node keeps the incumbent, says so, and still gives a
// permutation no worse than the incumbent.
TEST(AdjacencyLayout, BranchAndBoundNodeLimit) {
  std::mt19937 rng(3);
  layout::SearchSettings settings;
  settings.max_bnb_nodes = 1;
  int stopped = 0;
  for (int round = 0; round < 50; ++round) {
    const std::size_t n = 7;
    const Matrix w = layout_random_matrix(rng, n, 9, 3);
    Layout got;
    const std::string err = stderr_of([&] { got = layout::branch_and_bound_layout(w, n, settings); });
    ASSERT_TRUE(layout_is_permutation(got, n));
    ASSERT_LE(layout::layout_score(w, n, got), layout_brute_force_best(w, n));
    stopped += err.find("stopped=node_limit max_nodes=1 ") != std::string::npos;
  }
  EXPECT_GT(stopped, 0);
}

// The branch and bound as its rules read, by recursion: the bound from
// scratch at every node, every unvisited vertex ranked at every node.
struct LiteralBranchAndBound {
  const Matrix& w;
  std::size_t n;
  std::uint64_t max_nodes;
  std::vector<std::uint64_t> t = layout::row_totals(w, n);
  std::vector<char> visited = std::vector<char>(n, 0);
  Layout path, best;
  std::uint64_t best_score = 0, nodes = 0;
  bool stopped = false;

  void node(std::uint64_t score) {
    if (++nodes > max_nodes) {
      stopped = true;
      return;
    }
    if (path.size() == n) {
      if (score > best_score || (score == best_score && path < best)) best = path, best_score = score;
      return;
    }
    const std::uint32_t last = path.back();
    const std::uint64_t bound = layout::remaining_path_score_upper_bound(w, n, true, last, visited);
    if (bound <= UINT64_MAX - score && score + bound < best_score) return;
    Layout next;
    for (std::uint32_t v = 0; v < n; ++v) {
      if (!visited[v]) next.push_back(v);
    }
    std::sort(next.begin(), next.end(), [&](std::uint32_t a, std::uint32_t b) {
      const std::uint64_t wa = w[last * n + a], wb = w[last * n + b];
      return wa != wb ? wa > wb : t[a] != t[b] ? t[a] > t[b] : a < b;
    });
    for (std::uint32_t v : next) {
      visited[v] = 1;
      path.push_back(v);
      node(score + w[last * n + v]);
      path.pop_back();
      visited[v] = 0;
      if (stopped) return;
    }
  }

  Layout run() {
    best = layout::greedy_adjacency_layout(w, t, n);
    layout::improve_layout_2opt(w, best, n);
    layout::improve_layout_reinsert(w, best, n);
    best_score = layout::layout_score(w, n, best);
    if (best_score == layout::remaining_path_score_upper_bound(w, n, false, 0, visited)) return best;
    Layout starts(n);
    std::iota(starts.begin(), starts.end(), 0u);
    std::stable_sort(starts.begin(), starts.end(), [&](std::uint32_t a, std::uint32_t b) { return t[a] > t[b]; });
    for (std::uint32_t s : starts) {
      visited[s] = 1;
      path = {s};
      node(0);
      visited[s] = 0;
      if (stopped) break;
    }
    return best;
  }
};

// The search keeps its bound's terms step by step and ranks extensions one
// at a time; it visits the same nodes in the same order as the rules read
// literally, so it returns the same layout, also where the node budget
// stops it.
TEST(AdjacencyLayout, BranchAndBoundFollowsItsRulesNodeForNode) {
  std::mt19937 rng(56213);
  int stopped = 0;
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = 3 + rng() % 10;
    const Matrix w = layout_random_matrix(rng, n, 1 + rng() % 9, 1 + rng() % 4);
    layout::SearchSettings settings;
    settings.max_bnb_nodes = round % 2 == 0 ? 1 + rng() % 3000 : 20'000;
    LiteralBranchAndBound literal{w, n, settings.max_bnb_nodes};
    const Layout want = literal.run();
    Layout got;
    (void)stderr_of([&] { got = layout::branch_and_bound_layout(w, n, settings); });
    ASSERT_EQ(got, want) << round;
    stopped += literal.stopped;
  }
  EXPECT_GT(stopped, 20);
}

// Large components take the bounded search: a permutation, deterministic
// for a seed, never above the bound.
TEST(AdjacencyLayout, BoundedSearchOnLargeComponents) {
  std::mt19937 rng(600);
  const std::size_t n = 600;
  const Matrix w = layout_random_matrix(rng, n, 3, 1 + 40);
  layout::SearchSettings settings;
  settings.passes = 4;
  Layout a, b;
  const std::string err = stderr_of([&] {
    a = layout::almost_optimal_adjacency_layout(w, n, settings);
    b = layout::almost_optimal_adjacency_layout(w, n, settings);
  });
  EXPECT_TRUE(layout_is_permutation(a, n));
  EXPECT_EQ(a, b);
  // Either proven at once or after the passes; the search reports itself.
  EXPECT_TRUE(test_support::contains_all(err, {"[quenlor/profile][almost_optimal_compaction] groups=600 "}));
  EXPECT_LE(layout::layout_score(w, n, a),
            layout::remaining_path_score_upper_bound(w, n, false, 0, std::vector<char>(n, 0)));
}

// ---- The globally exact compaction path on weights.

Weight layout_uniform(std::uint32_t a, std::uint32_t b, std::initializer_list<weight::U32Range> ranges) {
  return Weight::from_uniform(a, b, TokenSet::from_ranges(ranges));
}

// Ranges after compaction: the token ranges of the distinct sets (by
// content), which the exact layout minimises.
std::size_t layout_token_ranges(const std::vector<Weight>& weights) {
  std::set<std::vector<std::pair<std::uint32_t, std::uint32_t>>> sets;
  for (const Weight& w : weights) {
    for (const auto& e : w.range_entries()) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
      for (const auto& r : e.set->ranges()) ranges.emplace_back(r.start, r.end);
      sets.insert(std::move(ranges));
    }
  }
  std::size_t n = 0;
  for (const auto& s : sets) n += s.size();
  return n;
}

// Random weights over few tokens: the exact token layout never needs more
// ranges than the sketch layout, and renumbering keeps every weight's
// meaning (the plan maps ids one to one per group).
TEST(GloballyExactCompaction, TokenLayoutIsNoWorseThanTheSketch) {
  std::mt19937 rng(56107);
  for (int round = 0; round < 200; ++round) {
    std::vector<Weight> weights;
    for (int i = 0; i < 6; ++i) {
      const std::uint32_t a = rng() % 10, b = rng() % 10;
      weights.push_back(layout_uniform(0, 0, {{std::min(a, b), std::max(a, b)}}));
    }
    auto [groups, g] = build_exact_token_merge_permutation(weights, 10);
    const std::string lines = stderr_of([&] {
      const auto exact = order_token_groups_globally_exact(weights, groups, g);
      const auto sketch = order_token_groups_sketch(weights, groups, g);
      const auto remap = [&](const std::vector<std::uint32_t>& map) {
        std::vector<Weight> out;
        for (const Weight& w : weights) {
          std::vector<std::uint32_t> values;
          for (const auto& r : w.range_entries()[0].set->ranges()) {
            for (std::uint32_t x = r.start; x <= r.end; ++x) values.push_back(map[x]);
          }
          out.push_back(Weight::from_uniform(0, 0, TokenSet::from_values(values)));
        }
        return out;
      };
      ASSERT_LE(layout_token_ranges(remap(exact)), layout_token_ranges(remap(sketch))) << round;
    });
  }
}

// ---- Settings as a process reads them (once, on first use).

// What each setting is for the values the ctest registrations give it; a
// value outside these tables is skipped.
std::optional<std::uint64_t> layout_expected_setting(const char* name, std::uint64_t fallback,
                                                     std::initializer_list<std::pair<const char*, std::uint64_t>> table) {
  const std::optional<std::string> raw = env::get(name);
  if (!raw) return fallback;
  for (const auto& [text, value] : table) {
    if (*raw == text) return value;
  }
  return std::nullopt;
}

// The layout of g token groups (each token its own group) from the public
// entry, as the order of groups it numbers, with its profile lines.
std::pair<Layout, std::string> layout_of_token_sets(const std::vector<std::vector<std::uint32_t>>& sets,
                                                    std::uint32_t g) {
  std::vector<Weight> weights;
  for (const auto& values : sets) weights.push_back(Weight::from_uniform(0, 0, TokenSet::from_values(values)));
  std::vector<std::uint32_t> identity(g);
  std::iota(identity.begin(), identity.end(), 0u);
  std::vector<std::uint32_t> map;
  const std::string err = stderr_of([&] { map = order_token_groups_globally_exact(weights, identity, g); });
  Layout order(g);
  for (std::uint32_t x = 0; x < g; ++x) order[map[x]] = x;
  return {order, err};
}

// Run under the registrations of CMakeLists.txt: the subset-program limit,
// the passes and the seed parse by their rules, and with a limit of 2 every
// component of three or more groups goes to the branch and bound, which
// still meets the maximum over all orders.
TEST(AdjacencyLayoutSettings, ReadFromTheProcessEnvironment) {
  const auto dp = layout_expected_setting("QUENLOR_GLOBALLY_EXACT_MAX_COMPONENT_GROUPS", 20,
                                          {{"2", 2}, {"0", 20}, {" +3 ", 3}, {"x", 20}});
  const auto passes = layout_expected_setting("QUENLOR_ALMOST_OPTIMAL_COMPACTION_PASSES", 16,
                                              {{"0", 16}, {" +3 ", 3}, {"-1", 16}});
  const auto seed = layout_expected_setting("QUENLOR_ALMOST_OPTIMAL_COMPACTION_SEED", 0x9e3779b97f4a7c15ull,
                                            {{"0", 0}, {"+12", 12}, {"x", 0x9e3779b97f4a7c15ull}});
  if (!dp || !passes || !seed) GTEST_SKIP() << "a setting outside the tables";
  const Settings settings = Settings::read();
  ASSERT_FALSE(settings.almost_optimal_compaction);
  EXPECT_EQ(settings.globally_exact_max_component_groups, *dp);
  EXPECT_EQ(settings.almost_optimal_compaction_passes, *passes);
  EXPECT_EQ(settings.almost_optimal_compaction_seed, *seed);
  std::mt19937 rng(56113);
  std::size_t searched = 0;
  for (int round = 0; round < 150; ++round) {
    const std::uint32_t g = 2 + round % 7;
    std::vector<std::vector<std::uint32_t>> sets;
    for (int i = 0; i < 2 + round % 5; ++i) {
      const std::uint32_t a = rng() % g, b = rng() % g;
      std::vector<std::uint32_t>& s = sets.emplace_back(std::vector<std::uint32_t>{a, b, static_cast<std::uint32_t>(rng() % g)});
      std::sort(s.begin(), s.end());
      s.erase(std::unique(s.begin(), s.end()), s.end());
    }
    // The pair weights the layout maximises: groups sharing a distinct set.
    std::sort(sets.begin(), sets.end());
    sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
    Matrix w(std::size_t{g} * g, 0);
    for (const std::vector<std::uint32_t>& s : sets) {
      for (std::size_t i = 0; i < s.size(); ++i) {
        for (std::size_t j = i + 1; j < s.size(); ++j) ++w[s[i] * g + s[j]], ++w[s[j] * g + s[i]];
      }
    }
    const auto [order, err] = layout_of_token_sets(sets, g);
    ASSERT_TRUE(layout_is_permutation(order, g)) << round;
    ASSERT_EQ(layout::layout_score(w, g, order), layout_brute_force_best(w, g)) << round << err;
    const bool bnb = err.find(" dp_limit=" + std::to_string(*dp) + " using=branch_and_bound_exact\n") != std::string::npos;
    searched += bnb;
    if (*dp >= 8) ASSERT_FALSE(bnb) << err;
  }
  if (*dp == 2) EXPECT_GT(searched, 50u);
}

}  // namespace
}  // namespace quenlor::artifact

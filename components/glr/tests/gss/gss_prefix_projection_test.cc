// Top-prefix projection against the list model: random graphs (from stacks
// and from merges, so with shared segments, cut branches and several
// accumulators) under random partial translations, each value translated at
// most once per call; then the shapes the model cannot see.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "gss_test_util.h"
#include "quenlor/glr/gss/prefix_projection.h"

namespace quenlor::glr {
namespace {

using testing::Gss;
using testing::Model;
using testing::Values;

using Translation = std::map<std::uint32_t, std::uint32_t>;

Model model_project(const Model& m, const Translation& t) {
  Model out;
  for (const auto& [v, a] : m) {
    Values prefix;  // top first
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      auto found = t.find(*it);
      if (found == t.end()) break;
      prefix.push_back(found->second);
    }
    if (prefix.empty()) continue;
    testing::add(out, Values(prefix.rbegin(), prefix.rend()), a);
  }
  return out;
}

// Projects with a counting translation; fails when a value is asked twice.
Gss project(const Gss& g, const Translation& t) {
  std::map<std::uint32_t, int> calls;
  Gss out = map_nonempty_top_prefixes(g, [&](std::uint32_t v) -> std::optional<std::uint32_t> {
    ++calls[v];
    auto found = t.find(v);
    if (found == t.end()) return std::nullopt;
    return found->second;
  });
  for (const auto& [v, n] : calls) EXPECT_EQ(n, 1) << "value " << v << " translated " << n << " times";
  return out;
}

TEST(GssPrefixProjection, MatchesTheListModel) {
  using namespace testing;
  const std::vector<TerminalsDisallowed> pool = {acc({}), acc({{1, 1}}), acc({{1, 2}}), acc({{2, 2}, {1, 1}})};
  std::mt19937 rng(2718);
  int cut_somewhere = 0;
  for (int round = 0; round < 3000; ++round) {
    Model m;
    const int stacks = static_cast<int>(rng() % 8);
    for (int i = 0; i < stacks; ++i) {
      Values v(rng() % 7);
      for (auto& x : v) x = rng() % 6;
      add(m, v, pool[rng() % pool.size()]);
    }
    // Identity, nothing, or a random partial map that often collapses
    // values (so that translated stacks merge).
    Translation t;
    const int kind = round % 5;
    for (std::uint32_t v = 0; v < 6; ++v) {
      if (kind == 0) t[v] = v + 10;
      if (kind >= 2 && rng() % 3 != 0) t[v] = 10 + rng() % 3;
    }
    std::vector<Gss> shapes = {gss_of(m)};
    Gss merged;
    for (const auto& [v, a] : m) merged = merged.merge(Gss::from_single_stack(v, a));
    shapes.push_back(merged);
    for (const Gss& g : shapes) {
      SCOPED_TRACE(::testing::Message() << "round " << round);
      const Model want = model_project(m, t);
      const Gss got = project(g, t);
      ASSERT_EQ(model_of(got), want);
      if (want.size() != m.size()) ++cut_somewhere;
    }
  }
  EXPECT_GT(cut_somewhere, 1000);
}

TEST(GssPrefixProjection, CutsInsideSegmentsAndAtBranches) {
  using namespace testing;
  const TerminalsDisallowed a = acc({{1, 1}});
  // [x=1, y=2, z=3] bottom first under one Interface: 2 and 3 translate,
  // 1 does not, so the run is [2', 3'] over the end node.
  {
    const Gss g = Gss::from_single_stack({1, 2, 3}, a);
    const Gss got = project(g, {{2, 20}, {3, 30}});
    ASSERT_TRUE(got.top()->is_interface());
    const LowerPtr& l = got.top()->interface().lower;
    ASSERT_TRUE(l->is_segment());
    EXPECT_EQ(l->segment().values.to_vector(), (Values{20, 30}));
    EXPECT_TRUE(l->segment().below == new_end_lower());
    EXPECT_EQ(got.top()->interface().acc, a);
  }
  // A top value without translation: the rebuilt segment is the end node,
  // then dropped as an empty prefix; under a top Interface that leaves an
  // Interface over a node holding no stack, not the empty graph.
  {
    const Gss g = Gss::from_single_stack({1, 2, 3}, a);
    const Gss got = project(g, {{1, 10}, {2, 20}});
    EXPECT_FALSE(got.is_empty());
    ASSERT_TRUE(got.top()->is_interface());
    EXPECT_TRUE(lower_holds_no_stack(*got.top()->interface().lower));
    EXPECT_EQ(got.top()->interface().acc, a);
    EXPECT_TRUE(model_of(got).empty());
  }
  // No translation at all under a top branch: the empty graph.
  {
    const std::vector<Gss::Stack> stacks = {{{1, 2}, acc({})}, {{1, 3}, a}};
    const Gss g = Gss::from_stacks(stacks);
    ASSERT_TRUE(g.top()->is_branch());
    EXPECT_TRUE(project(g, {}).is_empty());
  }
  // Stacks cut on an edge below an inner branch end there with the join of
  // the cut children's accumulators and the branch's own end accumulator;
  // the same stacks cut at the top are dropped.
  {
    const TerminalsDisallowed b = acc({{2, 2}});
    const TerminalsDisallowed c = acc({{3, 3}});
    const std::vector<Gss::Stack> stacks = {{{7, 1, 5}, a}, {{8, 2, 5}, b}, {{5}, c}, {{4}, a}};
    const Gss g = Gss::from_stacks(stacks);
    const Gss got = project(g, {{5, 50}});
    EXPECT_EQ(model_of(got), (Model{{{50}, a.merge(b).merge(c)}}));
  }
  // Two children translating to one value merge into one child.
  {
    const std::vector<Gss::Stack> stacks = {{{1, 2}, a}, {{1, 3}, acc({{2, 2}})}};
    const Gss got = project(Gss::from_stacks(stacks), {{1, 10}, {2, 40}, {3, 40}});
    EXPECT_EQ(model_of(got), (Model{{{10, 40}, a.merge(acc({{2, 2}}))}}));
    ASSERT_EQ(got.summary().top_values_count, 1u);
  }
}

// The parser's own accumulator: records joined as alternatives where cut
// stacks meet.
TEST(GssPrefixProjection, ParserAccumulatorJoinsRecords) {
  using P = LeveledGSS<DisallowAlternatives>;
  const DisallowAlternatives x(testing::acc({{1, 1}}));
  const DisallowAlternatives y(testing::acc({{2, 2}}));
  const std::vector<P::Stack> stacks = {{{3, 1}, x}, {{4, 1}, y}};
  const P got = map_nonempty_top_prefixes(P::from_stacks(stacks), [](std::uint32_t v) -> std::optional<std::uint32_t> {
    if (v == 1) return 9;
    return std::nullopt;
  });
  const auto out = got.to_stacks(10);
  ASSERT_TRUE(out.has_value());
  std::vector<P::Stack> want = {{{9}, x.merge(y)}};
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].first, want[0].first);
  EXPECT_EQ((*out)[0].second, want[0].second);
}

}  // namespace
}  // namespace quenlor::glr

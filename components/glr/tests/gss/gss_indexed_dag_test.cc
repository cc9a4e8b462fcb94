#include "quenlor/glr/gss/indexed_dag.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "gss_test_util.h"

namespace quenlor::glr {
namespace {

using testing::acc;
using testing::Gss;
using testing::Model;
using testing::Values;
using Node = IndexedLeveledGssNode<TerminalsDisallowed>;
using Dag = IndexedLeveledGss<TerminalsDisallowed>;

Dag index_all(std::span<const Gss> graphs, IndexedDagScratch<TerminalsDisallowed>& scratch) {
  return indexed_dag_many_reusing(graphs, scratch);
}

// The stacks read back from the records, top-down from `id`, into a model.
void read_back(const Dag& dag, std::uint32_t id, Values above, const TerminalsDisallowed* a, Model& out) {
  const Node& n = dag.nodes.at(id);
  auto ended = [&](const TerminalsDisallowed& with) { testing::add(out, Values(above.rbegin(), above.rend()), with); };
  auto down = [&](std::uint32_t v, std::uint32_t child, const TerminalsDisallowed* with) {
    Values next = above;
    next.push_back(v);
    read_back(dag, child, std::move(next), with, out);
  };
  if (const auto* b = std::get_if<Node::Branch>(&n.data)) {
    if (b->end_acc) ended(*b->end_acc);
    for (const auto& [v, c] : b->children) down(v, c, nullptr);
  } else if (const auto* i = std::get_if<Node::Interface>(&n.data)) {
    read_back(dag, i->lower, above, &i->acc, out);
  } else if (const auto* g = std::get_if<Node::General>(&n.data)) {
    if (g->is_end) ended(*a);
    for (const auto& [v, c] : g->children) down(v, c, a);
  } else {
    const auto& s = std::get<Node::Segment>(n.data);
    for (std::size_t k = s.values.size(); k-- > 0;) above.push_back(s.values[k]);
    read_back(dag, s.below, std::move(above), a, out);
  }
}

std::vector<std::uint32_t> referred(const Node& n) {
  std::vector<std::uint32_t> out;
  if (const auto* b = std::get_if<Node::Branch>(&n.data)) {
    for (const auto& [v, c] : b->children) out.push_back(c);
  } else if (const auto* i = std::get_if<Node::Interface>(&n.data)) {
    out.push_back(i->lower);
  } else if (const auto* g = std::get_if<Node::General>(&n.data)) {
    for (const auto& [v, c] : g->children) out.push_back(c);
  } else {
    out.push_back(std::get<Node::Segment>(n.data).below);
  }
  return out;
}

TEST(GssIndexedDag, SmallShapes) {
  IndexedDagScratch<TerminalsDisallowed> scratch;
  {
    const Gss empty;
    const Dag dag = index_all(std::span(&empty, 1), scratch);
    ASSERT_EQ(dag.nodes.size(), 1u);
    const auto& b = std::get<Node::Branch>(dag.nodes[0].data);
    EXPECT_TRUE(b.children.empty());
    EXPECT_FALSE(b.end_acc);
    EXPECT_EQ(dag.root, 0u);
  }
  {
    const Gss one = Gss::from_single_stack({4, 5, 6}, acc({{1, 2}}));
    const Dag dag = index_all(std::span(&one, 1), scratch);
    ASSERT_EQ(dag.nodes.size(), 3u);
    const auto& end = std::get<Node::General>(dag.nodes[0].data);
    EXPECT_TRUE(end.children.empty());
    EXPECT_TRUE(end.is_end);
    const auto& seg = std::get<Node::Segment>(dag.nodes[1].data);
    EXPECT_EQ(seg.values, (Values{4, 5, 6}));
    EXPECT_EQ(seg.below, 0u);
    EXPECT_EQ(std::get<Node::Interface>(dag.nodes[2].data).lower, 1u);
    EXPECT_EQ(dag.root, 2u);
    EXPECT_EQ(scratch.roots, (std::vector<std::uint32_t>{2}));
  }
  {
    const Dag dag = index_all({}, scratch);
    EXPECT_TRUE(dag.nodes.empty());
    EXPECT_TRUE(scratch.roots.empty());
    EXPECT_EQ(dag.root, 0u);
  }
}

// Graphs sharing lower nodes index them once; the same graph twice gives one
// root; the identity keeps the node and names it.
TEST(GssIndexedDag, SharedNodesAreIndexedOnce) {
  // A branching lower node: a segment above it stays a node of its own.
  const LowerPtr shared =
      new_lower(testing::lower_map({{1, new_end_lower()}, {2, testing::seg({3}, new_end_lower())}}), false);
  const Gss a(new_interface<TerminalsDisallowed>(testing::seg({7}, shared), acc({{0, 1}})));
  const Gss b(new_interface<TerminalsDisallowed>(testing::seg({8}, shared), acc({{0, 2}})));
  IndexedDagScratch<TerminalsDisallowed> scratch;
  const std::vector<Gss> two{a, b};
  const Dag dag = index_all(two, scratch);
  std::size_t shared_records = 0;
  for (const Node& n : dag.nodes) {
    const IndexedLowerIdentity* id = n.lower_identity();
    if (id != nullptr && id->address == shared.address()) {
      ++shared_records;
      EXPECT_EQ(id->node, shared);
    }
  }
  EXPECT_EQ(shared_records, 1u);
  const std::size_t once = dag.nodes.size();
  const std::vector<Gss> twice{a, a};
  const Dag again = index_all(twice, scratch);
  ASSERT_EQ(scratch.roots.size(), 2u);
  EXPECT_EQ(scratch.roots[0], scratch.roots[1]);
  EXPECT_LT(again.nodes.size(), once);  // b's own records are gone
}

// Random graphs: every distinct node once, post-order ids, the stacks of
// every graph read back from its root; records of an earlier call dropped.
TEST(GssIndexedDag, RandomGraphsReadBackTheirStacks) {
  IndexedDagScratch<TerminalsDisallowed> scratch;
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Gss> graphs;
    std::vector<Model> models;
    for (std::uint32_t g = 0, n = 1 + rng() % 3; g < n; ++g) {
      Model m;
      for (std::uint32_t i = 0, k = rng() % 6; i < k; ++i) {
        Values v;
        for (std::uint32_t d = 0, len = rng() % 7; d < len; ++d) v.push_back(rng() % 4);
        testing::add(m, v, acc({{rng() % 2, rng() % 3}}));
      }
      graphs.push_back(testing::gss_of(m));
      models.push_back(testing::model_of(graphs.back()));
    }
    const Dag dag = index_all(graphs, scratch);
    ASSERT_EQ(scratch.roots.size(), graphs.size());
    std::set<std::uintptr_t> lower_seen;
    for (std::uint32_t id = 0; id < dag.nodes.size(); ++id) {
      for (std::uint32_t c : referred(dag.nodes[id])) ASSERT_LT(c, id) << "seed " << seed;
      if (const IndexedLowerIdentity* li = dag.nodes[id].lower_identity()) {
        ASSERT_TRUE(lower_seen.insert(li->address).second) << "seed " << seed;
      }
    }
    for (std::size_t g = 0; g < graphs.size(); ++g) {
      Model back;
      read_back(dag, scratch.roots[g], {}, nullptr, back);
      ASSERT_EQ(back, models[g]) << "seed " << seed << " graph " << g;
    }
  }
}

// A long chain indexes without deep recursion.
TEST(GssIndexedDag, LongChains) {
  Values values(100'000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint32_t>(i % 5);
  Model m;
  testing::add(m, values, acc({}));
  for (std::size_t i = 0; i + 1 < values.size(); i += 9973) {
    Values v(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i));
    v.push_back(9);
    testing::add(m, v, acc({{0, 1}}));
  }
  const Gss g = testing::gss_of(m);
  IndexedDagScratch<TerminalsDisallowed> scratch;
  const Dag dag = index_all(std::span(&g, 1), scratch);
  for (std::uint32_t id = 0; id < dag.nodes.size(); ++id) {
    for (std::uint32_t c : referred(dag.nodes[id])) ASSERT_LT(c, id);
  }
  EXPECT_EQ(dag.root + 1, dag.nodes.size());
}

}  // namespace
}  // namespace quenlor::glr

// Kahn's peel counts the nodes that no cycle reaches; a cycle and whatever
// it reaches stay; acyclicity is a full count.
#include "quenlor/base/topological_peel.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quenlor::base {
namespace {

using Lists = std::vector<std::vector<std::uint32_t>>;

TEST(TopologicalPeel, CountsWhatNoCycleHolds) {
  struct Case {
    const char* name;
    Lists successors;
    std::size_t peeled;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"chain", {{1}, {2}, {}}, 3},
      {"diamond with a repeated edge", {{1, 2}, {3}, {3, 3}, {}}, 4},
      {"self loop", {{0}}, 0},
      {"cycle below a root", {{1}, {2}, {1, 3}, {}}, 1},
      {"cycle beside a chain", {{1}, {}, {3}, {2}}, 2},
  };
  for (const Case& c : cases) {
    const std::size_t peeled = topological_peel_count(c.successors.size(), [&](std::size_t u, auto visit) {
      for (const std::uint32_t v : c.successors[u]) visit(v);
    });
    EXPECT_EQ(peeled, c.peeled) << c.name;
    EXPECT_EQ(is_acyclic(c.successors), peeled == c.successors.size()) << c.name;
  }
  // Edges the caller leaves out are no part of the graph.
  const Lists loop = {{0, 1}, {1}};
  EXPECT_EQ(topological_peel_count(2, [&](std::size_t u, auto visit) {
              for (const std::uint32_t v : loop[u]) {
                if (v != u) visit(v);
              }
            }),
            2u);
}

}  // namespace
}  // namespace quenlor::base

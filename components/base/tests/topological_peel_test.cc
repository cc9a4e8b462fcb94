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

// The order: roots ascending, then first in, first out; a node on or below a
// cycle never joins. Buffers kept from a larger peel give the same order.
TEST(TopologicalPeel, OrderIsFirstInFirstOutAndBuffersCarryNothing) {
  struct Case {
    const char* name;
    Lists successors;
    std::vector<std::uint32_t> order;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"two roots", {{2}, {2}, {}}, {0, 1, 2}},
      {"breadth before depth", {{1, 2}, {3}, {}, {}}, {0, 1, 2, 3}},
      {"diamond with a repeated edge", {{1, 2}, {3}, {3, 3}, {}}, {0, 1, 2, 3}},
      {"cycle below a root", {{1}, {2}, {1, 3}, {}}, {0}},
  };
  const auto peel = [](const Lists& successors) {
    return [&successors](std::size_t u, auto visit) {
      for (const std::uint32_t v : successors[u]) visit(v);
    };
  };
  std::vector<std::size_t> incoming;
  std::vector<std::uint32_t> order;
  const Lists larger = {{}, {}, {}, {}, {}, {}, {}, {}};
  for (const Case& c : cases) {
    EXPECT_EQ(topological_order(c.successors.size(), peel(c.successors)), c.order) << c.name;
    topological_order_into(larger.size(), peel(larger), incoming, order);
    topological_order_into(c.successors.size(), peel(c.successors), incoming, order);
    EXPECT_EQ(order, c.order) << c.name;
  }
}

}  // namespace
}  // namespace quenlor::base

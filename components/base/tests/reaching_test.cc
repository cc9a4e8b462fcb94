// The nodes that reach a mark: along chains, through cycles, never from a
// node only reached by a marked one.
#include "quenlor/base/reaching.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quenlor::base {
namespace {

using Lists = std::vector<std::vector<std::uint32_t>>;

TEST(NodesReaching, FollowsEdgesBackFromTheMarks) {
  struct Case {
    const char* name;
    Lists successors;
    std::vector<bool> marked;
    std::vector<bool> reaching;
  };
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"no mark", {{1}, {}}, {false, false}, {false, false}},
      {"chain to the mark", {{1}, {2}, {}}, {false, false, true}, {true, true, true}},
      {"past the mark", {{1}, {2}, {}}, {false, true, false}, {true, true, false}},
      {"cycle with no way out", {{1}, {0}, {}}, {false, false, true}, {false, false, true}},
      {"cycle leading out", {{1}, {0, 2}, {}}, {false, false, true}, {true, true, true}},
      {"repeated edge and self loop", {{0, 1, 1}, {}}, {false, true}, {true, true}},
  };
  for (const Case& c : cases) {
    const std::vector<bool> got = nodes_reaching(c.successors.size(), c.marked, [&](std::size_t u, auto visit) {
      for (const std::uint32_t v : c.successors[u]) visit(v);
    });
    EXPECT_EQ(got, c.reaching) << c.name;
  }
}

}  // namespace
}  // namespace quenlor::base

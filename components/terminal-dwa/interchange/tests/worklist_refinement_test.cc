// The worklist refinement against a brute-force fixed point, and the
// renumbering by first appearance.
#include "terminal_interchange/worklist_refinement.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace quenlor::terminal_dwa::terminal_interchange {
namespace {

// D states over a few bytes, each byte present with probability 1/2 and
// going to a random live state; a missing byte leads to the dead state D.
RestrictedTopology random_topology(std::mt19937& rng, std::uint32_t D, const std::vector<std::uint8_t>& bytes) {
  RestrictedTopology t;
  t.dead_state = D;
  t.row_offsets.push_back(0);
  for (std::uint32_t s = 0; s < D; ++s) {
    for (std::uint8_t b : bytes) {
      if (rng() % 2 == 0) t.transitions.push_back({b, static_cast<std::uint32_t>(rng() % D)});
    }
    t.row_offsets.push_back(static_cast<std::uint32_t>(t.transitions.size()));
  }
  t.row_offsets.push_back(static_cast<std::uint32_t>(t.transitions.size()));
  return t;
}

// Refines by full signatures until nothing splits: per node its class and,
// per byte, the class it reaches (the dead state's where it has no edge).
std::vector<std::uint32_t> brute_force(const RestrictedTopology& t, std::vector<std::uint32_t> cls) {
  const std::uint32_t D = t.dead_state;
  while (true) {
    std::map<std::vector<std::uint32_t>, std::uint32_t> ids;
    std::vector<std::uint32_t> next(cls.size());
    for (std::uint32_t s = 0; s <= D; ++s) {
      std::vector<std::uint32_t> signature(257, cls[D]);
      signature[256] = cls[s];
      if (s < D) {
        for (const TopologyTransition& e : t.row(s)) signature[e.byte] = cls[e.destination];
      }
      next[s] = ids.try_emplace(signature, static_cast<std::uint32_t>(ids.size())).first->second;
    }
    if (canonicalize(next).first == canonicalize(cls).first) return next;
    cls = std::move(next);
  }
}

TEST(WorklistRefinement, BothFormsReachTheBruteForceFixedPoint) {
  std::mt19937 rng(7);
  // Shapes: few bytes (many equal rows), spread bytes, a single colour and
  // colourings with gaps in their ids.
  const std::vector<std::vector<std::uint8_t>> byte_sets = {{'a'}, {'a', 'b'}, {0, 'x', 200, 255}};
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t D = 1 + static_cast<std::uint32_t>(rng() % 12);
    const RestrictedTopology t = random_topology(rng, D, byte_sets[round % byte_sets.size()]);
    const std::uint32_t classes = 1 + static_cast<std::uint32_t>(rng() % 3);
    std::vector<std::uint32_t> initial(D + 1);
    for (std::uint32_t& c : initial) c = static_cast<std::uint32_t>(rng() % classes);
    const ReverseEdges reverse = reverse_edges(t, 1);
    const std::vector<std::uint32_t> expected = canonicalize(brute_force(t, initial)).first;
    EXPECT_EQ(canonicalize(refine_in_place(reverse, initial, classes, D)).first, expected) << "round " << round;
    EXPECT_EQ(canonicalize(refine_plainly(reverse, initial, classes, D)).first, expected) << "round " << round;
  }
}

TEST(WorklistRefinement, CanonicalizeNumbersByFirstAppearance) {
  struct Case {
    std::vector<std::uint32_t> colours, ids, firsts;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{5, 5, 2, 5, 0}, {0, 0, 1, 0, 2}, {0, 2, 4}},
      // Ids far above the node count take the hashed road.
      {{4000000000u, 7, 4000000000u, 1u << 31}, {0, 1, 0, 2}, {0, 1, 3}},
  };
  for (const Case& c : cases) {
    const auto [ids, firsts] = canonicalize(c.colours);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(firsts, c.firsts);
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa::terminal_interchange

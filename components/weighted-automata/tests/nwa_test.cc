#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "quenlor/weight/intern.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::weighted_automata {
namespace {

Weight some_weight() { return Weight::from_uniform(0, 3, weight::TokenSet::from_ranges({{1, 2}})); }

NWA three_states() {
  NWA a;
  for (int i = 0; i < 3; ++i) a.add_state();
  a.add_transition(0, 1, 2, some_weight());
  a.set_start_states({0});
  return a;
}

NWA other_with_starts_0_2() {
  NWA b;
  for (int i = 0; i < 3; ++i) b.add_state();
  b.add_transition(1, 7, 0, some_weight());
  b.add_epsilon(2, 1, some_weight());
  b.set_final_weight(2, some_weight());
  b.set_start_states({0, 2});
  return b;
}

TEST(Nwa, AppendAndUnionRenumberTheOtherAutomaton) {
  NWA a = three_states();
  EXPECT_EQ(a.append_with_body(other_with_starts_0_2()), (std::vector<std::uint32_t>{3, 5}));
  ASSERT_EQ(a.states().size(), 6u);
  EXPECT_EQ(a.start_states(), std::vector<std::uint32_t>{0});
  ASSERT_EQ(a.states()[4].transitions.at(7).size(), 1u);
  EXPECT_EQ(a.states()[4].transitions.at(7)[0].target, 3u);
  EXPECT_EQ(a.states()[5].epsilons[0].target, 4u);
  EXPECT_TRUE(a.states()[5].final_weight.has_value());
  EXPECT_EQ(a.num_transitions(), 3u);

  NWA fresh = three_states();
  EXPECT_EQ(fresh.union_in_place(other_with_starts_0_2(), fresh.body()), (std::vector<std::uint32_t>{0, 3, 5}));
  EXPECT_EQ(fresh.start_states(), std::vector<std::uint32_t>{0});
}

TEST(Nwa, WhichMutatorsClearTheGraphCaches) {
  struct Case {
    const char* name;
    std::function<void(NWA&)> mutate;
    bool clears;
  };
  const std::vector<Case> cases = {
      {"add_state", [](NWA& a) { a.add_state(); }, false},
      {"set_final_weight", [](NWA& a) { a.set_final_weight(0, some_weight()); }, false},
      {"set_start_states", [](NWA& a) { a.set_start_states({1, 1}); }, false},
      {"add_transition", [](NWA& a) { a.add_transition(0, 4, 1, some_weight()); }, true},
      {"add_transition out of range", [](NWA& a) { a.add_transition(3, 4, 1, some_weight()); }, true},
      {"add_epsilon", [](NWA& a) { a.add_epsilon(1, 2, some_weight()); }, true},
      {"add_epsilon out of range", [](NWA& a) { a.add_epsilon(9, 2, some_weight()); }, true},
      {"append_with_body", [](NWA& a) { a.append_with_body(NWA()); }, true},
      {"union_in_place", [](NWA& a) { a.union_in_place(NWA(), {}); }, true},
  };
  for (const Case& c : cases) {
    NWA a = three_states();
    a.num_transitions();
    a.is_acyclic();
    c.mutate(a);
    EXPECT_EQ(a.transition_count_cached(), !c.clears) << c.name;
    EXPECT_EQ(a.acyclicity_cached(), !c.clears) << c.name;
  }
  // An out-of-range source changes no state.
  NWA a = three_states();
  a.add_transition(3, 4, 1, some_weight());
  EXPECT_EQ(a.num_transitions(), 1u);
}

TEST(Nwa, GraphQueries) {
  NWA empty;
  EXPECT_TRUE(empty.is_acyclic());
  EXPECT_EQ(empty.num_transitions(), 0u);

  NWA eps = three_states();
  eps.add_epsilon(1, 1, some_weight());
  EXPECT_FALSE(eps.is_acyclic());
  NWA loop = three_states();
  loop.add_transition(2, 9, 2, some_weight());
  EXPECT_FALSE(loop.is_acyclic());
  NWA cycle = three_states();
  cycle.add_epsilon(2, 0, some_weight());
  EXPECT_FALSE(cycle.is_acyclic());

  // A target beyond the states counts as a transition, never as a cycle;
  // a repeated edge is stored twice.
  NWA out = three_states();
  out.add_transition(0, 1, 7, some_weight());
  out.add_transition(0, 1, 7, some_weight());
  EXPECT_TRUE(out.is_acyclic());
  EXPECT_EQ(out.num_transitions(), 3u);
  EXPECT_EQ(out.states()[0].transitions.at(1).size(), 3u);

  // Clones carry filled caches and only those.
  const NWA before = out;
  NWA unfilled = three_states();
  const NWA copy_unfilled = unfilled;
  EXPECT_FALSE(copy_unfilled.transition_count_cached());
  EXPECT_FALSE(copy_unfilled.acyclicity_cached());
  EXPECT_TRUE(before.transition_count_cached());
  EXPECT_TRUE(before.acyclicity_cached());
}

}  // namespace
}  // namespace quenlor::weighted_automata

namespace quenlor::weighted_automata {
namespace {

// State i's identity, readable back from its final weight's range.
NWAState marked(std::uint32_t i) {
  NWAState s;
  s.final_weight = Weight::from_uniform(i, i + 1, weight::TokenSet::from_ranges({{1, 2}}));
  return s;
}

bool same_states(const NwaStates& paged, const std::vector<NWAState>& reference) {
  if (paged.size() != reference.size()) return false;
  std::size_t i = 0;
  for (const NWAState& s : paged) {
    if (s.final_weight != reference[i].final_weight) return false;
    if (s.transitions.size() != reference[i].transitions.size() || s.epsilons.size() != reference[i].epsilons.size()) {
      return false;
    }
    ++i;
  }
  return i == reference.size();
}

// Edge lists, one edge kept inline, against plain vectors doing the same
// steps: states added while lists fill, labels inserted around filled ones
// (moving them inside the map), edges dropped, and the whole NWA copied,
// moved, paged and taken apart.
TEST(Nwa, EdgeListsMatchAReferenceThroughGrowthAndCopies) {
  using Ref = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (target, weight number)
  struct RefState {
    std::map<std::int32_t, Ref> labels;
    Ref epsilons;
  };
  std::vector<Weight> weights;
  for (std::uint32_t k = 0; k < 5; ++k) {
    weights.push_back(Weight::from_uniform(k, k + 1, weight::TokenSet::from_ranges({{k, k + 1}})));
  }
  auto same_list = [&](const NwaEdges& got, const Ref& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i].target != want[i].first || !(got[i].weight == weights[want[i].second])) return false;
    }
    return true;
  };
  auto same = [&](const NwaStates& states, const std::vector<RefState>& ref) {
    if (states.size() != ref.size()) return false;
    for (std::size_t s = 0; s < ref.size(); ++s) {
      if (!same_list(states[s].epsilons, ref[s].epsilons)) return false;
      if (states[s].transitions.size() != ref[s].labels.size()) return false;
      for (const auto& [label, list] : ref[s].labels) {
        const auto it = states[s].transitions.find(label);
        if (it == states[s].transitions.end() || !same_list(it->second, list)) return false;
      }
    }
    return true;
  };
  std::mt19937 rng(7);
  NWA nwa;
  std::vector<RefState> ref;
  for (int step = 0; step < 4000; ++step) {
    const std::uint32_t r = rng() % 16;
    if (ref.empty() || r < 2) {
      nwa.add_state();
      ref.emplace_back();
      continue;
    }
    const auto s = static_cast<std::uint32_t>(rng() % ref.size());
    const auto target = static_cast<std::uint32_t>(rng() % ref.size());
    const std::uint32_t w = rng() % weights.size();
    if (r < 5) {
      nwa.add_epsilon(s, target, weights[w]);
      ref[s].epsilons.emplace_back(target, w);
    } else if (r < 15) {
      const auto label = static_cast<std::int32_t>(rng() % 40) - 4;
      nwa.add_transition(s, label, target, weights[w]);
      ref[s].labels[label].emplace_back(target, w);
    } else {
      // Drop one weight's edges from every list of s, as the rewrites do.
      auto& state = nwa.states_mut()[s];
      erase_edges_if(state.epsilons, [&](const NwaEdge& e) { return e.weight == weights[w]; });
      std::erase_if(ref[s].epsilons, [&](const auto& e) { return e.second == w; });
      for (auto& [label, edges] : state.transitions) {
        erase_edges_if(edges, [&](const NwaEdge& e) { return e.weight == weights[w]; });
        std::erase_if(ref[s].labels[label], [&](const auto& e) { return e.second == w; });
      }
    }
  }
  ASSERT_TRUE(same(nwa.states(), ref));
  std::size_t edges = 0;
  for (const RefState& st : ref) {
    edges += st.epsilons.size();
    for (const auto& [label, list] : st.labels) edges += list.size();
  }
  EXPECT_EQ(nwa.num_transitions(), edges);

  NWA copy = nwa;
  NWA moved = std::move(copy);
  EXPECT_TRUE(same(moved.states(), ref));
  NwaStates paged = moved.states();
  paged.resize_unwritten(ref.size() + 3 * NwaStates::kPageStates);
  paged.resize(ref.size());
  EXPECT_TRUE(same(paged, ref));
  auto [states, starts] = std::move(nwa).into_parts();
  EXPECT_TRUE(same(NwaStates(std::move(states)), ref));
}

// The paged table against a vector doing the same steps, across page
// boundaries, with the pages each step leaves allocated.
TEST(NwaStates, MatchesAVectorAndAllocatesOnlyWrittenPages) {
  constexpr std::size_t P = NwaStates::kPageStates;
  struct Step {
    const char* name;
    std::function<void(NwaStates&, std::vector<NWAState>&)> apply;
    std::size_t pages;
  };
  const std::vector<Step> steps = {
      {"grow unwritten", [](auto& p, auto& v) { p.resize_unwritten(10 * P + 3), v.resize(10 * P + 3); }, 0},
      {"const reads", [](auto& p, auto&) { (void)std::as_const(p)[5 * P].epsilons.size(); }, 0},
      {"write two states of one page",
       [](auto& p, auto& v) { p[3 * P + 1] = marked(1), v[3 * P + 1] = marked(1), p[3 * P + 2] = marked(2),
                              v[3 * P + 2] = marked(2); }, 1},
      {"write the last state", [](auto& p, auto& v) { p.back() = marked(9), v.back() = marked(9); }, 2},
      {"push an empty state", [](auto& p, auto& v) { p.emplace_back(), v.emplace_back(); }, 2},
      {"push a written state", [](auto& p, auto& v) { p.push_back(marked(7)), v.push_back(marked(7)); }, 2},
      {"shrink into a written page", [](auto& p, auto& v) { p.resize(3 * P + 2), v.resize(3 * P + 2); }, 1},
      {"grow over the dropped tail", [](auto& p, auto& v) { p.resize(4 * P), v.resize(4 * P); }, 1},
      {"shrink to nothing", [](auto& p, auto& v) { p.resize(0), v.resize(0); }, 0},
  };
  NwaStates paged;
  std::vector<NWAState> reference;
  for (const Step& step : steps) {
    step.apply(paged, reference);
    EXPECT_TRUE(same_states(paged, reference)) << step.name;
    EXPECT_EQ(paged.allocated_pages(), step.pages) << step.name;
  }
}

// A dense table and the pages it moves into, copied, moved and back to a
// vector.
TEST(NwaStates, CopiesMovesAndVectorsKeepTheStates) {
  std::vector<NWAState> reference(3 * NwaStates::kPageStates);
  reference[1] = marked(1);
  reference[reference.size() - 1] = marked(2);
  NwaStates dense(reference);
  EXPECT_FALSE(dense.paged());
  NwaStates paged = dense;
  paged.resize_unwritten(reference.size() + 1);
  reference.emplace_back();
  EXPECT_TRUE(paged.paged());
  EXPECT_EQ(paged.allocated_pages(), 2u);  // the middle page holds only empty states
  EXPECT_TRUE(same_states(paged, reference));
  NwaStates copy = paged;
  copy[1] = marked(5);
  EXPECT_TRUE(same_states(paged, reference));
  NwaStates moved = std::move(copy);
  EXPECT_EQ(moved[1].final_weight, marked(5).final_weight);
  EXPECT_TRUE(same_states(NwaStates(std::move(paged).into_vector()), reference));
  EXPECT_TRUE(paged.empty());
}

// Threads writing distinct states of pages nobody allocated yet each keep
// their write (a page is published once).
TEST(NwaStates, ConcurrentWritesToFreshPagesAllLand) {
  constexpr std::uint32_t n = 4096;
  NwaStates paged;
  paged.resize_unwritten(n);
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&paged, t] {
      for (std::uint32_t i = t; i < n; i += 4) paged[i] = marked(i);
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(paged[i].final_weight, marked(i).final_weight) << i;
}

}  // namespace
}  // namespace quenlor::weighted_automata

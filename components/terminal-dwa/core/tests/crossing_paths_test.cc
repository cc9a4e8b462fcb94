// The crossing-path filter against the word-by-word definition on random
// acyclic DWAs: crossing words keep their weight, the others are gone, and
// the result is acyclic and trimmed.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/scope/crossing_paths.h"

namespace quenlor::terminal_dwa::postprocess {
namespace {

using weight::Weight;
using weighted_automata::DWA;

Weight random_weight(std::mt19937& rng) {
  if (rng() % 4 == 0) return Weight::all();
  const std::uint32_t lo = rng() % 4;
  return Weight::from_token_set_for_tsid(rng() % 2, weight::RangeSet::from_ranges({{lo, lo + rng() % 3}}));
}

// States 0..n-1 with edges only upwards, labels 0..4.
DWA random_acyclic(std::mt19937& rng) {
  DWA dwa;
  const std::uint32_t n = 1 + rng() % 7;
  for (std::uint32_t s = 1; s < n; ++s) dwa.add_state();
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    for (std::int32_t label = 0; label < 5; ++label) {
      if (rng() % 2 == 0) dwa.add_transition(s, label, s + 1 + rng() % (n - 1 - s), random_weight(rng));
    }
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 2 == 0) dwa.set_final_weight(s, random_weight(rng));
  }
  return dwa;
}

void words(std::vector<std::int32_t>& word, std::size_t max_len, const auto& visit) {
  visit(word);
  if (word.size() == max_len) return;
  for (std::int32_t label = 0; label < 5; ++label) {
    word.push_back(label);
    words(word, max_len, visit);
    word.pop_back();
  }
}

// Every state is reachable from the start and reaches a final weight.
bool trimmed(const DWA& dwa) {
  const std::size_t n = dwa.states.size();
  std::vector<bool> reach(n, false), live(n, false);
  std::vector<std::uint32_t> stack{dwa.start_state};
  reach[dwa.start_state] = true;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    for (const auto& [label, arc] : dwa.states[s].transitions.view()) {
      if (!reach[arc.target]) reach[arc.target] = true, stack.push_back(arc.target);
    }
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (std::uint32_t s = 0; s < n; ++s) {
      bool l = dwa.states[s].final_weight.has_value();
      for (const auto& [label, arc] : dwa.states[s].transitions.view()) l = l || live[arc.target];
      if (l && !live[s]) live[s] = true, changed = true;
    }
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    if (!reach[s] || !live[s]) return false;
  }
  return true;
}

TEST(CrossingPaths, KeepsExactlyTheCrossingWords) {
  std::mt19937 rng(11);
  // Terminals 0..3 owned by components 0, 1, 0, 1; label 4 lies past the table.
  const std::vector<std::uint32_t> owners{0, 1, 0, 1};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const DWA dwa = random_acyclic(rng);
    const std::uint32_t start = rng() % 2;
    const DWA filtered = filter_dwa_to_crossing_paths(dwa, owners, start);
    EXPECT_TRUE(filtered.compute_is_acyclic());
    if (filtered.states.size() > 1 || filtered.states[0].final_weight) EXPECT_TRUE(trimmed(filtered));
    std::vector<std::int32_t> word;
    words(word, 6, [&](const std::vector<std::int32_t>& w) {
      const bool crosses = std::any_of(w.begin(), w.end(), [&](std::int32_t l) {
        return static_cast<std::size_t>(l) >= owners.size() || owners[l] != start;
      });
      const Weight expect = crosses ? dwa.eval_word(w) : Weight::empty();
      ASSERT_EQ(filtered.eval_word(w), expect);
    });
  }
}

TEST(CrossingPaths, NothingCrossingLeavesTheEmptyAutomaton) {
  DWA dwa;
  dwa.add_state();
  dwa.add_transition(0, 0, 1, Weight::all());
  dwa.set_final_weight(0, Weight::all());
  dwa.set_final_weight(1, Weight::all());
  const std::vector<std::uint32_t> owners{0};
  const DWA filtered = filter_dwa_to_crossing_paths(dwa, owners, 0);
  ASSERT_EQ(filtered.states.size(), 1u);
  EXPECT_EQ(filtered.num_transitions(), 0u);
  EXPECT_FALSE(filtered.states[0].final_weight);
  // Owned by another component, the one label crosses; the empty word does not.
  const DWA other = filter_dwa_to_crossing_paths(dwa, owners, 1);
  EXPECT_EQ(other.eval_word({}), Weight::empty());
  EXPECT_EQ(other.eval_word({0}), Weight::all());

  DWA negative;
  negative.add_state();
  negative.add_transition(0, -1, 1, Weight::all());
  EXPECT_THROW((void)filter_dwa_to_crossing_paths(negative, owners, 0), InternalInvariantViolation);
}

}  // namespace
}  // namespace quenlor::terminal_dwa::postprocess

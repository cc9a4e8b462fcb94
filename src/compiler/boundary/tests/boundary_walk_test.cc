// The finishing steps of scoped boundary builds: the scoped adjacency
// against the word-by-word definition in both restoration modes, the
// empty-language case, the fresh-dead-class proof and component blocks.
#include <gtest/gtest.h>

#include <random>

#include "compiler/boundary/walk/walk.h"
#include "quenlor/invariant/invariant.h"
#include "compiler/tests/test_env.h"

namespace quenlor::compiler::boundary_walk {
namespace {

using weight::RangeSet;
using weight::Weight;
using weighted_automata::DWA;

Weight tokens_at(std::uint32_t tsid, std::uint32_t lo, std::uint32_t hi) {
  return Weight::from_token_set_for_tsid(tsid, RangeSet::from_ranges({{lo, hi}}));
}

DWA random_acyclic(std::mt19937& rng) {
  DWA dwa;
  const std::uint32_t n = 2 + rng() % 6;
  for (std::uint32_t s = 1; s < n; ++s) dwa.add_state();
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    for (std::int32_t label = 0; label < 4; ++label) {
      if (rng() % 2 == 0) {
        const std::uint32_t lo = rng() % 4;
        dwa.add_transition(s, label, s + 1 + rng() % (n - 1 - s), tokens_at(rng() % 2, lo, lo + rng() % 3));
      }
    }
  }
  for (std::uint32_t s = 1; s < n; ++s) {
    if (rng() % 2 == 0) dwa.set_final_weight(s, Weight::all());
  }
  return dwa;
}

bool same(const DWA& a, const DWA& b) { return a.start_state == b.start_state && a.states == b.states; }

artifact::InternalIdMap six_tokens() {
  artifact::InternalIdMap map;
  map.tokenizer_states = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1}, 2);
  map.vocab_tokens = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 2, 3, 4, 5}, 6);
  return map;
}

void each_word(std::vector<std::int32_t>& word, std::size_t max_len, const auto& visit) {
  visit(word);
  if (word.size() == max_len) return;
  for (std::int32_t label = 0; label < 4; ++label) {
    word.push_back(label);
    each_word(word, max_len, visit);
    word.pop_back();
  }
}

TEST(BoundaryWalk, ScopedAdjacencyRemovesExcludedPairs) {
  std::mt19937 rng(8);
  for (const char* mode : {"1", "0"}) {
    testing::ScopedEnv quotient("QUENLOR_BOUNDARY_FOLLOW_ROW_QUOTIENT", mode);
    int kept = 0;
    for (int round = 0; round < 200; ++round) {
      SCOPED_TRACE(round);
      const DWA dwa = random_acyclic(rng);
      std::map<std::uint32_t, base::BitSet> rows;
      for (std::uint32_t t = 0; t < 4; ++t) {
        if (rng() % 2) continue;
        base::BitSet row(4);
        for (std::uint32_t u = 0; u < 4; ++u) {
          if (rng() % 3 == 0) row.set(u);
        }
        rows.emplace(t, row);
      }
      BuiltBoundaryShardWalk walk;
      walk.output.id_map = six_tokens();
      walk.output.dwa = dwa;
      walk.output.profile.covers_vocabulary = true;
      walk.tokens = accepted_tokens(dwa, walk.output.id_map, BoundarySettings::read());
      const std::set<std::uint32_t> before = walk.tokens;
      apply_scoped_adjacency(walk, rows, 4, BoundarySettings::read());
      EXPECT_FALSE(walk.output.profile.covers_vocabulary);
      EXPECT_EQ(walk.output.profile.accepted_token_count, walk.tokens.size());
      auto expected = [&](const std::vector<std::int32_t>& w) {
        for (std::size_t k = 0; k + 1 < w.size(); ++k) {
          auto it = rows.find(static_cast<std::uint32_t>(w[k]));
          if (it != rows.end() && it->second.get(static_cast<std::uint32_t>(w[k + 1]))) return Weight::empty();
        }
        return dwa.eval_word(w);
      };
      // Paths have at most six labels, so these words are the whole language.
      bool any = false;
      std::vector<std::int32_t> word;
      each_word(word, 6, [&](const std::vector<std::int32_t>& w) { any |= !expected(w).is_empty(); });
      if (!any) {
        // No token survives: the walk keeps its automaton and tokens.
        EXPECT_EQ(walk.tokens, before);
        EXPECT_TRUE(same(walk.output.dwa, dwa));
        continue;
      }
      ++kept;
      each_word(word, 6, [&](const std::vector<std::int32_t>& w) { ASSERT_EQ(walk.output.dwa.eval_word(w), expected(w)); });
    }
    EXPECT_GT(kept, 0) << mode;
  }
}

TEST(BoundaryWalk, FinalizeAndDeadClass) {
  DWA nothing;
  nothing.add_state();
  nothing.add_transition(0, 0, 1, tokens_at(0, 1, 1));
  for (bool first : {true, false}) {
    const FinalizedDwa done = finalize_boundary_terminal_dwa(nothing, six_tokens(), first, BoundarySettings{});
    EXPECT_TRUE(done.tokens.empty());
    EXPECT_TRUE(same(done.dwa, DWA()));
  }

  struct Case {
    const char* name;
    DWA dwa;
    std::uint32_t c;
    bool root_bound;
    bool dead;
  };
  DWA bare;
  DWA final_low;
  final_low.set_final_weight(0, tokens_at(1, 0, 3));
  DWA full_edge;
  full_edge.add_state();
  full_edge.add_transition(0, 0, 1, Weight::all());
  full_edge.set_final_weight(1, tokens_at(0, 0, 0));
  DWA full_support;
  full_support.add_state();
  full_support.add_transition(0, 0, 1, Weight::all());
  full_support.set_final_weight(1, Weight::all());
  DWA deep;
  deep.add_state();
  deep.add_state();
  deep.add_transition(0, 0, 1, tokens_at(0, 0, 5).union_with(tokens_at(4, 0, 0)));
  deep.add_transition(1, 0, 2, tokens_at(4, 0, 0));
  deep.set_final_weight(2, Weight::all());
  const std::vector<Case> cases = {
      {"bare start", bare, 2, true, true},
      {"final below c", final_low, 2, true, true},
      {"final reaching c", final_low, 1, true, false},
      {"full start edge, narrow support", full_edge, 2, true, true},
      {"full support", full_support, 2, true, false},
      {"support reaches c behind the start", deep, 2, true, false},
      {"support reaches c behind the start, no bound", deep, 2, false, false},
      {"class past every weight", deep, 5, false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(proves_fresh_dead_class(c.dwa, c.c, c.root_bound), c.dead) << c.name;
}

TEST(BoundaryWalk, ComponentBlocks) {
  EXPECT_EQ(commit_states_for_component({0, 2}, 0, 1, 4), std::vector<bool>(4, false));
  EXPECT_EQ(commit_states_for_component({0, 2}, 2, 1, 4), (std::vector<bool>{false, false, true, true}));
  EXPECT_THROW((void)commit_states_for_component({0, 2}, 3, 1, 4), InternalInvariantViolation);
  EXPECT_THROW((void)commit_states_for_component({0, 2}, 1, 2, 4), InternalInvariantViolation);
}

}  // namespace
}  // namespace quenlor::compiler::boundary_walk

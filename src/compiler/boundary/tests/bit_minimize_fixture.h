// Small random acyclic DWAs over explicit pairs, and the check that two
// automata give every label word the same weight, for the boundary bit
// minimizer's tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::compiler::testing {

using weight::Weight;
using weighted_automata::DWA;

using PairList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

inline Weight weight_of_pairs(const PairList& pairs) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> by_tsid;
  for (const auto& [tsid, token] : pairs) by_tsid[tsid].push_back(token);
  std::vector<std::pair<std::uint32_t, weight::TokenSet>> sets;
  for (const auto& [tsid, tokens] : by_tsid) sets.emplace_back(tsid, weight::TokenSet::from_values(tokens));
  return Weight::from_per_tsid_token_sets(std::move(sets));
}

// A random subset of tsids [0, tsids) x tokens [0, tokens), each pair kept
// with probability `density`.
inline Weight random_weight(std::mt19937& rng, std::uint32_t tsids, std::uint32_t tokens, double density) {
  std::bernoulli_distribution keep(density);
  PairList pairs;
  for (std::uint32_t s = 0; s < tsids; ++s) {
    for (std::uint32_t t = 0; t < tokens; ++t) {
      if (keep(rng)) pairs.emplace_back(s, t);
    }
  }
  return weight_of_pairs(pairs);
}

struct RandomDwaShape {
  std::uint32_t max_states = 8;
  std::int32_t labels = 3;
  std::uint32_t tsids = 2;
  std::uint32_t tokens = 6;
  // Distinct weights drawn from; a small pool makes equal rows and merges.
  std::size_t weight_pool = 6;
};

// Edges only go to higher state ids, so the automaton is acyclic; the start
// is state 0.
inline DWA random_acyclic_dwa(std::mt19937& rng, const RandomDwaShape& shape) {
  std::vector<Weight> pool;
  for (std::size_t i = 0; i < shape.weight_pool; ++i) pool.push_back(random_weight(rng, shape.tsids, shape.tokens, 0.6));
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  const std::uint32_t n = std::uniform_int_distribution<std::uint32_t>(1, shape.max_states)(rng);
  DWA dwa;
  dwa.states.assign(n, weighted_automata::DWAState{});
  std::bernoulli_distribution coin(0.5);
  for (std::uint32_t q = 0; q < n; ++q) {
    if (coin(rng) || q + 1 == n) dwa.states[q].final_weight = pool[pick(rng)];
    if (q + 1 == n) continue;
    std::uniform_int_distribution<std::uint32_t> target(q + 1, n - 1);
    for (std::int32_t label = 0; label < shape.labels; ++label) {
      if (coin(rng)) dwa.add_transition(q, label, target(rng), pool[pick(rng)]);
    }
  }
  dwa.invalidate_graph_caches();
  return dwa;
}

// Every label word that has a path in `dwa`.
inline void collect_words(const DWA& dwa, std::set<std::vector<std::int32_t>>& words) {
  std::vector<std::pair<std::uint32_t, std::vector<std::int32_t>>> stack{{dwa.start_state, {}}};
  while (!stack.empty()) {
    auto [q, word] = std::move(stack.back());
    stack.pop_back();
    words.insert(word);
    if (q >= dwa.states.size()) continue;
    auto entries = dwa.states[q].transitions.entries();
    while (const auto e = entries.next()) {
      std::vector<std::int32_t> next = word;
      next.push_back(e->label);
      stack.emplace_back(e->target, std::move(next));
    }
  }
}

// Both automata give every word with a path in either the same weight.
inline ::testing::AssertionResult same_word_weights(const DWA& expected, const DWA& actual) {
  std::set<std::vector<std::int32_t>> words;
  collect_words(expected, words);
  collect_words(actual, words);
  for (const std::vector<std::int32_t>& word : words) {
    const Weight a = expected.eval_word(word);
    const Weight b = actual.eval_word(word);
    if (!(a == b)) {
      std::ostringstream os;
      os << "word [";
      for (const std::int32_t l : word) os << l << ' ';
      os << "]: expected " << a << ", got " << b;
      return ::testing::AssertionFailure() << os.str();
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quenlor::compiler::testing

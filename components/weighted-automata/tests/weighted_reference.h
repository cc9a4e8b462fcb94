// Brute-force reference for weighted automata on explicit pair sets, and a
// generator of small random acyclic NWAs.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "../../weight/tests/test_support.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/equivalence.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::weighted_automata::testing {

// A weight as its pairs, sorted; the full weight is kept as a flag.
using PairList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
struct PairSet {
  bool full = false;
  PairList pairs;
  bool empty() const { return !full && pairs.empty(); }
  friend bool operator==(const PairSet&, const PairSet&) = default;
};

// The weight that gives tokens lo..hi to TSIDs start..end.
inline Weight uniform(std::uint32_t start, std::uint32_t end, std::uint32_t lo, std::uint32_t hi) {
  return Weight::from_uniform(start, end, weight::TokenSet::from_ranges({{lo, hi}}));
}

inline PairSet model(const Weight& w) {
  if (w.is_full()) return {true, {}};
  const weight::testing::Pairs pairs = weight::testing::pairs_of(w);
  return {false, PairList(pairs.begin(), pairs.end())};
}

// The model of an automaton's own weight, memoised by identity (the memo
// keeps the weight alive, so an address is never reused).
inline const PairSet& edge_model(const Weight& w) {
  thread_local std::map<std::uintptr_t, std::pair<Weight, PairSet>> memo;
  auto it = memo.find(w.ptr_key());
  if (it == memo.end()) it = memo.emplace(w.ptr_key(), std::make_pair(w, model(w))).first;
  return it->second.second;
}

inline PairSet meet(const PairSet& a, const PairSet& b) {
  if (a.full) return b;
  if (b.full) return a;
  PairSet out;
  std::set_intersection(a.pairs.begin(), a.pairs.end(), b.pairs.begin(), b.pairs.end(), std::back_inserter(out.pairs));
  return out;
}

inline PairSet join(const PairSet& a, const PairSet& b) {
  if (a.full || b.full) return {true, {}};
  PairSet out;
  std::set_union(a.pairs.begin(), a.pairs.end(), b.pairs.begin(), b.pairs.end(), std::back_inserter(out.pairs));
  return out;
}

// Where the NWA can be after a word: state -> pairs.
using Config = std::map<std::uint32_t, PairSet>;

inline Config closure(const NWA& nwa, Config c) {
  std::vector<std::uint32_t> work;
  for (const auto& [s, p] : c) work.push_back(s);
  while (!work.empty()) {
    const std::uint32_t s = work.back();
    work.pop_back();
    const PairSet from = c[s];
    for (const NwaEdge& e : nwa.states()[s].epsilons) {
      PairSet x = meet(from, edge_model(e.weight));
      if (x.empty()) continue;
      PairSet& to = c[e.target];
      PairSet merged = join(to, x);
      if (merged != to) {
        to = std::move(merged);
        work.push_back(e.target);
      }
    }
  }
  std::erase_if(c, [](const auto& kv) { return kv.second.empty(); });
  return c;
}

inline Config start_config(const NWA& nwa) {
  Config c;
  for (std::uint32_t s : nwa.start_states()) {
    if (s < nwa.states().size()) c[s] = PairSet{true, {}};
  }
  return closure(nwa, std::move(c));
}

inline Config step(const NWA& nwa, const Config& c, std::int32_t label) {
  Config out;
  for (const auto& [s, p] : c) {
    auto it = nwa.states()[s].transitions.find(label);
    if (it == nwa.states()[s].transitions.end()) continue;
    for (const NwaEdge& e : it->second) {
      PairSet x = meet(p, edge_model(e.weight));
      if (!x.empty()) out[e.target] = join(out[e.target], x);
    }
  }
  return closure(nwa, std::move(out));
}

inline PairSet accepted(const NWA& nwa, const Config& c) {
  PairSet out;
  for (const auto& [s, p] : c) {
    if (nwa.states()[s].final_weight) out = join(out, meet(p, edge_model(*nwa.states()[s].final_weight)));
  }
  return out;
}

// Every word along which the NWA keeps a non-empty configuration, with its
// weight.
inline std::map<Word, PairSet> nwa_reference(const NWA& nwa) {
  std::map<Word, PairSet> out;
  std::vector<std::pair<Word, Config>> stack{{Word{}, start_config(nwa)}};
  while (!stack.empty()) {
    auto [word, c] = std::move(stack.back());
    stack.pop_back();
    std::set<std::int32_t> labels;
    for (const auto& [s, p] : c) {
      for (const auto& [l, edges] : nwa.states()[s].transitions) labels.insert(l);
    }
    for (std::int32_t l : labels) {
      Config next = step(nwa, c, l);
      if (next.empty()) continue;
      Word longer = word;
      longer.push_back(l);
      stack.emplace_back(std::move(longer), std::move(next));
    }
    out.emplace(std::move(word), accepted(nwa, c));
  }
  return out;
}

// Every word along which the DWA has transitions (start state assumed valid).
inline std::set<Word> dwa_words(const DWA& dwa) {
  std::set<Word> out;
  std::vector<std::pair<Word, std::uint32_t>> stack{{Word{}, dwa.start_state}};
  while (!stack.empty()) {
    auto [word, s] = std::move(stack.back());
    stack.pop_back();
    out.insert(word);
    for (const auto& [l, arc] : dwa.states[s].transitions.view()) {
      Word longer = word;
      longer.push_back(l);
      stack.emplace_back(std::move(longer), arc.target);
    }
  }
  return out;
}

// Every word either automaton can read gets the same weight; other words get
// the empty weight from both.
inline ::testing::AssertionResult same_weights(const NWA& nwa, const DWA& dwa) {
  std::map<Word, PairSet> reference = nwa_reference(nwa);
  for (const Word& w : dwa_words(dwa)) reference.try_emplace(w);
  for (const auto& [w, expected] : reference) {
    if (expected != model(dwa.eval_word(w))) {
      auto failure = ::testing::AssertionFailure() << "word [";
      for (std::int32_t l : w) failure << l << " ";
      return failure << "] " << dwa.eval_word(w);
    }
  }
  return ::testing::AssertionSuccess();
}

// The same check between two NWAs.
inline ::testing::AssertionResult same_weights(const NWA& a, const NWA& b) {
  std::map<Word, PairSet> left = nwa_reference(a), right = nwa_reference(b);
  for (const auto& [w, p] : right) left.try_emplace(w);
  for (const auto& [w, p] : left) right.try_emplace(w);
  for (const auto& [w, expected] : left) {
    if (expected != right[w]) {
      auto failure = ::testing::AssertionFailure() << "word [";
      for (std::int32_t l : w) failure << l << " ";
      return failure << "]";
    }
  }
  return ::testing::AssertionSuccess();
}

// Weights over TSIDs 0..5 and tokens 0..39 from a pool of shared objects:
// point weights (one TSID), wide weights with a hole, and the full weight
// twice, so that path intersections often stay non-empty.
class WeightPool {
 public:
  explicit WeightPool(std::mt19937& rng) : rng_(rng) {
    for (int i = 0; i < 10; ++i) pool_.push_back(random_weight(i < 3));
    pool_.push_back(Weight::all());
    pool_.push_back(Weight::all());
  }
  const Weight& pick() { return pool_[rng_() % pool_.size()]; }
  Weight random_weight(bool point) {
    std::vector<std::pair<std::uint32_t, weight::SharedTokenSet>> pairs;
    const std::uint32_t first = rng_() % 6;
    for (std::uint32_t t = 0; t < 6; ++t) {
      if (t == first || (!point && rng_() % 4 != 0)) {
        const std::uint32_t hole = rng_() % 36;
        pairs.emplace_back(t, weight::shared_rangeset(weight::TokenSet::from_ranges(
                                  {{0, hole}, {hole + 2 + rng_() % 3, 39}})));
      }
    }
    return Weight::from_per_tsid_shared(pairs);
  }

 private:
  std::mt19937& rng_;
  std::vector<Weight> pool_;
};

// Acyclic NWAs (edges go to higher states) of up to `max_states` states with
// labelled and epsilon edges, labels in {-2, 0, 1, 2}, and zero to three
// start states with repeats.
inline NWA random_acyclic_nwa(std::mt19937& rng, WeightPool& weights, std::uint32_t max_states, bool epsilons = true) {
  NWA nwa;
  const std::uint32_t n = 1 + rng() % max_states;
  for (std::uint32_t i = 0; i < n; ++i) nwa.add_state();
  static constexpr std::int32_t kLabels[] = {-2, 0, 1, 2};
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 2 == 0) nwa.set_final_weight(s, weights.pick());
    if (s + 1 == n) continue;
    auto target = [&] { return s + 1 + rng() % std::min<std::uint32_t>(n - s - 1, 5); };
    for (std::uint32_t k = rng() % 4; k > 0; --k) nwa.add_transition(s, kLabels[rng() % 4], target(), weights.pick());
    if (epsilons && rng() % 5 == 0) nwa.add_epsilon(s, target(), weights.pick());
  }
  std::vector<std::uint32_t> starts;
  for (std::uint32_t k = rng() % 4; k > 0; --k) starts.push_back(rng() % std::min<std::uint32_t>(n, 3));
  if (starts.empty() && rng() % 4 != 0) starts.push_back(0);
  nwa.set_start_states(std::move(starts));
  return nwa;
}

}  // namespace quenlor::weighted_automata::testing

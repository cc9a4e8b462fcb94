#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "quenlor/weight/intern.h"
#include "quenlor/weighted_automata/equivalence.h"
#include "weighted_reference.h"

namespace quenlor::weighted_automata {
namespace {

using weight::TokenSet;

using testing::uniform;

std::optional<Word> difference(const DWA& a, const DWA& b) {
  auto r = find_difference(a, b);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.has_value() ? *r : std::optional<Word>();
}

TEST(FindDifference, Cases) {
  const Weight w = uniform(0, 3, 0, 5), v = uniform(0, 3, 0, 1);
  DWA none_left, none_right;
  none_left.states.clear();
  none_right.states.clear();
  EXPECT_EQ(difference(none_left, none_right), std::nullopt);

  DWA a, b;
  a.set_final_weight(0, w);
  b.set_final_weight(0, v);
  const auto empty_word = difference(a, b);
  ASSERT_TRUE(empty_word.has_value());
  EXPECT_TRUE(empty_word->empty());

  // A transition whose weight shares nothing with the path is a missing one.
  DWA guarded, bare;
  guarded.add_state();
  guarded.add_state();
  guarded.add_transition(0, 1, 1, uniform(0, 0, 0, 0));
  guarded.add_transition(1, 2, 2, uniform(1, 1, 0, 0));
  guarded.set_final_weight(2, w);
  bare.add_state();
  bare.add_transition(0, 1, 1, uniform(0, 0, 0, 0));
  EXPECT_EQ(difference(guarded, bare), std::nullopt);

  // "2 1" is returned although "1 1 1", which differs too, comes first in
  // label order.
  DWA x, y;
  for (DWA* d : {&x, &y}) {
    for (int i = 0; i < 5; ++i) d->add_state();
    d->add_transition(0, 1, 1, w);
    d->add_transition(1, 1, 2, w);
    d->add_transition(2, 1, 3, w);
    d->add_transition(0, 2, 4, w);
    d->add_transition(4, 1, 5, w);
  }
  for (std::uint32_t s : {3u, 5u}) {
    x.set_final_weight(s, w);
    y.set_final_weight(s, v);
  }
  EXPECT_EQ(difference(x, y), (Word{2, 1}));

  DWA cyclic;
  cyclic.add_transition(0, 1, 0, w);
  for (const auto& [l, r] : {std::pair<const DWA*, const DWA*>{&a, &cyclic}, {&cyclic, &a}}) {
    const auto result = find_difference(*l, *r);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "exact weighted DWA equivalence currently supports only acyclic inputs");
  }
}

// Small acyclic DWAs (edges only to higher states) over three labels and a
// pool of weights on TSIDs 0..2 and tokens 0..3.
class RandomDwas {
 public:
  explicit RandomDwas(std::uint32_t seed) : rng_(seed) {
    for (int i = 0; i < 6; ++i) {
      std::vector<std::pair<std::uint32_t, weight::SharedTokenSet>> pairs;
      for (std::uint32_t t = 0; t < 3; ++t) {
        if (rng_() % 3 != 0) {
          const std::uint32_t lo = rng_() % 4;
          pairs.emplace_back(t, weight::shared_rangeset(TokenSet::from_ranges({{lo, lo + rng_() % 2}})));
        }
      }
      pool_.push_back(Weight::from_per_tsid_shared(pairs));
    }
    pool_.push_back(Weight::all());
  }
  Weight weight() { return pool_[rng_() % pool_.size()]; }
  DWA next() {
    DWA d;
    const std::uint32_t n = 1 + rng_() % 5;
    for (std::uint32_t i = 1; i < n; ++i) d.add_state();
    for (std::uint32_t s = 0; s < n; ++s) {
      if (rng_() % 2) d.set_final_weight(s, weight());
      for (std::int32_t label = 0; label < 3; ++label) {
        if (s + 1 < n && rng_() % 2) d.add_transition(s, label, s + 1 + rng_() % (n - s - 1), weight());
      }
    }
    return d;
  }
  // The same automaton with its states permuted.
  DWA renumbered(const DWA& d) {
    std::vector<std::uint32_t> perm(d.states.size());
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng_);
    DWA out;
    out.states.assign(d.states.size(), DWAState{});
    for (std::uint32_t s = 0; s < d.states.size(); ++s) {
      out.states[perm[s]].final_weight = d.states[s].final_weight;
      for (const auto& [label, arc] : d.states[s].transitions.view()) {
        out.states[perm[s]].transitions.write().emplace(label, DwaArc{perm[arc.target], arc.weight});
      }
    }
    out.start_state = perm[d.start_state];
    return out;
  }
  // One weight (a final weight or a transition weight) changed.
  DWA mutated(const DWA& d) {
    DWA out = d;
    const std::uint32_t s = rng_() % out.states.size();
    auto& row = out.states[s].transitions.write();
    if (row.empty() || rng_() % 2) {
      out.states[s].final_weight = weight();
    } else {
      auto it = row.begin();
      std::advance(it, rng_() % row.size());
      it->second.weight = weight();
    }
    out.invalidate_graph_caches();
    return out;
  }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::vector<Weight> pool_;
};

// Every word up to the longest possible path, shortest first and in label
// order within one length: the first word on which the weights differ.
std::optional<Word> brute_force_difference(const DWA& a, const DWA& b) {
  const std::size_t longest = std::max(a.states.size(), b.states.size());
  std::vector<Word> layer = {Word{}};
  for (std::size_t len = 0; len <= longest; ++len) {
    for (const Word& w : layer) {
      if (a.eval_word(w) != b.eval_word(w)) return w;
    }
    std::vector<Word> next;
    for (const Word& w : layer) {
      for (std::int32_t label = 0; label < 3; ++label) {
        next.push_back(w);
        next.back().push_back(label);
      }
    }
    layer = std::move(next);
  }
  return std::nullopt;
}

TEST(FindDifference, AgreesWithEvaluatingEveryWord) {
  RandomDwas gen(21206);
  int differing = 0;
  for (int round = 0; round < 600; ++round) {
    const DWA a = gen.next();
    ASSERT_EQ(difference(a, gen.renumbered(a)), std::nullopt);
    const DWA b = gen.rng()() % 4 == 0 ? gen.next() : gen.mutated(a);
    const std::optional<Word> expected = brute_force_difference(a, b);
    ASSERT_EQ(difference(a, b), expected) << round;
    ASSERT_EQ(difference(b, a), expected) << round;
    differing += expected.has_value();
  }
  // Both outcomes are exercised.
  EXPECT_GT(differing, 100);
  EXPECT_LT(differing, 600);
}

}  // namespace
}  // namespace quenlor::weighted_automata

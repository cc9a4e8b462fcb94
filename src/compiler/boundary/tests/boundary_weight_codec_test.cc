// The faithful weight quotient: Boolean relations among random weights
// against those among their codes, the atoms against the domain, and the
// budgets that refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "compiler/boundary/walk/weight_codec.h"

namespace quenlor::compiler::boundary_weight_codec {
namespace {

using weight::TokenSet;
using weight::U32Range;

Weight uniform(std::uint32_t lo, std::uint32_t hi, std::uint32_t first, std::uint32_t last) {
  return Weight::from_uniform(lo, hi, TokenSet::from_ranges({{first, last}}));
}

Weight from_tokens(std::uint32_t tsid, const std::vector<std::uint32_t>& tokens) {
  return Weight::from_token_set_for_tsid(tsid, TokenSet::from_values(tokens));
}

class RandomWeights {
 public:
  explicit RandomWeights(std::uint32_t seed) : rng_(seed) {}

  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

  // Small token ranges over a few states, now and then far states and far
  // tokens (up to 0xFFFFFFFF), so that some patterns occur only outside
  // any domain.
  Weight weight(std::uint32_t states, std::uint32_t tokens) {
    std::vector<std::pair<std::uint32_t, TokenSet>> columns;
    for (std::uint32_t s = 0; s < states; ++s) {
      if (below(3) == 0) continue;
      std::vector<U32Range> ranges;
      for (std::uint32_t k = below(3); k > 0; --k) {
        const std::uint32_t a = below(tokens);
        ranges.push_back({a, a + below(4)});
      }
      if (below(8) == 0) ranges.push_back({0xFFFFFFF0u + below(8), 0xFFFFFFFFu});
      columns.emplace_back(s, TokenSet::from_ranges(ranges));
    }
    Weight w = Weight::from_per_tsid_token_sets(std::move(columns));
    if (below(6) == 0) w = w.union_with(uniform(0xFFFFFF00u + below(200), 0xFFFFFFFFu, below(tokens), tokens + 2));
    return w;
  }

  std::vector<Weight> inputs(std::size_t count) {
    std::vector<Weight> out;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t kind = below(12);
      if (kind == 0) {
        out.push_back(Weight::empty());
      } else if (kind == 1) {
        out.push_back(Weight::all());
      } else if (kind == 2 && !out.empty()) {
        out.push_back(out[below(static_cast<std::uint32_t>(out.size()))]);
      } else {
        out.push_back(weight(6, 12));
      }
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

// The combinations of two or three weights, with the operands themselves.
std::vector<Weight> combinations(const std::vector<Weight>& ops) {
  const Weight& a = ops[0];
  const Weight& b = ops[1];
  std::vector<Weight> out{a, b, a.union_with(b), a.intersection(b), a.difference(b), b.difference(a)};
  if (ops.size() == 3) {
    const Weight& c = ops[2];
    out.insert(out.end(), {c, a.union_with(b).union_with(c), a.intersection(b).intersection(c),
                           a.union_with(b).intersection(c), a.intersection(b).difference(c),
                           a.difference(b.union_with(c)), a.difference(b).union_with(c),
                           a.union_with(b).difference(a.intersection(c))});
  }
  return out;
}

// What the expressions over the codes must tell: the same emptiness,
// equalities and inclusions as over the weights; and for a result other
// than the full weight, its atoms' points are its domain points.
void expect_faithful(const FaithfulWeightQuotient& q, const std::vector<Weight>& ops) {
  std::vector<Weight> codes;
  for (const Weight& w : ops) {
    const std::optional<Weight> code = q.encode(w);
    ASSERT_TRUE(code);
    codes.push_back(*code);
  }
  const std::vector<Weight> real = combinations(ops);
  const std::vector<Weight> coded = combinations(codes);
  for (std::size_t x = 0; x < real.size(); ++x) {
    SCOPED_TRACE("expression " + std::to_string(x));
    EXPECT_EQ(real[x].is_empty(), coded[x].is_empty());
    for (std::size_t y = 0; y < real.size(); ++y) {
      EXPECT_EQ(real[x] == real[y], coded[x] == coded[y]) << y;
      EXPECT_EQ(real[x].is_subset(real[y]), coded[x].is_subset(coded[y])) << y;
    }
    if (real[x].is_full()) continue;
    std::vector<Weight> decoded;
    for (std::uint32_t a = 0; a < q.atoms().size(); ++a) {
      if (coded[x].tokens_for_tsid(a / 64).contains(a % 64)) decoded.push_back(q.atoms()[a]);
    }
    EXPECT_EQ(Weight::union_all(decoded), real[x].intersection(q.domain()));
  }
}

TEST(FaithfulWeightQuotient, RandomListsKeepEveryRelation) {
  RandomWeights random(20261221);
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<Weight> inputs = random.inputs(1 + random.below(12));
    Weight domain = random.weight(4, 8);
    if (domain.is_empty()) domain = uniform(0, 0, 0, 3);
    const std::optional<FaithfulWeightQuotient> q = FaithfulWeightQuotient::create(domain, inputs);
    ASSERT_TRUE(q);

    for (std::size_t a = 0; a < q->atoms().size(); ++a) {
      for (std::size_t b = a + 1; b < q->atoms().size(); ++b) EXPECT_TRUE(q->atoms()[a].is_disjoint(q->atoms()[b]));
    }
    EXPECT_EQ(Weight::union_all(q->atoms()), domain);

    const std::size_t n = inputs.size();
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        expect_faithful(*q, {inputs[i], inputs[j]});
        for (std::size_t k = 0; k < n; ++k) expect_faithful(*q, {inputs[i], inputs[j], inputs[k]});
      }
    }
  }
}

std::vector<Weight> singletons(std::size_t count) {
  std::vector<Weight> out;
  for (std::uint32_t k = 0; k < count; ++k) out.push_back(from_tokens(0, {k}));
  return out;
}

// Weight k holds the tokens with bit k set, so n weights over 2^n tokens
// realise every pattern: 2^n atoms.
std::vector<Weight> bit_weights(std::uint32_t n) {
  std::vector<Weight> out;
  for (std::uint32_t k = 0; k < n; ++k) {
    std::vector<std::uint32_t> tokens;
    for (std::uint32_t t = 0; t < (1u << n); ++t) {
      if ((t >> k) & 1) tokens.push_back(t);
    }
    out.push_back(from_tokens(0, tokens));
  }
  return out;
}

// One weight switching between two token sets at each of `states` states
// and 1,999 weights over all of them: after the first two states every
// state's segment key repeats, and checking it compares its 2,000 entries.
std::vector<Weight> repeated_keys(std::uint32_t states) {
  std::vector<std::pair<std::uint32_t, TokenSet>> alternating;
  for (std::uint32_t s = 0; s < states; ++s) alternating.emplace_back(s, TokenSet::from_values({5000 + s % 2}));
  std::vector<Weight> out = {Weight::from_per_tsid_token_sets(std::move(alternating))};
  for (std::uint32_t j = 1; j < 2000; ++j) {
    out.push_back(Weight::from_uniform(0, states - 1, TokenSet::from_values({j})));
  }
  return out;
}

TEST(FaithfulWeightQuotient, BudgetsRefuseOneStepPastTheirLimit) {
  struct Case {
    const char* name;
    Weight domain;
    std::vector<Weight> weights;
    bool accepted;
  };
  const Weight small = uniform(0, 0, 0, 3);
  const std::vector<Case> cases = {
      {"empty domain", Weight::empty(), {small}, false},
      {"full domain", Weight::all(), {small}, false},
      {"32768 domain points", uniform(0, 0, 0, 32'767), {small}, true},
      {"32769 domain points", uniform(0, 0, 0, 32'768), {small}, false},
      {"32768 points over two states", uniform(0, 1, 0, 16'383), {small}, true},
      {"32770 points over two states", uniform(0, 1, 0, 16'384), {small}, false},
      {"2048 distinct weights", small, singletons(2048), true},
      {"2049 distinct weights", small, singletons(2049), false},
      {"repeats count once", small, std::vector<Weight>(4000, small), true},
      {"31,981,568 point-weight pairs", uniform(0, 0, 0, 32'767), singletons(976), true},
      {"32,014,336 point-weight pairs", uniform(0, 0, 0, 32'767), singletons(977), false},
      {"4096 atoms", small, bit_weights(12), true},
      {"8192 atoms", small, bit_weights(13), false},
      {"8,000,000 key entries compared", small, repeated_keys(4002), true},
      {"8,002,000 key entries compared", small, repeated_keys(4003), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FaithfulWeightQuotient::create(c.domain, c.weights).has_value(), c.accepted) << c.name;
  }
}

TEST(FaithfulWeightQuotient, AtomsAndCodesOfSmallLists) {
  const Weight domain = uniform(0, 0, 0, 3);

  // Empty and full only: signatures of no word, one atom holding the whole
  // domain, and both weights their own codes.
  {
    const auto q = FaithfulWeightQuotient::create(domain, std::vector<Weight>{Weight::empty(), Weight::all()});
    ASSERT_TRUE(q);
    EXPECT_EQ(q->atoms(), std::vector<Weight>{domain});
    EXPECT_TRUE(q->encode(Weight::empty())->is_empty());
    EXPECT_TRUE(q->encode(Weight::all())->is_full());
    EXPECT_FALSE(q->encode(domain));
  }
  // A weight that covers the whole space without being the full weight:
  // the zero pattern still gets an atom (after the domain's), with no
  // domain point; the weight's code is the domain's atom alone. A weight
  // only outside the domain gets an atom without points and a code that is
  // not empty.
  {
    const Weight everything = uniform(0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu);
    const Weight outside = from_tokens(7, {1});
    const auto q = FaithfulWeightQuotient::create(domain, std::vector<Weight>{everything, outside});
    ASSERT_TRUE(q);
    ASSERT_EQ(q->atoms().size(), 3u);
    EXPECT_EQ(q->atoms()[0], domain);
    EXPECT_TRUE(q->atoms()[1].is_empty());
    EXPECT_TRUE(q->atoms()[2].is_empty());
    EXPECT_EQ(*q->encode(everything), from_tokens(0, {0, 2}));
    EXPECT_EQ(*q->encode(outside), from_tokens(0, {2}));
  }
  // 4096 atoms: codes spread over tokenizer states 0..63, 64 atoms each.
  {
    const std::vector<Weight> bits = bit_weights(12);
    const auto q = FaithfulWeightQuotient::create(uniform(0, 0, 0, 4095), bits);
    ASSERT_TRUE(q);
    ASSERT_EQ(q->atoms().size(), 4096u);
    std::vector<Weight> codes;
    for (const Weight& w : bits) codes.push_back(*q->encode(w));
    const Weight all_codes = Weight::union_all(codes);
    EXPECT_EQ(all_codes.tsid_coverage(), TokenSet::from_ranges({{0, 63}}));
    // Atom 0 is token 0, the zero pattern; every other atom is in a code.
    EXPECT_EQ(all_codes, uniform(0, 63, 0, 63).difference(from_tokens(0, {0})));
    for (std::uint32_t t = 0; t < 4096; ++t) EXPECT_EQ(q->atoms()[t], from_tokens(0, {t}));
  }
}

}  // namespace
}  // namespace quenlor::compiler::boundary_weight_codec

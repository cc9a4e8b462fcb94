// Verified component prefixes: a pinned fixture with its refusals, and
// random assembled tokenizers whose augmented map is checked as a
// homomorphism by reading random strings through both tokenizers.
#include "quenlor/lexer/tokenizer/component_prefixes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "automata_support.h"

namespace quenlor::lexer {
namespace {

using testing::groups;

constexpr std::uint32_t kOutside = 0xFFFFFFFFu;

struct StateSpec {
  std::vector<std::pair<char, std::uint32_t>> edges;
  std::vector<std::uint32_t> epsilons;
  std::vector<std::uint32_t> finals;
  std::vector<std::uint32_t> futures;
};

Tokenizer tokenizer_of(const std::vector<StateSpec>& states, std::uint32_t terminals = 2) {
  DFA dfa(static_cast<std::uint32_t>(states.size()));
  dfa.ensure_group_capacity(terminals);
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    for (const auto& [byte, target] : states[s].edges) dfa.add_transition(s, static_cast<std::uint8_t>(byte), target);
    for (std::uint32_t e : states[s].epsilons) dfa.add_epsilon_transition(s, e);
    dfa.overwrite_state_metadata(s, base::BitSet::from_sparse_u32(terminals, states[s].finals),
                                 base::BitSet::from_sparse_u32(terminals, states[s].futures));
  }
  return Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
}

// Two dispatch components {1, 2} and {3, 4}.
std::vector<StateSpec> prefix_states() {
  return {{{}, {1, 3}, {}, {0, 1}},
          {{{'a', 2}}, {}, {}, {0}},
          {{}, {}, {0}, {}},
          {{{'b', 4}}, {}, {}, {1}},
          {{{'b', 4}}, {}, {1}, {1}}};
}

// The prefix plus two states outside every component.
std::vector<StateSpec> source_states() {
  std::vector<StateSpec> states = prefix_states();
  states.push_back({{{'a', 1}, {'c', 5}}, {}, {1}, {0, 1}});
  states.push_back({{{'b', 2}}, {}, {}, {0}});
  return states;
}

// The prefix states under `perm` (P state -> T state), holes filled by
// spare states.
Tokenizer permuted(const Tokenizer& prefix, const std::vector<std::uint32_t>& perm, std::uint32_t size) {
  const DFA& from = prefix.dfa();
  DFA dfa(size);
  dfa.ensure_group_capacity(prefix.num_terminals());
  for (std::uint32_t s = 0; s < from.num_states(); ++s) {
    const DFAState& state = from.states()[s];
    for (const CharTransition& t : state.transitions) dfa.add_transition(perm[s], t.byte, perm[t.target]);
    for (std::uint32_t e : state.epsilon_targets) dfa.add_epsilon_transition(perm[s], perm[e]);
    dfa.overwrite_state_metadata(perm[s], state.finalizers, state.possible_future_group_ids);
  }
  return Tokenizer::from_parts(std::move(dfa), prefix.num_terminals(), nullptr);
}

// The map is a homomorphism from S into T on every state.
void expect_homomorphism(const Tokenizer& source, const Tokenizer& self, const std::vector<std::uint32_t>& map) {
  ASSERT_EQ(map.size(), source.num_states());
  for (std::uint32_t s = 0; s < source.num_states(); ++s) {
    const std::uint32_t t = map[s];
    ASSERT_LT(t, self.num_states());
    EXPECT_EQ(source.state_finalizers(s), self.state_finalizers(t)) << s;
    EXPECT_EQ(source.state_futures(s), self.state_futures(t)) << s;
    std::vector<std::uint32_t> eps;
    for (std::uint32_t e : source.physical_epsilon_targets(s)) eps.push_back(map[e]);
    std::vector<std::uint32_t> image_eps(self.physical_epsilon_targets(t).begin(),
                                         self.physical_epsilon_targets(t).end());
    std::sort(eps.begin(), eps.end());
    std::sort(image_eps.begin(), image_eps.end());
    EXPECT_EQ(eps, image_eps) << s;
    for (int b = 0; b < 256; ++b) {
      const auto ours = source.step(s, static_cast<std::uint8_t>(b));
      const auto theirs = self.step(t, static_cast<std::uint8_t>(b));
      ASSERT_EQ(ours.has_value(), theirs.has_value()) << s << " byte " << b;
      if (ours) EXPECT_EQ(map[*ours], *theirs) << s << " byte " << b;
    }
  }
}

TEST(ComponentPrefixes, AugmentsAPermutedPrefix) {
  const Tokenizer source = tokenizer_of(source_states());
  const Tokenizer prefix = tokenizer_of(prefix_states());
  const std::vector<std::uint32_t> perm{0, 4, 3, 2, 1};
  Tokenizer self = permuted(prefix, perm, 6);  // state 5 of T is a spare
  auto map = augment_from_verified_component_prefixes(self, source, prefix, perm);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::vector<std::uint32_t>{0, 4, 3, 2, 1, 6, 7}));
  EXPECT_EQ(self.num_states(), 8u);
  expect_homomorphism(source, self, *map);
  // The certificate looks at the prefix only.
  std::vector<std::uint32_t> mask{0, 1, 2, 3, 4, kOutside, kOutside};
  EXPECT_TRUE(certifies_mapped_prefix_homomorphism_from(self, source, *map, mask));
  std::vector<std::uint32_t> wrong = *map;
  std::swap(wrong[2], wrong[4]);
  EXPECT_FALSE(certifies_mapped_prefix_homomorphism_from(self, source, wrong, mask));
  EXPECT_FALSE(certifies_mapped_prefix_homomorphism_from(self, source, std::vector<std::uint32_t>(7, 0), mask));
  std::vector<std::uint32_t> beyond = *map;
  beyond[5] = 8;
  EXPECT_FALSE(certifies_mapped_prefix_homomorphism_from(self, source, beyond, mask));
}

TEST(ComponentPrefixes, Refusals) {
  const std::vector<std::uint32_t> identity{0, 1, 2, 3, 4};
  struct Case {
    const char* name;
    std::vector<StateSpec> source;
    std::vector<StateSpec> prefix;
    std::vector<std::uint32_t> prefix_to_self;
    bool self_touched;
  };
  std::vector<StateSpec> one_component = prefix_states();
  one_component[0].epsilons = {1};
  one_component[0].futures = {0};
  one_component.resize(3);
  std::vector<StateSpec> longer = prefix_states();
  longer[2].edges = {{'a', 5}};
  longer.push_back({{}, {}, {0}, {}});
  std::vector<StateSpec> outside_epsilon = source_states();
  outside_epsilon[6].epsilons = {1};
  std::vector<StateSpec> leaks = source_states();
  leaks[2].edges = {{'c', 5}};
  const std::vector<Case> cases{
      {"a component fewer", source_states(), one_component, {0, 1, 2}, false},
      {"a longer prefix component", source_states(), longer, {0, 1, 2, 3, 4, 5}, false},
      {"an outside state with an epsilon edge", outside_epsilon, prefix_states(), identity, false},
      {"a prefix transition leaving the prefix", leaks, prefix_states(), identity, false},
      {"the start mapped elsewhere", source_states(), prefix_states(), {1, 0, 2, 3, 4}, true},
      {"a map of the wrong length", source_states(), prefix_states(), {0, 1, 2, 3}, false},
  };
  for (const Case& c : cases) {
    const Tokenizer source = tokenizer_of(c.source);
    const Tokenizer prefix = tokenizer_of(c.prefix);
    Tokenizer self = tokenizer_of(prefix_states());
    EXPECT_FALSE(augment_from_verified_component_prefixes(self, source, prefix, c.prefix_to_self)) << c.name;
    EXPECT_EQ(self.num_states() > 5, c.self_touched) << c.name;
  }
  // Terminal counts must agree.
  Tokenizer self = tokenizer_of(prefix_states(), 3);
  EXPECT_FALSE(augment_from_verified_component_prefixes(self, tokenizer_of(source_states()),
                                                        tokenizer_of(prefix_states()), identity));
}

// Assembled tokenizers with outside states appended stand for themselves in
// a permuted copy of their assembly.
TEST(ComponentPrefixes, RandomAssembliesGiveHomomorphisms) {
  std::mt19937 rng(11110);
  testing::RandomExpr random_expr(11110);
  int built = 0;
  for (int round = 0; round < 60; ++round) {
    std::vector<Expr> terminals;
    for (int t = 2 + static_cast<int>(rng() % 2); t > 0; --t) terminals.push_back(random_expr(2));
    const Tokenizer prefix = testing::assemble(terminals);
    if (!prefix.disjoint_dispatch_components()) continue;
    const std::uint32_t p = prefix.num_states();
    DFA source_dfa = prefix.dfa();
    const std::uint32_t extra = 1 + rng() % 3;
    for (std::uint32_t k = 0; k < extra; ++k) {
      const std::uint32_t s = source_dfa.add_state();
      for (char b : {'a', 'b', 'c'}) {
        if (rng() % 2) source_dfa.add_transition(s, static_cast<std::uint8_t>(b), 1 + rng() % (p + extra - 1));
      }
      source_dfa.overwrite_state_metadata(s, groups(terminals.size(), {0}), groups(terminals.size(), {}));
    }
    const Tokenizer source = Tokenizer::from_parts(std::move(source_dfa), prefix.num_terminals(), nullptr);
    std::vector<std::uint32_t> perm(p);
    std::iota(perm.begin(), perm.end(), 0u);
    std::shuffle(perm.begin() + 1, perm.end(), rng);
    Tokenizer self = permuted(prefix, perm, p + rng() % 2);
    auto map = augment_from_verified_component_prefixes(self, source, prefix, perm);
    ASSERT_TRUE(map) << round;
    ++built;
    expect_homomorphism(source, self, *map);
  }
  EXPECT_GT(built, 40);
}

}  // namespace
}  // namespace quenlor::lexer

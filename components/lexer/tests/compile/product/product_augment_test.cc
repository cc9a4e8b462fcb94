// Augmenting traced products from seed tuples: every seed state reads the
// language its component states read together (checked word by word against
// the components stepped one by one), old states stay as they were, and the
// binary-intersection, virtual-repeat and alignment rules.
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/lexer/compile/product/product_augment.h"

#include <gtest/gtest.h>

#include "pipeline_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::lexer {
namespace {

using testing::make_dfa;
using testing::members;
using testing::shared_dfa;

// One component stepped on its own: none once it has no transition.
std::optional<std::uint32_t> reference_step(const ProductComponent& c, std::uint32_t q, std::uint8_t byte) {
  if (const auto* seq = std::get_if<ProductComponent::FixedSequence>(&c.node())) {
    if (q < seq->sets->size() && (*seq->sets)[q].contains(byte)) return q + 1;
    return std::nullopt;
  }
  return c.backing_dfa().step(q, byte);
}

bool reference_accepts(const ProductComponent& c, std::uint32_t q) {
  if (const auto* seq = std::get_if<ProductComponent::FixedSequence>(&c.node())) return q == seq->sets->size();
  const base::BitSet& f = c.backing_dfa().states()[q].finalizers;
  return f.len() > 0 && f.contains(0);
}

std::uint32_t component_states(const ProductComponent& c) {
  if (const auto* seq = std::get_if<ProductComponent::FixedSequence>(&c.node())) {
    return static_cast<std::uint32_t>(seq->sets->size() + 1);
  }
  return static_cast<std::uint32_t>(c.backing_dfa().num_states());
}

TEST(ProductAugment, SeedStatesReadTheirComponentsLanguages) {
  const std::vector<Expr> exprs = {parse_regex("a[bc]*d", false), parse_regex("([ab]c)+", false),
                                   parse_regex("abc", false)};
  struct Case {
    const char* name;
    std::uint64_t visible;
    GroupRelation exclusions, intersections;
    // The groups a tuple of component verdicts accepts.
    std::function<std::vector<std::uint32_t>(const std::vector<bool>&)> expected;
  };
  const std::vector<Case> cases = {
      {"three groups", 3, {}, {},
       [](const std::vector<bool>& a) {
         std::vector<std::uint32_t> out;
         for (std::uint32_t k = 0; k < a.size(); ++k) {
           if (a[k]) out.push_back(k);
         }
         return out;
       }},
      {"0 minus 1 and 2", 1, {{0, {1, 2}}}, {},
       [](const std::vector<bool>& a) {
         return a[0] && !a[1] && !a[2] ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{};
       }},
      {"0 and 2 minus 1", 1, {{0, {1}}}, {{0, {2}}},
       [](const std::vector<bool>& a) {
         return a[0] && a[2] && !a[1] ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{};
       }},
  };
  for (const Case& c : cases) {
    ProductDfaResult product = build_product_dfa(exprs, std::nullopt, c.visible, c.exclusions, c.intersections,
                                                 /*keep_trace=*/true, false, false);
    ASSERT_TRUE(product.trace) << c.name;
    const DFA before = product.dfa;
    ProductBuildTrace& trace = *product.trace;
    const std::vector<ProductComponent> components = trace.components;
    ASSERT_EQ(components.size(), 3u) << c.name;
    for (const ProductComponent& component : components) {
      ASSERT_FALSE(std::holds_alternative<ProductComponent::VirtualRepeat>(component.node())) << c.name;
    }

    // Every tuple of component states, and each with coordinate 1 dead.
    std::vector<ProductTuple> seeds;
    for (std::uint32_t a = 0; a < component_states(components[0]); ++a) {
      for (std::uint32_t b = 0; b < component_states(components[1]); ++b) {
        for (std::uint32_t d = 0; d < component_states(components[2]); ++d) {
          seeds.push_back({{0, a}, {1, b}, {2, d}});
          if (b == 0) seeds.push_back({{0, a}, {2, d}});
        }
      }
    }
    augment_product_dfa_from_seed_tuples(product.dfa, trace, seeds, c.exclusions, c.intersections);
    ASSERT_GT(product.dfa.num_states(), before.num_states()) << c.name;
    for (std::uint32_t s = 0; s < before.num_states(); ++s) {
      ASSERT_EQ(product.dfa.states()[s].transitions, before.states()[s].transitions) << c.name << " state " << s;
      ASSERT_EQ(product.dfa.states()[s].finalizers, before.states()[s].finalizers) << c.name << " state " << s;
    }
    ASSERT_EQ(trace.tuples.size(), product.dfa.num_states());

    const std::vector<std::string> words = testing::all_strings("abcdz", 4);
    for (const ProductTuple& seed : seeds) {
      const std::optional<std::uint32_t> start = trace.lookup.get(seed);
      ASSERT_TRUE(start) << c.name;
      for (const std::string& word : words) {
        std::vector<std::optional<std::uint32_t>> states(3);
        for (const auto& [k, q] : seed) states[k] = q;
        std::optional<std::uint32_t> s = start;
        for (char ch : word) {
          for (std::uint32_t k = 0; k < 3; ++k) {
            if (states[k]) states[k] = reference_step(components[k], *states[k], static_cast<std::uint8_t>(ch));
          }
          if (s) s = product.dfa.step(*s, static_cast<std::uint8_t>(ch));
        }
        std::vector<bool> verdicts(3);
        for (std::uint32_t k = 0; k < 3; ++k) verdicts[k] = states[k] && reference_accepts(components[k], *states[k]);
        const std::vector<std::uint32_t> got = s ? members(product.dfa.states()[*s].finalizers) : std::vector<std::uint32_t>{};
        ASSERT_EQ(got, c.expected(verdicts)) << c.name << " seed state " << *start << " word \"" << word << "\"";
      }
    }
  }
}

TEST(ProductAugment, PresentSeedsAddNothingButFuturesAreRecomputed) {
  const std::vector<Expr> exprs = {parse_regex("a[bc]*d", false), parse_regex("ab*", false)};
  const GroupRelation exclusions = {{0, {1}}};
  ProductDfaResult product = build_product_dfa(exprs, std::nullopt, 1, exclusions, {}, true, false, false);
  ASSERT_TRUE(product.trace);
  ASSERT_TRUE(product.trace->direct_single_visible_group);
  const DFA before = product.dfa;
  ASSERT_FALSE(before.states()[0].possible_future_group_ids.is_empty());
  product.dfa.set_possible_future_group_ids(0, base::BitSet(1));
  std::vector<ProductTuple> seeds;
  for (std::uint32_t s = 0; s < product.trace->tuples.size(); ++s) seeds.push_back(product.trace->tuples.tuple(s));
  augment_product_dfa_from_seed_tuples(product.dfa, *product.trace, seeds, exclusions, {});
  DFA expected = before;
  expected.recompute_possible_futures();
  EXPECT_EQ(product.dfa, expected);
  EXPECT_FALSE(product.dfa.states()[0].possible_future_group_ids.is_empty());
}

// The chain of the text's bytes, accepting at its end, futures set.
ProductComponent literal_component(std::string_view text) {
  std::vector<testing::Edge> edges;
  for (std::uint32_t i = 0; i < text.size(); ++i) edges.push_back({i, text[i], i + 1});
  const auto n = static_cast<std::uint32_t>(text.size());
  DFA dfa = make_dfa(n + 1, 1, edges, {{n, {0}}});
  dfa.recompute_possible_futures();
  return ProductComponent::dfa(shared_dfa(std::move(dfa)));
}

ProductBuildTrace manual_trace(std::vector<ProductComponent> components, bool direct) {
  ProductBuildTrace trace;
  trace.coordinate_layout = identity_product_coordinate_layout(components.size());
  trace.components = std::move(components);
  trace.direct_single_visible_group = direct;
  return trace;
}

TEST(ProductAugment, BinaryIntersectionGivesNoTransitionWhereOneSideDies) {
  struct Case {
    const char* name;
    std::vector<const char*> literals;
    GroupRelation exclusions, intersections;
    std::optional<ProductTuple> after_ab;  // none: no transition on 'b'
  };
  for (const Case& c : {Case{"intersection of two", {"ab", "a"}, {}, {{0, {1}}}, std::nullopt},
                        Case{"exclusion", {"ab", "a"}, {{0, {1}}}, {}, ProductTuple{{0, 2}}},
                        Case{"intersection of three", {"ab", "a", "ab"}, {}, {{0, {1}}},
                             ProductTuple{{0, 2}, {2, 2}}}}) {
    std::vector<ProductComponent> components;
    ProductTuple start;
    for (std::uint32_t k = 0; k < c.literals.size(); ++k) {
      components.push_back(literal_component(c.literals[k]));
      start.emplace_back(k, 0);
    }
    ProductBuildTrace trace = manual_trace(std::move(components), true);
    DFA dfa;
    dfa.ensure_group_capacity(1);
    augment_product_dfa_from_seed_tuples(dfa, trace, std::vector<ProductTuple>{start}, c.exclusions, c.intersections);
    const std::optional<std::uint32_t> after_a = dfa.step(0, 'a');
    ASSERT_TRUE(after_a) << c.name;
    const std::optional<std::uint32_t> after_ab = dfa.step(*after_a, 'b');
    ASSERT_EQ(after_ab.has_value(), c.after_ab.has_value()) << c.name;
    if (!after_ab) {
      EXPECT_EQ(dfa.num_states(), 2u) << c.name;
      continue;
    }
    EXPECT_EQ(trace.tuples.tuple(*after_ab), *c.after_ab) << c.name;
    // Nothing is read after "ab": a new state with an empty transition list.
    EXPECT_TRUE(dfa.transitions(*after_ab).empty()) << c.name;
  }
}

TEST(ProductAugment, VirtualRepeatStepsIntoItsLastCopyAndStops) {
  DFA body = make_dfa(2, 1, {{0, 'a', 1}}, {{1, {0}}});
  body.recompute_possible_futures();
  ProductBuildTrace trace =
      manual_trace({ProductComponent(ProductComponent::VirtualRepeat{0, 2, shared_dfa(std::move(body))})}, false);
  DFA dfa;
  dfa.ensure_group_capacity(1);
  // Copy 1 (= max - 1), body state 0.
  augment_product_dfa_from_seed_tuples(dfa, trace, std::vector<ProductTuple>{{{0, 2}}}, {}, {});
  ASSERT_EQ(dfa.num_states(), 2u);
  EXPECT_EQ(dfa.step(0, 'a'), 1u);
  EXPECT_EQ(trace.tuples.tuple(1), (ProductTuple{{0, 4}}));
  EXPECT_TRUE(dfa.transitions(1).empty());
  EXPECT_EQ(members(dfa.states()[1].finalizers), std::vector<std::uint32_t>{0});
}

TEST(ProductAugment, RowsOfAnotherKindStop) {
  ProductBuildTrace trace = manual_trace({ProductComponent::fixed_sequence({testing::byte('a')})}, false);
  const ProductByteClasses classes = compute_product_equivalence_classes(trace.components);
  DFA as_dfa = make_dfa(2, 1, {{0, 'a', 1}}, {{1, {0}}});
  const std::vector<ProductComponentClassTransitions> rows = {ProductComponentClassTransitions{
      ProductComponentClassTransitions::Dfa{build_product_class_transitions_for_dfa(as_dfa, classes.byte_to_class)}}};
  DFA dfa;
  dfa.ensure_group_capacity(1);
  const std::string message = testing::thrown_message<InternalInvariantViolation>([&] {
    augment_product_dfa_from_seed_tuples_with_rows(dfa, trace, std::vector<ProductTuple>{{{0, 0}}}, {}, {},
                                                   classes.class_bytes, rows);
  });
  EXPECT_TRUE(test_support::contains_all(message, {
      "internal error: entered unreachable code: component and transition representations must "
      "align"}));
}

}  // namespace
}  // namespace quenlor::lexer

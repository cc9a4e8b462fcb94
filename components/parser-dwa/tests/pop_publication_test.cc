// POP-class publication and the parser-mask comparison. A classed DWA
// (rows over concrete symbols and class labels, disjoint within a row)
// published with its classes answers every stack as the same DWA with each
// class label written out as its members, determinized without classes.
// The comparison is itself checked against prefix masks on every short
// stack.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/parser_equivalence.h"
#include "quenlor/parser_dwa/pop_classes.h"

namespace quenlor::parser_dwa::pop_publication_test {

using ::quenlor::test_support::ScopedEnv;
using weight::TokenSet;
using weight::Weight;
using weighted_automata::DWA;

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
constexpr char kRepresentation[] = "class derivative representation budget exceeded; no partial predicate returned";

Weight tokens(std::uint32_t tsid, std::vector<std::uint32_t> values) {
  return Weight::from_uniform(tsid, tsid, TokenSet::from_values(values));
}

// A random weight over TSIDs 0..2 and tokens 0..3, non-empty.
Weight random_weight(std::mt19937& rng) {
  std::vector<std::pair<std::uint32_t, TokenSet>> parts;
  for (std::uint32_t t = 0; t < 3; ++t) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t k = 0; k < 4; ++k) {
      if (rng() % 2) v.push_back(k);
    }
    if (!v.empty()) parts.emplace_back(t, TokenSet::from_values(v));
  }
  if (parts.empty()) return tokens(0, {0});
  return Weight::from_per_tsid_token_sets(std::move(parts));
}

PopLabelClasses table(std::uint32_t alphabet) { return std::move(PopLabelClasses::create(alphabet)).value(); }

std::int32_t intern(PopLabelClasses& classes, std::uint32_t lo, std::uint32_t hi, std::vector<std::uint32_t> excluded) {
  return *std::move(classes.intern_scoped_complement(lo, hi, excluded)).value();
}

DWA states(std::size_t n) {
  DWA dwa;
  while (dwa.states.size() < n) dwa.add_state();
  return dwa;
}

std::vector<std::uint32_t> members(const PopLabelClasses& classes, std::int32_t label) {
  std::vector<std::uint32_t> out;
  const std::size_t k = *classes.class_of_label(label);
  for (std::uint32_t a = 0; a < classes.alphabet(); ++a) {
    if (classes.contains(k, a)) out.push_back(a);
  }
  return out;
}

// Every class label written out as one edge per member.
DWA expand(const DWA& dwa, const PopLabelClasses& classes) {
  DWA out = dwa;
  for (auto& state : out.states) {
    auto& row = state.transitions.write();
    for (auto it = row.begin(); it != row.end();) {
      if (!classes.class_of_label(it->first)) {
        ++it;
        continue;
      }
      const auto arc = it->second;
      const std::int32_t label = it->first;
      it = row.erase(it);
      for (std::uint32_t a : members(classes, label)) {
        EXPECT_TRUE(row.emplace(static_cast<std::int32_t>(a), arc).second);
      }
      it = row.upper_bound(label);
    }
  }
  out.invalidate_graph_caches();
  return out;
}

// Start --class--> a state accepting {1} at TSID 0.
DWA one_class_edge(std::int32_t label) {
  DWA dwa = states(2);
  dwa.add_transition(0, label, 1, tokens(0, {1}));
  dwa.set_final_weight(1, tokens(0, {1}));
  return dwa;
}

std::vector<std::int32_t> labels_of(const weighted_automata::DWAState& state) {
  std::vector<std::int32_t> labels;
  for (const auto& [label, arc] : state.transitions.view()) labels.push_back(label);
  return labels;
}

struct ClassedCase {
  PopLabelClasses classes;
  DWA dwa;
};

// Alphabets of 4..40 and up to 70 classes (masks from 1 to 64 classes, none
// above). State 0 may carry a default edge and is never entered again, so
// no later subset meets a default; rows elsewhere cover disjoint symbols.
ClassedCase random_classed(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::uint32_t alphabet = 4 + rng() % 37;
  PopLabelClasses classes = table(alphabet);
  const std::size_t wanted = 1 + rng() % 70;
  for (int attempt = 0; attempt < 2000 && classes.class_count() < wanted; ++attempt) {
    std::uint32_t lo = rng() % alphabet, hi = rng() % (alphabet + 1);
    if (lo > hi) std::swap(lo, hi);
    // Wide scopes make folding likely, narrow ones expansion.
    if (rng() % 3 == 0) lo = 0, hi = alphabet;
    std::vector<std::uint32_t> excluded;
    for (std::uint32_t a = lo; a < hi; ++a) {
      if (rng() % 4 == 0) excluded.push_back(a);
    }
    (void)classes.intern_scoped_complement(lo, hi, excluded).value();
  }
  const std::size_t n = 2 + rng() % 7;
  DWA dwa = states(n);
  auto target = [&] { return static_cast<std::uint32_t>(1 + rng() % (n - 1)); };
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 3 == 0) dwa.set_final_weight(s, random_weight(rng));
    std::vector<char> covered(alphabet, 0);
    const int edges = rng() % 5;
    for (int e = 0; e < edges; ++e) {
      if (s != 0 && rng() % 2 && classes.class_count() > 0) {
        const std::int32_t label =
            PopLabelClasses::kFirstClassLabel - static_cast<std::int32_t>(rng() % classes.class_count());
        const auto m = members(classes, label);
        bool free = true;
        for (std::uint32_t a : m) free = free && !covered[a];
        if (!free || dwa.states[s].transitions.view().contains(label)) continue;
        for (std::uint32_t a : m) covered[a] = 1;
        dwa.add_transition(s, label, target(), random_weight(rng));
      } else {
        const std::uint32_t a = rng() % alphabet;
        if (covered[a]) continue;
        covered[a] = 1;
        dwa.add_transition(s, static_cast<std::int32_t>(a), target(), random_weight(rng));
      }
    }
    if (s == 0 && rng() % 2) dwa.add_transition(0, kParserDefaultLabel, target(), random_weight(rng));
  }
  return {std::move(classes), std::move(dwa)};
}

void for_each_stack(const std::vector<std::uint32_t>& labels, std::size_t depth,
                    const std::function<void(const std::vector<std::uint32_t>&)>& visit) {
  std::vector<std::uint32_t> stack;
  std::function<void()> walk = [&] {
    visit(stack);
    if (stack.size() == depth) return;
    for (std::uint32_t x : labels) {
      stack.push_back(x);
      walk();
      stack.pop_back();
    }
  };
  walk();
}

std::string text(const std::vector<std::uint32_t>& stack) {
  std::string out;
  for (std::uint32_t x : stack) out += std::to_string(x) + " ";
  return out;
}

bool has_default_edge_besides_start(const DWA& dwa) {
  for (std::uint32_t s = 0; s < dwa.states.size(); ++s) {
    if (s != dwa.start_state && dwa.states[s].transitions.view().contains(kParserDefaultLabel)) return true;
  }
  return false;
}

TEST(PopClassPublication, EqualsTheExpandedDwaDeterminizedWithoutClasses) {
  int with_masks = 0, without_masks = 0, folded = 0;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    ClassedCase c = random_classed(seed);
    const std::uint32_t alphabet = c.classes.alphabet();
    const DWA reference = determinize_parser_dwa_with_fallbacks(expand(c.dwa, c.classes), {}, alphabet, true);
    auto published = determinize_parser_dwa_with_pop_classes(c.dwa, c.classes, kUnlimited);
    ASSERT_TRUE(published) << published.error();
    for (const auto& state : published->states) {
      for (const auto& [label, arc] : state.transitions.view()) {
        ASSERT_TRUE(label == kParserDefaultLabel || (label >= 0 && static_cast<std::uint32_t>(label) < alphabet));
      }
    }
    (c.classes.class_count() <= 64 ? with_masks : without_masks) += 1;
    folded += has_default_edge_besides_start(*published);
    auto compared = compare_parser_mask_prefix_languages(*published, reference, alphabet, 2'000'000);
    ASSERT_TRUE(compared) << compared.error();
    ASSERT_FALSE(compared->difference) << "stack " << text(compared->difference->stack_top_first);
    // Prefix masks on every stack up to depth 4 over six of the symbols.
    std::vector<std::uint32_t> labels;
    for (std::uint32_t a = 0; a < alphabet && labels.size() < 6; ++a) {
      if (alphabet <= 6 || (seed + a) % (alphabet / 6 + 1) == 0) labels.push_back(a);
    }
    for_each_stack(labels, 4, [&](const std::vector<std::uint32_t>& stack) {
      ASSERT_EQ(evaluate_prefix_mask(*published, stack), evaluate_prefix_mask(reference, stack)) << text(stack);
    });
    // The positive compilation is the same publication.
    if (!c.dwa.states[0].transitions.view().contains(kParserDefaultLabel)) {
      auto compiled = c.classes.compile_positive_dwa(c.dwa, 8'000'000);
      ASSERT_TRUE(compiled) << compiled.error();
      auto again = compare_parser_mask_prefix_languages(*compiled, reference, alphabet, 2'000'000);
      ASSERT_TRUE(again && !again->difference);
    }
  }
  EXPECT_GT(with_masks, 0);
  EXPECT_GT(without_masks, 0);
  EXPECT_GT(folded, 0);
}

// The publication rows of one subset, by fixture: the class sizes against
// half the alphabet, default contributions, the exception list.
TEST(PopClassPublication, ExpansionAndFolding) {
  const Weight w = tokens(0, {1});
  {
    // Four of eight symbols minus symbol 2: expanded onto 0, 1, 3.
    PopLabelClasses classes = table(8);
    auto out = determinize_parser_dwa_with_pop_classes(one_class_edge(intern(classes, 0, 4, {2})), classes,
                                                       kUnlimited);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(labels_of(out->states[out->start_state]), (std::vector<std::int32_t>{0, 1, 3}));
  }
  {
    // Five of eight: folded onto the default edge; the non-members 5 and 7
    // go to one dead state with the full weight, and 6, whose own edge
    // equals the default edge, keeps no explicit edge.
    PopLabelClasses classes = table(8);
    DWA dwa = one_class_edge(intern(classes, 0, 5, {}));
    dwa.add_transition(0, 6, 1, tokens(0, {1}));
    auto out = determinize_parser_dwa_with_pop_classes(dwa, classes, kUnlimited);
    ASSERT_TRUE(out) << out.error();
    const auto& row = out->states[out->start_state].transitions.view();
    EXPECT_EQ(labels_of(out->states[out->start_state]), (std::vector<std::int32_t>{5, 7, kParserDefaultLabel}));
    const std::uint32_t dead = row.at(5).target;
    EXPECT_EQ(row.at(7).target, dead);
    EXPECT_TRUE(row.at(5).weight.is_full());
    EXPECT_TRUE(out->states[dead].transitions.view().empty());
    EXPECT_FALSE(out->states[dead].final_weight);
  }
  {
    // A default contribution in the subset folds even a small class; every
    // touched symbol without contributions shares the one dead state.
    PopLabelClasses classes = table(8);
    const std::int32_t small = intern(classes, 0, 2, {});
    DWA dwa = states(5);
    dwa.add_transition(0, kParserDefaultLabel, 1, Weight::all());
    dwa.add_transition(0, 7, 2, Weight::all());
    dwa.add_transition(1, kParserDefaultLabel, 3, w);
    dwa.add_transition(2, small, 4, w);
    dwa.add_transition(2, 6, 4, w);
    dwa.set_final_weight(3, w);
    dwa.set_final_weight(4, tokens(0, {2}));
    auto out = determinize_parser_dwa_with_pop_classes(dwa, classes, kUnlimited);
    ASSERT_TRUE(out) << out.error();
    const std::uint32_t both = out->states[out->start_state].transitions.view().at(7).target;
    const auto& row = out->states[both].transitions.view();
    ASSERT_TRUE(row.contains(kParserDefaultLabel));
    std::set<std::uint32_t> dead;
    for (std::int32_t a = 2; a < 8; ++a) {
      if (a == 6) continue;
      ASSERT_TRUE(row.contains(a)) << a;
      dead.insert(row.at(a).target);
    }
    EXPECT_EQ(dead.size(), 1u);
    EXPECT_FALSE(row.contains(0));
    EXPECT_FALSE(row.contains(1));
    // Members of the folded class take the default: the class and state 1's
    // default together.
    EXPECT_EQ(evaluate_prefix_mask(*out, {7, 0}), w);
  }
  {
    // Every symbol touched: no default edge, however much was folded.
    // The folded class's members are explicit in state 2 and its
    // non-members 6 and 7 are touched by the folding.
    PopLabelClasses classes = table(8);
    const std::int32_t wide = intern(classes, 0, 6, {});
    DWA dwa = states(5);
    dwa.add_transition(0, kParserDefaultLabel, 1, Weight::all());
    dwa.add_transition(0, 0, 2, Weight::all());
    dwa.add_transition(1, wide, 4, w);
    for (std::int32_t a = 0; a < 6; ++a) dwa.add_transition(2, a, 4, tokens(0, {2}));
    dwa.set_final_weight(4, Weight::all());
    auto out = determinize_parser_dwa_with_pop_classes(dwa, classes, kUnlimited);
    ASSERT_TRUE(out) << out.error();
    const std::uint32_t both = out->states[out->start_state].transitions.view().at(0).target;
    EXPECT_EQ(labels_of(out->states[both]), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}));
  }
}

TEST(PopClassPublication, Budgets) {
  const Weight w = tokens(0, {1});
  PopLabelClasses classes = table(8);
  // Three expanded edges and empty copied rows: three edges in all.
  const DWA dwa = one_class_edge(intern(classes, 0, 3, {}));
  for (const auto& [limit, ok] : std::vector<std::pair<std::uint64_t, bool>>{{0, false}, {2, false}, {3, true}}) {
    SCOPED_TRACE(limit);
    auto out = determinize_parser_dwa_with_pop_classes(dwa, classes, limit);
    ASSERT_EQ(out.has_value(), ok);
    if (!ok) EXPECT_EQ(out.error(), kRepresentation);
  }
  // A chain copied row by row stops once the output passes a million states.
  DWA chain = states(1'000'002);
  for (std::uint32_t s = 0; s + 1 < chain.states.size(); ++s) chain.add_transition(s, 0, s + 1, w);
  auto stopped = determinize_parser_dwa_with_pop_classes(chain, classes, kUnlimited);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kRepresentation);
  // A million states is the largest positive DWA and still publishes.
  chain.states.resize(1'000'000);
  chain.states.back().transitions = {};
  chain.invalidate_graph_caches();
  auto compiled = classes.compile_positive_dwa(chain, 8'000'000);
  ASSERT_TRUE(compiled) << compiled.error();
  EXPECT_EQ(compiled->states.size(), 1'000'000u);
}

TEST(PopClassPublication, PositiveDwaChecks) {
  constexpr char kBudget[] = "positive class DWA exceeds its coordinate or representation budget";
  constexpr char kInvalid[] = "positive class DWA contains an invalid consuming transition";
  PopLabelClasses classes = table(4);
  const std::int32_t c = intern(classes, 0, 4, {1});
  const Weight w = tokens(0, {1});
  auto one_edge = [&](std::int32_t label, std::uint32_t target) {
    DWA dwa = states(2);
    dwa.add_transition(0, label, target, w);
    return dwa;
  };
  DWA empty;
  empty.states.clear();
  DWA big = states(1'000'001);
  struct Row {
    const char* what;
    DWA dwa;
    std::uint64_t max_transitions;
    const char* error;
  };
  std::vector<Row> rows;
  rows.push_back({"no states", std::move(empty), 10, kBudget});
  rows.push_back({"a million and one states", std::move(big), 10, kBudget});
  rows.push_back({"more transitions than allowed", one_edge(0, 1), 0, kBudget});
  rows.push_back({"default label", one_edge(kParserDefaultLabel, 1), 10, kInvalid});
  rows.push_back({"negative label", one_edge(-5, 1), 10, kInvalid});
  rows.push_back({"class not created", one_edge(c - 1, 1), 10, kInvalid});
  rows.push_back({"label between alphabet and classes", one_edge(4, 1), 10, kInvalid});
  rows.push_back({"target outside", one_edge(c, 2), 10, kInvalid});
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto out = classes.compile_positive_dwa(std::move(row.dwa), row.max_transitions);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), row.error);
  }
}

TEST(PopClassPublication, ProfileLines) {
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "1");
  PopLabelClasses classes = table(8);
  const DWA dwa = one_class_edge(intern(classes, 0, 3, {}));
  ::testing::internal::CaptureStderr();
  auto out = classes.compile_positive_dwa(dwa, 100);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out);
  EXPECT_TRUE(test_support::contains_all(err, {
      "[pop_class_row_derivative_groups] hits=2 misses=1 symbols=3\n",
      "[pop_class_row_publication] bulk=true staged_rows=1 staged_edges=3 max_staged_edges=3 "
      "max_staged_capacity_bytes=72\n",
      "[quenlor/profile][pop_class_direct_publication] input_states=2 input_edges=1 result_states="}));
}

// ---- Parser-mask comparison -------------------------------------------------

DWA random_parser_dwa(std::mt19937& rng, std::uint32_t domain) {
  const std::size_t n = 1 + rng() % 4;
  DWA dwa = states(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 2) dwa.set_final_weight(s, random_weight(rng));
    for (std::uint32_t a = 0; a < domain; ++a) {
      if (rng() % 3 == 0) dwa.add_transition(s, static_cast<std::int32_t>(a), rng() % n, random_weight(rng));
    }
    if (rng() % 2) dwa.add_transition(s, kParserDefaultLabel, rng() % n, random_weight(rng));
  }
  return dwa;
}

// Against prefix masks on every stack up to depth 6 over a domain of 3: no
// difference means none up to that depth, and a reported one is real and
// shortest.
TEST(ParserMaskComparison, AgreesWithPrefixMasks) {
  int differences = 0;
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const DWA left = random_parser_dwa(rng, 3);
    const DWA right = seed % 4 == 0 ? left : random_parser_dwa(rng, 3);
    auto result = compare_parser_mask_prefix_languages(left, right, 3, 2'000'000);
    ASSERT_TRUE(result) << result.error();
    std::optional<std::size_t> shortest;
    for_each_stack({0, 1, 2}, 6, [&](const std::vector<std::uint32_t>& stack) {
      if (!(evaluate_prefix_mask(left, stack) == evaluate_prefix_mask(right, stack))) {
        if (!shortest || stack.size() < *shortest) shortest = stack.size();
      }
    });
    if (!result->difference) {
      EXPECT_FALSE(shortest);
      continue;
    }
    ++differences;
    const auto& d = *result->difference;
    EXPECT_EQ(d.left_mask, evaluate_prefix_mask(left, d.stack_top_first));
    EXPECT_EQ(d.right_mask, evaluate_prefix_mask(right, d.stack_top_first));
    EXPECT_FALSE(d.left_mask == d.right_mask);
    if (d.stack_top_first.size() <= 6) EXPECT_EQ(shortest, d.stack_top_first.size());
  }
  EXPECT_GT(differences, 0);
}

TEST(ParserMaskComparison, Errors) {
  const Weight w = tokens(0, {1});
  DWA one = states(2);
  one.add_transition(0, 0, 1, w);
  one.add_transition(1, 0, 0, w);
  one.set_final_weight(1, w);
  DWA plain = states(1);
  auto error = [](const DWA& l, const DWA& r, std::uint32_t domain, std::uint64_t budget) {
    auto out = compare_parser_mask_prefix_languages(l, r, domain, budget);
    return out ? std::string() : out.error();
  };
  EXPECT_EQ(error(plain, plain, 0x7FFFFFFF, 10), "invalid parser-mask comparison domain/budget");
  EXPECT_EQ(error(plain, plain, 5, 0), "invalid parser-mask comparison domain/budget");
  EXPECT_EQ(error(plain, plain, 0x7FFFFFFE, 1), "");
  EXPECT_EQ(error(one, plain, 5, 1), "parser-mask comparison budget exhausted at 1 pairs");
  DWA five = states(2);
  five.add_transition(0, 5, 1, w);
  EXPECT_EQ(error(five, plain, 5, 10), "parser comparison requires raw parser-state labels; found 5");
  DWA negative = states(2);
  negative.add_transition(0, -3, 1, w);
  EXPECT_EQ(error(plain, negative, 5, 10), "parser comparison requires raw parser-state labels; found -3");
  DWA outside = states(1);
  outside.add_transition(0, 0, 4, w);
  EXPECT_EQ(error(outside, plain, 5, 10), "parser comparison found an invalid transition target");
  DWA reserved = states(1);
  reserved.set_final_weight(0, Weight::from_uniform(7, 0xFFFFFFFFu, TokenSet::from_values({0})));
  EXPECT_EQ(error(reserved, plain, 5, 10), "parser comparison found a reserved raw TSID in a finite weight");
  DWA sentinel = states(2);
  sentinel.add_transition(0, 0, 1, Weight::all());
  EXPECT_EQ(error(sentinel, plain, 5, 10), "");
}

TEST(ParserMaskComparison, Differences) {
  const Weight w = Weight::from_uniform(0, 3, TokenSet::from_values({1, 2}));
  const Weight a = Weight::from_uniform(2, 5, TokenSet::from_values({2, 3}));
  DWA left = states(2);
  left.add_transition(0, 5, 1, w);
  left.set_final_weight(1, a);
  DWA right = states(1);
  auto out = compare_parser_mask_prefix_languages(left, right, 6, 100);
  ASSERT_TRUE(out && out->difference);
  EXPECT_EQ(out->difference->stack_top_first, (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(out->difference->left_mask, w.intersection(a));
  EXPECT_TRUE(out->difference->right_mask.is_empty());
  // Labels neither state names are tried through one representative, and
  // only below the domain: with domain 0 only the start pair is compared.
  DWA by_default = states(2);
  by_default.add_transition(0, kParserDefaultLabel, 1, w);
  by_default.set_final_weight(1, a);
  auto start_only = compare_parser_mask_prefix_languages(by_default, right, 0, 100);
  ASSERT_TRUE(start_only);
  EXPECT_FALSE(start_only->difference);
  EXPECT_EQ(start_only->branches, 0u);
  auto representative = compare_parser_mask_prefix_languages(by_default, right, 4, 100);
  ASSERT_TRUE(representative && representative->difference);
  EXPECT_EQ(representative->difference->stack_top_first, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(representative->branches, 1u);
  // Different start finals differ on the empty stack.
  DWA l = states(1), r = states(1);
  l.set_final_weight(0, w);
  r.set_final_weight(0, a);
  auto empty_stack = compare_parser_mask_prefix_languages(l, r, 3, 100);
  ASSERT_TRUE(empty_stack && empty_stack->difference);
  EXPECT_TRUE(empty_stack->difference->stack_top_first.empty());
  EXPECT_EQ(empty_stack->difference->left_mask, w);
  EXPECT_EQ(empty_stack->difference->right_mask, a);
  // Identical DWAs never differ.
  auto same = compare_parser_mask_prefix_languages(left, left, 6, 100);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->difference);
}

}  // namespace quenlor::parser_dwa::pop_publication_test

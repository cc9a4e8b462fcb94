// Dense boundary DWAs written back in the POP-class vocabulary.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "compiler/boundary/candidates/template_program.h"
#include "compiler/tests/test_env.h"

namespace quenlor::compiler::boundary_transfer::template_program {
namespace {

using parser_dwa::PopLabelClasses;
using weight::TokenSet;
using weight::Weight;
using weighted_automata::DWA;

constexpr std::int32_t kClass0 = PopLabelClasses::kFirstClassLabel;

Weight w(std::uint32_t token) { return Weight::from_token_set_for_tsid(0, TokenSet::from_values({token})); }

// Over symbols 0..2 with two input classes: class 0 = {1, 2}, class 1 = {0}
// (dense labels 3 and 4).
PopLabelClasses input_classes() {
  PopLabelClasses classes = *PopLabelClasses::create(3);
  EXPECT_EQ(**classes.intern_scoped_complement(0, 3, {0}), kClass0);
  EXPECT_EQ(**classes.intern_scoped_complement(0, 3, {1, 2}), kClass0 - 1);
  return classes;
}

// State 0 with the given (label, token) edges, all into state 1 except the
// default, which goes to state 2.
DWA one_row(const std::vector<std::pair<std::int32_t, std::uint32_t>>& edges) {
  DWA dwa;
  dwa.add_state();
  dwa.add_state();
  for (const auto& [label, token] : edges) dwa.add_transition(0, label, label == kDefaultLabel ? 2 : 1, w(token));
  return dwa;
}

// (label, target, token) of state `s`.
using Row = std::map<std::int32_t, std::pair<std::uint32_t, std::uint32_t>>;
Row row_of(const DWA& dwa, std::uint32_t s) {
  Row out;
  for (const auto& [label, arc] : dwa.states[s].transitions.view()) {
    out[label] = {arc.target, arc.weight.tokens_for_tsid(0).ranges()[0].start};
  }
  return out;
}

TEST(RestoreFinitePopDefaults, RowsInTheClassVocabulary) {
  const std::int32_t kNewClass = kClass0 - 2;
  const struct {
    const char* name;
    std::vector<std::pair<std::int32_t, std::uint32_t>> edges;
    Row expected;
    std::size_t classes_after;
  } cases[] = {
      {"no default: dense classes become symbolic", {{0, 1}, {2, 2}, {4, 3}},
       {{0, {1, 1}}, {2, {1, 2}}, {kClass0 - 1, {1, 3}}}, 2},
      {"default beside symbols 0 and 2: the class {1} and both input classes", {{0, 1}, {2, 2}, {kDefaultLabel, 9}},
       {{0, {1, 1}}, {2, {1, 2}}, {kNewClass, {2, 9}}, {kClass0, {2, 9}}, {kClass0 - 1, {2, 9}}}, 3},
      {"default beside every symbol: no new class, only the missing input class",
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {kDefaultLabel, 9}},
       {{0, {1, 1}}, {1, {1, 2}}, {2, {1, 3}}, {kClass0, {1, 4}}, {kClass0 - 1, {2, 9}}}, 2},
      {"default whose complement is an input class already in the row", {{0, 1}, {3, 2}, {kDefaultLabel, 9}},
       {{0, {1, 1}}, {1, {2, 9}}, {2, {2, 9}}, {kClass0, {1, 2}}, {kClass0 - 1, {2, 9}}}, 2},
      {"default beside its complement class, used as itself", {{0, 1}, {kDefaultLabel, 9}},
       {{0, {1, 1}}, {kClass0, {2, 9}}, {kClass0 - 1, {2, 9}}}, 2},
  };
  for (const auto& c : cases) {
    const PopLabelClasses classes = input_classes();
    DWA dwa = one_row(c.edges);
    const std::optional<PopLabelClasses> restored = restore_finite_pop_defaults(dwa, classes);
    ASSERT_TRUE(restored) << c.name;
    EXPECT_EQ(row_of(dwa, 0), c.expected) << c.name;
    EXPECT_EQ(restored->class_count(), c.classes_after) << c.name;
    EXPECT_EQ(classes.class_count(), 2u) << c.name;
    EXPECT_EQ(dwa.states[0].transitions.form(), weighted_automata::DwaTransitionMap::Form::kOwned) << c.name;
  }
}

TEST(RestoreFinitePopDefaults, SharedClassesAndEmptyDefaults) {
  // Two states with the same explicit symbols and a default share one new
  // class; a default of empty weight is dropped and interns nothing.
  DWA dwa;
  for (int s = 0; s < 4; ++s) dwa.add_state();
  for (std::uint32_t s : {0u, 1u}) {
    dwa.add_transition(s, 1, 3, w(1));
    dwa.add_transition(s, kDefaultLabel, 2, w(2));
  }
  dwa.add_transition(2, 1, 3, w(1));
  dwa.add_transition(2, kDefaultLabel, 3, Weight::empty());
  const std::optional<PopLabelClasses> restored = restore_finite_pop_defaults(dwa, *PopLabelClasses::create(3));
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->class_count(), 1u);
  EXPECT_EQ(restored->excluded(0), std::vector<std::uint32_t>{1});
  EXPECT_EQ(row_of(dwa, 0), (Row{{1, {3, 1}}, {kClass0, {2, 2}}}));
  EXPECT_EQ(row_of(dwa, 1), row_of(dwa, 0));
  EXPECT_EQ(row_of(dwa, 2), (Row{{1, {3, 1}}}));
}

TEST(RestoreFinitePopDefaults, Refusals) {
  const struct {
    const char* name;
    std::uint32_t alphabet;
    std::vector<std::pair<std::int32_t, std::uint32_t>> edges;
  } cases[] = {
      {"a push label", 3, {{static_cast<std::int32_t>(0x80000001u), 1}}},
      {"a label past the dense range", 3, {{5, 1}}},
      {"a default counting as more than 4,000,000 edges", 4'000'000, {{0, 1}, {kDefaultLabel, 2}}},
  };
  for (const auto& c : cases) {
    DWA dwa = one_row(c.edges);
    PopLabelClasses classes = *PopLabelClasses::create(c.alphabet);
    (void)classes.intern_scoped_complement(0, c.alphabet, {0});
    (void)classes.intern_scoped_complement(0, c.alphabet, {1});
    EXPECT_FALSE(restore_finite_pop_defaults(dwa, classes)) << c.name;
  }
  // 4,000,000 edges exactly pass.
  DWA dwa = one_row({{0, 1}, {kDefaultLabel, 2}});
  EXPECT_TRUE(restore_finite_pop_defaults(dwa, *PopLabelClasses::create(4'000'000)));
}

// Random acyclic DWAs over the labels 0..2 and the default: edges only to
// later states, small weights, some finals.
DWA random_dwa(std::mt19937& rng) {
  auto weight = [&] {
    std::vector<std::pair<std::uint32_t, TokenSet>> columns;
    for (std::uint32_t s = 0; s < 3; ++s) {
      if (rng() % 2) columns.emplace_back(s, TokenSet::from_ranges({{static_cast<std::uint32_t>(rng() % 6), static_cast<std::uint32_t>(rng() % 6)}}));
    }
    return Weight::from_per_tsid_token_sets(std::move(columns));
  };
  DWA dwa;
  const std::uint32_t n = 2 + rng() % 5;
  for (std::uint32_t s = 1; s < n; ++s) dwa.add_state();
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 3 == 0) dwa.set_final_weight(s, weight());
    for (const std::int32_t label : {0, 1, 2, kDefaultLabel}) {
      if (s + 1 < n && rng() % 2) dwa.add_transition(s, label, s + 1 + rng() % (n - s - 1), weight());
    }
  }
  return dwa;
}

// Calls `check` with every label word of at most `length` labels.
void for_each_word(std::size_t length, const std::function<void(const std::vector<std::int32_t>&)>& check) {
  std::vector<std::vector<std::int32_t>> words{{}};
  for (std::size_t k = 0; k < words.size(); ++k) {
    check(words[k]);
    if (words[k].size() == length) continue;
    for (const std::int32_t label : {0, 1, 2, kDefaultLabel}) {
      words.push_back(words[k]);
      words.back().push_back(label);
    }
  }
}

TEST(MinimizeSymbolicClassBoundary, EveryWordKeepsItsWeightOnBothRoads) {
  for (const char* value : {static_cast<const char*>(nullptr), "off", " FALSE ", "yes"}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    testing::ScopedEnv finite("QUENLOR_BOUNDARY_FINITE_ATOM_MINIMIZE", value);
    const bool finite_road = value == nullptr || std::string(value) == "yes";
    std::mt19937 rng(20261221);
    for (int round = 0; round < 80; ++round) {
      const DWA input = random_dwa(rng);
      const DWA output = minimize_symbolic_class_boundary(input, ClassedSwitches::read());
      // The bit minimizer's state 0 is a dead state of its own.
      EXPECT_LE(output.states.size(), input.states.size() + (finite_road ? 1 : 0)) << round;
      for_each_word(input.states.size() - 1, [&](const std::vector<std::int32_t>& word) {
        EXPECT_EQ(output.eval_word(word), input.eval_word(word)) << round;
      });
    }
  }
}

TEST(MinimizeSymbolicClassBoundary, ProfileLineNamesTheRoad) {
  testing::ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "");
  DWA small;
  small.add_state();
  small.add_transition(0, kDefaultLabel, 1, w(1));
  small.set_final_weight(1, w(1));
  DWA full_final = small;
  full_final.set_final_weight(1, Weight::all());
  const struct {
    const char* switch_value;
    const DWA* dwa;
    const char* line;
  } cases[] = {
      {nullptr, &small, "[quenlor/profile][symbolic_class_finite_minimize] selected=true profile="},
      {"off", &small, "[quenlor/profile][symbolic_class_finite_minimize] selected=false\n"},
      {" FALSE ", &small, "[quenlor/profile][symbolic_class_finite_minimize] selected=false\n"},
      {nullptr, &full_final, "[quenlor/profile][symbolic_class_finite_minimize] selected=false\n"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv finite("QUENLOR_BOUNDARY_FINITE_ATOM_MINIMIZE", c.switch_value);
    ::testing::internal::CaptureStderr();
    const DWA out = minimize_symbolic_class_boundary(*c.dwa, ClassedSwitches::read());
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind(c.line, 0), 0u) << text;
    EXPECT_EQ(out.eval_word({kDefaultLabel}), c.dwa->eval_word({kDefaultLabel}));
  }
}

}  // namespace
}  // namespace quenlor::compiler::boundary_transfer::template_program

// Dispatch components cut out of a tokenizer: local numbering, closedness,
// agreement with the tokenizer on every short word, and the augmented
// extraction's ownership rules with its report line.
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/lexer/compile/partition/dispatch_components.h"

#include <gtest/gtest.h>

#include "automata_support.h"
#include "pipeline_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::lexer {
namespace {

using testing::make_dfa;
using testing::members;

Tokenizer with_futures(DFA dfa, std::uint32_t terminals) {
  dfa.recompute_possible_futures();
  return Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
}

// 5 -a-> 3 -b-> 7 (accepts t0) -c-> 5, plus an isolated state 6 with nothing
// to reach and a state 4 that accepts t1 without being reachable.
Tokenizer cycle_tokenizer() {
  return with_futures(make_dfa(8, 2, {{5, 'a', 3}, {3, 'b', 7}, {7, 'c', 5}, {2, 'a', 4}}, {{7, {0}}, {4, {1}}}), 2);
}

TEST(DispatchComponents, LocalNumberingSwapsTheRootToTheFront) {
  const Tokenizer tk = cycle_tokenizer();
  struct Case {
    std::uint32_t root;
    std::vector<std::uint32_t> expected;
  };
  for (const Case& c : {Case{5, {5, 3, 7}}, Case{7, {7, 5, 3}}, Case{3, {3, 5, 7}}}) {
    const std::optional<ExtractedDispatchComponent> component =
        extract_dispatch_component_from_states(tk, c.root, {7, 3, 5});
    ASSERT_TRUE(component) << c.root;
    EXPECT_EQ(component->source_states, c.expected) << c.root;
    EXPECT_EQ(component->terminals, std::vector<std::uint64_t>{0});
    // Every local edge is the tokenizer's edge under the numbering.
    const DFA& dfa = component->dfa;
    ASSERT_EQ(dfa.num_states(), 3u);
    ASSERT_EQ(dfa.num_groups(), 1u);
    for (std::uint32_t k = 0; k < 3; ++k) {
      const std::uint32_t s = c.expected[k];
      ASSERT_EQ(dfa.transitions(k).size(), 1u);
      const CharTransition local = dfa.transitions(k)[0];
      EXPECT_EQ(tk.step(s, local.byte), c.expected[local.target]) << c.root << " state " << s;
      EXPECT_EQ(members(dfa.states()[k].finalizers), members(tk.state_finalizers(s)));
    }
  }
}

TEST(DispatchComponents, ComponentsThatAreNotClosedAreNone) {
  const Tokenizer tk = cycle_tokenizer();
  // A state whose own futures say t0 but that accepts t1: its finalizer is
  // not a root terminal.
  DFA foreign = make_dfa(3, 2, {{1, 'a', 2}}, {{2, {1}}});
  foreign.set_possible_future_group_ids(1, testing::groups(2, {0}));
  const Tokenizer foreign_tk = Tokenizer::from_parts(std::move(foreign), 2, nullptr);
  DFA epsilon = make_dfa(4, 1, {{1, 'a', 2}}, {{2, {0}}, {3, {0}}}, {{2, 3}});
  epsilon.recompute_possible_futures();
  const Tokenizer epsilon_tk = Tokenizer::from_parts(std::move(epsilon), 1, nullptr);
  struct Case {
    const char* name;
    const Tokenizer* tokenizer;
    std::uint32_t root;
    std::vector<std::uint32_t> states;
  };
  for (const Case& c : {Case{"empty list", &tk, 5, {}},
                        Case{"root not listed", &tk, 5, {3, 7}},
                        Case{"root without futures", &tk, 6, {6}},
                        Case{"transition leaves the list", &tk, 5, {3, 5}},
                        Case{"finalizer not a root terminal", &foreign_tk, 1, {1, 2}},
                        Case{"epsilon edge leaves the list", &epsilon_tk, 1, {1, 2}}}) {
    EXPECT_FALSE(extract_dispatch_component_from_states(*c.tokenizer, c.root, c.states)) << c.name;
  }
  ASSERT_TRUE(extract_dispatch_component_from_states(epsilon_tk, 1, {1, 2, 3}));
  EXPECT_EQ(extract_dispatch_component_from_states(epsilon_tk, 1, {1, 2, 3})->dfa.states()[1].epsilon_targets,
            std::vector<std::uint32_t>{2});
  EXPECT_THROW(extract_dispatch_component_from_states(tk, 5, {5, 3, 7, 8}), InternalInvariantViolation);
}

TEST(DispatchComponents, ExtractedComponentsRunLikeTheTokenizer) {
  // A component of two terminals numbers them from 0 in its own groups.
  {
    const Tokenizer two = with_futures(
        make_dfa(6, 3, {{1, 'a', 2}, {1, 'b', 3}, {4, 'c', 5}}, {{2, {2}}, {3, {1}}, {5, {0}}}, {{0, 1}, {0, 4}}),
        3);
    const std::optional<std::vector<ExtractedDispatchComponent>> cut = extract_dispatch_components(two);
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->size(), 2u);
    EXPECT_EQ((*cut)[0].terminals, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(members((*cut)[0].dfa.states()[0].possible_future_group_ids), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(members((*cut)[0].dfa.states()[1].finalizers), std::vector<std::uint32_t>{1});  // state 2, t2
    EXPECT_EQ(members((*cut)[0].dfa.states()[2].finalizers), std::vector<std::uint32_t>{0});  // state 3, t1
    EXPECT_EQ((*cut)[1].source_states, (std::vector<std::uint32_t>{4, 5}));
  }

  const Tokenizer tk = testing::regexes({"a[bc]*", "[0-9]+x?", "(ab|ba)+"});
  const std::optional<std::vector<ExtractedDispatchComponent>> components = extract_dispatch_components(tk);
  ASSERT_TRUE(components);
  ASSERT_EQ(components->size(), 3u);
  const std::vector<std::uint32_t> roots(tk.deterministic_dispatch_roots()->begin(),
                                         tk.deterministic_dispatch_roots()->end());
  for (std::size_t i = 0; i < components->size(); ++i) {
    const ExtractedDispatchComponent& c = (*components)[i];
    EXPECT_EQ(c.source_states[0], roots[i]);
    EXPECT_EQ(c.terminals, std::vector<std::uint64_t>{i});
    EXPECT_EQ(c.dfa.group_id_to_u8set()[0], *tk.terminal_byte_support(static_cast<std::uint32_t>(i)));
    // Words up to four bytes: the same state path, the same finalizers and
    // futures under the maps.
    for (const std::string& word : testing::all_strings("abc09x", 4)) {
      std::optional<std::uint32_t> local = 0;
      std::optional<std::uint32_t> global = roots[i];
      for (char ch : word) {
        local = c.dfa.step(*local, static_cast<std::uint8_t>(ch));
        global = tk.step(*global, static_cast<std::uint8_t>(ch));
        ASSERT_EQ(local.has_value(), global.has_value()) << word;
        if (!local) break;
        ASSERT_EQ(c.source_states[*local], *global) << word;
      }
      if (!local) continue;
      std::vector<std::uint32_t> finals, futures;
      for (std::uint32_t g : members(c.dfa.states()[*local].finalizers)) finals.push_back(c.terminals[g]);
      for (std::uint32_t g : members(c.dfa.states()[*local].possible_future_group_ids)) futures.push_back(c.terminals[g]);
      EXPECT_EQ(finals, members(tk.state_finalizers(*global))) << word;
      EXPECT_EQ(futures, members(tk.state_futures(*global))) << word;
    }
  }

  // Two roots reaching one state: no disjoint split, no components.
  DFA shared = make_dfa(4, 2, {{1, 'a', 3}, {2, 'b', 3}}, {{3, {0, 1}}}, {{0, 1}, {0, 2}});
  EXPECT_FALSE(extract_dispatch_components(with_futures(std::move(shared), 2)));
  // One component that cannot be cut out spoils the whole list.
  DFA foreign = make_dfa(5, 2, {{1, 'a', 3}, {2, 'b', 4}}, {{3, {0}}, {4, {1}}}, {{0, 1}, {0, 2}});
  foreign.recompute_possible_futures();
  foreign.overwrite_state_metadata(4, testing::groups(2, {0}), base::BitSet(2));
  foreign.set_possible_future_group_ids(2, testing::groups(2, {1}));
  const Tokenizer foreign_tk = Tokenizer::from_parts(std::move(foreign), 2, nullptr);
  EXPECT_TRUE(extract_dispatch_component_from_states(foreign_tk, 1, {1, 3}));
  EXPECT_FALSE(extract_dispatch_components(foreign_tk));
  EXPECT_FALSE(extract_dispatch_components(testing::regexes({"a"})));
}

// Roots 1 (t0), 4 (t1 and t2) and 15 (t3); every other state is unowned.
// Futures are set on the roots only, so that labels come from finalizers.
Tokenizer ownership_tokenizer() {
  DFA dfa = make_dfa(18, 4,
                     {{1, 'a', 2}, {4, 'x', 5}, {4, 'y', 6}, {15, 'c', 16},
                      {7, 'a', 8},                // 7 accepts t0; 8 is unlabelled: forward
                      {10, 'a', 2},               // backward in one step
                      {11, 'a', 12}, {11, 'b', 2},  // waits for 12
                      {12, 'a', 2},
                      {14, 'a', 2}, {14, 'b', 16},  // two singleton owners
                      {17, 'a', 9}},              // 17 accepts t3; 9 is labelled t1
                     {{2, {0}}, {5, {1}}, {6, {2}}, {16, {3}}, {7, {0}}, {17, {3}}, {9, {1}}},
                     {{0, 1}, {0, 4}, {0, 15}});
  dfa.set_possible_future_group_ids(1, testing::groups(4, {0}));
  dfa.set_possible_future_group_ids(4, testing::groups(4, {1, 2}));
  dfa.set_possible_future_group_ids(15, testing::groups(4, {3}));
  return Tokenizer::from_parts(std::move(dfa), 4, nullptr);
}

TEST(DispatchComponents, AugmentedSingletonsTakeTheStatesOnlyTheyCanOwn) {
  const Tokenizer tk = ownership_tokenizer();
  std::optional<std::vector<ExtractedDispatchComponent>> components;
  std::string err;
  {
    testing::ScopedEnv report("QUENLOR_DEFINITION_PHYSICAL_REPORT", "");
    ::testing::internal::CaptureStderr();
    components = extract_augmented_singleton_dispatch_components(tk);
    err = ::testing::internal::GetCapturedStderr();
  }
  ASSERT_TRUE(components);
  // 3, 13 (nothing to go by), 9 (labelled by a shared terminal) and 14 (two
  // owners) stay unowned; the component of root 15 reaches 9 and fails.
  ASSERT_EQ(components->size(), 1u);
  EXPECT_EQ((*components)[0].source_states, (std::vector<std::uint32_t>{1, 2, 7, 8, 10, 11, 12}));
  EXPECT_EQ((*components)[0].terminals, std::vector<std::uint64_t>{0});
  EXPECT_EQ(err,
            "[quenlor/profile][definition_dispatch_augmented] states=18 roots=3 singleton_components=2 "
            "initially_unowned=10 label_assigned=2 forward_propagated=1 propagated=3 remaining_unowned=4 "
            "extracted_singletons=1 build_failures=1 augmented_states=7\n");

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(extract_augmented_singleton_dispatch_components(tk));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the line needs the switch";
}

TEST(DispatchComponents, AugmentedWithoutSingletonsIsEmptyNotNone) {
  const Tokenizer tk = testing::regexes({"a|1", "b|2"});
  DFA dfa = tk.dfa();
  // Merge each pair of terminals into one component's futures: both roots
  // name two terminals.
  const std::vector<std::uint32_t> roots(tk.deterministic_dispatch_roots()->begin(),
                                         tk.deterministic_dispatch_roots()->end());
  for (std::uint32_t root : roots) dfa.set_possible_future_group_ids(root, testing::groups(2, {0, 1}));
  const Tokenizer two = Tokenizer::from_parts(std::move(dfa), 2, nullptr);
  testing::ScopedEnv report("QUENLOR_DEFINITION_PHYSICAL_REPORT", "0");
  ::testing::internal::CaptureStderr();
  const std::optional<std::vector<ExtractedDispatchComponent>> components =
      extract_augmented_singleton_dispatch_components(two);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(components);
  EXPECT_TRUE(components->empty());
  EXPECT_TRUE(test_support::contains_all(err, {
      "states=" + std::to_string(two.num_states()) + " roots=2 singleton_components=0 ",
      "extracted_singletons=0 build_failures=0 augmented_states=0\n"}));
  EXPECT_FALSE(extract_augmented_singleton_dispatch_components(testing::regexes({"a"})));
}

}  // namespace
}  // namespace quenlor::lexer

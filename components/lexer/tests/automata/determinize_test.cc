// Subset construction and the road to a minimal byte DFA: route choice, byte
// classes, relay states, the worked example with its exact numbering, classes
// sharing a target, class expansion, the state limit and the profile lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "automata/lexer/determinize.h"
#include "automata_support.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/lexer/compile/expr/expr_nfa.h"
#include "quenlor/lexer/nfa.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::lexer {
namespace {

using testing::groups;
using testing::members;

base::U8Set bytes(std::string_view s) { return base::U8Set::from_bytes(s); }

NFA nfa_of(std::size_t n) {
  NFA nfa;
  nfa.states = build_states(n);
  return nfa;
}

std::vector<std::uint8_t> byte_list(std::string_view s) { return {s.begin(), s.end()}; }

ByteClassTable table_of(std::vector<std::string> classes) {
  ByteClassTable table;
  for (const std::string& c : classes) table.push_back(byte_list(c));
  return table;
}

std::vector<std::uint8_t> all_but(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (int b = 0; b < 256; ++b) {
    if (s.find(static_cast<char>(b)) == std::string_view::npos) out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

// The worked example: 0 =eps=> 1, 2; 1 -a-> 3; 2 -a-> 4; 3 accepts 0;
// 4 -b-> 5; 5 accepts 1.
NFA example() {
  NFA nfa = nfa_of(6);
  nfa.states[0].epsilon_targets = {1, 2};
  nfa.states[1].transitions.push_back({bytes("a"), 3});
  nfa.states[2].transitions.push_back({bytes("a"), 4});
  nfa.states[3].finalizers = {0};
  nfa.states[4].transitions.push_back({bytes("b"), 5});
  nfa.states[5].finalizers = {1};
  return nfa;
}

TEST(Determinize, WorkedExample) {
  DeterminizeResult result = example().determinize_impl(AutomatonSettings::read());
  ASSERT_TRUE(result.class_table);
  ByteClassTable expected = table_of({"a", "b"});
  expected.push_back(all_but("ab"));
  EXPECT_EQ(*result.class_table, expected);
  const DFA& dfa = result.dfa;
  ASSERT_EQ(dfa.num_states(), 3u);
  EXPECT_EQ(dfa.num_groups(), 2u);
  EXPECT_EQ(dfa.transitions(0).size(), 1u);
  EXPECT_EQ(dfa.step(0, 0), 1u);
  EXPECT_EQ(dfa.step(1, 1), 2u);
  EXPECT_TRUE(dfa.transitions(2).empty());
  std::vector<std::vector<std::uint32_t>> finals, futures;
  for (const DFAState& s : dfa.states()) {
    finals.push_back(members(s.finalizers));
    futures.push_back(members(s.possible_future_group_ids));
  }
  EXPECT_EQ(finals, (std::vector<std::vector<std::uint32_t>>{{}, {0}, {1}}));
  EXPECT_EQ(futures, (std::vector<std::vector<std::uint32_t>>{{0, 1}, {0, 1}, {1}}));
}

// 0 =eps=> 2, 3; 1 -a-> 4; 2 -abc-> 1; 3 -b-> 4; 4 accepts 0. Classes a, b,
// c: the start subset carries a, b and c on 2's move and b again on 3's, so
// a and c go to one target, {1}, and b to {1, 4}. The first carried class
// numbers its target: {1} is state 1 though b's target splits off first.
// Work counts one union per class and move: 3 + 1 at the start, then 1 each
// for {1, 4} and {1}.
TEST(Determinize, ClassesSharingATargetNumberItWhereFirstCarried) {
  auto nfa = [] {
    NFA out = nfa_of(5);
    out.states[0].epsilon_targets = {2, 3};
    out.states[1].transitions.push_back({bytes("a"), 4});
    out.states[2].transitions.push_back({bytes("abc"), 1});
    out.states[3].transitions.push_back({bytes("b"), 4});
    out.states[4].finalizers = {0};
    return out;
  };
  DeterminizeResult result = nfa().determinize_impl(AutomatonSettings::read());
  ASSERT_TRUE(result.class_table);
  ByteClassTable expected = table_of({"a", "b", "c"});
  expected.push_back(all_but("abc"));
  EXPECT_EQ(*result.class_table, expected);
  const DFA& dfa = result.dfa;
  ASSERT_EQ(dfa.num_states(), 4u);
  EXPECT_EQ(dfa.transitions(0).size(), 3u);
  EXPECT_EQ(dfa.step(0, 0), 1u);
  EXPECT_EQ(dfa.step(0, 1), 2u);
  EXPECT_EQ(dfa.step(0, 2), 1u);
  EXPECT_EQ(dfa.transitions(1).size(), 1u);
  EXPECT_EQ(dfa.step(1, 0), 3u);
  EXPECT_EQ(dfa.transitions(2).size(), 1u);
  EXPECT_EQ(dfa.step(2, 0), 3u);
  EXPECT_TRUE(dfa.transitions(3).empty());
  std::vector<std::vector<std::uint32_t>> finals;
  for (const DFAState& s : dfa.states()) finals.push_back(members(s.finalizers));
  EXPECT_EQ(finals, (std::vector<std::vector<std::uint32_t>>{{}, {}, {0}, {0}}));

  {
    const test_support::ScopedEnv short_of_it(kLexerDeterminizeMaxWorkVariable, "5");
    EXPECT_THROW((void)nfa().determinize_impl(AutomatonSettings::read()), CompilationResourceLimit);
  }
  const test_support::ScopedEnv enough(kLexerDeterminizeMaxWorkVariable, "6");
  EXPECT_EQ(nfa().determinize_impl(AutomatonSettings::read()).dfa.num_states(), 4u);
}

TEST(Determinize, DirectRouteCopiesEveryState) {
  // Start 2; labels disjoint per state; state 3 unreachable.
  NFA nfa = nfa_of(4);
  nfa.start_state = 2;
  nfa.states[2].transitions = {{bytes("ab"), 0}, {bytes("c"), 1}, {base::U8Set(), 3}};
  nfa.states[0].transitions = {{bytes("x"), 0}};
  nfa.states[1].finalizers = {0};
  DeterminizeResult result = nfa.determinize_impl(AutomatonSettings::read());
  EXPECT_FALSE(result.class_table);
  const DFA& dfa = result.dfa;
  ASSERT_EQ(dfa.num_states(), 4u);  // NFA 2 -> 0, 0 -> 1, 1 -> 2, 3 -> 3
  EXPECT_EQ(dfa.step(0, 'a'), 1u);
  EXPECT_EQ(dfa.step(0, 'b'), 1u);
  EXPECT_EQ(dfa.step(0, 'c'), 2u);
  EXPECT_EQ(dfa.step(1, 'x'), 1u);
  EXPECT_EQ(dfa.states()[2].finalizers, groups(1, {0}));
  EXPECT_EQ(dfa.states()[0].possible_future_group_ids, groups(1, {0}));  // own groups count in the interim
  EXPECT_EQ(dfa.states()[3].possible_future_group_ids, groups(1, {}));
}

TEST(Determinize, ByteClasses) {
  // Overlapping labels on one state force classes: {a}, {b..z}, the rest.
  NFA overlap = nfa_of(3);
  overlap.states[0].transitions = {{base::U8Set::from_range('a', 'z'), 1}, {bytes("a"), 2}};
  overlap.states[2].finalizers = {0};
  DeterminizeResult result = overlap.determinize_impl(AutomatonSettings::read());
  ASSERT_TRUE(result.class_table);
  ASSERT_EQ(result.class_table->size(), 3u);
  EXPECT_EQ((*result.class_table)[0], byte_list("a"));
  EXPECT_EQ((*result.class_table)[1], base::U8Set::from_range('b', 'z').to_vec());
  EXPECT_EQ((*result.class_table)[2].size(), 256u - 26u);

  // Only an epsilon edge: one class of all bytes, the start state alone.
  NFA eps_only = nfa_of(2);
  eps_only.states[0].epsilon_targets = {1};
  eps_only.states[1].finalizers = {0};
  DeterminizeResult single = eps_only.determinize_impl(AutomatonSettings::read());
  ASSERT_EQ(single.class_table->size(), 1u);
  EXPECT_EQ((*single.class_table)[0].size(), 256u);
  EXPECT_EQ(single.dfa.num_states(), 1u);
  EXPECT_TRUE(single.dfa.transitions(0).empty());
  EXPECT_EQ(single.dfa.states()[0].finalizers, groups(1, {0}));

  // A bare start on the class route: empty subset, no transitions, no groups.
  NFA bare = nfa_of(3);
  bare.states[1].epsilon_targets = {2};
  bare.states[2].finalizers = {0};
  DeterminizeResult empty = bare.determinize_impl(AutomatonSettings::read());
  ASSERT_EQ(empty.dfa.num_states(), 1u);
  EXPECT_TRUE(empty.dfa.transitions(0).empty());
  EXPECT_EQ(empty.dfa.states()[0].finalizers, groups(1, {}));
  EXPECT_EQ(empty.dfa.states()[0].possible_future_group_ids, groups(1, {}));
}

TEST(Determinize, RelayStatesNeverSplitSubsets) {
  // a and b lead through different relay chains to the same accepting state;
  // c leads to a relay that reaches nothing and so gets no transition.
  NFA nfa = nfa_of(8);
  nfa.states[0].transitions = {{bytes("a"), 1}, {bytes("b"), 2}, {bytes("c"), 6}};
  nfa.states[1].epsilon_targets = {3};
  nfa.states[3].epsilon_targets = {5};
  nfa.states[2].epsilon_targets = {4};
  nfa.states[4].epsilon_targets = {5};
  nfa.states[6].epsilon_targets = {7};
  nfa.states[5].finalizers = {0};
  DeterminizeResult result = nfa.determinize_impl(AutomatonSettings::read());
  const DFA& dfa = result.dfa;
  EXPECT_EQ(dfa.num_states(), 2u);
  const auto& table = *result.class_table;
  auto class_of = [&](char c) {
    for (std::size_t k = 0; k < table.size(); ++k) {
      if (std::count(table[k].begin(), table[k].end(), static_cast<std::uint8_t>(c))) return static_cast<std::uint8_t>(k);
    }
    return std::uint8_t{255};
  };
  EXPECT_EQ(dfa.step(0, class_of('a')), 1u);
  EXPECT_EQ(dfa.step(0, class_of('b')), 1u);
  EXPECT_FALSE(dfa.step(0, class_of('c')));
}

TEST(Determinize, ExpansionToBytes) {
  // Class of x, y, z: three byte transitions to one target, in byte order.
  NFA three = nfa_of(3);
  three.states[0].epsilon_targets = {1};
  three.states[1].transitions = {{bytes("zyx"), 2}};
  three.states[2].finalizers = {0};
  DFA dfa = three.to_minimized_dfa(AutomatonSettings::read());
  ASSERT_EQ(dfa.num_states(), 2u);
  EXPECT_EQ(std::vector<CharTransition>(dfa.transitions(0).begin(), dfa.transitions(0).end()),
            (std::vector<CharTransition>{{'x', 1}, {'y', 1}, {'z', 1}}));

  NFA all = nfa_of(3);
  all.states[0].epsilon_targets = {1};
  all.states[1].transitions = {{base::U8Set::all(), 2}};
  all.states[2].finalizers = {0};
  DFA wide = all.to_minimized_dfa(AutomatonSettings::read());
  EXPECT_EQ(wide.transitions(0).size(), 256u);
  EXPECT_EQ(wide.transition_count(), 256u);
}

TEST(Determinize, RandomNfasWithAndWithoutCondensation) {
  // Closures stay exact when epsilon cycles are left in place.
  std::mt19937 rng(17);
  const auto inputs = testing::all_strings("abc", 6);
  for (int round = 0; round < 200; ++round) {
    const NFA nfa = testing::random_nfa(rng, 2 + round % 9);
    NFA condensed = nfa;
    condensed.condense_epsilon_sccs();
    const DFA direct = nfa.to_minimized_dfa(AutomatonSettings::read());
    const DFA via_condensed = condensed.to_minimized_dfa(AutomatonSettings::read());
    for (const std::string& s : inputs) {
      ASSERT_EQ(testing::dfa_groups(direct, s), testing::nfa_groups(nfa, s)) << "round " << round << " " << s;
      ASSERT_EQ(testing::dfa_groups(via_condensed, s), testing::nfa_groups(nfa, s)) << "round " << round << " " << s;
    }
    EXPECT_TRUE(testing::indistinguishable_pairs(direct).empty()) << "round " << round;
    EXPECT_EQ(direct.num_states(), via_condensed.num_states()) << "round " << round;
  }
}

// Leaving out the closures a subset already holds builds the same DFA,
// numbering included: random NFAs (epsilon cycles left in place or
// condensed) and chains of optionals, whose targets' closures nest.
TEST(Determinize, ContainedClosureSkipBuildsTheSameDfa) {
  auto compiled = [](const char* regex) {
    NFA nfa;
    nfa.states = build_states(2);
    append_compiled_expr(parse_regex(regex, false), nfa, 0, 1);
    nfa.states[1].finalizers.insert(0);
    return nfa;
  };
  std::vector<NFA> nfas = {compiled("(ab)?(ab)?(ab)?(ab)?(ab)?(ab)?(ab)?(ab)?b"), compiled("(a{0,40}){0,40}"),
                           compiled("((ab)?c?)*(a|b)?(ab){2,9}")};
  std::mt19937 rng(92);
  for (int round = 0; round < 150; ++round) {
    nfas.push_back(testing::random_nfa(rng, 2 + round % 11));
    if (round % 3 == 0) nfas.back().condense_epsilon_sccs();
  }
  for (std::size_t i = 0; i < nfas.size(); ++i) {
    const DeterminizeResult skipped = nfas[i].determinize_impl(AutomatonSettings::read());
    const DeterminizeResult united = [&] {
      const test_support::ScopedEnv no_skip("QUENLOR_DISABLE_LEXER_CONTAINED_CLOSURE_SKIP", "");
      return nfas[i].determinize_impl(AutomatonSettings::read());
    }();
    ASSERT_TRUE(skipped.dfa == united.dfa) << "nfa " << i;
    EXPECT_EQ(skipped.class_table, united.class_table) << "nfa " << i;
  }
}

TEST(Determinize, StateLimitIsAResourceLimit) {
  {
    const test_support::ScopedEnv short_of_it(kLexerDeterminizeMaxStatesVariable, "2");
    try {
      (void)example().determinize_impl(AutomatonSettings::read());
      ADD_FAILURE() << "no limit raised";
    } catch (const CompilationResourceLimit& e) {
      EXPECT_EQ(e.message(),
                "lexer subset construction exceeded 2 DFA states (raise QUENLOR_LEXER_DETERMINIZE_MAX_STATES)");
    }
  }
  const test_support::ScopedEnv enough(kLexerDeterminizeMaxStatesVariable, "3");
  EXPECT_EQ(example().determinize_impl(AutomatonSettings::read()).dfa.num_states(), 3u);
}

TEST(Determinize, SubsetWordAndWorkLimitsAreResourceLimits) {
  // Nested counted repeats: few DFA states, but every closure and subset
  // holds most of the NFA, so memory grows long before the state bound trips.
  NFA nested;
  nested.states = build_states(2);
  append_compiled_expr(parse_regex("(a{0,40}){0,40}", false), nested, 0, 1);
  nested.states[1].finalizers.insert(0);
  // Many subsets of one word each: the closures stay small.
  NFA wide;
  wide.states = build_states(2);
  append_compiled_expr(parse_regex("(a|b)*a(a|b){14}", false), wide, 0, 1);
  wide.states[1].finalizers.insert(0);
  struct Case {
    const NFA* nfa;
    const char* variable;
    const char* limit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&nested, kLexerDeterminizeMaxSubsetWordsVariable, "1000",
       "lexer epsilon closures exceeded 1000 stored subset words (raise QUENLOR_LEXER_DETERMINIZE_MAX_SUBSET_WORDS)"},
      {&wide, kLexerDeterminizeMaxSubsetWordsVariable, "5000",
       "lexer subset construction exceeded 5000 stored subset words (raise "
       "QUENLOR_LEXER_DETERMINIZE_MAX_SUBSET_WORDS)"},
      {&nested, kLexerDeterminizeMaxWorkVariable, "5000",
       "lexer subset construction exceeded 5000 subset word unions (raise QUENLOR_LEXER_DETERMINIZE_MAX_WORK)"},
  };
  for (const Case& c : cases) {
    const test_support::ScopedEnv limit(c.variable, c.limit);
    try {
      (void)c.nfa->determinize_impl(AutomatonSettings::read());
      ADD_FAILURE() << "no limit raised for " << c.message;
    } catch (const CompilationResourceLimit& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_EQ(nested.to_minimized_dfa(AutomatonSettings::read()).num_states(), 1601u);  // a{0,1600}
}

TEST(Determinize, ProfileLines) {
  const DFA quiet = example().to_minimized_dfa(AutomatonSettings::read());
  const test_support::ScopedEnv profile("QUENLOR_PROFILE_TOKENIZER_TIMING", "");
  ::testing::internal::CaptureStderr();
  const DFA loud = example().to_minimized_dfa(AutomatonSettings::read());
  NFA direct = nfa_of(2);
  direct.states[0].transitions = {{bytes("ab"), 1}};
  direct.states[1].finalizers = {0};
  (void)direct.to_minimized_dfa(AutomatonSettings::read());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loud, quiet);
  EXPECT_TRUE(test_support::contains_all(err, {
      "[quenlor/profile][tokenizer] nfa_determinize_detail alphabet=class nfa_states=6 "
      "nfa_transitions=3 epsilon_edges=2 groups=2 classes=3 dfa_states=3 dfa_transitions=2 ",
      "[quenlor/profile][tokenizer] class_alphabet_minimize pre_states=3 pre_class_transitions=2 "
      "post_states=3 post_class_transitions=2 post_byte_transitions=2 "}));
  // The direct route prints no detail line; its byte counts equal its class counts.
  EXPECT_EQ(err.find("nfa_determinize_detail"), err.rfind("nfa_determinize_detail"));
  EXPECT_TRUE(test_support::contains_all(err, {
      "class_alphabet_minimize pre_states=2 pre_class_transitions=2 post_states=2 "
      "post_class_transitions=2 post_byte_transitions=2 "}));
}

}  // namespace
}  // namespace quenlor::lexer

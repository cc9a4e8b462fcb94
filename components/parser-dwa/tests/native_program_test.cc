// The fused road from a characterization to a commit program: its NFA, the
// budgeted subset construction, the default-aware reduction and the errors
// of the compiler. Meaning on real tables is checked by the template
// semantics corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "template_test_util.h"
#include "quenlor/finite_automata/determinize.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/templates/native_program.h"

namespace quenlor::parser_dwa::templates {
namespace {

using testing::run_program;
using testing::run_template;
using testing::Stack;

using testing::kAny;
using testing::S;

TEST(NativeProgram, SmallCharacterizations) {
  const ProgramCompiler compiler(true, true);
  // Nothing at all: one rejecting POP state, no links, no READ or PUSH.
  const auto none = compiler.compile({});
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(none->pop, DFA());
  EXPECT_EQ(none->pop_to_read, (std::vector<std::optional<std::uint32_t>>{std::nullopt}));
  EXPECT_EQ(none->pop_to_push, none->pop_to_read);
  EXPECT_TRUE(none->read.states.empty() && none->push.states.empty());

  // An escape that pops and pushes nothing accepts at the start.
  TerminalCharacterization idle;
  idle.escapes.push_back({{}, {}});
  EXPECT_TRUE(compiler.compile(idle)->pop.states[0].is_accepting);

  // Records naming a nonterminal outside `all_nts` add nothing.
  TerminalCharacterization stray;
  stray.reduces.push_back({{S(1)}, 4});
  stray.nt_escapes.push_back({4, {S(2)}, {3}});
  stray.nt_rereduces.push_back({4, {S(2)}, 5});
  EXPECT_EQ(*compiler.compile(stray), *none);
}

TEST(NativeProgram, SharedSuffixesAndMeaning) {
  // Escapes pushing [7, 9] and [8, 9] share the push of 9; reduces to one
  // nonterminal ending in the same matchers share their pop states.
  TerminalCharacterization c;
  c.escapes.push_back({{S(1)}, {7, 9}});
  c.escapes.push_back({{S(2)}, {8, 9}});
  c.reduces.push_back({{S(3), StackMatcher::any()}, 0});
  c.reduces.push_back({{S(4), StackMatcher::any()}, 0});
  c.nt_escapes.push_back({0, {S(5)}, {6}});
  c.nt_escapes.push_back({0, {StackMatcher::of_states({5, 6}), S(1)}, {5}});
  c.all_nts = {0};
  const auto nfa = build_native_template_nfa(c);
  ASSERT_TRUE(nfa.has_value());
  // start, nonterminal 0, accept, push 9, push 7, push 8, one shared any-pop,
  // push 6, push 5, the pop of 1 under {5, 6}.
  EXPECT_EQ(nfa->states.size(), 10u);
  const auto program = ProgramCompiler(true, true).compile(c);
  ASSERT_TRUE(program.has_value()) << program.error();
  const DFA general = Templates::dfas_from_characterizations({{0, c}}).at(0);
  for (const Stack& stack : std::vector<Stack>{{}, {1}, {2, 1}, {5, 4}, {1, 6, 0, 3}, {1, 5, 9, 4}, {5, 5, 3}}) {
    EXPECT_EQ(run_program(*program, stack), run_template(general, stack)) << bracketed_list(stack);
  }
}

TEST(NativeProgram, Errors) {
  const ProgramCompiler compiler(false, true);
  TerminalCharacterization reserved_push;
  reserved_push.escapes.push_back({{}, {0x7FFFFFFE}});
  EXPECT_EQ(compiler.compile(reserved_push).error(), "template stack symbol 2147483646 uses a reserved coordinate");
  TerminalCharacterization reserved_pop;
  reserved_pop.reduces.push_back({{StackMatcher::of_states({1, 0x7FFFFFFF})}, 0});
  reserved_pop.all_nts = {0};
  EXPECT_EQ(compiler.compile(reserved_pop).error(), "template stack symbol 2147483647 uses a reserved coordinate");
  TerminalCharacterization cycle;  // A -> B -> A
  cycle.reduces.push_back({{S(1)}, 0});
  cycle.nt_rereduces.push_back({0, {S(2)}, 1});
  cycle.nt_rereduces.push_back({1, {S(3)}, 0});
  cycle.all_nts = {0, 1};
  EXPECT_EQ(compiler.compile(cycle).error(), "native template NFA is cyclic");
  NFA outside;
  outside.add_epsilon(0, 3);
  EXPECT_EQ(validate_native_template_nfa(outside).error(), "native template NFA contains an invalid state reference");

  DFA loop({{}, {}}, 0);
  loop.add_transition(0, 1, 1);
  loop.add_transition(1, 1, 0);
  EXPECT_EQ(compiler.compile_raw(loop).error(), "native template DFA is cyclic");
}

// A template whose first state has a default beside an explicit edge to
// another target, so the program needs a specialization.
DFA default_beside_edge_template() {
  DFA t({{}, {}, {}, {}}, 0);
  t.add_transition(0, kAny, 1);
  t.add_transition(0, 3, 2);
  t.add_transition(1, push_label(4), 3);
  t.add_transition(2, 5, 3);
  t.states[3].is_accepting = true;
  t.states[2].is_accepting = true;
  return t;
}

// A default beside an explicit edge to another target is specialized
// before the split; the raw program runs like the template.
TEST(NativeProgram, RawTemplates) {
  const DFA t = default_beside_edge_template();
  for (bool validate : {false, true}) {
    const auto program = ProgramCompiler(validate, true).compile_raw(t);
    ASSERT_TRUE(program.has_value()) << program.error();
    for (const Stack& stack : std::vector<Stack>{{}, {3}, {5, 3}, {7}, {3, 3}}) {
      EXPECT_EQ(run_program(*program, stack), run_template(t, stack)) << bracketed_list(stack);
    }
  }
}

// Past the parser's shared bound every later program refuses at once, a
// scalar one that needs no specialization too; another parser is unaffected.
TEST(NativeProgram, SpentBudgetStopsLaterPrograms) {
  const DFA t = default_beside_edge_template();
  DFA scalar({{}, {}}, 0);
  scalar.add_transition(0, push_label(4), 1);
  scalar.states[1].is_accepting = true;
  test_support::ScopedEnv bound("QUENLOR_TEMPLATE_SPECIALIZE_MAX_PARSER_ENTRIES", "1");
  const ProgramCompiler compiler(false, true);
  EXPECT_THROW((void)compiler.compile_raw(t), CompilationResourceLimit);
  EXPECT_TRUE(compiler.specialize_budget().exhausted());
  EXPECT_THROW((void)compiler.compile_raw(scalar), CompilationResourceLimit);
  EXPECT_TRUE(ProgramCompiler(false, true).compile_raw(scalar).has_value());
}

// Specializations made ahead stand for compile_raw's own: the same program
// (split ahead outside validation), and counted against the parser's bound
// as if made there. Past the bound they refuse with its variable before any
// program is compiled.
TEST(NativeProgram, RetainedSpecializationsMadeAhead) {
  const DFA t = default_beside_edge_template();
  DFA scalar({{}, {}}, 0);
  scalar.add_transition(0, push_label(4), 1);
  scalar.states[1].is_accepting = true;
  const DFA* retained[] = {&t, nullptr, &scalar};
  const SpecializeBudget alone(~std::uint64_t{0});
  (void)specialize_template_dfa_defaults_for_commit_determinized(t, Settings{}, &alone);
  Settings validating_settings;
  validating_settings.template_validation_enabled = true;
  for (bool serial : {false, true}) {
    const RetainedSpecializations split = specialize_retained_templates(retained, Settings{}, serial);
    ASSERT_EQ(split.by_terminal.size(), 3u);
    ASSERT_EQ(split.programs.size(), 3u);
    EXPECT_FALSE(split.by_terminal[0] || split.by_terminal[1] || split.by_terminal[2]);
    ASSERT_TRUE(split.programs[0] && split.programs[2]);
    EXPECT_FALSE(split.programs[1]);
    EXPECT_EQ(split.entries, alone.used());
    EXPECT_EQ(*split.programs[0], *ProgramCompiler(false, true).compile_raw(t));
    EXPECT_EQ(*split.programs[2], *ProgramCompiler(false, true).compile_raw(scalar));

    const RetainedSpecializations made = specialize_retained_templates(retained, validating_settings, serial);
    ASSERT_TRUE(made.by_terminal[0].has_value());
    EXPECT_FALSE(made.by_terminal[1] || made.by_terminal[2]);
    EXPECT_TRUE(made.programs.empty());
    EXPECT_EQ(made.entries, alone.used());
    const auto ahead = ProgramCompiler(false, true).compile_raw(t, &*made.by_terminal[0]);
    const auto here = ProgramCompiler(false, true).compile_raw(t);
    ASSERT_TRUE(ahead.has_value() && here.has_value());
    EXPECT_EQ(*ahead, *here);
  }

  const RetainedSpecializations made = specialize_retained_templates(retained, validating_settings, true);
  Settings tight;
  tight.specialize_max_parser_entries = made.entries - 1;
  try {
    (void)specialize_retained_templates(retained, tight, true);
    ADD_FAILURE() << "a bound below the made entries refuses";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_NE(std::string(e.what()).find("QUENLOR_TEMPLATE_SPECIALIZE_MAX_PARSER_ENTRIES"), std::string::npos);
  }
  // At a bound of exactly what was made ahead, one more specialization of the
  // same parser passes it; a parser that made nothing ahead does not.
  test_support::ScopedEnv bound("QUENLOR_TEMPLATE_SPECIALIZE_MAX_PARSER_ENTRIES", std::to_string(made.entries));
  const ProgramCompiler adopted(false, true);
  adopted.adopt(made);
  EXPECT_TRUE(adopted.compile_raw(t, &*made.by_terminal[0]).has_value());
  EXPECT_THROW((void)adopted.compile_raw(t), CompilationResourceLimit);
  EXPECT_TRUE(ProgramCompiler(false, true).compile_raw(t).has_value());
  // Validation specializes every retained DFA again, so it counts nothing
  // made ahead.
  const ProgramCompiler validating(true, true);
  validating.adopt(made);
  EXPECT_TRUE(validating.compile_raw(t, &*made.by_terminal[0]).has_value());
}

TEST(NativeSubsets, OverrideEdgesAndBudget) {
  // start -eps-> a; a: 5 -> x, any -> y, push 2 -> z; x, y accepting.
  NFA nfa;
  for (int i = 0; i < 4; ++i) nfa.add_state();
  nfa.add_epsilon(0, 1);
  nfa.add_transition(1, 5, 2);
  nfa.add_transition(1, kAny, 3);
  nfa.add_transition(1, push_label(2), 4);
  nfa.states[2].is_accepting = nfa.states[3].is_accepting = nfa.states[4].is_accepting = true;
  const auto dfa = native_subset_construction(nfa, 1000);
  ASSERT_TRUE(dfa.has_value());
  const auto& start = dfa->states[dfa->start_state].transitions;
  ASSERT_EQ(start.size(), 3u);
  // 5 reaches {x, y}; the push only z; the default only y.
  EXPECT_NE(start.at(5), start.at(kAny));
  EXPECT_NE(start.at(push_label(2)), start.at(kAny));
  EXPECT_FALSE(dfa->states[dfa->start_state].is_accepting);
  EXPECT_FALSE(native_subset_construction(nfa, 1).has_value());
  std::uint64_t least = 1;
  while (!native_subset_construction(nfa, least)) ++least;
  EXPECT_EQ(*native_subset_construction(nfa, least), *dfa);
  EXPECT_EQ(native_compile_budget(nfa), 4096u);

  NFA accepting_start;
  accepting_start.add_epsilon(0, accepting_start.add_state());
  accepting_start.states[1].is_accepting = true;
  EXPECT_TRUE(native_subset_construction(accepting_start, 100)->states[0].is_accepting);
}

TEST(NativeSubsets, ReductionKeepsDeadEdgesOnlyUnderLiveDefaults) {
  // 0: 1 -> 1, 2 -> 2; 1 and 2 equal accepting leaves: one state.
  DFA merge({{}, {}, {}}, 0);
  merge.add_transition(0, 1, 1);
  merge.add_transition(0, 2, 2);
  merge.states[1].is_accepting = merge.states[2].is_accepting = true;
  const auto merged = reduce_fallback_acyclic(merge);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->states.size(), 2u);

  // 0: 4 -> dead, push 1 -> dead, any -> 2 (accepting): 4 keeps a dead sink,
  // the push edge goes.
  DFA hide({{}, {}, {}}, 0);
  hide.add_transition(0, 4, 1);
  hide.add_transition(0, push_label(1), 1);
  hide.add_transition(0, kAny, 2);
  hide.states[2].is_accepting = true;
  const auto hidden = reduce_fallback_acyclic(hide);
  ASSERT_TRUE(hidden.has_value());
  const auto& edges = hidden->states[hidden->start_state].transitions;
  EXPECT_EQ(edges.size(), 2u);
  const StateId sink = edges.at(4);
  EXPECT_TRUE(hidden->states[sink].transitions.empty());
  EXPECT_FALSE(hidden->states[sink].is_accepting);
  EXPECT_FALSE(fallback_mismatch(hide, *hidden));

  // Without a live default the dead edge disappears; a dead start is DFA().
  DFA plain({{}, {}, {}}, 0);
  plain.add_transition(0, 4, 1);
  plain.add_transition(0, 5, 2);
  plain.states[2].is_accepting = true;
  const auto cut = reduce_fallback_acyclic(plain);
  EXPECT_EQ(cut->states.size(), 2u);
  EXPECT_EQ(cut->states[cut->start_state].transitions.size(), 1u);
  EXPECT_EQ(*reduce_fallback_acyclic(DFA({{}, {}}, 0)), DFA());
}

// Random acyclic NFAs over a few symbols, defaults and pushes: the subset
// construction and its reduction accept, with override semantics, what
// the general determinization with specialization accepts.
NFA random_acyclic_nfa(std::mt19937& rng) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const std::uint32_t n = 2 + pick(8);
  NFA nfa;
  for (std::uint32_t s = 1; s < n; ++s) nfa.add_state();
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    nfa.states[s].is_accepting = pick(4) == 0;
    for (std::uint32_t e = pick(4); e > 0; --e) {
      const StateId t = s + 1 + pick(n - s - 1);
      const std::uint32_t kind = pick(6);
      if (kind == 0) nfa.add_epsilon(s, t);
      else nfa.add_transition(s, kind == 1 ? kAny : kind == 2 ? push_label(pick(3)) : Label(pick(3)), t);
    }
  }
  nfa.states[n - 1].is_accepting = true;
  return nfa;
}

TEST(NativeSubsets, RandomNfasMatchTheGeneralRoad) {
  std::mt19937 rng(152);
  for (int round = 0; round < 300; ++round) {
    const NFA nfa = random_acyclic_nfa(rng);
    const auto subset = native_subset_construction(nfa, native_compile_budget(nfa));
    ASSERT_TRUE(subset.has_value());
    const DFA general =
        specialize_template_dfa_defaults_for_commit_determinized(finite_automata::determinize(nfa));
    EXPECT_EQ(fallback_mismatch(general, *subset), std::nullopt) << "round " << round;
    const auto reduced = reduce_fallback_acyclic(*subset);
    ASSERT_TRUE(reduced.has_value());
    EXPECT_EQ(fallback_mismatch(general, *reduced), std::nullopt) << "round " << round;
    EXPECT_LE(reduced->states.size(), subset->states.size() + 1);
    if (HasFailure()) return;
  }
}

// The construction written plainly: a map of target lists per label and an
// ordered map of subsets, each budget charge where the construction makes
// it. Stored programs carry the state numbers, so the construction must
// number states, and run out of budget, exactly as this does.
std::optional<DFA> reference_subsets(const NFA& nfa, std::uint64_t budget) {
  // Every charge of the construction has this form: it fails unless `n` is
  // left, and takes `n`.
  auto spend = [&](std::uint64_t n) {
    if (budget < n) return false;
    budget -= n;
    return true;
  };
  auto close = [&](const std::vector<StateId>& todo) -> std::optional<std::vector<StateId>> {
    if (!spend(todo.size())) return std::nullopt;
    std::vector<StateId> members;
    std::set<StateId> seen;
    for (StateId s : todo) {
      if (seen.insert(s).second) members.push_back(s);
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto& eps = nfa.states[members[i]].epsilons;
      if (!spend(eps.size() + 1)) return std::nullopt;
      for (StateId t : eps) {
        if (seen.insert(t).second) members.push_back(t);
      }
    }
    std::sort(members.begin(), members.end());
    return members;
  };
  std::map<std::vector<StateId>, StateId> ids;
  std::vector<std::vector<StateId>> queue;
  DFA dfa({}, 0);
  auto intern = [&](const std::vector<StateId>& subset) -> std::optional<StateId> {
    if (!spend(subset.size() + 1)) return std::nullopt;
    const auto [it, fresh] = ids.try_emplace(subset, static_cast<StateId>(dfa.states.size()));
    if (fresh) {
      dfa.add_state();
      queue.push_back(subset);
    }
    return it->second;
  };
  const auto start = close(std::vector<StateId>(nfa.start_states.begin(), nfa.start_states.end()));
  if (!start || !intern(*start)) return std::nullopt;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    std::vector<StateId> defaults;
    std::map<Label, std::vector<StateId>> buckets;
    bool accepting = false;
    for (StateId m : std::vector<StateId>(queue[i])) {
      if (!spend(1)) return std::nullopt;
      accepting = accepting || nfa.states[m].is_accepting;
      for (const auto& [label, targets] : nfa.states[m].transitions) {
        if (!spend(targets.size() + 1)) return std::nullopt;
        for (StateId t : targets) (label == kAny ? defaults : buckets[label]).push_back(t);
      }
    }
    dfa.states[i].is_accepting = accepting;
    const auto dset = close(defaults);
    if (!dset) return std::nullopt;
    auto edge = [&](Label label, const std::vector<StateId>& targets) {
      if (targets.empty()) return true;
      const auto to = intern(targets);
      if (to) dfa.add_transition(static_cast<StateId>(i), label, *to);
      return to.has_value();
    };
    for (const auto& [label, bucket] : buckets) {
      auto targets = close(bucket);
      if (!targets) return std::nullopt;
      if (label >= 0 && !dset->empty()) {
        if (!spend(targets->size() + dset->size())) return std::nullopt;
        std::vector<StateId> merged;
        std::set_union(targets->begin(), targets->end(), dset->begin(), dset->end(), std::back_inserter(merged));
        *targets = std::move(merged);
      }
      if (!edge(label, *targets)) return std::nullopt;
    }
    if (!edge(kAny, *dset)) return std::nullopt;
  }
  return dfa;
}

TEST(NativeSubsets, RandomNfasKeepTheReferenceNumberingAndBudget) {
  std::mt19937 rng(153);
  for (int round = 0; round < 300; ++round) {
    const NFA nfa = random_acyclic_nfa(rng);
    const std::uint64_t full = native_compile_budget(nfa);
    const auto expected = reference_subsets(nfa, full);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(native_subset_construction(nfa, full), expected) << "round " << round;
    // The least budget that completes is the reference's too.
    std::uint64_t least = 1;
    while (!reference_subsets(nfa, least)) ++least;
    EXPECT_FALSE(native_subset_construction(nfa, least - 1).has_value()) << "round " << round;
    EXPECT_EQ(native_subset_construction(nfa, least), expected) << "round " << round;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace quenlor::parser_dwa::templates

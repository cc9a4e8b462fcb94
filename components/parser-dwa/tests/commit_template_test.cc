// Commit programs: the two splits agree field by field, the program keeps
// the template's meaning on concrete stacks, and the checks around the split
// (topological order, fallback mismatches, default specialization) find
// what they should.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "template_test_util.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/templates/commit_template.h"

namespace quenlor::parser_dwa::templates {
namespace {

using testing::run_program;
using testing::run_template;
using testing::Stack;
using testing::template_dfa;
using ::quenlor::test_support::ScopedEnv;

using testing::kAny;
using testing::P;

CommitTemplateDfas split_both(const DFA& input) {
  const auto dense = dense_split(input);
  EXPECT_TRUE(dense.has_value()) << dense.error();
  const auto reference = try_split_commit_template_dfas(input);
  EXPECT_TRUE(reference.has_value());
  if (!dense || !reference) return {};
  assert_same_split(*dense, *reference);
  EXPECT_FALSE(find_nfa_dfa_language_mismatch(recombine_split_commit_template_language(*dense), input));
  return *dense;
}

using Links = std::vector<std::optional<std::uint32_t>>;

TEST(CommitSplit, PhaseShapes) {
  // 5 -> t, t's one edge pushes 5 -> u: a read of 5; t has no state anywhere.
  const auto read = split_both(template_dfa({{false, {{5, 1}}}, {false, {{P(5), 2}}}, {true, {{P(7), 3}}}, {true, {}}}));
  EXPECT_EQ(read.pop.states.size(), 1u);
  EXPECT_EQ(read.pop_to_read, (Links{0}));
  EXPECT_EQ(read.pop_to_push, (Links{std::nullopt}));
  EXPECT_EQ(read.read.states.size(), 2u);
  EXPECT_EQ(read.read.states[0].transitions.at(5), 1u);
  EXPECT_EQ(read.read_to_push, (Links{std::nullopt, 0}));
  EXPECT_EQ(read.push.states.size(), 2u);
  EXPECT_EQ(read.push.states[0].transitions.at(P(7)), 1u);

  // The same read beside a default edge pops 5 into the one dead POP state.
  const auto guarded = split_both(template_dfa({{false, {{5, 1}, {kAny, 3}}}, {false, {{P(5), 2}}}, {true, {}}, {true, {}}}));
  EXPECT_EQ(guarded.pop.states.size(), 3u);
  const StateId dead = guarded.pop.states[0].transitions.at(5);
  EXPECT_NE(dead, guarded.pop.states[0].transitions.at(kAny));
  EXPECT_FALSE(guarded.pop.states[dead].is_accepting);
  EXPECT_TRUE(guarded.pop.states[dead].transitions.empty());

  // Not reads: t accepting, t with a second edge, t pushing another symbol.
  for (const DFA& input : {template_dfa({{false, {{5, 1}}}, {true, {{P(5), 2}}}, {true, {}}}),
                           template_dfa({{false, {{5, 1}}}, {false, {{P(5), 2}, {P(6), 2}}}, {true, {}}}),
                           template_dfa({{false, {{5, 1}}}, {false, {{P(6), 2}}}, {true, {}}})}) {
    const auto split = split_both(input);
    EXPECT_TRUE(split.read.states.empty());
    EXPECT_EQ(split.pop.states[0].transitions.at(5), 1u);
    EXPECT_EQ(split.pop_to_push[1], std::optional<std::uint32_t>(0));
  }

  // A start with a push edge and a pop edge: both phases leave the start.
  const auto both = split_both(template_dfa({{false, {{P(3), 1}, {4, 1}}}, {true, {}}}));
  EXPECT_EQ(both.pop_to_push[0], std::optional<std::uint32_t>(0));
  EXPECT_EQ(both.pop.states[0].transitions.at(4), 1u);
  EXPECT_TRUE(both.pop.states[1].is_accepting);
  EXPECT_EQ(both.push.states[0].transitions.at(P(3)), 1u);

  // One state without edges, and no state at all.
  const auto single = split_both(template_dfa({{true, {}}}));
  EXPECT_EQ(single.pop.states.size(), 1u);
  EXPECT_TRUE(single.pop.states[0].is_accepting);
  EXPECT_EQ(single.pop_to_read, (Links{std::nullopt}));
  EXPECT_TRUE(single.read.states.empty() && single.push.states.empty());
  CommitTemplateDfas empty = single;
  empty.pop.states[0].is_accepting = false;
  EXPECT_EQ(split_both(DFA({}, 0)), empty);
}

TEST(CommitSplit, RefusesWhatBreaksThePhaseOrder) {
  const DFA pop_after_push = template_dfa({{false, {{P(1), 1}}}, {false, {{2, 2}}}, {true, {}}});
  EXPECT_EQ(dense_split(pop_after_push).error(), "template violates POP/READ/PUSH phase discipline");
  EXPECT_FALSE(try_split_commit_template_dfas(pop_after_push));
  EXPECT_EQ(dense_split(template_dfa({{true, {{1, 4}}}})).error(), "native split input has invalid state references");
  EXPECT_EQ(dense_split(template_dfa({{true, {}}}, 1)).error(), "native split input has invalid state references");

  CommitTemplateDfas bad_read = split_both(template_dfa({{true, {}}}));
  bad_read.read = template_dfa({{false, {{kAny, 0}}}});
  EXPECT_THROW(
      {
        try {
          recombine_split_commit_template_language(bad_read);
        } catch (const InternalInvariantViolation& e) {
          EXPECT_STREQ(e.what(), "split commit read DFA contains non-concrete read label 2147483646");
          throw;
        }
      },
      InternalInvariantViolation);
}

TEST(CommitSplit, CopiesAreEqualAndIndependent) {
  const CommitTemplateDfas original =
      split_both(template_dfa({{false, {{5, 1}, {kAny, 3}}}, {false, {{P(5), 2}}}, {true, {}}, {true, {}}}));
  CommitTemplateDfas copy = original;
  EXPECT_EQ(copy, original);
  copy.read.states[0].transitions.clear();
  copy.pop_to_push[0] = 9;
  EXPECT_NE(copy, original);
  EXPECT_FALSE(original.read.states[0].transitions.empty());
  EXPECT_FALSE(original.pop_to_push[0]);
}

TEST(ProgramChecks, TopologicalOrder) {
  EXPECT_EQ(*topological(DFA({}, 0)), std::vector<StateId>{});
  EXPECT_EQ(*topological(template_dfa({{false, {{1, 2}}}, {false, {{1, 0}}}, {true, {}}})), (std::vector<StateId>{1, 0, 2}));
  const struct {
    DFA input;
    const char* error;
  } errors[] = {
      {DFA({}, 1), "empty native DFA has nonzero start"},
      {template_dfa({{true, {}}}, 1), "native DFA start lies outside its graph"},
      {template_dfa({{true, {{0, 3}}}}), "native DFA edge lies outside its graph"},
      {template_dfa({{false, {{0, 1}}}, {false, {{0, 0}}}}), "native template DFA is cyclic"},
  };
  for (const auto& c : errors) EXPECT_EQ(topological(c.input).error(), c.error);
}

TEST(ProgramChecks, FallbackMismatchReadsOverrideSemantics) {
  const DFA default_only = template_dfa({{false, {{kAny, 1}}}, {true, {}}});
  const DFA two_symbols = template_dfa({{false, {{0, 1}, {1, 1}}}, {true, {}}});
  EXPECT_EQ(fallback_mismatch(default_only, two_symbols), (std::vector<Label>{2}));
  // An explicit edge to the default's target changes nothing; a push never
  // falls into the default.
  EXPECT_FALSE(fallback_mismatch(default_only, template_dfa({{false, {{4, 1}, {kAny, 1}}}, {true, {}}})));
  EXPECT_EQ(fallback_mismatch(default_only, template_dfa({{false, {{P(0), 1}, {kAny, 1}}}, {true, {}}})),
            (std::vector<Label>{P(0)}));
  EXPECT_EQ(fallback_mismatch(template_dfa({{true, {}}}), DFA({}, 0)), (std::vector<Label>{}));
}

TEST(DefaultSpecialization, UnionBecomesOverride) {
  // Default -> 1 and 3 -> 2: symbol 3 continues along both.
  const DFA input = template_dfa({{false, {{P(9), 1}, {3, 2}, {kAny, 1}}}, {false, {{P(1), 3}}}, {true, {}}, {true, {}}});
  ASSERT_FALSE(template_has_scalar_default_semantics(input.states));
  const DFA out = specialize_template_dfa_defaults_for_commit_determinized(input);
  const auto& start = out.states[out.start_state].transitions;
  EXPECT_EQ(start.at(P(9)), start.at(kAny));  // {1}, the push keeps one target
  const DFAState& both = out.states[start.at(3)];  // {1, 2}
  EXPECT_TRUE(both.is_accepting);
  EXPECT_TRUE(both.transitions.contains(P(1)));
  EXPECT_FALSE(find_default_specialization_mismatch(input, out));
  EXPECT_FALSE(fallback_mismatch(out, specialize_template_dfa_defaults_for_commit_determinized(out)));
  {
    // The subset construction can blow up; it stops at the determinization
    // bound, and at the bound on its transitions and subset members.
    ScopedEnv bound("QUENLOR_DETERMINIZE_MAX_STATES", std::to_string(out.states.size() - 1));
    EXPECT_THROW(specialize_template_dfa_defaults_for_commit_determinized(input), CompilationResourceLimit);
  }
  std::size_t entries = 0;  // each state's subset, one member or two
  for (const DFAState& state : out.states) entries += state.transitions.size() + 1;
  entries += 1;  // {1, 2}
  {
    ScopedEnv bound("QUENLOR_TEMPLATE_SPECIALIZE_MAX_ENTRIES", std::to_string(entries));
    EXPECT_EQ(specialize_template_dfa_defaults_for_commit_determinized(input), out);
  }
  {
    ScopedEnv bound("QUENLOR_TEMPLATE_SPECIALIZE_MAX_ENTRIES", std::to_string(entries - 1));
    try {
      specialize_template_dfa_defaults_for_commit_determinized(input);
      ADD_FAILURE() << "no refusal";
    } catch (const CompilationResourceLimit& e) {
      EXPECT_STREQ(e.what(), ("template DEFAULT specialization: the DFA's transitions and "
                              "subset members would exceed " + std::to_string(entries - 1) +
                              " (raise QUENLOR_TEMPLATE_SPECIALIZE_MAX_ENTRIES to allow more)").c_str());
    }
  }

  // The specializations of one parser share that bound: two fit in twice
  // the entries of one, results unchanged, and the entry past it refuses
  // whichever specialization charges it, the first one's last included.
  for (const std::size_t spare : {std::size_t{0}, std::size_t{1}}) {
    const SpecializeBudget budget(2 * entries - spare);
    EXPECT_EQ(specialize_template_dfa_defaults_for_commit_determinized(input, &budget), out);
    EXPECT_FALSE(budget.exhausted());
    if (spare == 0) EXPECT_EQ(specialize_template_dfa_defaults_for_commit_determinized(input, &budget), out);
    try {
      specialize_template_dfa_defaults_for_commit_determinized(input, &budget);
      ADD_FAILURE() << "no shared refusal";
    } catch (const CompilationResourceLimit& e) {
      EXPECT_STREQ(e.what(), ("template DEFAULT specializations of one parser: their DFAs' transitions and subset "
                              "members would exceed " + std::to_string(2 * entries - spare) +
                              " together (raise QUENLOR_TEMPLATE_SPECIALIZE_MAX_PARSER_ENTRIES to allow more)").c_str());
    }
    EXPECT_TRUE(budget.exhausted());
  }

  // Scalar templates are copied from the start breadth-first.
  const DFA scalar = template_dfa({{false, {{1, 2}}}, {true, {}}, {false, {{3, 1}, {kAny, 1}}}});
  EXPECT_EQ(specialize_template_dfa_defaults_for_commit_determinized(scalar),
            template_dfa({{false, {{1, 1}}}, {false, {{3, 2}, {kAny, 2}}}, {true, {}}}));
  EXPECT_EQ(specialize_template_dfa_defaults_for_commit_determinized(template_dfa({{true, {}}}, 5)), DFA());

  // Default-free automata differing at 1 then 2; defaults on the left only.
  const DFA a = template_dfa({{false, {{1, 1}}}, {false, {{2, 2}}}, {true, {}}});
  const DFA b = template_dfa({{false, {{1, 1}}}, {false, {{2, 2}}}, {false, {}}});
  EXPECT_EQ(find_default_specialization_mismatch(a, b), (std::vector<Label>{1, 2}));
  EXPECT_EQ(find_default_specialization_mismatch(template_dfa({{false, {{0, 1}, {kAny, 1}}}, {true, {}}}),
                                                 template_dfa({{false, {{0, 1}}}, {true, {}}})),
            (std::vector<Label>{1}));
}

// The specialization written plainly: ordered sets of input states, numbered
// breadth-first as they are met, labels in ascending order.
DFA reference_specialization(const DFA& dfa) {
  std::map<std::set<StateId>, StateId> number{{{dfa.start_state}, 0}};
  std::vector<std::set<StateId>> order{{dfa.start_state}};
  DFA out({}, 0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    out.add_state();
    std::set<StateId> defaults;
    std::map<Label, std::set<StateId>> by_label;
    for (StateId m : order[i]) {
      if (m >= dfa.states.size()) continue;
      out.states[i].is_accepting |= dfa.states[m].is_accepting;
      for (const auto& [label, t] : dfa.states[m].transitions) (label == kAny ? defaults : by_label[label]).insert(t);
    }
    for (auto& [label, targets] : by_label) {
      if (label >= 0) targets.insert(defaults.begin(), defaults.end());
    }
    if (!defaults.empty()) by_label.emplace(kAny, defaults);
    for (const auto& [label, targets] : by_label) {
      auto [it, fresh] = number.try_emplace(targets, static_cast<StateId>(order.size()));
      if (fresh) order.push_back(targets);
      out.states[i].transitions.emplace(label, it->second);
    }
  }
  return out;
}

// Random acyclic templates in phase order (pops, then pushes) with defaults
// beside explicit edges: the specialization is the plain reference's, state
// for state; once specialized, both splits agree, the program recombines to
// the specialized language and runs like the template itself.
TEST(CommitSplit, RandomTemplatesKeepTheirMeaning) {
  ScopedEnv validate("QUENLOR_VALIDATE_COMPILER_TEMPLATES", "1");
  std::mt19937 rng(72);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  std::size_t with_reads = 0, specialized_by_subsets = 0;
  for (int round = 0; round < 400; ++round) {
    // States 0..k-1 pop, k..n-1 push; edges only go forward.
    const std::uint32_t n = 2 + pick(7), k = 1 + pick(n - 1);
    DFA input({}, 0);
    for (std::uint32_t s = 0; s < n; ++s) input.add_state();
    for (std::uint32_t s = 0; s < n; ++s) {
      input.states[s].is_accepting = pick(3) == 0;
      for (std::uint32_t e = pick(4); e > 0 && s + 1 < n; --e) {
        const StateId t = s + 1 + pick(n - s - 1);
        if (s < k) {
          const std::uint32_t kind = pick(5);
          input.add_transition(s, kind == 0 ? kAny : kind == 1 ? P(pick(3)) : static_cast<Label>(pick(3)), t);
        } else {
          input.add_transition(s, P(pick(3)), t);
        }
      }
      if (s + 1 < n && pick(4) == 0) {  // a read shape: pop x, push x
        const Label x = static_cast<Label>(pick(3));
        const StateId mid = input.add_state();
        input.add_transition(s, x, mid);
        input.add_transition(mid, P(static_cast<std::uint32_t>(x)), std::max<StateId>(s + 1, k));
      }
    }
    const DFA specialized = specialize_template_dfa_defaults_for_commit_determinized(input);
    if (!template_has_scalar_default_semantics(input.states)) {
      ASSERT_EQ(specialized, reference_specialization(input)) << "round " << round << "\n" << input;
      ++specialized_by_subsets;
    }
    const auto split = dense_split(specialized);
    if (!split) continue;  // a pop reached after a push
    const CommitTemplateDfas program = split_both(specialized);
    with_reads += !program.read.states.empty();
    for (int i = 0; i < 12; ++i) {
      Stack stack(pick(5));
      for (auto& v : stack) v = pick(4);
      ASSERT_EQ(run_program(program, stack), run_template(input, stack)) << "round " << round << "\n" << input;
    }
  }
  EXPECT_GT(with_reads, 20u);
  EXPECT_GT(specialized_by_subsets, 100u);
}

// Wider templates than the phase-shaped ones above: dozens of states, many
// labels, several defaults per subset, members whose edges share or repeat a
// target, and states that both name a label and default. The subset
// construction reuses known target sets by their single explicit target and
// the subset's defaults; the result must still be the plain construction's,
// state for state.
TEST(DefaultSpecialization, WideTemplatesMatchThePlainConstruction) {
  std::mt19937 rng(7);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  std::size_t shared = 0;
  const SpecializeBudget counted(~std::uint64_t{0} >> 1);
  std::vector<DFA> inputs;
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t n = 10 + pick(50), labels = 2 + pick(10);
    DFA input({}, 0);
    for (std::uint32_t s = 0; s < n; ++s) input.add_state();
    for (std::uint32_t s = 0; s + 1 < n; ++s) {
      input.states[s].is_accepting = pick(4) == 0;
      // A few targets per state, so that labels of one subset meet the same.
      const StateId near = s + 1 + pick(std::min<std::uint32_t>(4, n - s - 1));
      for (std::uint32_t e = pick(2 * labels); e > 0; --e) {
        const StateId t = pick(2) == 0 ? near : s + 1 + pick(n - s - 1);
        const std::uint32_t kind = pick(6);
        input.add_transition(s, kind == 0 ? kAny : kind == 1 ? P(pick(3)) : static_cast<Label>(pick(labels)), t);
      }
    }
    input.states[n - 1].is_accepting = true;
    if (template_has_scalar_default_semantics(input.states)) continue;
    const DFA specialized = specialize_template_dfa_defaults_for_commit_determinized(input);
    ASSERT_EQ(specialized, reference_specialization(input)) << "round " << round << "\n" << input;
    ASSERT_EQ(specialize_template_dfa_defaults_for_commit_determinized(input, &counted), specialized);
    inputs.push_back(std::move(input));
    shared += specialized.states.size() > 20;
  }
  EXPECT_GT(shared, 50u);
  // One budget over all of them is exact, however the charges were batched:
  // the count they reached fits, one less refuses.
  ASSERT_GT(counted.used(), 4096u);
  for (const std::uint64_t spare : {0, 1}) {
    const SpecializeBudget budget(counted.used() - spare);
    auto all = [&] {
      for (const DFA& input : inputs) specialize_template_dfa_defaults_for_commit_determinized(input, &budget);
    };
    if (spare == 0) {
      EXPECT_NO_THROW(all());
    } else {
      EXPECT_THROW(all(), CompilationResourceLimit);
    }
  }
}

// Rows wide and many enough that the construction's output passes a million
// transitions: the rows are stored in blocks before they become the DFA's
// maps, and a row that would straddle two blocks must come out whole and in
// its own state.
TEST(DefaultSpecialization, MillionsOfTransitionsKeepEveryRow) {
  constexpr std::uint32_t kSubsets = 1800, kWidth = 600;
  // 0 defaults to 1 and sends label i to 2 + i; 1 and every 2 + i send each
  // of kWidth labels to the accepting last state, the 2 + i one also its own
  // label kWidth + i, so each subset {1, 2 + i} has its own row.
  const StateId last = 2 + kSubsets;
  DFA input(std::vector<DFAState>(last + 1), 0);
  input.states[last].is_accepting = true;
  input.add_transition(0, kAny, 1);
  for (std::uint32_t i = 0; i < kSubsets; ++i) input.add_transition(0, static_cast<Label>(i), 2 + i);
  for (StateId q = 1; q < last; ++q) {
    for (std::uint32_t j = 0; j < kWidth; ++j) input.add_transition(q, static_cast<Label>(j), last);
    if (q >= 2) input.add_transition(q, static_cast<Label>(kWidth + q - 2), last);
  }
  const DFA specialized = specialize_template_dfa_defaults_for_commit_determinized(input);
  std::size_t transitions = 0;
  for (const DFAState& state : specialized.states) transitions += state.transitions.size();
  ASSERT_GT(transitions, std::size_t{1} << 20);
  EXPECT_EQ(specialized, reference_specialization(input));
}

}  // namespace
}  // namespace quenlor::parser_dwa::templates

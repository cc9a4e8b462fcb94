#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "template_parser/program.h"
#include "compiler/template_automata/action_nfa.h"
#include "compiler/template_automata/bounded_determinize.h"
#include "template_parser/static_compile/compile.h"
#include "template_parser/tests/templates.h"

namespace quenlor::template_parser::action_automata_test {

namespace template_automata = compiler::template_automata;

using finite_automata::DFA;
using finite_automata::DFAState;
using finite_automata::NFA;
using finite_automata::NFAState;
using template_automata::action_nfa;
using template_automata::bounded_determinize;
using template_automata::ClosureScratch;
using template_automata::ExpansionBudget;
using template_automata::push_label;

CommitTemplateDfas convert_ok(const StackTemplate& t, std::uint32_t symbols) {
  ConversionBudget budget;
  auto converted = convert(t, symbols, budget);
  EXPECT_TRUE(converted) << converted.error().display();
  return converted ? *converted : CommitTemplateDfas{};
}

NFA nfa_ok(const CommitTemplateDfas& program, std::uint32_t symbols, ExpansionBudget& budget,
           parser_dwa::PopLabelClasses* classes = nullptr, const runtime::parser_backend::ScopedProgram* scope = nullptr) {
  auto nfa = action_nfa(program, symbols, budget, classes, scope);
  EXPECT_TRUE(nfa) << nfa.error().display();
  return nfa ? *nfa : NFA();
}

std::vector<std::int32_t> labels_of(const NFAState& state) {
  std::vector<std::int32_t> out;
  for (const auto& [label, targets] : state.transitions) out.push_back(label);
  return out;
}

TEST(ActionNfa, IdentityAndReadAndDefault) {
  ExpansionBudget budget;
  NFA identity = nfa_ok(convert_ok(StackTemplate::identity(), 2), 2, budget);
  ASSERT_EQ(identity.states.size(), 3u);
  EXPECT_EQ(identity.start_states, (std::vector<finite_automata::StateId>{0}));
  EXPECT_TRUE(identity.states[0].is_accepting);
  EXPECT_FALSE(identity.states[1].is_accepting || identity.states[2].is_accepting);
  EXPECT_EQ(budget.states, 3u);
  EXPECT_EQ(budget.work, 3u);
  EXPECT_EQ(budget.edges, 0u);

  // READ 5: pop 5 into a new state, which pushes 5 back.
  StackTemplate read = StackTemplate::reject();
  read.read.states.resize(2);
  read.read.states[0].transitions.push_back({StackLabel::of_symbol(5), 1});
  read.read.states[1].accepting = true;
  read.pop_to_read = {0};
  budget = {};
  NFA reads = nfa_ok(convert_ok(read, 6), 6, budget);
  ASSERT_EQ(reads.states.size(), 5u);
  EXPECT_EQ(reads.states[0].epsilons.size(), 1u);
  EXPECT_EQ(reads.states[1].transitions.at(5).front(), 4u);
  EXPECT_EQ(labels_of(reads.states[4]), (std::vector<std::int32_t>{-2'147'483'643}));
  EXPECT_EQ(reads.states[4].transitions.at(-2'147'483'643).front(), 2u);

  // Default beside an explicit 2 over 4 symbols: 1 + 4 work beyond the states'.
  StackTemplate pop = StackTemplate::reject();
  pop.pop.states.resize(2);
  pop.pop.states[0].transitions = {{StackLabel::of_symbol(2), 1}, {StackLabel::any_other(), 1}};
  pop.pop.states[1].accepting = true;
  budget = {};
  NFA pops = nfa_ok(convert_ok(pop, 4), 4, budget);
  EXPECT_EQ(labels_of(pops.states[0]), (std::vector<std::int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(budget.work, 4u + 1 + 4);
  EXPECT_EQ(budget.edges, 4u);
}

TEST(ActionNfa, Scopes) {
  // POP 1 then PUSH 1, placed at offset 10.
  StackTemplate t = StackTemplate::reject();
  t.pop.states.resize(2);
  t.pop.states[0].transitions.push_back({StackLabel::of_symbol(1), 1});
  t.pop_to_push = {std::nullopt, 0};
  t.push.states.resize(2);
  t.push.states[0].transitions.push_back({StackLabel::of_symbol(1), 1});
  t.push.states[1].accepting = true;
  auto source = std::make_shared<const CommitTemplateDfas>(convert_ok(t, 2));
  auto prepared = runtime::parser_backend::ScopedProgram::prepare(source, 2);
  ASSERT_TRUE(prepared) << prepared.error().display();
  runtime::parser_backend::ScopedProgram scope = *prepared;
  scope.offset = 10;
  scope.symbols = 2;
  scope.guard_owner = false;
  ExpansionBudget budget;
  NFA moved = nfa_ok(*source, 2, budget, nullptr, &scope);
  EXPECT_EQ(labels_of(moved.states[0]), (std::vector<std::int32_t>{11}));
  EXPECT_EQ(labels_of(moved.states[3]), (std::vector<std::int32_t>{push_label(11)}));

  // append_push: every accepting state now ends by pushing the symbol (not
  // moved by the offset) into one new accepting state.
  scope.append_push = 3;
  budget = {};
  NFA appended = nfa_ok(*source, 2, budget, nullptr, &scope);
  ASSERT_EQ(appended.states.size(), 6u);
  EXPECT_TRUE(appended.states[5].is_accepting);
  EXPECT_FALSE(appended.states[4].is_accepting);
  EXPECT_EQ(appended.states[4].transitions.at(push_label(3)).front(), 5u);

  // guard_owner runs only on a top inside the range, left in place; the
  // domain's start must admit a prefix. This one pops, so its start does not
  // accept one and nothing changes.
  scope.append_push.reset();
  scope.guard_owner = true;
  budget = {};
  EXPECT_EQ(nfa_ok(*source, 2, budget, nullptr, &scope).start_states, (std::vector<finite_automata::StateId>{0}));
  auto identity = std::make_shared<const CommitTemplateDfas>(convert_ok(StackTemplate::identity(), 2));
  auto guarded = runtime::parser_backend::ScopedProgram::prepare(identity, 2);
  ASSERT_TRUE(guarded);
  ASSERT_TRUE(guarded->domain->states()[guarded->domain->start()].accepts_prefix);
  guarded->offset = 10;
  guarded->symbols = 2;
  guarded->guard_owner = true;
  budget = {};
  NFA guard = nfa_ok(*identity, 2, budget, nullptr, &*guarded);
  ASSERT_EQ(guard.start_states, (std::vector<finite_automata::StateId>{3}));
  EXPECT_EQ(labels_of(guard.states[3]), (std::vector<std::int32_t>{10, 11}));
  EXPECT_EQ(guard.states[4].transitions.at(push_label(10)).front(), 0u);
  EXPECT_EQ(guard.states[5].transitions.at(push_label(11)).front(), 0u);
  EXPECT_EQ(budget.states, 3u + 3);
  EXPECT_EQ(budget.edges, 4u);
  EXPECT_EQ(budget.work, 3u + 2);
}

TEST(ActionNfa, PopClassesAndBudget) {
  StackTemplate t = StackTemplate::reject();
  t.pop.states.resize(2);
  t.pop.states[0].transitions = {{StackLabel::of_symbol(0), 1}, {StackLabel::any_other(), 1}};
  t.pop.states[1].accepting = true;
  const CommitTemplateDfas program = convert_ok(t, 3);
  auto classes = parser_dwa::PopLabelClasses::create(20);
  ASSERT_TRUE(classes);
  runtime::parser_backend::ScopedProgram scope;
  scope.offset = 10;
  scope.symbols = 3;
  scope.guard_owner = false;
  ExpansionBudget budget;
  NFA classed = nfa_ok(program, 3, budget, &*classes, &scope);
  EXPECT_EQ(labels_of(classed.states[0]), (std::vector<std::int32_t>{10, parser_dwa::PopLabelClasses::kFirstClassLabel}));
  EXPECT_EQ(classes->excluded(0), (std::vector<std::uint32_t>{10}));
  EXPECT_EQ(budget.work, 4u + 1 + 2);

  budget = {};
  budget.states = ExpansionBudget::kMaxStates;
  auto over = action_nfa(convert_ok(StackTemplate::identity(), 1), 1, budget);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "Compilation error: static template expansion exceeded its representation/work budget; the parser "
            "relation was not truncated (states=131075, edges=0, subset_members=0, work=3)");
  budget = {};
  budget.states = ExpansionBudget::kMaxStates;
  EXPECT_TRUE(budget.charge(0, 5, 5) == std::nullopt);
  const auto one_more = budget.charge(1, 0, 0);
  ASSERT_TRUE(one_more);
  EXPECT_NE(one_more->display().find("(states=131073, edges=5, subset_members=0, work=5)"), std::string::npos);
  budget.work = ~std::uint64_t{0};
  (void)budget.charge(0, 0, 7);
  EXPECT_EQ(budget.work, ~std::uint64_t{0});
}

NFA nfa_of(std::vector<NFAState> states, std::vector<finite_automata::StateId> starts) {
  return NFA(std::move(states), std::move(starts));
}

TEST(BoundedDeterminize, Charges) {
  NFAState accepting;
  accepting.is_accepting = true;
  ExpansionBudget budget;
  auto one = bounded_determinize(nfa_of({accepting}, {0}), budget);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->states.size(), 1u);
  EXPECT_TRUE(one->states[0].is_accepting);
  EXPECT_EQ(budget.states, 1u);
  EXPECT_EQ(budget.subset_members, 1u);
  EXPECT_EQ(budget.work, 1u);
  EXPECT_EQ(budget.edges, 0u);

  // 0 and 1 both start and both move on 7 (to 2 and 3); 2 moves back to the
  // subset {2, 3} on 8 and 3 has an epsilon to 2.
  std::vector<NFAState> states(4);
  states[0].transitions[7] = {2};
  states[1].transitions[7] = {3};
  states[2].transitions[8] = {3};
  states[3].epsilons = {2};
  states[2].is_accepting = true;
  budget = {};
  auto dfa = bounded_determinize(nfa_of(states, {0, 1}), budget);
  ASSERT_TRUE(dfa);
  ASSERT_EQ(dfa->states.size(), 2u);
  EXPECT_EQ(dfa->states[0].transitions.at(7), 1u);
  EXPECT_TRUE(dfa->states[1].is_accepting);
  // {3}'s closure is {2, 3}, already known: one edge and one work, no state.
  EXPECT_EQ(dfa->states[1].transitions.at(8), 1u);
  EXPECT_EQ(budget.states, 2u);
  EXPECT_EQ(budget.subset_members, 2u + 2);
  EXPECT_EQ(budget.edges, 2u);
  // Closures 2 + 3 + 2, moves 2 + 1, edges 2.
  EXPECT_EQ(budget.work, 12u);
}

TEST(BoundedDeterminize, GenerationWrap) {
  std::vector<NFAState> states(3);
  states[0].epsilons = {1};
  states[1].epsilons = {0, 2};
  ClosureScratch scratch(3);
  ExpansionBudget budget;
  const finite_automata::StateId seed[] = {0};
  scratch.set_generation(0xFFFFFFFEu);
  auto first = scratch.closure(states, seed, budget);
  ASSERT_TRUE(first);
  EXPECT_EQ(scratch.generation(), 0xFFFFFFFFu);
  EXPECT_EQ(scratch.mark(2), 0xFFFFFFFFu);
  const finite_automata::StateId seed2[] = {2};
  auto second = scratch.closure(states, seed2, budget);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<finite_automata::StateId>{2}));
  EXPECT_EQ(scratch.generation(), 1u);
  EXPECT_EQ(scratch.mark(0), 0u);
  EXPECT_EQ(*first, (std::vector<finite_automata::StateId>{0, 1, 2}));
  // Seeds and every epsilon move examined: 1 + 3, then 1.
  EXPECT_EQ(budget.work, 5u);
}

// All accepted words up to `length` labels, by exhaustive search.
std::set<std::vector<std::int32_t>> nfa_words(const NFA& nfa, std::size_t length) {
  std::set<std::vector<std::int32_t>> out;
  std::vector<std::pair<finite_automata::StateId, std::vector<std::int32_t>>> todo;
  for (auto s : nfa.start_states) todo.push_back({s, {}});
  std::set<std::pair<finite_automata::StateId, std::vector<std::int32_t>>> seen;
  while (!todo.empty()) {
    auto [state, word] = todo.back();
    todo.pop_back();
    if (!seen.insert({state, word}).second) continue;
    if (nfa.states[state].is_accepting) out.insert(word);
    for (auto e : nfa.states[state].epsilons) todo.push_back({e, word});
    if (word.size() == length) continue;
    for (const auto& [label, targets] : nfa.states[state].transitions) {
      for (auto t : targets) {
        auto next = word;
        next.push_back(label);
        todo.push_back({t, next});
      }
    }
  }
  return out;
}

std::set<std::vector<std::int32_t>> dfa_words(const DFA& dfa, std::size_t length) {
  NFA as_nfa(std::vector<NFAState>(dfa.states.size()), {dfa.start_state});
  for (std::size_t i = 0; i < dfa.states.size(); ++i) {
    as_nfa.states[i].is_accepting = dfa.states[i].is_accepting;
    for (const auto& [label, target] : dfa.states[i].transitions) as_nfa.states[i].transitions[label] = {target};
  }
  return nfa_words(as_nfa, length);
}

TEST(BoundedDeterminize, AcceptsTheActionWordsOfRandomTemplates) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const StackTemplate t = test_templates::random_template(rng, 3);
    ConversionBudget conversion;
    auto program = convert(t, 3, conversion);
    ASSERT_TRUE(program) << program.error().display();
    ExpansionBudget budget;
    auto nfa = action_nfa(*program, 3, budget);
    ASSERT_TRUE(nfa);
    auto dfa = bounded_determinize(*nfa, budget);
    ASSERT_TRUE(dfa);
    EXPECT_EQ(dfa_words(*dfa, 6), nfa_words(*nfa, 6)) << "round " << round;
  }
}

TEST(StaticCompile, SharedBudgetAndLexicalContext) {
  ParserDefinition d;
  d.stack_symbol_count = 1;
  d.terminals.assign(33'000, StackTemplate::identity());
  d.completion = StackTemplate::identity();
  auto program = ParserProgram::create(std::move(d));
  ASSERT_TRUE(program) << program.error().display();
  auto dfas = static_compile::action_dfas(**program);
  ASSERT_FALSE(dfas);
  EXPECT_EQ(dfas.error().display().rfind(
                "Compilation error: terminal 32768: Compilation error: static template expansion exceeded its "
                "representation/work budget; the parser relation was not truncated (states=131075, edges=0, "
                "subset_members=32768, work=131075)", 0),
            0u)
      << dfas.error().display();

  const glr::AnalyzedGrammar none = static_compile::lexical_context(0);
  EXPECT_TRUE(none.terminal_names.empty());
  EXPECT_EQ(none.num_terminals, 0u);
  EXPECT_TRUE(none.rules.empty());
  const glr::AnalyzedGrammar three = static_compile::lexical_context(3);
  EXPECT_EQ(three.terminal_names, (std::vector<std::string>{"terminal_0", "terminal_1", "terminal_2"}));
}

}  // namespace quenlor::template_parser::action_automata_test

// Boundary action and admission programs of scoped programs: what they do to
// concrete stacks against the scoped program's own advance and admission,
// their refusals, and the shared budget's fallback to the NFA form.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "quenlor/glr/parser/reference.h"
#include "template_parser/program.h"
#include "compiler/template_automata/action_nfa.h"
#include "compiler/template_automata/boundary_programs.h"
#include "template_parser/tests/templates.h"

namespace quenlor::template_parser::boundary_programs_test {

namespace template_automata = compiler::template_automata;

using finite_automata::DFA;
using parser_dwa::PopLabelClasses;
using runtime::parser_backend::ScopedProgram;
using template_automata::prepare_scoped_boundary_admissions;
using template_automata::prepare_scoped_boundary_programs;
using template_automata::push_label;
using test_templates::random_template;
using weighted_automata::NWA;
using Stack = std::vector<std::uint32_t>;  // bottom first

// Whether `label` consumes `symbol`: the symbol itself or a class holding it.
bool pops(const PopLabelClasses& classes, std::int32_t label, std::uint32_t symbol) {
  if (static_cast<std::uint32_t>(label) == symbol) return true;
  const std::optional<std::size_t> k = classes.class_of_label(label);
  return k && classes.contains(*k, symbol);
}

// The stacks the action program leaves on `stack` (labels pop the top or
// push; every weight is full).
std::set<Stack> run_actions(const NWA& nwa, const PopLabelClasses& classes, const Stack& stack) {
  std::set<Stack> out;
  std::set<std::pair<std::uint32_t, Stack>> seen;
  std::vector<std::pair<std::uint32_t, Stack>> work;
  for (const std::uint32_t s : nwa.start_states()) work.push_back({s, stack});
  while (!work.empty()) {
    auto item = std::move(work.back());
    work.pop_back();
    if (!seen.insert(item).second) continue;
    const auto& [state, current] = item;
    const weighted_automata::NWAState& st = nwa.states()[state];
    if (st.final_weight) {
      EXPECT_TRUE(st.final_weight->is_full());
      out.insert(current);
    }
    for (const auto& e : st.epsilons) work.push_back({e.target, current});
    for (const auto& [label, edges] : st.transitions) {
      Stack next = current;
      if (label < 0) {
        next.push_back(static_cast<std::uint32_t>(label) & 0x7FFFFFFFu);
      } else if (!current.empty() && pops(classes, label, current.back())) {
        next.pop_back();
      } else {
        continue;
      }
      for (const auto& e : edges) {
        EXPECT_TRUE(e.weight.is_full());
        work.push_back({e.target, next});
      }
    }
  }
  return out;
}

// Whether the admission program reaches a final state reading a prefix of
// `stack` from the top down.
bool admitted(const NWA& nwa, const PopLabelClasses& classes, const Stack& stack) {
  std::set<std::pair<std::uint32_t, std::size_t>> seen;
  std::vector<std::pair<std::uint32_t, std::size_t>> work;
  for (const std::uint32_t s : nwa.start_states()) work.push_back({s, 0});
  while (!work.empty()) {
    const auto item = work.back();
    work.pop_back();
    if (!seen.insert(item).second) continue;
    const auto [state, read] = item;
    const weighted_automata::NWAState& st = nwa.states()[state];
    if (st.final_weight) return true;
    for (const auto& e : st.epsilons) work.push_back({e.target, read});
    if (read == stack.size()) continue;
    for (const auto& [label, edges] : st.transitions) {
      if (label < 0 || !pops(classes, label, stack[stack.size() - 1 - read])) continue;
      for (const auto& e : edges) work.push_back({e.target, read + 1});
    }
  }
  return false;
}

std::set<Stack> advanced(const ScopedProgram& program, const Stack& stack) {
  std::set<Stack> out;
  for (const auto& [values, _] : glr::normalized_concrete_stacks(
           program.advance(glr::ParserGss::from_single_stack(stack, {})))) {
    out.insert(values);
  }
  return out;
}

ScopedProgram scoped(const StackTemplate& t, std::uint32_t symbols, std::uint32_t offset) {
  ConversionBudget conversion;
  auto converted = convert(t, symbols, conversion);
  EXPECT_TRUE(converted) << converted.error().display();
  auto program = ScopedProgram::prepare(std::make_shared<const CommitTemplateDfas>(*converted), symbols);
  EXPECT_TRUE(program) << program.error().display();
  program->offset = offset;
  return *program;
}

TEST(ScopedBoundaryPrograms, RandomProgramsMatchTheScopedAdvanceAndAdmission) {
  std::mt19937 rng(20261221);
  constexpr std::uint32_t kLocal = 3;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Components of three symbols at offsets 0, 3, 6 of a nine-symbol
    // coordinate, some with a closing push into another component.
    constexpr std::uint32_t c = 9;
    std::vector<ScopedProgram> programs;
    for (int k = 0; k < 4; ++k) {
      ScopedProgram p = scoped(random_template(rng, kLocal), kLocal, kLocal * (rng() % 3));
      p.guard_owner = rng() % 2 == 0;
      if (rng() % 3 == 0) p.append_push = rng() % c;
      programs.push_back(std::move(p));
    }
    const std::set<std::uint32_t> selected{0, 1, 3};
    auto built = prepare_scoped_boundary_programs(programs, c, selected);
    ASSERT_TRUE(built) << built.error().display();
    auto admissions = prepare_scoped_boundary_admissions(programs, selected, built->pop_classes);
    ASSERT_TRUE(admissions) << admissions.error().display();
    ASSERT_EQ(built->programs.size(), 3u);
    ASSERT_EQ(admissions->size(), 3u);

    for (int s = 0; s < 30; ++s) {
      Stack stack;
      for (std::uint32_t depth = 1 + rng() % 4; depth > 0; --depth) stack.push_back(rng() % c);
      for (const std::uint32_t i : selected) {
        const ScopedProgram& p = programs[i];
        EXPECT_EQ(run_actions(built->programs.at(i), built->pop_classes, stack), advanced(p, stack)) << i;
        EXPECT_EQ(admitted(admissions->at(i), built->pop_classes, stack),
                  p.admits(glr::ParserGss::from_single_stack(stack, {})))
            << i;
      }
    }
  }
}

TEST(ScopedBoundaryPrograms, Refusals) {
  const ScopedProgram base = scoped(StackTemplate::identity(), 2, 0);
  auto with = [&](std::uint32_t offset, std::uint32_t symbols, std::optional<std::uint32_t> push) {
    ScopedProgram p = base;
    p.offset = offset;
    p.symbols = symbols;
    p.append_push = push;
    return std::vector<ScopedProgram>{p};
  };
  const std::string outside = "Compilation error: scoped program lies outside parser coordinate";
  const struct {
    const char* name;
    std::vector<ScopedProgram> programs;
    std::set<std::uint32_t> selected;
    std::string programs_error;
    std::string admissions_error;
  } cases[] = {
      {"no symbols", with(0, 0, std::nullopt), {0}, outside, outside},
      {"range past the coordinate", with(3, 2, std::nullopt), {0}, outside, outside},
      {"offset overflow", with(0xFFFFFFFFu, 2, std::nullopt), {0}, outside, outside},
      {"closing push past the coordinate", with(0, 2, 4), {0}, outside, outside},
      {"index past the list", with(0, 2, std::nullopt), {0, 3}, "Compilation error: missing scoped relation 3",
       "Compilation error: missing scoped admission relation 3"},
  };
  for (const auto& c : cases) {
    auto built = prepare_scoped_boundary_programs(c.programs, 4, c.selected);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().display(), c.programs_error) << c.name;
    auto classes = PopLabelClasses::create(4);
    auto admissions = prepare_scoped_boundary_admissions(c.programs, c.selected, *classes);
    ASSERT_FALSE(admissions) << c.name;
    EXPECT_EQ(admissions.error().display(), c.admissions_error) << c.name;
  }

  // An empty selection: nothing built, a fresh table over the coordinate.
  auto none = prepare_scoped_boundary_programs({}, 5, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->programs.empty());
  EXPECT_EQ(none->pop_classes.alphabet(), 5u);
  EXPECT_EQ(none->pop_classes.class_count(), 0u);
  auto reserved = prepare_scoped_boundary_programs({}, 0x7FFFFFFEu, {});
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().display(), "Compilation error: POP alphabet collides with reserved labels");
}

// A template that pushes symbol 0 n times: its action NFA has n + 1 states
// plus the POP start, and its determinization as many again.
std::shared_ptr<const CommitTemplateDfas> push_chain(std::uint32_t n) {
  CommitTemplateDfas t{DFA({}, 0), DFA({}, 0), DFA({}, 0), {}, {}, {}};
  t.pop.add_state();
  t.pop_to_push = {0};
  t.pop_to_read = {std::nullopt};
  for (std::uint32_t k = 0; k <= n; ++k) t.push.add_state();
  for (std::uint32_t k = 0; k < n; ++k) t.push.add_transition(k, push_label(0), k + 1);
  t.push.states[n].is_accepting = true;
  return std::make_shared<const CommitTemplateDfas>(std::move(t));
}

TEST(ScopedBoundaryPrograms, RefusedDeterminizationKeepsTheNfaAndLeavesNoCharge) {
  // 70,002 NFA states fit the 131,072-state budget; their determinization
  // would double them. Had its charges stayed, the small program after it
  // would meet the budget with its first state.
  ScopedProgram chain = *ScopedProgram::prepare(push_chain(70'000), 2);
  chain.guard_owner = false;
  ScopedProgram small = scoped(StackTemplate::identity(), 2, 0);
  small.guard_owner = false;
  const std::vector<ScopedProgram> programs{chain, small};
  auto built = prepare_scoped_boundary_programs(programs, 2, {0, 1});
  ASSERT_TRUE(built) << built.error().display();
  const NWA& nfa_form = built->programs.at(0);
  EXPECT_EQ(nfa_form.states().size(), 70'002u);
  EXPECT_EQ(nfa_form.states()[0].epsilons.size(), 1u);
  // The identity determinizes and minimizes to one accepting state.
  const NWA& dfa_form = built->programs.at(1);
  ASSERT_EQ(dfa_form.states().size(), 1u);
  EXPECT_TRUE(dfa_form.states()[0].final_weight);
  EXPECT_EQ(dfa_form.start_states(), std::vector<std::uint32_t>{0});

  // A determinization that succeeds keeps its charges: 80,003 states for
  // the first chain of 40,000 leave no room for the second's.
  ScopedProgram shorter = *ScopedProgram::prepare(push_chain(40'000), 2);
  shorter.guard_owner = false;
  auto both = prepare_scoped_boundary_programs(std::vector<ScopedProgram>{shorter, shorter}, 2, {0, 1});
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_TRUE(both->programs.at(0).states()[0].epsilons.empty());
  EXPECT_EQ(both->programs.at(1).states()[0].epsilons.size(), 1u);

  // An action NFA over the budget ends the operation.
  auto over = prepare_scoped_boundary_programs(std::vector<ScopedProgram>{chain, chain}, 2, {0, 1});
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().display().find("static template expansion exceeded"), std::string::npos);
}

}  // namespace quenlor::template_parser::boundary_programs_test

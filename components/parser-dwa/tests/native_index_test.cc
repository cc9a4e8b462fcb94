// The native table index and the grouped compilation: signatures and groups
// on hand-made tables, the error texts, and on grammar tables every
// selected terminal's shared program against the reference advance.
#include <gtest/gtest.h>

#include <random>

#include <oneapi/tbb/global_control.h>

#include "template_test_util.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/failing_large_allocations.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/templates/native_index.h"
#include "quenlor/parser_dwa/templates/native_program.h"

namespace quenlor::parser_dwa::templates {
namespace {

using glr::Action;
using glr::GLRTable;
using testing::reached_stacks;
using testing::reference;
using testing::run_program;
using testing::Stack;
using testing::table_of;
using ::quenlor::test_support::ScopedEnv;

constexpr std::uint32_t kEof = 0xFFFFFFFF;

NativeCompileFn compiler_callback() {
  return [compiler = ProgramCompiler()](const TerminalCharacterization& c)
             -> Expected<std::shared_ptr<const CommitTemplateDfas>, std::string> {
    auto program = compiler.compile(c);
    if (!program) return Unexpected(program.error());
    return std::make_shared<const CommitTemplateDfas>(std::move(*program));
  };
}

std::vector<std::uint32_t> terminals_of(const Expected<NativeCompiledSelection, NativeCompileError>& s) {
  std::vector<std::uint32_t> out;
  for (const auto& g : s->groups) out.insert(out.end(), g.terminals.begin(), g.terminals.end());
  return out;
}

TEST(NativeIndex, SignaturesGroupsAndCounters) {
  // Terminals 3 and 8 reduce alike in state 0; 5 too, and it also has a
  // pop-0 reduction without goto in state 1: another signature, the same
  // characterization. State 2 forwards 6 without an action.
  GLRTable table = table_of(4, 9,
                            {{{3, Action::reduce(0, 1)}, {5, Action::reduce(0, 1)}, {8, Action::reduce(0, 1)}},
                             {{5, Action::reduce(0, 0)}, {kEof, Action::accept()}},
                             {{kEof, Action::split(std::nullopt, {{1, 1}}, true)}}});
  table.forwarded_shifts.insert({2, 6});
  const std::vector<bool> all(9, true);
  const auto index = NativeTableIndex::create(table, all);
  ASSERT_TRUE(index.has_value()) << index.error();
  EXPECT_EQ(index->action_groups(),
            (std::vector<std::vector<std::uint32_t>>{{0, 1, 2, 4, 7}, {3, 8}, {5}, {6}}));
  EXPECT_EQ(index->signature(6), (std::vector<NativeSignatureEntry>{{2, NativeSignatureEntry::kNoAction, true}}));
  EXPECT_TRUE(index->states_by_terminal(6).empty());
  EXPECT_EQ(index->eof_states(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(index->eof_accept_states(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(index->unique_actions(), 2u);
  EXPECT_EQ(index->logical_actions(), 4u);
  EXPECT_EQ(index->classic_terminals(), (std::set<std::uint32_t>{0, 1, 2, 3, 4, 5, 7, 8}));
  for (std::uint32_t t = 0; t < 9; ++t) index->validate_sparse_signature(t);
  {
    // The switches are read where an index is created.
    ScopedEnv off("QUENLOR_DISABLE_CHARACTERIZATION_QUOTIENT", "1");
    EXPECT_EQ(index->action_groups().size(), 4u);
    EXPECT_EQ(NativeTableIndex::create(table, all)->action_groups().size(), 9u);
    // A handed table is the one that counts, whatever the environment says.
    Settings on = Settings::read();
    on.characterization_quotient_disabled = false;
    EXPECT_EQ(NativeTableIndex::create(table, all, on)->action_groups().size(), 4u);
  }
  // Nothing selected: end of input is still indexed.
  const auto none = NativeTableIndex::create(table, std::vector<bool>(9, false));
  EXPECT_EQ(none->eof_states().size(), 2u);
  EXPECT_TRUE(none->compile_selected(compiler_callback())->groups.empty());

  // One program for [3, 8] and [5], one for the empty characterization of
  // the actionless terminals and of 6; a failure shared by [3, 8] and [5]
  // is terminal 3's.
  for (const char* serial : {"0", "1"}) {
    ScopedEnv env("QUENLOR_DISABLE_MACRO_PARALLELISM", serial);
    const auto run = NativeTableIndex::create(table, all);
    const auto compiled = run->compile_selected(compiler_callback());
    ASSERT_TRUE(compiled.has_value());
    EXPECT_EQ(compiled->action_group_count, 4u);
    EXPECT_EQ(compiled->program_count, 2u);
    EXPECT_EQ(terminals_of(compiled), (std::vector<std::uint32_t>{0, 1, 2, 4, 6, 7, 3, 5, 8}));
    const auto failed = run->compile_selected([](const TerminalCharacterization& c)
                                                  -> Expected<std::shared_ptr<const CommitTemplateDfas>, std::string> {
      if (c.reduces.empty()) return std::make_shared<const CommitTemplateDfas>();
      return Unexpected(std::string("boom"));
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "terminal 3 template compilation failed: boom; refusing table fallback");
  }
}

TEST(NativeIndex, RefusesBrokenTables) {
  GLRTable table = table_of(2, 2, {{{0, Action::shift(1, false)}}});
  EXPECT_EQ(NativeTableIndex::create(table, {true}).error(), "selected template mask must cover the terminal domain");
  EXPECT_EQ(NativeTableIndex::create(table, {true, true, true}).error(),
            "selected template mask must cover the terminal domain");
  GLRTable no_terminals = table_of(1, 0, {});
  EXPECT_TRUE(NativeTableIndex::create(no_terminals, {}).has_value());
  GLRTable rows = table_of(1, 2, {{}, {}});
  EXPECT_EQ(NativeTableIndex::create(rows, {true, true}).error(),
            "compiler table contains rows outside its state coordinate");
  GLRTable forwarded = table;
  forwarded.forwarded_shifts.insert({5, kEof});
  EXPECT_EQ(NativeTableIndex::create(forwarded, {true, true}).error(),
            "forwarded shift lies outside the compiler state coordinate");
  GLRTable gotos = table;
  gotos.goto_.push_back(glr::GotoRow::from_iter(std::vector<glr::GotoRow::Entry>{{0, {7, false}}}));
  EXPECT_EQ(NativeTableIndex::create(gotos, {true, true}).error(), "compiler GOTO from state 0 targets missing state 7");
  GLRTable control = table;
  control.control_terminals.insert(1);
  EXPECT_EQ(NativeTableIndex::create(control, {true, true})->completion().error(),
            "standalone completion templates do not support linker-control closure");
}

// The engine's index is built beside the rows; a table the rows refuse is
// refused whatever that index runs out of, as when it was built after
// them, on either road. The sweep fails each large allocation in turn (one
// thread, so all are this one's): the refused table's index allocations
// must not count among the runs that fail, which the accepted table's do.
TEST(NativeIndex, ARefusalWinsOverTheIndexBuiltBesideIt) {
  constexpr std::uint32_t kTerminals = 20000;  // per-terminal lists past the sweep's size
  const auto table_with_goto = [&](std::uint32_t target) {
    GLRTable table = table_of(2, kTerminals, {{{0, Action::shift(1, false)}}});
    table.goto_.push_back(glr::GotoRow::from_iter(std::vector<glr::GotoRow::Entry>{{0, {target, false}}}));
    return table;
  };
  const GLRTable refused = table_with_goto(7);
  const GLRTable accepted = table_with_goto(1);
  const std::vector<bool> all(kTerminals, true);
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  for (const char* serial : {"0", "1"}) {
    ScopedEnv env("QUENLOR_DISABLE_MACRO_PARALLELISM", serial);
    const std::int64_t refused_runs = test_support::sweep_large_allocation_failures(
        [&] { return NativeTableIndex::create(refused, all); },
        [&](const auto& index) { EXPECT_EQ(index.error(), "compiler GOTO from state 0 targets missing state 7"); });
    const std::int64_t accepted_runs = test_support::sweep_large_allocation_failures(
        [&] { return NativeTableIndex::create(accepted, all); },
        [&](const auto& index) { EXPECT_TRUE(index.has_value()); });
    EXPECT_LT(refused_runs, accepted_runs) << "serial " << serial;
  }
}

TEST(NativeIndex, CanonicalReturnPop) {
  // S' -> S; state 0 --S--> 1, state 1 accepts at end of input.
  auto child = [](bool replace, Action eof) {
    GLRTable table = table_of(2, 1, {{{0, Action::shift(1, false)}}, {{kEof, std::move(eof)}}});
    table.rules = {{1, {grammar::Symbol::nonterminal(0)}}};
    table.goto_.push_back(glr::GotoRow::from_iter(std::vector<glr::GotoRow::Entry>{{0, {1, replace}}}));
    return table;
  };
  const std::vector<bool> one{true};
  EXPECT_EQ(*NativeTableIndex::create(child(false, Action::accept()), one)->canonical_return_pop(), 2u);
  EXPECT_EQ(*NativeTableIndex::create(child(true, Action::accept()), one)->canonical_return_pop(), 1u);
  EXPECT_EQ(NativeTableIndex::create(child(false, Action::split(std::nullopt, {}, true)), one)
                ->canonical_return_pop()
                .error(),
            "standalone child table must have exactly one EOF accept state, found 0");
  GLRTable bad_rule = child(false, Action::accept());
  bad_rule.rules[0].rhs.push_back(grammar::Symbol::terminal(0));
  EXPECT_EQ(NativeTableIndex::create(bad_rule, one)->canonical_return_pop().error(),
            "standalone child augmented-start rule must contain exactly one nonterminal, found [Nonterminal(0), "
            "Terminal(0)]");
  GLRTable elsewhere = child(false, Action::accept());
  elsewhere.goto_[0] = glr::GotoRow::from_iter(std::vector<glr::GotoRow::Entry>{{0, {0, false}}});
  EXPECT_EQ(NativeTableIndex::create(elsewhere, one)->canonical_return_pop().error(),
            "child root goto targets state 0, expected accept state 1");
  GLRTable no_goto = child(false, Action::accept());
  no_goto.goto_.clear();
  EXPECT_EQ(NativeTableIndex::create(no_goto, one)->canonical_return_pop().error(),
            "child start row has no goto for its root nonterminal");
}

// Every selected terminal of grammar tables, compiled once per distinct
// characterization, runs like the reference advance; validations on and a
// serial run change nothing.
TEST(NativeIndex, CompiledSelectionsMatchTheReferenceAdvance) {
  std::mt19937 rng(72);
  const std::vector<grammar::GrammarDef> grammars = testing::grammar_corpus(rng, 60);
  for (std::size_t i = 0; i < grammars.size(); ++i) {
    for (const char* construction : {"legacy", "lalr", "core-lac"}) {
      const GLRTable table = glr::testing::build_table(grammars[i], construction);
      std::vector<bool> selected(table.num_terminals);
      for (std::size_t t = 0; t < selected.size(); ++t) selected[t] = (t + i) % 4 != 0;
      const auto index = NativeTableIndex::create(table, selected);
      ASSERT_TRUE(index.has_value()) << index.error();
      const auto compiled = index->compile_selected(compiler_callback());
      if (!compiled) {  // an unbounded reduction cascade
        EXPECT_NE(compiled.error().message.find("contains a reduction cycle"), std::string::npos);
        continue;
      }
      {
        ScopedEnv validate("QUENLOR_VALIDATE_COMPILER_TEMPLATES", "1");
        ScopedEnv serial("QUENLOR_DISABLE_MACRO_PARALLELISM", "1");
        const auto again = index->compile_selected(compiler_callback());
        ASSERT_TRUE(again.has_value());
        ASSERT_EQ(terminals_of(again), terminals_of(compiled));
        for (std::size_t g = 0; g < again->groups.size(); ++g) {
          EXPECT_EQ(*again->groups[g].program, *compiled->groups[g].program);
        }
      }
      const std::set<Stack> stacks = reached_stacks(table, rng, 4);
      for (const auto& group : compiled->groups) {
        for (std::uint32_t t : group.terminals) {
          ASSERT_TRUE(selected[t]);
          for (const Stack& stack : stacks) {
            ASSERT_EQ(run_program(*group.program, stack), reference(table, stack, t))
                << "grammar " << i << " " << construction << " terminal " << t << " stack " << bracketed_list(stack);
          }
        }
      }
    }
  }
}

// Keywords: terminal t shifts to its own state from 0 and 5, where every
// keyword state reduces to nonterminal 0 (goto 5). The columns differ only
// in the state shifted, so one walk and one determinization serve the
// family; 6 and 7 have the other push symbol 5 between them and 1, and take
// their own. Either way every program and grouping is the unshared one.
TEST(NativeIndex, ShiftFamiliesCompileAsTheirOwnWalks) {
  const std::vector<std::uint32_t> target{1, 2, 6, 7, 3};
  std::vector<std::vector<std::pair<std::uint32_t, Action>>> rows(8);
  for (std::uint32_t t = 0; t < target.size(); ++t) {
    for (std::uint32_t s : {0u, 5u}) rows[s].push_back({t, Action::shift(target[t], false)});
    for (std::uint32_t s : target) rows[s].push_back({t, Action::reduce(0, 1)});
  }
  // Terminal 4 shifts from state 5 only as a replacement: another family.
  rows[5].back() = {4, Action::shift(3, true)};
  GLRTable table = table_of(8, 5, rows);
  table.goto_.resize(8);
  for (std::uint32_t s : {0u, 5u}) {
    table.goto_[s] = glr::GotoRow::from_iter(std::vector<glr::GotoRow::Entry>{{0, {5, false}}});
  }
  const auto index = NativeTableIndex::create(table, std::vector<bool>(5, true));
  ASSERT_TRUE(index.has_value()) << index.error();
  const auto groups = index->action_groups();
  const auto families = index->shift_families(groups);
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(groups[families[0].representative], (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(families[0].shifted, 1u);
  EXPECT_EQ(families[0].members, (std::vector<std::pair<std::size_t, std::uint32_t>>{{1, 2}, {2, 6}, {3, 7}}));

  const ProgramCompiler compiler(index->settings());
  const auto shared = index->compile_selected(compiler);
  const auto alone = index->compile_selected(compiler_callback());
  ASSERT_TRUE(shared.has_value() && alone.has_value());
  ASSERT_EQ(terminals_of(shared), terminals_of(alone));
  ASSERT_EQ(shared->groups.size(), alone->groups.size());
  for (std::size_t g = 0; g < alone->groups.size(); ++g) {
    EXPECT_EQ(*shared->groups[g].program, *alone->groups[g].program) << "group " << g;
  }
  std::mt19937 rng(5);
  for (const auto& group : shared->groups) {
    for (const Stack& stack : reached_stacks(table, rng, 4)) {
      ASSERT_EQ(run_program(*group.program, stack), reference(table, stack, group.terminals.front()))
          << "terminal " << group.terminals.front() << " stack " << bracketed_list(stack);
    }
  }
  // The switch leaves every terminal to its own walk.
  ScopedEnv off("QUENLOR_DISABLE_SHIFT_TARGET_SHARING", "1");
  EXPECT_TRUE(NativeTableIndex::create(table, std::vector<bool>(5, true))->settings().shift_target_sharing_disabled);
}

// Grammar tables: the compiler's own selection, with its shift families,
// gives the programs and groups of one walk per group.
TEST(NativeIndex, SharedSelectionsEqualUnsharedOnGrammarTables) {
  std::mt19937 rng(24);
  const std::vector<grammar::GrammarDef> grammars = testing::grammar_corpus(rng, 60);
  std::size_t families = 0;
  for (std::size_t i = 0; i < grammars.size(); ++i) {
    for (const char* construction : {"legacy", "lalr", "core-lac"}) {
      const GLRTable table = glr::testing::build_table(grammars[i], construction);
      const auto index = NativeTableIndex::create(table, std::vector<bool>(table.num_terminals, true));
      ASSERT_TRUE(index.has_value()) << index.error();
      families += index->shift_families(index->action_groups()).size();
      const auto shared = index->compile_selected(ProgramCompiler(index->settings()));
      const auto alone = index->compile_selected(compiler_callback());
      ASSERT_EQ(shared.has_value(), alone.has_value());
      if (!alone) {
        EXPECT_EQ(shared.error().text(), alone.error().text());
        continue;
      }
      ASSERT_EQ(terminals_of(shared), terminals_of(alone)) << "grammar " << i << " " << construction;
      for (std::size_t g = 0; g < alone->groups.size(); ++g) {
        EXPECT_EQ(*shared->groups[g].program, *alone->groups[g].program) << "grammar " << i << " group " << g;
      }
    }
  }
  EXPECT_GT(families, 0u);
}

// End of input on a child table by brute force: reductions run on the
// concrete stack; Accept returns `return_pop` entries to the parent, and
// the nullable start may end the child by popping itself.
std::set<Stack> finish_reference(const GLRTable& table, const FinishTransfer& finish, const Stack& start) {
  std::set<Stack> out, seen{start};
  std::vector<Stack> work{start};
  auto reduce = [&](const Stack& st, std::uint32_t nt, std::uint32_t pop) {
    if (pop >= st.size()) return;
    Stack next(st.begin(), st.end() - pop);
    const std::uint32_t exposed = next.back();
    const glr::GotoTarget* go = exposed < table.goto_.size() ? table.goto_[exposed].get(nt) : nullptr;
    if (go == nullptr) return;
    if (go->replace) next.pop_back();
    next.push_back(go->target);
    if (seen.insert(next).second) work.push_back(std::move(next));
  };
  auto pop_to = [&](const Stack& st, std::size_t pop) {
    if (pop <= st.size()) out.insert(Stack(st.begin(), st.end() - pop));
  };
  while (!work.empty()) {
    const Stack st = std::move(work.back());
    work.pop_back();
    const std::uint32_t top = st.back();
    const Action* a = top < table.action.size() ? table.action[top].get(kEof) : nullptr;
    if (a != nullptr) {
      if (a->kind() == Action::kAccept) {
        pop_to(st, finish.return_pop);
      } else if (const auto* r = a->as<glr::action::Reduce>()) {
        reduce(st, r->lhs_nt, r->pop_len);
      } else if (const auto* split = a->as<glr::action::Split>()) {
        EXPECT_FALSE(split->shift.has_value()) << "a shift on end of input";
        for (const auto& pair : split->reduces) reduce(st, pair.lhs_nt, pair.pop_len);
      } else {
        ADD_FAILURE() << "unexpected end-of-input action " << a->debug_string();
      }
    }
    if (finish.nullable_child_start == top) pop_to(st, 1);
  }
  return out;
}

TEST(NativeIndex, FinishTransferChecksAndRecords) {
  // State 0 reduces N0 -> ε at end of input, state 1 accepts, state 2 goes
  // on with a shift; 0 --N0--> 1.
  GLRTable table = table_of(4, 1,
                            {{{kEof, Action::reduce(0, 0)}},
                             {{kEof, Action::accept()}},
                             {{kEof, Action::split(glr::ShiftTarget{3, false},
                                                   {{0, 1}}, false)}}});
  table.goto_.push_back(glr::GotoRow::from_iter(std::vector<glr::GotoRow::Entry>{{0, {1, false}}}));
  const auto index = NativeTableIndex::create(table, {true});
  ASSERT_TRUE(index.has_value());
  const std::vector<std::pair<FinishTransfer, std::string>> refused = {
      {{std::nullopt, 3}, "finish transfer requires canonical return_pop 1|2, got 3"},
      {{std::nullopt, 0}, "finish transfer requires canonical return_pop 1|2, got 0"},
      {{4, 2}, "finish transfer nullable child start 4 outside 4 states"},
  };
  for (const auto& [transfer, message] : refused) EXPECT_EQ(index->finish(transfer).error(), message);

  const auto plain = index->finish({std::nullopt, 2});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_TRUE(plain->eof_has_nonreduce_action);
  const auto& c = plain->characterization;
  // Accept in 1 pops the frame of two; ε-reduction in 0 leads there too.
  EXPECT_TRUE(std::count(c.escapes.begin(), c.escapes.end(),
                         InitialEscape{{StackMatcher::state(1), StackMatcher::any()}, {}}));
  EXPECT_TRUE(std::count(c.escapes.begin(), c.escapes.end(), InitialEscape{{StackMatcher::state(0)}, {}}));
  EXPECT_TRUE(std::count(c.escapes.begin(), c.escapes.end(), InitialEscape{{StackMatcher::state(2)}, {2, 3}}));
  // A nullable start without an end-of-input action adds its own pop.
  const auto nullable = index->finish({3, 1});
  ASSERT_TRUE(nullable.has_value());
  EXPECT_TRUE(std::count(nullable->characterization.escapes.begin(), nullable->characterization.escapes.end(),
                         InitialEscape{{StackMatcher::state(3)}, {}}));
  EXPECT_EQ(index->finish({std::nullopt, 1})->characterization.escapes.size() + 1,
            nullable->characterization.escapes.size());

  GLRTable mixed = table;
  mixed.action[1] = glr::ActionRow::from_pairs({{kEof, Action::split(std::nullopt, {{0, 1}}, true)}});
  mixed.action[2] = glr::ActionRow::from_pairs({{kEof, Action::split(std::nullopt, {{0, 2}}, true)}});
  EXPECT_EQ(NativeTableIndex::create(mixed, {true})->finish({std::nullopt, 2}).error(),
            "finish transfer unsupported: child state 1 has a mixed accepting EOF Split");
  GLRTable forwarded = table;
  forwarded.forwarded_shifts.insert({1, kEof});
  EXPECT_EQ(NativeTableIndex::create(forwarded, {true})->finish({std::nullopt, 2}).error(),
            "finish transfer unsupported: forwarded shift involving EOF needs provider-conformance audit");
  // After the goto 0 --N0--> 1, state 1 reduces to N0 past the entries it
  // knows, and again after the next goto: an unbounded cascade.
  GLRTable cyclic = table;
  cyclic.action[1] = glr::ActionRow::from_pairs({{kEof, Action::reduce(0, 2)}});
  EXPECT_EQ(NativeTableIndex::create(cyclic, {true})->finish({std::nullopt, 2}).error(),
            "finish transfer has a nonterminal re-reduction cycle (boundedness not certified): [0, 0]");
}

// A finish characterized ahead is the index's answer for its transfer only;
// another transfer still walks the table.
TEST(NativeIndex, AFinishMadeAheadAnswersItsOwnTransferOnly) {
  GLRTable table = table_of(4, 1,
                            {{{kEof, Action::reduce(0, 0)}},
                             {{kEof, Action::accept()}},
                             {{kEof, Action::split(glr::ShiftTarget{3, false}, {{0, 1}}, false)}}});
  table.goto_.push_back(glr::GotoRow::from_iter(std::vector<glr::GotoRow::Entry>{{0, {1, false}}}));
  auto index = NativeTableIndex::create(table, {true});
  ASSERT_TRUE(index.has_value());
  const FinishTransfer transfer{std::nullopt, 2};
  const auto walked = index->finish(transfer);
  ASSERT_TRUE(walked.has_value()) << walked.error();
  EXPECT_EQ(*characterize_finish_transfer(table, transfer, index->settings()), *walked);

  // A marker no walk of this table gives shows which answer was taken.
  index->adopt_finish(std::make_shared<const FinishAhead>(FinishAhead{transfer, Unexpected(std::string("ahead"))}));
  EXPECT_EQ(index->finish(transfer).error(), "ahead");
  const auto other = index->finish({3, 1});
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(*other, *characterize_finish_transfer(table, {3, 1}, index->settings()));
}

// The finish characterization of each corpus table, compiled, runs like
// the brute-force finish on stacks embedded in a parent entry.
TEST(NativeIndex, FinishProgramsMatchTheBruteForce) {
  std::mt19937 rng(73);
  const std::vector<grammar::GrammarDef> grammars = testing::grammar_corpus(rng, 40);
  const ProgramCompiler compiler;
  constexpr std::uint32_t kParent = 999;
  std::size_t checked = 0;
  for (std::size_t i = 0; i < grammars.size(); ++i) {
    for (const char* construction : {"legacy", "lalr", "core-lac"}) {
      const GLRTable table = glr::testing::build_table(grammars[i], construction);
      const auto index = NativeTableIndex::create(table, std::vector<bool>(table.num_terminals, false));
      ASSERT_TRUE(index.has_value());
      const std::set<Stack> stacks = reached_stacks(table, rng, 3);
      for (const FinishTransfer transfer : {FinishTransfer{std::nullopt, 2}, FinishTransfer{0, 2},
                                            FinishTransfer{std::nullopt, 1}, FinishTransfer{0, 1}}) {
        const auto finish = index->finish(transfer);
        if (!finish) {
          EXPECT_NE(finish.error().find("re-reduction cycle"), std::string::npos) << finish.error();
          continue;
        }
        EXPECT_FALSE(finish->eof_has_nonreduce_action);
        const auto program = compiler.compile(finish->characterization);
        ASSERT_TRUE(program.has_value()) << program.error();
        for (const Stack& reached : stacks) {
          Stack stack{kParent};
          stack.insert(stack.end(), reached.begin(), reached.end());
          ASSERT_EQ(run_program(*program, stack), finish_reference(table, transfer, stack))
              << "grammar " << i << " " << construction << " return_pop " << transfer.return_pop << " stack "
              << bracketed_list(stack);
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 1000u);
}

}  // namespace
}  // namespace quenlor::parser_dwa::templates

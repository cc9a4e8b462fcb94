// Stack effects: what an LR table's rows and a regular parser's programs
// contribute, the limits `validate` enforces, and the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/stack_support/effects.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "quenlor/parser_dwa/templates/native_index.h"
#include "template_test_util.h"

namespace quenlor::compiler::boundary_stack_support {
namespace {

using glr::Action;
using glr::GLRTable;
using parser_dwa::templates::CommitTemplateDfas;
using parser_dwa::templates::kAnyStateLabel;
using parser_dwa::templates::NativeTableIndex;
using parser_dwa::templates::push_label;
using parser_dwa::templates::testing::table_of;
using parser_dwa::templates::testing::template_dfa;
using Programs = std::vector<std::shared_ptr<const CommitTemplateDfas>>;

constexpr std::uint32_t kEof = 0xFFFFFFFF;

Expected<CompilerEffects, std::string> of_table(const GLRTable& table) {
  auto index = NativeTableIndex::create(table, std::vector<bool>(table.num_terminals, true));
  EXPECT_TRUE(index.has_value()) << index.error();
  return CompilerEffects::from_index(*index);
}

TEST(CompilerEffects, FromIndexRows) {
  // State 0: terminal 0 replaces the top with 1 and is forwarded too;
  // terminals 1 and 2 both push 2, as does the goto on nonterminal 0.
  // State 1: stack shifts, a guarded one, replace-shifts; state 2 splits
  // with an accept on end of input besides its reduction. Terminal 3 is
  // plain and never shifted; 0 (forwarded), 4 (an accepting split) and
  // 5 to 7 are not plain.
  GLRTable table = table_of(
      4, 8,
      {{{0, Action::shift(1, true)},
        {1, Action::shift(2, false)},
        {2, Action::shift(2, false)},
        {3, Action::reduce(0, 1)}},
       {{5, Action::stack_shifts({{2, {0, 3}}, {0, {}}})},
        {6, Action::guarded_stack_shifts({{{{1, {0}}}, 1, {3}}})},
        {7, Action::replace_shifts({3, 0})}},
       {{kEof, Action::split(std::nullopt, {{0, 2}}, true)}, {4, Action::split(glr::ShiftTarget{3, true}, {}, true)}},
       {{kEof, Action::accept()}}});
  table.forwarded_shifts.insert({0, 0});
  table.goto_.resize(3);
  table.goto_[0].insert(0, glr::GotoTarget{2, false});
  table.goto_[2].insert(1, glr::GotoTarget{1, true});
  const auto effects = of_table(table);
  ASSERT_TRUE(effects.has_value()) << effects.error();
  EXPECT_EQ(effects->states, 4u);
  EXPECT_EQ(effects->terminals, 8u);
  EXPECT_EQ(effects->effects, (std::vector<Effect>{{0, 0, {1}},
                                                   {0, 0, {2}},
                                                   {0, 1, {1}},
                                                   {1, 0, {}},
                                                   {1, 1, {0}},
                                                   {1, 1, {3}},
                                                   {1, 2, {0, 3}},
                                                   {2, 1, {1}},
                                                   {2, 1, {3}}}));
  EXPECT_EQ(effects->accepting, (std::vector<std::uint32_t>{2, 3}));
  const std::map<std::uint32_t, std::vector<Effect>> entries = {{1, {{0, 0, {2}}}}, {2, {{0, 0, {2}}}}, {3, {}}};
  EXPECT_EQ(effects->entries, entries);
}

TEST(CompilerEffects, FromIndexRefusals) {
  GLRTable control = table_of(2, 2, {{{0, Action::shift(1, false)}}});
  control.control_terminals = {1};
  EXPECT_EQ(of_table(control).error(), "unmapped in-table control terminals");
  const GLRTable empty = table_of(0, 2, {});
  EXPECT_EQ(of_table(empty).error(), "invalid compiler stack-effect metadata");
  const GLRTable big = table_of(50001, 1, {{{0, Action::shift(1, false)}}});
  EXPECT_EQ(of_table(big).error(), "invalid compiler stack-effect metadata");
  const GLRTable largest = table_of(50000, 1, {{{0, Action::shift(1, false)}}});
  EXPECT_TRUE(of_table(largest).has_value());
  std::vector<std::uint32_t> long_push(1025, 0);
  const GLRTable deep = table_of(2, 1, {{{0, Action::stack_shifts({{0, long_push}})}}});
  EXPECT_EQ(of_table(deep).error(), "stack effect coordinate or resource bound");
  const GLRTable popped = table_of(2, 1, {{{0, Action::stack_shifts({{1025, {1}}})}}});
  EXPECT_EQ(of_table(popped).error(), "stack effect coordinate or resource bound");
}

// One POP program: per popped symbol its pushes (empty: a PUSH phase
// without transitions).
using PopRows = std::vector<std::pair<std::int32_t, std::vector<std::uint32_t>>>;
std::shared_ptr<const CommitTemplateDfas> pop_push(const PopRows& rows) {
  CommitTemplateDfas program;
  program.pop.add_state();
  for (const auto& [label, pushes] : rows) {
    const auto v = program.pop.add_state();
    program.pop.add_transition(0, label, v);
    const auto w = program.push.add_state();
    program.pop_to_push.resize(program.pop.states.size());
    program.pop_to_push[v] = w;
    for (const std::uint32_t x : pushes) {
      const auto end = program.push.add_state();
      program.push.states[end].is_accepting = true;
      program.push.add_transition(w, push_label(x), end);
    }
  }
  program.pop_to_push.resize(program.pop.states.size());
  program.pop_to_read.resize(program.pop.states.size());
  return std::make_shared<const CommitTemplateDfas>(std::move(program));
}

TEST(CompilerEffects, FromRegularPrograms) {
  // Symbol 1 completes; 2 leads nowhere accepting.
  const auto completion = template_dfa({{false, {{1, 1}, {2, 2}}}, {true, {}}, {false, {}}});
  const Programs programs = {pop_push({{0, {1, 2}}, {2, {}}}), pop_push({}), pop_push({{1, {0}}})};
  const auto effects = CompilerEffects::from_regular_programs(programs, completion, 3);
  ASSERT_TRUE(effects.has_value()) << effects.error();
  EXPECT_EQ(effects->effects, (std::vector<Effect>{{0, 1, {1}}, {0, 1, {2}}, {1, 1, {0}}}));
  const std::map<std::uint32_t, std::vector<Effect>> entries = {
      {0, {{0, 1, {1}}, {0, 1, {2}}}}, {1, {}}, {2, {{1, 1, {0}}}}};
  EXPECT_EQ(effects->entries, entries);
  EXPECT_EQ(effects->accepting, (std::vector<std::uint32_t>{1}));
  // An accepting symbol outside the stack coordinate fails validation.
  EXPECT_FALSE(CompilerEffects::from_regular_programs(programs, template_dfa({{false, {{3, 1}}}, {true, {}}}), 3));

  // The refusals, each in a program of its own.
  CommitTemplateDfas lacking = *pop_push({{0, {1}}});
  lacking.pop_to_push[1].reset();
  CommitTemplateDfas nonunit = *pop_push({{0, {1}}});
  nonunit.push.add_transition(1, push_label(0), 1);  // the push target loops
  CommitTemplateDfas unaccepted = *pop_push({{0, {1}}});
  unaccepted.push.states[1].is_accepting = false;
  struct Case {
    Programs programs;
    const char* error;
  };
  const Case cases[] = {
      {{pop_push({}), nullptr}, "missing regular effect program"},
      {{pop_push({{kAnyStateLabel, {1}}})}, "nonliteral regular POP effect"},
      {{pop_push({{push_label(1), {1}}})}, "nonliteral regular POP effect"},
      {{std::make_shared<const CommitTemplateDfas>(lacking)}, "regular effect lacks its PUSH phase"},
      {{std::make_shared<const CommitTemplateDfas>(nonunit)}, "nonunit regular PUSH effect"},
      {{std::make_shared<const CommitTemplateDfas>(unaccepted)}, "nonunit regular PUSH effect"},
      {{pop_push({{0, {3}}})}, "invalid compiler stack-effect metadata"},
  };
  for (const Case& c : cases) {
    const auto refused = CompilerEffects::from_regular_programs(c.programs, completion, 3);
    ASSERT_FALSE(refused.has_value()) << c.error;
    EXPECT_EQ(refused.error(), c.error);
  }
}

// The flat entry lists against a map filled move by move: keys ascending
// and once, each terminal's moves in the order given, lookups of absent
// terminals empty-handed.
TEST(EntryEffects, GroupMatchesAMapFilledInOrder) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint32_t> terminals;
    std::vector<std::pair<std::uint32_t, Effect>> moves;
    EntryEffects::Lists expected;
    for (int i = random() % 4; i > 0; --i) {
      terminals.push_back(random() % 8);
      expected[terminals.back()];
    }
    for (int i = random() % 12; i > 0; --i) {
      const std::uint32_t t = random() % 8;
      moves.push_back({t, Effect{static_cast<std::uint32_t>(i), random() % 2, {static_cast<std::uint32_t>(random() % 5)}}});
      expected[t].push_back(moves.back().second);
    }
    const EntryEffects grouped = EntryEffects::group(terminals, moves);
    EXPECT_EQ(grouped, EntryEffects(expected)) << round;
    ASSERT_EQ(grouped.size(), expected.size());
    std::size_t total = 0;
    for (const auto& [t, list] : grouped) {
      EXPECT_EQ(std::vector<Effect>(list.begin(), list.end()), expected.at(t)) << round << " " << t;
      total += list.size();
    }
    EXPECT_EQ(grouped.all_effects().size(), total);
    for (std::uint32_t t = 0; t < 9; ++t) {
      const auto found = grouped.find(t);
      ASSERT_EQ(found.has_value(), expected.contains(t)) << t;
      if (found) EXPECT_EQ(found->size(), expected.at(t).size());
    }
  }
}

CompilerEffects sample() {
  CompilerEffects e;
  e.states = 4;
  e.terminals = 3;
  e.effects = {{0, 0, {1}}, {1, 2, {2, 3}}, {3, 1, {}}};
  e.entries = {{0, {{0, 0, {1}}}}, {2, {}}};
  e.accepting = {3, 1};
  return e;
}

TEST(CompilerEffects, Validation) {
  EXPECT_TRUE(sample().validate().has_value());
  struct Case {
    const char* name;
    void (*change)(CompilerEffects&);
    bool valid;
  };
  const Case cases[] = {
      {"no states", [](CompilerEffects& e) { e.states = 0; e.effects.clear(); e.entries = {}; e.accepting.clear(); },
       false},
      {"source outside", [](CompilerEffects& e) { e.effects.push_back({4, 0, {}}); }, false},
      {"push outside", [](CompilerEffects& e) { e.effects.push_back({0, 0, {4}}); }, false},
      {"pop 1024", [](CompilerEffects& e) { e.effects.push_back({0, 1024, {}}); }, true},
      {"pop 1025", [](CompilerEffects& e) { e.effects.push_back({0, 1025, {}}); }, false},
      {"1024 pushes", [](CompilerEffects& e) { e.effects.push_back({0, 0, Effect::Pushes(1024)}); }, true},
      {"1025 pushes", [](CompilerEffects& e) { e.effects.push_back({0, 0, Effect::Pushes(1025)}); }, false},
      {"accepting outside", [](CompilerEffects& e) { e.accepting.push_back(4); }, false},
      {"more accepting than states", [](CompilerEffects& e) { e.accepting = {0, 0, 0, 0, 0}; }, false},
      {"entry key outside", [](CompilerEffects& e) { e.entries = {{0, {{0, 0, {1}}}}, {3, {}}}; }, false},
      {"entry pop 2", [](CompilerEffects& e) { e.entries = {{1, {{0, 2, {1}}}}}; }, false},
      {"entry without push", [](CompilerEffects& e) { e.entries = {{1, {{0, 1, {}}}}}; }, false},
      {"entry of two pushes", [](CompilerEffects& e) { e.entries = {{1, {{0, 1, {1, 2}}}}}; }, false},
      {"200,000 effects", [](CompilerEffects& e) { e.effects.assign(200000, {0, 0, {}}); }, true},
      {"200,001 effects", [](CompilerEffects& e) { e.effects.assign(200001, {0, 0, {}}); }, false},
      {"200,001 entry effects", [](CompilerEffects& e) {
         e.entries = {{0, std::vector<Effect>(100000, {0, 0, {1}})}, {1, std::vector<Effect>(100001, {0, 0, {1}})}};
       }, false},
  };
  for (const Case& c : cases) {
    CompilerEffects e = sample();
    c.change(e);
    const auto checked = e.validate();
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!c.valid) EXPECT_EQ(checked.error(), "invalid compiler stack-effect metadata") << c.name;
  }
}

// A parent of 4 states over terminals 0..2 whose terminal 1 is a call, and
// a child of 3 states over 2 terminals accepting in state 2.
CompilerEffects parent_part() {
  CompilerEffects p;
  p.states = 4;
  p.terminals = 3;
  // Unsorted, with a repeat: the composition sorts and drops it.
  p.effects = {{2, 1, {3}}, {0, 0, {1}}, {2, 1, {3}}};
  p.entries = {{0, {{0, 0, {1}}}}, {1, {{1, 1, {2}}, {0, 0, {3}}}}, {2, {}}};
  p.accepting = {3};
  return p;
}

CompilerEffects child_part() {
  CompilerEffects c;
  c.states = 3;
  c.terminals = 2;
  c.effects = {{0, 0, {1}}, {1, 1, {2}}};
  c.entries = {{0, {{0, 0, {1}}}}, {1, {}}};
  c.accepting = {2};
  return c;
}

TEST(CompilerEffects, ComposeOnePartReproducesIt) {
  const CompilerEffects part = parent_part();
  const CompilerEffects* parts[] = {&part};
  const std::uint32_t zero[] = {0};
  const auto composed = CompilerEffects::compose(parts, zero, zero, {}, 4, 3);
  ASSERT_TRUE(composed.has_value()) << composed.error();
  CompilerEffects expected = part;
  expected.effects = {{0, 0, {1}}, {2, 1, {3}}};
  EXPECT_EQ(*composed, expected);
}

TEST(CompilerEffects, ComposeLinksACall) {
  const CompilerEffects parent = parent_part(), child = child_part();
  const CompilerEffects* parts[] = {&parent, &child};
  const std::uint32_t states[] = {0, 4}, terminals[] = {0, 3};
  const EffectLink link{0, 1, 1, 0, 2, true};
  const auto composed = CompilerEffects::compose(parts, states, terminals, {&link, 1}, 7, 5);
  ASSERT_TRUE(composed.has_value()) << composed.error();
  // One call per entry move of terminal 1 (the shift target below, the
  // child's start on top), the return from the accepting state 2 + 4, and
  // the nullable child's return from its start.
  EXPECT_EQ(composed->effects, (std::vector<Effect>{{0, 0, {1}},
                                                   {0, 0, {3, 4}},
                                                   {1, 1, {2, 4}},
                                                   {2, 1, {3}},
                                                   {4, 0, {5}},
                                                   {4, 1, {}},
                                                   {5, 1, {6}},
                                                   {6, 2, {}}}));
  // The call terminal is no entry any more; the child's entries move up.
  EXPECT_EQ(composed->entries, (std::map<std::uint32_t, std::vector<Effect>>{
                                   {0, {{0, 0, {1}}}}, {2, {}}, {3, {{4, 0, {5}}}}, {4, {}}}));
  EXPECT_EQ(composed->accepting, std::vector<std::uint32_t>{3});
  EXPECT_EQ(std::pair(composed->states, composed->terminals), std::pair(7u, 5u));
}

TEST(CompilerEffects, ComposeRefusals) {
  const CompilerEffects parent = parent_part(), child = child_part();
  CompilerEffects broken = child;
  broken.states = 0;
  const CompilerEffects* two[] = {&parent, &child};
  const CompilerEffects* with_broken[] = {&parent, &broken};
  const std::vector<std::uint32_t> states = {0, 4}, terminals = {0, 3};
  struct Case {
    const char* name;
    std::span<const CompilerEffects* const> parts;
    std::vector<std::uint32_t> states, terminals;
    EffectLink link;
    std::uint32_t state_count, terminal_count;
    const char* error;
  };
  const EffectLink call{0, 1, 1, 0, 2, false};
  const std::vector<Case> cases = {
      {"no parts", {}, {}, {}, call, 7, 5, "invalid effect layout"},
      {"one offset short", two, {0}, terminals, call, 7, 5, "invalid effect layout"},
      {"first offset not 0", two, {1, 4}, terminals, call, 7, 5, "invalid effect layout"},
      {"broken part", with_broken, states, terminals, call, 7, 5, "invalid compiler stack-effect metadata"},
      {"state gap", two, {0, 5}, terminals, call, 8, 5, "incomplete compiler effect coordinate"},
      {"state overlap", two, {0, 3}, terminals, call, 6, 5, "incomplete compiler effect coordinate"},
      {"terminal gap", two, states, {0, 4}, call, 7, 6, "incomplete compiler effect coordinate"},
      {"wrong state total", two, states, terminals, call, 8, 5, "incomplete compiler effect coordinate"},
      {"parent", two, states, terminals, {2, 1, 1, 0, 2, false}, 7, 5, "invalid effect parent"},
      {"child", two, states, terminals, {0, 1, 2, 0, 2, false}, 7, 5, "invalid effect child"},
      {"child start", two, states, terminals, {0, 1, 1, 3, 2, false}, 7, 5, "invalid effect child start"},
      {"not an entry", two, states, terminals, {0, 5, 1, 0, 2, false}, 7, 5, "uncertified compiler CALL effect"},
  };
  for (const Case& c : cases) {
    const auto composed = CompilerEffects::compose(c.parts, c.states, c.terminals, {&c.link, 1}, c.state_count,
                                                   c.terminal_count);
    ASSERT_FALSE(composed.has_value()) << c.name;
    EXPECT_EQ(composed.error(), c.error) << c.name;
  }
}

TEST(CompilerEffects, RecordRoundTrip) {
  const CompilerEffects e = sample();
  std::vector<std::uint8_t> bytes;
  base::RecordWriter out(bytes);
  write_optional_effects_record(&e, out);
  ASSERT_EQ(bytes.size(), optional_effects_record_size(&e));
  // 1 option byte; 8 counts; effects 24 + 28 + 20; entries 4 + 8 + 24 and
  // 4 + 8; accepting 8.
  EXPECT_EQ(bytes.size(), 1u + 8 + 8 + 72 + 8 + 48 + 8 + 8);
  base::RecordReader in(bytes);
  const auto back = read_optional_effects_record(in);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(in.remaining(), 0u);
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, e);
  CompilerEffects other = e;
  other.accepting = {1, 3};
  EXPECT_FALSE(other == e) << "accepting order counts";
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    base::RecordReader part(std::span<const std::uint8_t>(bytes.data(), cut));
    const auto cut_short = read_optional_effects_record(part);
    ASSERT_FALSE(cut_short.has_value()) << cut;
    EXPECT_EQ(cut_short.error(), base::RecordReader::UNEXPECTED_END) << cut;
  }
  for (const std::uint8_t flag : {0, 2}) {
    const std::vector<std::uint8_t> option = {flag};
    base::RecordReader one(option);
    EXPECT_EQ(read_optional_effects_record(one).has_value(), flag == 0);
  }
  // A repeated entry key keeps its last list; reading does not validate.
  CompilerEffects twice;
  twice.entries = {{7, {{9, 9, {}}}}};
  std::vector<std::uint8_t> raw;
  base::RecordWriter w(raw);
  twice.write_record(w);
  raw[4 + 4 + 8] = 2;  // the entry count
  const std::vector<std::uint8_t> second = {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  raw.insert(raw.end() - 8, second.begin(), second.end());
  base::RecordReader again(raw);
  const auto repeated = CompilerEffects::read_record(again);
  ASSERT_TRUE(repeated.has_value()) << repeated.error();
  ASSERT_TRUE(repeated->entries.find(7).has_value());
  EXPECT_TRUE(repeated->entries.find(7)->empty());
  EXPECT_FALSE(repeated->validate().has_value());
}

// Moves of 0 to 4 pushes, inline and on the heap alike: they order as
// (source, pop, pushes as a plain list) did, which fixes the record's
// bytes, and they come back from the record as written.
TEST(CompilerEffects, MovesOfEveryPushCountOrderAndTravel) {
  using Plain = std::tuple<std::uint32_t, std::uint64_t, std::vector<std::uint32_t>>;
  const auto plain = [](const Effect& e) { return Plain{e.source, e.pop, {e.pushes.begin(), e.pushes.end()}}; };
  std::mt19937 random(11);
  for (int round = 0; round < 50; ++round) {
    CompilerEffects e;
    e.states = 4;
    e.terminals = 6;
    std::vector<std::pair<std::uint32_t, Effect>> moves;
    for (int i = 0; i < 24; ++i) {
      Effect move{static_cast<std::uint32_t>(random() % 2), random() % 2, {}};
      for (int k = random() % 5; k > 0; --k) move.pushes.push_back(random() % 3);
      e.effects.push_back(move);
      moves.push_back({static_cast<std::uint32_t>(random() % 6), move});
    }
    std::vector<Plain> expected;
    for (const Effect& move : e.effects) expected.push_back(plain(move));
    std::sort(expected.begin(), expected.end());
    std::sort(e.effects.begin(), e.effects.end());
    std::vector<Plain> sorted;
    for (const Effect& move : e.effects) sorted.push_back(plain(move));
    EXPECT_EQ(sorted, expected) << round;
    e.entries = EntryEffects::group({}, moves);
    std::vector<std::uint8_t> bytes;
    base::RecordWriter out(bytes);
    e.write_record(out);
    ASSERT_EQ(bytes.size(), e.record_size());
    base::RecordReader in(bytes);
    const auto back = CompilerEffects::read_record(in);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, e) << round;
  }
}

}  // namespace
}  // namespace quenlor::compiler::boundary_stack_support

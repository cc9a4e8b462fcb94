// Parse-table model: cell and row encodings fixed to the byte, the three row
// forms, table validation, ambiguity and the derived per-state lookups.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "blank_table.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/thrown_message.h"

namespace quenlor::glr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The record of an action or a row, checked against the size it announces.
template <typename Value>
Bytes encoded(const Value& value) {
  Bytes out;
  base::RecordWriter w(out);
  value.write_record(w);
  EXPECT_EQ(out.size(), value.encoded_size());
  return out;
}

using ::quenlor::test_support::ScopedEnv;

TEST(TableAction, RecordBytesAreFixed) {
  struct Case {
    Action action;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {Action::shift(5, true), {0, 0, 0, 0, 5, 0, 0, 0, 1}},
      {Action::reduce(7, 2), {3, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0}},
      {Action::split(std::nullopt, {{7, 2}}, true),
       {4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 1}},
      {Action::accept(), {5, 0, 0, 0}},
      {Action::skip(), {7, 0, 0, 0}},
      {Action::replace_shifts({}), {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.action), c.bytes) << c.action.debug_string();
}

TEST(TableAction, EveryVariantRoundTrips) {
  const std::vector<Action> actions = {
      Action::shift(9, false),
      Action::stack_shifts({{0, {}}, {2, {4, 5}}}),
      Action::guarded_stack_shifts({{{{1, {3, 4}}, {2, {7}}}, 1, {8}}, {{}, 0, {2}}}),
      Action::reduce(1, 0),
      Action::split(ShiftTarget{4, true}, {{1, 2}, {3, 1}}, false),
      Action::accept(),
      Action::replace_shifts({2, 6}),
      Action::skip(),
  };
  for (const Action& a : actions) {
    const Bytes bytes = encoded(a);
    base::RecordReader in(bytes);
    auto back = Action::read_record(in);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, a);
    EXPECT_EQ(back->hash(), a.hash());
    EXPECT_EQ(in.remaining(), 0u);
  }
}

TEST(TableAction, ReadRejectsBadBytes) {
  struct Case {
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{8, 0, 0, 0}, "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {{0, 0, 0, 0, 5, 0, 0, 0, 2}, "invalid value: integer `2`, expected a boolean"},
      {{3, 0, 0, 0, 7, 0}, base::RecordReader::UNEXPECTED_END},
      // A forged list count must fail on the input, not on the allocation.
      {{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, base::RecordReader::UNEXPECTED_END},
  };
  for (const Case& c : cases) {
    base::RecordReader in(c.bytes);
    auto read = Action::read_record(in);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(TableAction, ReplaceShiftsCopiesShareTheirList) {
  const Action a = Action::replace_shifts({1, 2});
  const Action b = a;
  EXPECT_EQ(a.as<action::ReplaceShifts>()->states.get(), b.as<action::ReplaceShifts>()->states.get());
  EXPECT_EQ(a, b);
  // Same pairs in another order are a different cell.
  EXPECT_NE(Action::split(std::nullopt, {{1, 1}, {2, 1}}, false), Action::split(std::nullopt, {{2, 1}, {1, 1}}, false));
}

TEST(SparseRowForms, InlineGrowsToLargeAndSortedStaysSorted) {
  GotoRow row;
  for (std::uint32_t k = 0; k < 8; ++k) row.insert(k, {k, false});
  EXPECT_EQ(row.form(), GotoRow::Form::Inline);
  EXPECT_EQ(row.insert(3, {30, true}), std::optional<GotoTarget>(GotoTarget{3, false}));
  EXPECT_EQ(row.form(), GotoRow::Form::Inline);
  row.insert(8, {8, false});
  EXPECT_EQ(row.form(), GotoRow::Form::Large);
  EXPECT_EQ(row.size(), 9u);
  EXPECT_EQ(*row.get(3), (GotoTarget{30, true}));

  GotoRow small = GotoRow::from_iter(std::vector<GotoRow::Entry>{{1, {1, false}}, {2, {2, false}}, {3, {3, false}}});
  small.remove(1);
  std::vector<std::uint32_t> keys;
  for (const auto& [k, v] : small) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{3, 2}));

  std::vector<GotoRow::Entry> sorted;
  for (std::uint32_t k = 0; k < 20; ++k) sorted.emplace_back(k * 2, GotoTarget{k, false});
  GotoRow big = GotoRow::from_sorted_entries(sorted);
  EXPECT_EQ(big.form(), GotoRow::Form::Sorted);
  big.insert(5, {5, false});
  for (std::uint32_t k = 0; k < 40; ++k) big.remove(k);
  EXPECT_EQ(big.form(), GotoRow::Form::Sorted);
  EXPECT_TRUE(big.empty());

  sorted.resize(8);
  EXPECT_EQ(GotoRow::from_sorted_entries(sorted).form(), GotoRow::Form::Inline);
  EXPECT_EQ(GotoRow::from_iter(std::vector<GotoRow::Entry>{{5, {1, false}}, {5, {2, false}}}).size(), 1u);
}

TEST(SparseRowForms, LargeRowsMatchInlineOnesAndRemoveCleanly) {
  // Many inserts and removals through the hashed form agree with a plain map.
  SparseRow<Action> row;
  std::map<std::uint32_t, std::uint32_t> model;
  std::uint32_t x = 12345;
  for (int step = 0; step < 4000; ++step) {
    x = x * 1103515245 + 12345;
    const std::uint32_t key = (x >> 8) % 300;
    if ((x >> 20) % 3 == 0) {
      row.remove(key);
      model.erase(key);
    } else {
      row.insert(key, Action::reduce(key, step));
      model[key] = step;
    }
  }
  ASSERT_EQ(row.size(), model.size());
  for (const auto& [k, v] : model) EXPECT_EQ(*row.get(k), Action::reduce(k, v));
}

TEST(SparseRowForms, GotoRecordsAndReads) {
  EXPECT_EQ(encoded(GotoRow{}), Bytes(8, 0));
  GotoRow one;
  one.insert(3, {7, false});
  EXPECT_EQ(encoded(one), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0}));

  for (std::uint32_t count : {8u, 9u}) {
    GotoRow row;
    for (std::uint32_t k = 0; k < count; ++k) row.insert(k, {k, k % 2 == 0});
    const Bytes bytes = encoded(row);
    base::RecordReader in(bytes);
    auto back = GotoRow::read_record(in);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->form(), count == 8 ? GotoRow::Form::Inline : GotoRow::Form::Large);
    EXPECT_EQ(*back, row);
  }
  Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};
  base::RecordReader in(huge);
  auto failed = GotoRow::read_record(in);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), base::RecordReader::UNEXPECTED_END);

  GotoRow flags_differ = one;
  flags_differ.insert(3, {7, true});
  EXPECT_FALSE(flags_differ == one);
}

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A Large row's bucket order follows its history (growth, insertion order,
// removals); a row read back has another. Its record, and the simple form of
// an action row, list the pairs by key, so a read row writes the same bytes.
TEST(SparseRowForms, LargeRowsWriteTheBytesTheyWereReadFrom) {
  for (std::uint32_t count : {9u, 12u, 13u, 40u}) {
    GotoRow row;
    for (std::uint32_t k = 0; k < count + 3; ++k) row.insert(2000 - 37 * k, {k, false});
    for (std::uint32_t k = 0; k < 3; ++k) row.remove(2000 - 37 * (2 * k + 1));
    ASSERT_EQ(row.form(), GotoRow::Form::Large);
    const Bytes bytes = encoded(row);
    base::RecordReader in(bytes);
    auto back = GotoRow::read_record(in);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(encoded(*back), bytes) << count << " pairs";
    std::vector<std::uint32_t> keys;
    for (std::size_t at = 8; at < bytes.size(); at += 9) keys.push_back(u32_at(bytes, at));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
}

ActionRow sparse_row(std::vector<std::pair<std::uint32_t, Action>> pairs) { return ActionRow::from_pairs(pairs); }

TEST(ActionRowForms, RecordBytesAreFixed) {
  EXPECT_EQ(encoded(sparse_row({{kEndOfInput, Action::accept()}})),
            (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0}));

  ActionRow::Default d;
  d.default_action = Action::reduce(7, 2);
  d.exceptions.insert(3, std::nullopt);
  d.num_terminals = 4;
  EXPECT_EQ(encoded(ActionRow(d)), (Bytes{1, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                             3, 0, 0, 0, 0, 4, 0, 0, 0}));

  ActionRow::Indexed ix;
  ix.slots = {0, 255, 1};
  ix.entries = {{0, Action::accept()}, {2, Action::skip()}};
  const ActionRow indexed(ix);
  const Bytes bytes = encoded(indexed);
  EXPECT_EQ(bytes, (Bytes{2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 1, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0}));
  base::RecordReader in(bytes);
  auto back = ActionRow::read_record(in);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->form(), ActionRow::Form::Indexed);
  EXPECT_EQ(*back->get(2), Action::skip());

  const Bytes bad = {3, 0, 0, 0};
  base::RecordReader bad_in(bad);
  auto failed = ActionRow::read_record(bad_in);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

// Rows no writer makes: a repeated key, or indexed slots that disagree with
// their entries. Read as they were, lookups and iteration would see
// different pairs and the table could not be written back in the simple form.
TEST(ActionRowForms, ReadRefusesRowsWhoseLookupsAndIterationDisagree) {
  const auto accept_at = [](std::uint8_t t) { return Bytes{t, 0, 0, 0, 5, 0, 0, 0}; };
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto indexed = [&](Bytes slots, std::uint8_t eof, std::initializer_list<Bytes> entries) {
    Bytes out = {2, 0, 0, 0, static_cast<std::uint8_t>(slots.size()), 0, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), slots.begin(), slots.end());
    out.push_back(eof);
    out.insert(out.end(), {static_cast<std::uint8_t>(entries.size()), 0, 0, 0, 0, 0, 0, 0});
    for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
  };
  Bytes large = {0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0};
  for (std::uint8_t t : {0, 1, 2, 3, 4, 5, 6, 7, 8, 3}) large = cat({large, accept_at(t)});
  const struct {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"inline repeat", cat({{0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, accept_at(1), accept_at(1)}),
       "duplicate key in GLR sparse row"},
      {"large repeat", large, "duplicate key in GLR sparse row"},
      {"default exception repeat",
       cat({{1, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {4, 0, 0, 0}}),
       "duplicate key in GLR sparse row"},
      {"indexed repeat", indexed({0, 255, 1}, 255, {accept_at(0), accept_at(0)}),
       "inconsistent slots in indexed GLR action row"},
      {"slot names another entry", indexed({1, 255, 0}, 255, {accept_at(0), accept_at(2)}),
       "inconsistent slots in indexed GLR action row"},
      {"slot past the entries", indexed({0, 255, 7}, 255, {accept_at(0)}),
       "inconsistent slots in indexed GLR action row"},
      {"entry without a slot", indexed({0}, 255, {accept_at(0), accept_at(2)}),
       "inconsistent slots in indexed GLR action row"},
  };
  for (const auto& c : cases) {
    base::RecordReader in(c.bytes);
    auto row = ActionRow::read_record(in);
    ASSERT_FALSE(row.has_value()) << c.name;
    EXPECT_EQ(row.error(), c.error) << c.name;
  }
  // Past 255 entries an entry's index can equal the no-slot byte: entry 255
  // has no slot, and a spare slot names entry 7 in its place.
  ActionRow::Indexed wide;
  wide.slots.assign(256, ActionRow::kNoSlot);
  for (std::uint32_t t = 0; t < 255; ++t) {
    wide.slots[t] = static_cast<std::uint8_t>(t);
    wide.entries.emplace_back(t, Action::accept());
  }
  wide.slots[255] = 7;
  wide.entries.emplace_back(300, Action::skip());
  {
    const Bytes bytes = encoded(ActionRow(std::move(wide)));
    base::RecordReader in(bytes);
    auto row = ActionRow::read_record(in);
    ASSERT_FALSE(row.has_value()) << "slot 255";
    EXPECT_EQ(row.error(), "inconsistent slots in indexed GLR action row");
  }
  // The same forms written by the model read back.
  for (const ActionRow& row : {sparse_row({{1, Action::accept()}, {2, Action::skip()}}),
                               ActionRow(ActionRow::Indexed{{0, 255, 1}, 2, {{0, Action::accept()}, {2, Action::skip()}, {kEndOfInput, Action::accept()}}})}) {
    const Bytes bytes = encoded(row);
    base::RecordReader in(bytes);
    auto back = ActionRow::read_record(in);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(encoded(*back), bytes);
  }
}

TEST(ActionRowForms, DefaultFormLookupIterationAndEdits) {
  const Action a = Action::shift(1, false);
  const Action b = Action::reduce(2, 1);
  ActionRow::Default d;
  d.default_action = a;
  d.exceptions.insert(1, std::nullopt);
  d.exceptions.insert(2, b);
  d.num_terminals = 4;
  ActionRow row(d);
  std::vector<std::pair<std::uint32_t, Action>> seen;
  for (auto [t, act] : row) seen.emplace_back(t, *act);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, Action>>{{0, a}, {2, b}, {3, a}}));
  EXPECT_EQ(row.entry_count(), 3u);
  EXPECT_EQ(row.get(1), nullptr);
  EXPECT_EQ(row.get(4), nullptr);
  EXPECT_EQ(row.get(kEndOfInput), nullptr);
  EXPECT_EQ(*row.get(3), a);

  // Inserting the default where "no action" was recorded drops the exception.
  EXPECT_EQ(row.insert(1, a), std::nullopt);
  EXPECT_EQ(row.default_form()->exceptions.get(1), nullptr);
  // Removing a defaulted terminal records "no action"; a second removal finds none.
  EXPECT_EQ(row.remove(0), std::optional<Action>(a));
  EXPECT_EQ(row.remove(0), std::nullopt);
  // The end of input makes the row sparse.
  EXPECT_EQ(row.insert(kEndOfInput, Action::accept()), std::nullopt);
  EXPECT_EQ(row.form(), ActionRow::Form::Sparse);
  EXPECT_EQ(row.get(0), nullptr);
  EXPECT_EQ(*row.get(2), b);
}

TEST(ActionRowForms, CompressDefaultCases) {
  const Action A = Action::reduce(1, 1);
  const Action B = Action::reduce(2, 1);
  struct Case {
    std::uint32_t n;
    std::vector<std::pair<std::uint32_t, Action>> pairs;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {4, {{0, A}, {1, A}, {2, A}}, true},
      {4, {{0, A}, {1, A}}, false},
      {4, {{0, A}, {1, A}, {2, A}, {kEndOfInput, A}}, false},
      {5, {{0, A}, {1, A}, {2, B}, {3, B}}, false},
      {0, {{0, A}}, false},
  };
  for (const Case& c : cases) {
    ActionRow row = sparse_row(c.pairs);
    row.compress_default(c.n);
    EXPECT_EQ(row.form() == ActionRow::Form::Default, c.compressed) << row.debug_string();
    for (const auto& [t, a] : c.pairs) EXPECT_EQ(*row.get(t), a);
  }
  ActionRow row = sparse_row({{0, A}, {1, A}, {2, A}});
  row.compress_default(4);
  EXPECT_EQ(row.default_form()->default_action, A);
  EXPECT_EQ(row.default_form()->exceptions.size(), 1u);
  EXPECT_EQ(row.get(3), nullptr);
}

TEST(ActionRowForms, IndexedConstructionConditions) {
  auto entries = [](std::uint32_t count, std::uint32_t first_terminal = 0) {
    std::vector<std::pair<std::uint32_t, Action>> out;
    for (std::uint32_t i = 0; i < count; ++i) out.emplace_back(first_terminal + i, Action::reduce(i, 1));
    return out;
  };
  EXPECT_EQ(ActionRow::from_indexed_entries(entries(8)).form(), ActionRow::Form::Sparse);
  const ActionRow nine = ActionRow::from_indexed_entries(entries(9));
  ASSERT_EQ(nine.form(), ActionRow::Form::Indexed);
  EXPECT_EQ(nine.indexed()->slots.size(), 9u);
  EXPECT_EQ(nine.get(9), nullptr);
  EXPECT_EQ(nine.get(kEndOfInput), nullptr);
  EXPECT_EQ(*nine.get(4), Action::reduce(4, 1));
  EXPECT_EQ(ActionRow::from_indexed_entries(entries(255)).form(), ActionRow::Form::Sparse);
  EXPECT_EQ(ActionRow::from_indexed_entries(entries(9, 16376)).form(), ActionRow::Form::Sparse);
  auto repeated = entries(9);
  repeated.back() = {0, Action::skip()};
  const ActionRow rep = ActionRow::from_indexed_entries(repeated);
  EXPECT_EQ(rep.form(), ActionRow::Form::Sparse);
  EXPECT_EQ(*rep.get(0), Action::skip());
  auto two_eof = entries(9);
  two_eof[0].first = kEndOfInput;
  two_eof[1].first = kEndOfInput;
  EXPECT_EQ(ActionRow::from_indexed_entries(two_eof).form(), ActionRow::Form::Sparse);
}

GLRTable small_table(std::uint32_t states) { return testing::empty_rows_table(states, 4); }

std::string validation_error(const GLRTable& t) {
  return test_support::thrown_message<InternalInvariantViolation>([&] { t.validate_structure("stage"); }, "");
}

TEST(GlrTableModel, ValidateStructure) {
  EXPECT_EQ(validation_error(GLRTable{}), "");
  GLRTable t = small_table(2);
  t.action[0].insert(1, Action::shift(1, false));
  EXPECT_EQ(validation_error(t), "");
  t.action[1].insert(kEndOfInput, Action::split(ShiftTarget{2, false}, {}, true));
  EXPECT_EQ(validation_error(t), "stage: state 1 terminal 4294967295 has invalid Action::Split.shift target 2 >= num_states 2");
  t.action[1] = ActionRow();
  t.action[0].insert(2, Action::guarded_stack_shifts({{{{0, {1, 5}}}, 0, {}}}));
  EXPECT_EQ(validation_error(t),
            "stage: state 0 terminal 2 has invalid Action::GuardedStackShifts[0].guards[0].states[1] target 5 >= num_states 2");
  t.action[0].remove(2);
  t.goto_[1].insert(6, {2, true});
  EXPECT_EQ(validation_error(t), "stage: state 1 nonterminal 6 has invalid goto target 2 >= num_states 2");
  t.goto_[1] = GotoRow();
  t.forwarded_shifts.insert({3, 1});
  EXPECT_EQ(validation_error(t), "stage: forwarded_shifts has invalid state 3 for terminal 1 >= num_states 2");
  t.forwarded_shifts.clear();
  t.advance.resize(1);
  EXPECT_EQ(validation_error(t), "stage: advance row count 1 does not match num_states 2");
  t.advance.clear();
  t.goto_.pop_back();
  EXPECT_EQ(validation_error(t), "stage: goto row count 1 does not match num_states 2");
}

TEST(GlrTableModel, AmbiguityOfCells) {
  struct Case {
    Action action;
    std::optional<ActionAmbiguity> expected;
  };
  const GuardedStackShift g3{{{1, {3}}}, 0, {}};
  const GuardedStackShift g4{{{1, {4}}}, 0, {}};
  const GuardedStackShift g34{{{1, {3, 4}}}, 0, {}};
  const GuardedStackShift unguarded{{}, 0, {}};
  const GuardedStackShift unsatisfiable{{{0, {1}}, {0, {2}}}, 0, {}};
  const std::vector<Case> cases = {
      {Action::split(std::nullopt, {{1, 1}}, true), ActionAmbiguity{AmbiguityKind::SplitCell, 2}},
      {Action::split(ShiftTarget{1, false}, {}, false), std::nullopt},
      {Action::stack_shifts({{0, {1}}}), std::nullopt},
      {Action::stack_shifts({{0, {1}}, {1, {2}}}), ActionAmbiguity{AmbiguityKind::SeveralStackShifts, 2}},
      {Action::guarded_stack_shifts({g3, g4}), std::nullopt},
      {Action::guarded_stack_shifts({g34, g4}), ActionAmbiguity{AmbiguityKind::OverlappingGuardedStackShifts, 2}},
      {Action::guarded_stack_shifts({unguarded, g4}), ActionAmbiguity{AmbiguityKind::OverlappingGuardedStackShifts, 2}},
      {Action::guarded_stack_shifts({unsatisfiable, g4}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(action_ambiguity(c.action), c.expected) << c.action.debug_string();
  GLRTable t = small_table(1);
  EXPECT_FALSE(t.has_ambiguity());
  t.action[0].insert(0, Action::split(std::nullopt, {{1, 1}, {2, 1}}, false));
  EXPECT_TRUE(t.has_ambiguity());
}

TEST(GlrTableModel, PlainFormOfEmptyTableAndEnumErrors) {
  GLRTable t;
  const Bytes bytes = t.to_plain_bytes();
  EXPECT_EQ(bytes.size(), 92u);
  Bytes bad = bytes;
  bad[8 + 8 + 4 + 4 + 4 + 8 + 8] = 3;  // construction index
  base::RecordReader in(bad);
  auto read = GLRTable::read_plain(in);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

TEST(GlrTableModel, DefaultRowSwitch) {
  struct Case {
    const char* value;
    bool enabled;
  };
  for (const Case& c : std::vector<Case>{{nullptr, true}, {" TRUE ", false}, {"2", true}, {"y", true}, {"", true}, {"on", false}}) {
    ScopedEnv env("QUENLOR_DISABLE_DEFAULT_ACTION_ROWS", c.value);
    EXPECT_EQ(default_action_rows_enabled(), c.enabled) << (c.value ? c.value : "unset");
  }
}

TEST(AdvanceRows, PresenceUnconditionalAndIntersection) {
  const ActionRow row = sparse_row({{0, Action::reduce(1, 1)}, {3, Action::shift(0, false)}, {kEndOfInput, Action::accept()}, {7, Action::skip()}});
  EXPECT_EQ(action_presence_row(row, 4).to_u32_vec(), (std::vector<std::uint32_t>{0, 3, 4}));

  ActionRow::Default d;
  d.default_action = Action::shift(0, false);
  d.exceptions.insert(2, std::nullopt);
  d.num_terminals = 4;
  GLRTable t = small_table(3);
  t.action[0] = ActionRow(d);
  t.action[1] = sparse_row({{0, Action::split(ShiftTarget{0, false}, {{1, 1}}, false)},
                            {1, Action::split(std::nullopt, {{1, 1}}, true)},
                            {2, Action::stack_shifts({{0, {0}}})}});
  t.rebuild_unconditional_advance_rows();
  EXPECT_EQ(t.unconditional_advance[0].to_u32_vec(), (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(t.unconditional_advance[1].to_u32_vec(), (std::vector<std::uint32_t>{0}));
  EXPECT_FALSE(action_presence_row(t.action[0], 4).contains(4));

  base::BitSet query(5);
  query.set(4);
  t.action[2] = row;
  EXPECT_TRUE(t.advance_row_intersects(2, query));  // from the action row
  t.rebuild_advance_rows_from_actions();
  EXPECT_TRUE(t.advance_row_intersects(2, query));
  EXPECT_FALSE(t.advance_row_intersects(0, query));
  EXPECT_FALSE(t.advance_row_intersects(9, query));

  t.advance.resize(1);
  t.action.resize(3);
  t.extend_advance_rows_from_actions();
  EXPECT_EQ(t.advance.size(), 3u);
  t.advance.clear();
  t.extend_advance_rows_from_actions();
  EXPECT_TRUE(t.advance.empty());
}

TEST(AdvanceRows, GuardedShiftIndex) {
  GLRTable t = small_table(1);
  t.action[0].insert(1, Action::guarded_stack_shifts({{{{1, {4, 5}}}, 0, {}}, {{}, 0, {}}, {{{1, {5}}, {2, {7}}}, 0, {}}}));
  EXPECT_TRUE(t.has_guarded_stack_shifts());
  t.rebuild_guarded_shift_index();
  const GuardedShiftCellIndex& cell = *t.guarded_shift_index[0].find(1);
  EXPECT_EQ(cell.guard_pops, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(*cell.by_guard_key.find(GuardedShiftCellIndex::key(1, 4)), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(*cell.by_guard_key.find(GuardedShiftCellIndex::key(1, 5)), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(*cell.by_guard_key.find(GuardedShiftCellIndex::key(2, 7)), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(cell.by_guard_key.size(), 3u);
  EXPECT_EQ(cell.guard_counts, (std::vector<std::uint16_t>{1, 0, 2}));
  EXPECT_EQ(cell.unguarded_indices, (std::vector<std::uint32_t>{1}));
}

TEST(AdvanceRows, ParallelAndSequentialRebuildsAgree) {
  GLRTable t = small_table(300);
  for (std::uint32_t s = 0; s < 300; ++s) {
    t.action[s].insert(s % 4, Action::shift(s, false));
    if (s % 3 == 0) t.action[s].insert(kEndOfInput, Action::accept());
  }
  t.rebuild_advance_rows_from_actions();
  const auto parallel = t.advance;
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    t.rebuild_advance_rows_from_actions();
  }
  EXPECT_EQ(t.advance, parallel);
}

}  // namespace
}  // namespace quenlor::glr

// Slot entry shapes on hand-made tables: every cell shape of a slot
// terminal, forwarded shifts, and the terminals that are not slots.
#include "compiler/composition/slot_entry_shapes.h"

#include <gtest/gtest.h>

namespace quenlor::compiler {
namespace slot_entry_shapes_test {

using glr::Action;

// Two states; terminal 0 shifts everywhere, terminal 1 takes `cell` in
// state 1 (a reduction in state 0), terminal 2 reduces.
glr::GLRTable table_with(const Action& cell) {
  glr::GLRTable table;
  table.num_states = 2;
  table.num_terminals = 3;
  table.action.push_back(glr::ActionRow::from_sorted_entries(
      {{0, Action::shift(1, false)}, {1, Action::reduce(0, 1)}, {2, Action::reduce(0, 1)}}));
  table.action.push_back(glr::ActionRow::from_sorted_entries({{0, Action::shift(0, false)}, {1, cell}}));
  return table;
}

TEST(SlotEntryShapes, CellShapesOfASlot) {
  const std::string state1 = "static Entry unsupported: parent state 1 slot 1 ";
  const std::string unsupported = " which the provider Entry arm does not implement";
  struct Case {
    const char* name;
    Action cell;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"shift", Action::shift(0, true), std::nullopt},
      {"reduce", Action::reduce(1, 2), std::nullopt},
      {"split of one shift", Action::split(glr::ShiftTarget{1, false}, {}, false), std::nullopt},
      {"split of reductions", Action::split(std::nullopt, {{0, 1}, {1, 2}}, false), std::nullopt},
      {"shift and reduce", Action::split(glr::ShiftTarget{1, false}, {{0, 1}}, false),
       state1 + "has a shift/reduce/accept split (shift=true reduces=1 accept=false) that the provider drops; "
                "refusing to guess call-site semantics"},
      {"shift and accept", Action::split(glr::ShiftTarget{1, false}, {}, true),
       state1 + "has a shift/reduce/accept split (shift=true reduces=0 accept=true) that the provider drops; "
                "refusing to guess call-site semantics"},
      {"reduce and accept", Action::split(std::nullopt, {{0, 1}}, true), state1 + "has action split" + unsupported},
      {"empty split", Action::split(std::nullopt, {}, false), state1 + "has action split" + unsupported},
      {"accept", Action::accept(), state1 + "has action accept" + unsupported},
      {"skip", Action::skip(), state1 + "has action skip" + unsupported},
      {"stack shifts", Action::stack_shifts({}), state1 + "has action stack-shifts" + unsupported},
      {"replace shifts", Action::replace_shifts({0}), state1 + "has action replace-shifts" + unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const glr::GLRTable table = table_with(c.cell);
    EXPECT_EQ(validate_slot_entry_shapes(table, {1}), c.error);
    EXPECT_EQ(valid_slot_entry_terminals(table).contains(1), !c.error.has_value());
    // Only slots are checked; terminals 0 and 2 are fine either way.
    EXPECT_EQ(validate_slot_entry_shapes(table, {0, 2}), std::nullopt);
    EXPECT_EQ(validate_slot_entry_shapes(table, {}), std::nullopt);
  }
}

TEST(SlotEntryShapes, ForwardedShiftsAndOutsideTerminals) {
  glr::GLRTable table = table_with(Action::accept());
  table.forwarded_shifts.insert({0, 1});
  EXPECT_EQ(validate_slot_entry_shapes(table, {1}),
            "static Entry unsupported: forwarded shift involving slot terminal 1 needs provider-conformance audit");
  EXPECT_EQ(valid_slot_entry_terminals(table), (std::set<std::uint32_t>{0, 2}));
  // A slot at or past the terminal count has no cell to refuse.
  EXPECT_EQ(validate_slot_entry_shapes(table_with(Action::shift(0, false)), {3}), std::nullopt);
}

}  // namespace slot_entry_shapes_test
}  // namespace quenlor::compiler

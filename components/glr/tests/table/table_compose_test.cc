// The composition helpers of the table model: the name markers and the
// child-table return pop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quenlor/glr/table/compose.h"

namespace quenlor::glr::table_compose_test {

GLRTable named(std::string name) {
  GLRTable table;
  table.rules = {grammar::Rule{0, {grammar::Symbol::nonterminal(1)}}};
  table.nonterminal_display_names = {std::move(name), "root"};
  return table;
}

const std::string kNullable(compose::kNullableStartMarker);
const std::string kEnds(compose::kEndTokenIdsMarker);

TEST(TableCompose, EndTokenIds) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> ids;
  };
  const std::string list = "12,,+7,x,-3, 5,4294967296,0";
  const std::vector<Case> cases = {
      {"start" + kEnds + list, {12, 7, 0}},
      {"start" + kEnds + list + kNullable, {12, 7, 0}},
      {"start" + kEnds + "1,2" + kEnds + "3", {3}},
      {"start" + kEnds, {}},
      {"start", {}},
      {kNullable, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(named(c.name).embedded_end_token_ids(), c.ids) << c.name;
  EXPECT_TRUE(GLRTable().embedded_end_token_ids().empty());
}

TEST(TableCompose, NullableStartMarker) {
  struct Case {
    std::string name;
    bool marked;
  };
  // A two-byte letter whose second byte sits at length - 32.
  const std::string split = "\xc3\xa9" + std::string(31, 'a');
  const std::vector<Case> cases = {
      {kNullable, true},         {"s" + kNullable, true}, {kNullable.substr(1), false},
      {"short", false},          {split, false},          {kNullable + "x", false},
  };
  for (const Case& c : cases) {
    GLRTable table = named(c.name);
    EXPECT_EQ(table.embedded_start_nullable(), c.marked) << c.name.size();
    table.set_embedded_start_nullable(true);
    table.set_embedded_start_nullable(true);
    EXPECT_TRUE(table.embedded_start_nullable());
    EXPECT_EQ(table.nonterminal_display_names[0], (c.marked ? c.name : c.name + kNullable));
    table.set_embedded_start_nullable(false);
    EXPECT_EQ(table.nonterminal_display_names[0], c.marked ? c.name.substr(0, c.name.size() - 32) : c.name);
  }
  GLRTable unnamed;
  unnamed.rules = {grammar::Rule{3, {}}};
  unnamed.set_embedded_start_nullable(true);
  EXPECT_FALSE(unnamed.embedded_start_nullable());
  EXPECT_TRUE(unnamed.nonterminal_display_names.empty());
}

// S' -> S over two states: 0 --S--> 1, and the end-of-input cells given.
GLRTable child(std::vector<std::vector<ActionRow::Sparse::Entry>> rows, bool replace) {
  GLRTable table = named("start");
  table.num_states = static_cast<std::uint32_t>(rows.size());
  for (const auto& row : rows) table.action.push_back(ActionRow::from_pairs(row));
  table.goto_.resize(rows.size());
  table.goto_[0] = GotoRow::from_iter(std::vector<GotoRow::Entry>{{1, {1, replace}}});
  return table;
}

TEST(TableCompose, ChildReturnPop) {
  const Action accept = Action::accept();
  const Action accepting_split = Action::split(std::nullopt, {{1, 1}}, true);
  struct Case {
    GLRTable table;
    std::string result;
  };
  GLRTable two_rhs = child({{}, {{kEndOfInput, accept}}}, false);
  two_rhs.rules[0].rhs.push_back(grammar::Symbol::terminal(kEndOfInput));
  GLRTable no_goto = child({{}, {{kEndOfInput, accept}}}, false);
  no_goto.goto_[0] = GotoRow();
  GLRTable elsewhere = child({{{kEndOfInput, accept}}, {}}, false);
  const std::vector<Case> cases = {
      {child({{}, {{kEndOfInput, accept}}}, false), "2"},
      {child({{}, {{kEndOfInput, accept}}}, true), "1"},
      {child({{}, {{kEndOfInput, accepting_split}}}, false),
       "standalone child table must have exactly one EOF accept state, found 0"},
      {child({{{kEndOfInput, accept}}, {{kEndOfInput, accept}}}, false),
       "standalone child table must have exactly one EOF accept state, found 2"},
      {named("start"), "standalone child table must have exactly one EOF accept state, found 0"},
      {std::move(two_rhs),
       "standalone child augmented-start rule must contain exactly one nonterminal, found [Nonterminal(1), "
       "Terminal(4294967295)]"},
      {std::move(no_goto), "child start row has no goto for its root nonterminal"},
      {std::move(elsewhere), "child root goto targets state 1, expected accept state 0"},
      {GLRTable(), "standalone child table contains no augmented-start rule"},
  };
  for (const Case& c : cases) {
    const auto pop = compose::subgrammar_child_return_pop(c.table, c.table.rules);
    EXPECT_EQ(pop ? std::to_string(*pop) : pop.error(), c.result);
  }
  EXPECT_EQ(*compose::accept_state(child({{}, {{kEndOfInput, accept}}}, false).action), 1u);
}

}  // namespace quenlor::glr::table_compose_test

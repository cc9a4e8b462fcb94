#include <gtest/gtest.h>

#include <string>

#include "template_parser/json_reader.h"

namespace quenlor::template_parser::json_reader_test {

constexpr const char* kIdentity =
    R"({"pop":{"start":0,"states":[{"accepting":true,"transitions":[]}]},)"
    R"("read":{"start":0,"states":[{"accepting":false,"transitions":[]}]},)"
    R"("push":{"start":0,"states":[{"accepting":false,"transitions":[]}]},)"
    R"("pop_to_read":[],"pop_to_push":[],"read_to_push":[]})";

std::string definition(const std::string& terminals, const std::string& completion = kIdentity) {
  return R"({"stack_symbol_count":2,"terminals":[)" + terminals + R"(],"completion":)" + completion + "}";
}

// A one-terminal definition whose POP start state has these transitions.
std::string with_pop_transitions(const std::string& transitions) {
  std::string t = kIdentity;
  const std::string plain = R"("accepting":true,"transitions":[])";
  t.replace(t.find(plain), plain.size(), R"("accepting":true,"transitions":)" + transitions);
  return definition(t);
}

TEST(ParserDefinitionReader, ObjectAndArrayFormsAgree) {
  const auto object = read_parser_definition(definition(kIdentity));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->stack_symbol_count, 2u);
  ASSERT_EQ(object->terminals.size(), 1u);
  EXPECT_EQ(object->terminals[0], StackTemplate::identity());
  EXPECT_EQ(object->completion, StackTemplate::identity());
  const std::string array_template =
      R"([[0,[[true,[]]]],[0,[[false,[]]]],[0,[[false,[]]]],[],[],[]])";
  const auto array = read_parser_definition("[2,[" + array_template + "]," + array_template + "]  \n");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, *object);
  // Unknown keys (of any shape) are skipped; escapes in keys decode.
  const auto extra = read_parser_definition(
      R"({"x":{"a":[1,2,{"b":null}],"c":"\u00e9"},"stack_symbol_count":2,"terminals":[)" + std::string(kIdentity) +
      R"(],"\u0063ompletion":)" + kIdentity + "}");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(*extra, *object);
}

TEST(ParserDefinitionReader, LabelForms) {
  const auto read = read_parser_definition(with_pop_transitions(
      R"([{"label":{"Symbol":1},"target":0},{"label":"Default","target":0},[{"Default":null},0]])"));
  ASSERT_TRUE(read) << read.error();
  const auto& transitions = read->terminals[0].pop.states[0].transitions;
  ASSERT_EQ(transitions.size(), 3u);
  EXPECT_EQ(transitions[0].label, StackLabel::of_symbol(1));
  EXPECT_EQ(transitions[1].label, StackLabel::any_other());
  EXPECT_EQ(transitions[2].label, StackLabel::any_other());
}

TEST(ParserDefinitionReader, RefusalsNameWhatWasExpected) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {with_pop_transitions(R"([{"label":"Symbol","target":0}])"), "unit variant, expected newtype variant"},
      {with_pop_transitions(R"([{"label":"Push","target":0}])"), "unknown variant `Push`, expected `Symbol` or `Default`"},
      {with_pop_transitions(R"([{"label":{"Pop":1},"target":0}])"), "unknown variant `Pop`"},
      {with_pop_transitions(R"([{"label":3,"target":0}])"), "invalid type: integer `3`, expected variant identifier"},
      {with_pop_transitions(R"([{"label":{"Default":1},"target":0}])"), "expected unit variant"},
      {with_pop_transitions(R"([{"label":{"Symbol":-1},"target":0}])"), "invalid value: integer `-1`, expected u32"},
      {with_pop_transitions(R"([{"label":{"Symbol":4294967296},"target":0}])"),
       "invalid value: integer `4294967296`, expected u32"},
      {with_pop_transitions(R"([{"label":{"Symbol":1.5},"target":0}])"), "floating point `1.5`, expected u32"},
      {with_pop_transitions(R"([{"label":{"Symbol":1},"target":0,"target":0}])"), "duplicate field `target`"},
      {with_pop_transitions(R"([{"label":{"Symbol":1}}])"), "missing field `target`"},
      {with_pop_transitions(R"([[{"Symbol":1}]])"), "invalid length 1, expected struct StackTransition with 2 elements"},
      {with_pop_transitions(R"({})"), "invalid type: map, expected a sequence"},
      {with_pop_transitions(R"([7])"), "invalid type: integer `7`, expected struct StackTransition"},
      {definition(kIdentity) + " x", "trailing characters"},
      {definition("[]"), "invalid length 0, expected struct StackTemplate with 6 elements"},
      {definition("3"), "expected struct StackTemplate"},
      {R"({"stack_symbol_count":2,"terminals":[{"pop":{"start":0,"states":[[true]]}}]})",
       "invalid length 1, expected struct StackState with 2 elements"},
      {R"({"stack_symbol_count":2,"terminals":[{"pop":{"start":0,"states":[{"accepting":1}]}}]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"stack_symbol_count":2,"terminals":[{"pop":[0]}]})",
       "invalid length 1, expected struct StackDfa with 2 elements"},
      {R"({"stack_symbol_count":2,"terminals":[{"pop":"x"}]})", "expected struct StackDfa"},
      {R"([1,[]])", "invalid length 2, expected struct ParserDefinition with 3 elements"},
      {R"("def")", "invalid type: string \"def\", expected struct ParserDefinition"},
      {R"({"stack_symbol_count":2,"terminals":[]})", "missing field `completion`"},
      {R"({"stack_symbol_count":2,"x":)" + deep + "}", "recursion limit exceeded"},
      {"", "EOF while parsing a value"},
      {R"({"stack_symbol_count" 2})", "expected `:`"},
  };
  for (const auto& c : cases) {
    const auto read = read_parser_definition(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().find(c.message), std::string::npos) << read.error() << "\n  for " << c.text;
    EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
  }
}

}  // namespace quenlor::template_parser::json_reader_test

// Stored forms of the flat grammar: exact record bytes, random round trips
// whose size passes equal the bytes written, reader checks on hostile bytes,
// and the GrammarDef JSON reader with its positioned messages.
#include <gtest/gtest.h>

#include <random>

#include "quenlor/grammar/grammar_record.h"

namespace quenlor::grammar {
namespace {

using Bytes = std::vector<std::uint8_t>;
using finite_automata::DFA;
using finite_automata::DFAState;

template <typename F>
Bytes written(F&& write) {
  Bytes out;
  RecordWriter w(out);
  write(w);
  return out;
}

TEST(GrammarRecords, RuleBytes) {
  Rule rule{5, {Symbol::terminal(2), Symbol::nonterminal(7)}};
  const Bytes expected = {5, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0};
  EXPECT_EQ(written([&](RecordWriter& w) { write_rule_record(rule, w); }), expected);
  EXPECT_EQ(rule_record_size(rule), 28u);
  RecordReader r(expected);
  EXPECT_EQ(*read_rule_record(r), rule);

  Rule empty{3, {}};
  EXPECT_EQ(written([&](RecordWriter& w) { write_rule_record(empty, w); }),
            (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  Bytes bad = expected;
  bad[20] = 2;  // the second symbol's variant index
  RecordReader br(bad);
  EXPECT_EQ(read_rule_record(br).error(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  Bytes flag = {2};
  RecordReader fr(flag);
  EXPECT_FALSE(read_optional_rule_record(fr));
}

TEST(GrammarRecords, UnweightedDfaBytesAndJson) {
  DFA dfa({DFAState{true, {{-1, 0}}}}, 0);
  const Bytes state = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  Bytes expected = {1, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), state.begin(), state.end());
  expected.insert(expected.end(), {0, 0, 0, 0});
  EXPECT_EQ(written([&](RecordWriter& w) { write_dfa_record(dfa, w); }), expected);
  EXPECT_EQ(dfa_to_json(dfa), R"({"states":[{"is_accepting":true,"transitions":{"-1":0}}],"start_state":0})");

  std::vector<std::optional<DFA>> list = {std::nullopt, dfa};
  Bytes bytes = written([&](RecordWriter& w) { write_optional_dfas_record(list, w); });
  EXPECT_EQ(bytes[8], 0);  // the absent entry is one byte
  RecordReader r(bytes);
  EXPECT_EQ(*read_optional_dfas_record(r), list);

  // A target or start beyond the states is refused.
  DFA far({DFAState{false, {{4, 1}}}}, 0);
  Bytes far_bytes = written([&](RecordWriter& w) { write_dfa_record(far, w); });
  RecordReader fr(far_bytes);
  EXPECT_NE(read_dfa_record(fr).error().find("out of range"), std::string::npos);
}

TEST(GrammarRecords, RandomRoundTrips) {
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::vector<Rule> rules(rng() % 4);
    for (Rule& r : rules) {
      r.lhs = rng();
      for (int k = rng() % 4; k > 0; --k) r.rhs.push_back(rng() % 2 ? Symbol::terminal(rng()) : Symbol::nonterminal(rng()));
    }
    std::optional<DirectRegularAutomaton> automaton;
    DFA dfa;
    if (round % 2) {
      automaton.emplace();
      const std::uint32_t n = 1 + rng() % 5;
      automaton->states.resize(n);
      for (DirectRegularState& s : automaton->states) {
        s.is_accepting = rng() % 2;
        for (int k = rng() % 3; k > 0; --k) s.transitions[rng() % 9].push_back(rng() % n);
        for (int k = rng() % 3; k > 0; --k) s.epsilons.push_back(rng() % n);
      }
      automaton->start_states = {static_cast<std::uint32_t>(rng() % n)};
      for (std::uint32_t i = 1; i < n; ++i) dfa.add_state();
      for (int k = rng() % 6; k > 0; --k) dfa.add_transition(rng() % n, static_cast<std::int32_t>(rng()), rng() % n);
    }
    Bytes bytes = written([&](RecordWriter& w) {
      write_rules_record(rules, w);
      write_optional_direct_regular_record(automaton, w);
      write_dfa_record(dfa, w);
    });
    ASSERT_EQ(bytes.size(),
              rules_record_size(rules) + optional_direct_regular_record_size(automaton) + dfa_record_size(dfa));
    RecordReader r(bytes);
    EXPECT_EQ(*read_rules_record(r), rules);
    EXPECT_EQ(*read_optional_direct_regular_record(r), automaton);
    EXPECT_EQ(*read_dfa_record(r), dfa);
    EXPECT_EQ(r.remaining(), 0u);
    // Cut anywhere: an error, never a read past the end.
    RecordReader cut(std::span<const std::uint8_t>(bytes.data(), rng() % bytes.size()));
    auto a = read_rules_record(cut);
    auto b = a ? read_optional_direct_regular_record(cut) : decltype(read_optional_direct_regular_record(cut))(std::nullopt);
    EXPECT_TRUE(!a || !b || !read_dfa_record(cut));
  }
}

TEST(GrammarDefJson, ReadsEveryField) {
  auto minimal = grammar_def_from_json(R"({"rules": [], "start": 0, "terminals": []})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, GrammarDef{});
  auto with_null = grammar_def_from_json(R"({"rules": [], "start": 0, "terminals": [], "ignore_terminal": null})");
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->ignore_terminal);

  auto full = grammar_def_from_json(R"({
    "rules": [{"lhs": 0, "rhs": [{"Terminal": 3}, {"Nonterminal": 1}]}, [1, []]],
    "start": 0,
    "terminals": [{"Literal": {"id": 3, "bytes": [104, 105]}},
                  {"Pattern": {"id": 4, "pattern": "a*", "utf8": true}},
                  {"Expr": {"id": 5, "expr": {"Repeat": {"expr": "Epsilon", "min": 1}}}},
                  {"SpecialToken": {"id": 6, "token_id": 99}}],
    "nonterminal_names": {"0": "s", "1": "x", "1": "t"},
    "terminal_names": {"3": "hi"},
    "ignore_terminal": 4,
    "lexer_partitions": {"3": "p"},
    "residual_isolation_classes": {"5": 2},
    "requires_global_terminal_observation": true,
    "direct_regular_automaton": {"states": [{"is_accepting": true, "transitions": {"3": [0]}, "epsilons": []}],
                                 "start_states": [0]},
    "comment": [1, 2]
  })");
  ASSERT_TRUE(full) << full.error();
  GrammarDef expected;
  expected.rules = {{0, {Symbol::terminal(3), Symbol::nonterminal(1)}}, {1, {}}};
  expected.terminals = {Terminal::literal(3, "hi"), Terminal::pattern(4, "a*", true),
                        Terminal::expr(5, lexer::Expr::repeat(lexer::Expr::epsilon(), 1, std::nullopt)),
                        Terminal::special_token(6, 99)};
  expected.nonterminal_names = {{0, "s"}, {1, "t"}};
  expected.terminal_names = {{3, "hi"}};
  expected.ignore_terminal = 4;
  expected.lexer_partitions = {{3, "p"}};
  expected.residual_isolation_classes = {{5, 2}};
  expected.requires_global_terminal_observation = true;
  expected.direct_regular_automaton = DirectRegularAutomaton{{DirectRegularState{true, {{3, {0}}}, {}}}, {0}};
  EXPECT_EQ(*full, expected);

  auto array = grammar_def_from_json(R"([[], 7, [], {}, {}, 2])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->start, 7u);
  EXPECT_EQ(array->ignore_terminal, 2u);
}

TEST(GrammarDefJson, Errors) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::string head = R"({"rules": [], "start": 0, "terminals": [)";
  const std::vector<Case> cases = {
      {R"({"rules": [], "start": 0})", "missing field `terminals` at line 1 column 25"},
      {R"({"rules": [], "start": 0, "start": 1, "terminals": []})", "duplicate field `start` at line 1 column 33"},
      {"{\"rules\": [],\n \"start\": 0, \"terminals\": [], \"terminal_names\": {\"abc\": \"x\"}}",
       "invalid value: expected key to be a number in quotes at line 2 column 54"},
      {head + R"({"Literal": {"id": 1, "bytes": [256]}}]})", "invalid value: integer `256`, expected u8 at line 1 column 75"},
      {R"({"rules": [], "start": 0, "terminals": []} x)", "trailing characters at line 1 column 44"},
      {R"({"rules": [], "start": 4294967296, "terminals": []})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"({"rules": [], "start": 18446744073709551617, "terminals": []})",
       "invalid value: integer `18446744073709551617`, expected u32 at line 1 column 43"},
      {R"([[], 0])", "invalid length 2, expected struct GrammarDef with 10 elements at line 1 column 7"},
      {R"({"rules": [{"lhs": 0, "rhs": ["Terminal"]}], "start": 0, "terminals": []})",
       "invalid type: unit variant, expected newtype variant at line 1 column 40"},
      {R"({"rules": [{"lhs": 0, "rhs": [{"Term": 1}]}], "start": 0, "terminals": []})",
       "unknown variant `Term`, expected `Terminal` or `Nonterminal` at line 1 column 37"},
      {head + R"({"Regex": {}}]})",
       "unknown variant `Regex`, expected one of `Literal`, `Pattern`, `Expr`, `SpecialToken` at line 1 column 48"},
      {head + R"({"Expr": {"id": 1, "expr": {"Star": 1}}}]})",
       "unknown variant `Star`, expected one of `U8Seq`, `U8Class`, `Dfa`, `Intersect`, `Seq`, `Choice`, `Exclude`, "
       "`Repeat`, `Shared`, `Epsilon` at line 1 column 78"},
      {R"({"rules": [], "start": "0", "terminals": []})", "invalid type: string \"0\", expected u32 at line 1 column 26"},
      {R"({"rules": [], "start": 0, "terminals": [)", "EOF while parsing a value at line 1 column 40"},
  };
  for (const Case& c : cases) {
    auto result = grammar_def_from_json(c.json);
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error(), c.error) << c.json;
  }

  // 128 nested levels parse (and fail on their type); 129 exceed the limit.
  for (std::size_t levels : {128u, 129u}) {
    std::string deep = std::string(levels, '[') + std::string(levels, ']');
    auto result = grammar_def_from_json(deep);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().starts_with("recursion limit exceeded at line 1 column "), levels == 129) << result.error();
  }
}

}  // namespace
}  // namespace quenlor::grammar

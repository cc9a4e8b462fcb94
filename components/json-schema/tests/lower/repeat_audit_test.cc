#include "json_schema/entry/switches.h"
#include "json_schema/lower/repeat_audit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_schema/entry/config.h"
#include "json_schema/load/json.h"
#include "json_schema/entry/mod.h"

namespace quenlor::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::Quantifier;
using lexer::Expr;
using base::U8Set;

Expr byte_range(std::uint8_t lo, std::uint8_t hi) { return Expr::u8class(U8Set::from_range(lo, hi)); }
Expr byte_seq(std::string_view t) { return Expr::u8seq(t); }

struct Terminal {
  std::string name;
  Expr expr;
};

// One grammar per case: the terminals, then each nonterminal body.
std::vector<RepeatedSingleByteTerminalHazard> audit(const std::vector<Terminal>& terminals,
                                                    const std::vector<std::pair<std::string, GrammarExpr>>& rules) {
  grammar::NamedGrammar g;
  std::map<std::string, Expr> resolved;
  for (const auto& [name, body] : rules) g.rules.push_back({name, body, false, false});
  for (const Terminal& t : terminals) {
    g.rules.push_back({t.name, GrammarExpr::literal("x"), true, false});
    resolved.emplace(t.name, t.expr);
  }
  g.start = rules.front().first;
  return find_repeated_single_byte_terminal_hazards(g, resolved);
}

GrammarExpr rep(const std::string& terminal, Quantifier q) {
  return GrammarExpr::repeat(GrammarExpr::group(GrammarExpr::ref(terminal)), q);
}

std::string byte_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(RepeatAudit, Table) {
  const Quantifier star = Quantifier::zero_or_more(), plus = Quantifier::one_or_more();
  // "a" also matches as "aa" (short-text and tokenizer roads); "," runs on
  // without ever matching again (a cycle on the tokenizer road).
  const Expr a_to_j_with_aa = Expr::choice({byte_range('a', 'j'), byte_seq("aa")});
  const Expr a_to_j_with_long_a = Expr::choice({byte_range('a', 'j'), Expr::repeat(byte_seq("a"), 17, std::nullopt)});
  const Expr comma_cycle =
      Expr::choice({byte_seq(","), Expr::seq({byte_seq(",,"), Expr::repeat(byte_seq(","), 0, std::nullopt), byte_seq("x")})});
  struct Case {
    const char* what;
    std::vector<Terminal> terminals;
    GrammarExpr body;
    std::size_t hazards;
    std::string alphanumeric;
    std::string problematic;
  };
  const std::vector<Case> cases = {
      {"ten digits", {{"D", byte_range('0', '9')}}, rep("D", star), 1, "0123456789", ""},
      {"nine digits", {{"D", byte_range('1', '9')}}, rep("D", star), 0, "", ""},
      {"a comma", {{"C", byte_seq(",")}}, rep("C", plus), 1, "", ","},
      {"optional", {{"C", byte_seq(",")}}, rep("C", Quantifier::optional()), 0, "", ""},
      {"at most nine", {{"C", byte_seq(",")}}, rep("C", Quantifier::range(0, 9)), 0, "", ""},
      {"at most ten", {{"C", byte_seq(",")}}, rep("C", Quantifier::range(0, 10)), 1, "", ","},
      {"no maximum", {{"C", byte_seq(",")}}, rep("C", Quantifier::range(3, std::nullopt)), 1, "", ","},
      {"a with aa", {{"L", a_to_j_with_aa}}, rep("L", star), 0, "", ""},
      {"a with 17 a's", {{"L", a_to_j_with_long_a}}, rep("L", star), 0, "", ""},
      {"a to j, unbounded", {{"L", Expr::choice({byte_range('a', 'j'), Expr::repeat(byte_seq("k"), 2, std::nullopt)})}},
       rep("L", star), 1, "abcdefghij", ""},
      {"comma that runs on", {{"C", comma_cycle}}, rep("C", star), 1, "", ","},
      {"minimum length 2", {{"P", Expr::seq({byte_range('0', '9'), byte_range('0', '9')})}}, rep("P", star), 0, "", ""},
      {"blanks and non-ASCII", {{"W", Expr::choice({byte_range('\t', '\n'), byte_range(0xC0, 0xC1), byte_seq(" ")})}},
       rep("W", star), 1, "", "\t\n "},
      {"not a direct reference",
       {{"D", byte_range('0', '9')}},
       GrammarExpr::repeat(GrammarExpr::sequence({GrammarExpr::ref("D"), GrammarExpr::ref("D")}), star), 0, "", ""},
      {"separated item and a nested repeat",
       {{"D", byte_range('0', '9')}},
       GrammarExpr::separated_sequence({{GrammarExpr::ref("D"), Quantifier::zero_or_more()}},
                                       GrammarExpr::literal(","), false),
       1, "0123456789", ""},
  };
  for (const Case& c : cases) {
    const auto hazards = audit(c.terminals, {{"r", c.body}});
    ASSERT_EQ(hazards.size(), c.hazards) << c.what;
    if (c.hazards == 0) continue;
    EXPECT_EQ(byte_text(hazards[0].alphanumeric_bytes), c.alphanumeric) << c.what;
    EXPECT_EQ(byte_text(hazards[0].problematic_bytes), c.problematic) << c.what;
  }
}

TEST(RepeatAudit, SitesAndLines) {
  // Two rules repeating one terminal: two hazards, same bytes, rule order;
  // a repeated internal terminal is no site.
  grammar::NamedGrammar g;
  g.rules.push_back({"first", rep("T", Quantifier::zero_or_more()), false, false});
  g.rules.push_back({"second", GrammarExpr::sequence({GrammarExpr::literal("["), rep("T", Quantifier::range(1, 12)),
                                                      rep("I", Quantifier::zero_or_more())}),
                     false, false});
  g.rules.push_back({"T", GrammarExpr::literal("x"), true, false});
  g.rules.push_back({"I", GrammarExpr::literal("x"), true, true});
  const std::map<std::string, Expr> resolved = {{"T", Expr::choice({byte_range('\t', '\t'), byte_seq(",")})},
                                                {"I", byte_seq(",")}};
  const auto hazards = find_repeated_single_byte_terminal_hazards(g, resolved);
  ASSERT_EQ(hazards.size(), 2u);
  EXPECT_EQ(hazards[0].nonterminal, "first");
  EXPECT_EQ(hazards[1].nonterminal, "second");
  EXPECT_EQ(hazards[0].problematic_bytes, hazards[1].problematic_bytes);
  EXPECT_EQ(repeated_single_byte_terminal_warning(hazards[1]),
            "[quenlor/warn][json_schema_repeated_single_byte_terminal] nonterminal=\"second\" terminal=\"T\" "
            "repeat={1,12} alphanumeric_single_byte_count=0 alphanumeric_bytes=\"\" problematic_bytes=\"\\\\t,\" "
            "warning=\"repeating a single-byte-like terminal at grammar level can create pathological "
            "token-internal terminal paths; prefer a wider terminal or grammar-level chunking\"");
  EXPECT_EQ(format_warning_bytes({'\t', '\n', '\r', 0x01, 'a', 0x7F, 0xE9}), "\\t\\n\\r\\x01a\\x7f\\xe9");
}

// From a schema: a one-character chunk terminal repeated up to 200 times.
TEST(RepeatAudit, SchemaWarning) {
  JsonSchemaConfig config = Settings::read().import;
  config.string_repeat_chunk = 1;
  ::testing::internal::CaptureStderr();
  auto grammar = schema_to_named_grammar_with_config(*parse_json(R"({"type": "string", "maxLength": 200})"), config);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(grammar.has_value());
  std::size_t lines = 0;
  for (std::size_t at = err.find("[quenlor/warn]"); at != std::string::npos; at = err.find("[quenlor/warn]", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
}

}  // namespace
}  // namespace quenlor::json_schema

// The QLOR lexer: token tables for the tricky splits and every lexer error.
#include <gtest/gtest.h>

#include "grammar/qlor/lexer.h"
#include "quenlor/invariant/testing/text_cases.h"

namespace quenlor::grammar::qlor {
namespace {

std::string lex(std::string_view text) {
  auto tokens = Lexer(text).tokenize();
  if (!tokens) return "error: " + tokens.error();
  std::string out;
  for (const Tok& tok : *tokens) out += (out.empty() ? "" : " ") + tok.debug();
  return out;
}

TEST(QlorLexer, Tokens) {
  test_support::expect_reads(lex, "", {
      {"", "Eof"},
      {" \t\r\n// line\n/* block */", "Eof"},
      {"/* never closed", "Eof"},
      {"a /* never closed", "Ident(\"a\") Eof"},
      {"x//y", "Ident(\"x\") Eof"},
      {"a ::= b", "Ident(\"a\") DeclEq Ident(\"b\") Eof"},
      {"a :: b", "Ident(\"a\") Colon Colon Ident(\"b\") Eof"},
      {"a := b", "Ident(\"a\") Colon Equals Ident(\"b\") Eof"},
      {"--> -- -> -", "Arrow Dashes ThinArrow Minus Eof"},
      {"--->", "Dashes ThinArrow Eof"},
      {"=;(){}|&~*@+?,.", "Equals Semi LParen RParen LBrace RBrace Pipe Amp Tilde Star At Plus Quest Comma Dot Eof"},
      {"007 _a1", "Int(7) Ident(\"_a1\") Eof"},
      {"18446744073709551615", "Int(18446744073709551615) Eof"},
      {"'a\\\"b' \"a\\\"b\"", "StringLit([97, 92, 34, 98]) StringLit([97, 34, 98]) Eof"},
      {"\"a\\'b\" 'a\\'b'", "StringLit([97, 92, 39, 98]) StringLit([97, 39, 98]) Eof"},
      {"'\\x41\\x4a' '\\n\\r\\t\\\\\\0\\u'", "StringLit([65, 74]) StringLit([10, 13, 9, 92, 92, 48, 92, 117]) Eof"},
      {"'é\n'", "StringLit([195, 169, 10]) Eof"},
      {"/a\\/b\\d/", "RegexLit(\"a/b\\\\d\") Eof"},
      {"/é\\é/", "RegexLit(\"é\\\\é\") Eof"},
      {"[^a\\]b]", "CharClass(\"^a\\\\]b\", false) Eof"},
      {"[é\\é\\/] []", "CharClass(\"é\\\\é\\\\/\", false) CharClass(\"\", false) Eof"},
      {"[a-z]/utf8", "CharClass(\"a-z\", true) Eof"},
      {"[a-z] /* c */ /utf8 x", "CharClass(\"a-z\", true) Ident(\"x\") Eof"},
      {"[a-z]/utf8x/", "CharClass(\"a-z\", false) RegexLit(\"utf8x\") Eof"},
      {"[a-z] // c\n b", "CharClass(\"a-z\", false) Ident(\"b\") Eof"},
  });
}

TEST(QlorLexer, Errors) {
  test_support::expect_reads(lex, "error: ", {
      {"'abc", "unterminated string literal"},
      {"'abc\\", "unexpected EOF in string escape"},
      {"'\\x4", "incomplete hex escape in string"},
      {"'\\xg1'", "invalid hex digit 'g'"},
      {"'\\x1\xC3\xA9'", "invalid hex digit '\xC3\x83'"},
      {"/abc", "unterminated regex literal"},
      {"/abc\\", "unexpected EOF in regex escape"},
      {"[abc", "unterminated char class"},
      {"[abc\\", "unterminated char class escape"},
      {"a \f b", "unexpected character '\f' (0x0C)"},
      {"\xC3\xA9", "unexpected character '\xC3\x83' (0xC3)"},
      {"18446744073709551616", "integer literal 18446744073709551616 does not fit in 64 bits"},
  });
}

}  // namespace
}  // namespace quenlor::grammar::qlor

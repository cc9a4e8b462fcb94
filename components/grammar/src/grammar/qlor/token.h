// Tokens of QLOR grammar text, as the QLOR lexer produces them and the parser
// consumes them.
//
// A token is a plain value (its texts are copied with it). The lexer knows no
// keywords: statement words are identifiers that the parser compares by text.
// Tokens carry no source positions, so no QLOR message names a place in the
// text; the debug form below is what parser messages print.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quenlor::grammar::qlor {

struct Tok {
  enum class Kind : std::uint8_t {
    Ident,
    StringLit,
    RegexLit,
    CharClass,
    Int,
    DeclEq,     // ::=
    Equals,     // =
    Colon,      // :
    Semi,       // ;
    LParen,     // (
    RParen,     // )
    LBrace,     // {
    RBrace,     // }
    Pipe,       // |
    Amp,        // &
    Minus,      // -
    Dashes,     // --
    Arrow,      // -->
    ThinArrow,  // ->
    Tilde,      // ~
    Star,       // *
    At,         // @
    Plus,       // +
    Quest,      // ?
    Comma,      // ,
    Dot,        // .
    Eof,
  };

  Kind kind = Kind::Eof;
  // Ident: the name; StringLit: the decoded bytes; RegexLit: the text between
  // the slashes; CharClass: the body (a leading `^` included).
  std::string text;
  bool utf8 = false;        // CharClass only
  std::uint64_t value = 0;  // Int only

  static Tok of(Kind kind) { return Tok{kind, {}, false, 0}; }
  static Tok ident(std::string name) { return Tok{Kind::Ident, std::move(name), false, 0}; }
  static Tok string_lit(std::string bytes) { return Tok{Kind::StringLit, std::move(bytes), false, 0}; }
  static Tok regex_lit(std::string text) { return Tok{Kind::RegexLit, std::move(text), false, 0}; }
  static Tok char_class(std::string body, bool utf8) { return Tok{Kind::CharClass, std::move(body), utf8, 0}; }
  static Tok integer(std::uint64_t value) { return Tok{Kind::Int, {}, false, value}; }

  bool is(Kind k) const { return kind == k; }
  bool is_ident(std::string_view name) const { return kind == Kind::Ident && text == name; }
  // Same kind and same payload.
  bool operator==(const Tok&) const = default;

  // `Ident("name")`, `StringLit([104, 105])`, `CharClass("a-z", false)`,
  // `Int(3)`, or the kind name alone.
  std::string debug() const;
};

}  // namespace quenlor::grammar::qlor

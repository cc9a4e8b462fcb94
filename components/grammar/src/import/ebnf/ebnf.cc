// The EBNF front end: a lexer over the shared text scanner to a token
// vector, then a recursive-descent parser over it.
//
// A line feed is a token: it ends a rule, so alternatives cannot continue on
// the next line, and the first token that cannot continue a body ends it.
// Character-class bodies are kept raw for the lowering, which reads them
// with the lexer's lenient regex parser; bodies that reading would change
// (escapes the dialect lacks) are refused here.
#include <cstdint>
#include <string>
#include <vector>

#include "import/front_end_text.h"
#include "import/regex_fidelity.h"
#include "import/text_scanner.h"
#include "import/token_descent.h"
#include "quenlor/grammar/ebnf.h"
#include "quenlor/grammar/right_linear.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::grammar {
namespace ebnf {
namespace {

using text::fail;

struct Token {
  enum class Kind : std::uint8_t {
    Ident,
    Literal,
    SpecialToken,
    CharClass,
    LParen,
    RParen,
    Pipe,
    Star,
    Plus,
    Question,
    Separator,
    Newline,
    Dot,
  };
  Kind kind;
  std::string text;        // Ident name, Literal string, CharClass body
  bool negate = false;     // CharClass
  std::uint32_t id = 0;    // SpecialToken

  bool operator==(const Token&) const = default;

  std::string debug() const {
    static const char* names[] = {"Ident", "Literal", "SpecialToken", "CharClass", "LParen", "RParen",    "Pipe",
                                  "Star",  "Plus",    "Question",     "Separator", "Newline", "Dot"};
    const std::string name = names[static_cast<std::size_t>(kind)];
    switch (kind) {
      case Kind::Ident:
      case Kind::Literal:
        return name + "(" + debug_quote(text) + ")";
      case Kind::SpecialToken:
        return name + "(" + std::to_string(id) + ")";
      case Kind::CharClass:
        return name + " { def: " + debug_quote(text) + ", negate: " + (negate ? "true" : "false") + " }";
      default:
        return name;
    }
  }
};
using K = Token::Kind;

Token of(K kind) { return Token{kind, {}, false, 0}; }

constexpr text::StringRules kStrings{"unterminated string literal", "unexpected end of input in string escape",
                                     text::StringRules::Hex::Digits};

std::vector<Token> lex(std::string_view src) {
  text::Scanner scan(src, "EBNF");
  std::vector<Token> tokens;
  const auto single = [&](K kind) {
    scan.skip();
    tokens.push_back(of(kind));
  };
  for (scan.skip_blanks(); !scan.at_end(); scan.skip_blanks()) {
    const std::uint8_t c = scan.peek();
    switch (c) {
      case '\n': single(K::Newline); continue;
      case '#': scan.skip_line(); continue;
      case '(': single(K::LParen); continue;
      case ')': single(K::RParen); continue;
      case '|': single(K::Pipe); continue;
      case '*': single(K::Star); continue;
      case '+': single(K::Plus); continue;
      case '?': single(K::Question); continue;
      case '.': single(K::Dot); continue;
      case ':':
        // ":", ":=" and "::=" all separate a rule's name from its body.
        scan.skip();
        if (scan.next_is('=')) {
          scan.skip();
        } else if (scan.starts_with(":=")) {
          scan.skip(2);
        }
        tokens.push_back(of(K::Separator));
        continue;
      case '"':
      case '\'':
        tokens.push_back(Token{K::Literal, scan.quoted(kStrings), false, 0});
        continue;
      case '@':
        tokens.push_back(Token{K::SpecialToken, {}, false, scan.special_token()});
        continue;
      case '[': {
        scan.skip();
        const bool negate = scan.next_is('^');
        if (negate) scan.skip();
        std::string body = scan.raw_until(']', "unterminated char class", "unterminated char class escape");
        tokens.push_back(Token{K::CharClass, std::move(body), negate, 0});
        continue;
      }
      default:
        break;
    }
    if (text::is_letter(c) || c == '_') {
      tokens.push_back(Token{K::Ident, std::string(scan.word()), false, 0});
      continue;
    }
    fail("unexpected character '" + text::byte_as_char(c) + "'");
  }
  return tokens;
}

class Parser : public text::Descent<Parser, Token> {
 public:
  using Descent::Descent;

  NamedGrammar run() {
    NamedGrammar grammar;
    for_each_statement([&] { grammar.rules.push_back(parse_rule()); });
    grammar.start = grammar.rules.front().name;
    return grammar;
  }

 private:
  friend Descent;

  static constexpr K kAtomStarts[] = {K::Ident, K::Literal, K::SpecialToken, K::CharClass, K::LParen, K::Dot};

  NamedRule parse_rule() {
    Token name = advance();
    if (name.kind != K::Ident) fail("expected rule name, found " + name.debug());
    expect(of(K::Separator));
    GrammarExpr body = parse_alternatives();
    if (std::string problem = text::rule_depth_problem(name.text, body); !problem.empty()) fail(problem);
    const bool is_terminal = text::is_terminal_name(name.text);
    return NamedRule{std::move(name.text), std::move(body), is_terminal, false};
  }

  // Callers have checked that a token is left.
  Token advance() {
    QUENLOR_INVARIANT(!at_end(), "EBNF parser advanced past the last token");
    return tokens_[cursor_++];
  }

  void expect(const Token& expected) {
    if (at_end()) fail("unexpected end of input");
    const Token& got = tokens_[cursor_++];
    if (got != expected) fail("expected " + expected.debug() + ", found " + got.debug());
  }

  bool next_alternative() {
    if (!next_is(K::Pipe)) return false;
    ++cursor_;
    return true;
  }
  void after_alternative() {}
  bool other_suffix(GrammarExpr&) { return false; }

  GrammarExpr parse_atom() {
    Token tok = advance();
    switch (tok.kind) {
      case K::Ident:
        return GrammarExpr::ref(std::move(tok.text));
      case K::Literal:
        return GrammarExpr::literal(std::move(tok.text));
      case K::SpecialToken:
        return GrammarExpr::special_token(tok.id);
      case K::CharClass:
        if (std::string problem = text::class_body_misreading(tok.text); !problem.empty()) {
          fail("unsupported EBNF character class [" + std::string(tok.negate ? "^" : "") + tok.text + "]: " + problem);
        }
        return GrammarExpr::char_class(std::move(tok.text), tok.negate, true);
      case K::Dot:
        return GrammarExpr::any_byte();
      case K::LParen: {
        GrammarExpr inner = nested_alternatives();
        expect(of(K::RParen));
        return inner;
      }
      default:
        fail("unexpected token " + tok.debug());
    }
  }
};

}  // namespace
}  // namespace ebnf

Expected<NamedGrammar, Error> parse_ebnf_to_named(std::string_view text) {
  try {
    NamedGrammar grammar = ebnf::Parser(ebnf::lex(text)).run();
    compress_front_end_grammar(grammar);
    return grammar;
  } catch (text::Failure& failure) {
    return Unexpected(Error::grammar_parse(std::move(failure.message)));
  }
}

}  // namespace quenlor::grammar

// The EBNF front end: a byte-wise lexer to a token vector, then a
// recursive-descent parser over it.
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
#include "quenlor/grammar/ebnf.h"
#include "quenlor/grammar/right_linear.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::grammar {
namespace ebnf {
namespace {

struct Failure {
  std::string message;
};
[[noreturn]] void fail(std::string message) { throw Failure{std::move(message)}; }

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

bool is_letter(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool is_word(std::uint8_t c) { return is_letter(c) || is_digit(c) || c == '_'; }

int hex_value(std::uint8_t c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Token> run() {
    std::vector<Token> tokens;
    const std::size_t n = src_.size();
    while (pos_ < n) {
      const std::uint8_t c = at(pos_);
      switch (c) {
        case '\t':
        case '\r':
        case ' ':
          ++pos_;
          continue;
        case '\n':
          tokens.push_back(single(K::Newline));
          continue;
        case '#': {
          const std::size_t lf = src_.find('\n', pos_);
          pos_ = lf == std::string_view::npos ? n : lf;
          continue;
        }
        case '(': tokens.push_back(single(K::LParen)); continue;
        case ')': tokens.push_back(single(K::RParen)); continue;
        case '|': tokens.push_back(single(K::Pipe)); continue;
        case '*': tokens.push_back(single(K::Star)); continue;
        case '+': tokens.push_back(single(K::Plus)); continue;
        case '?': tokens.push_back(single(K::Question)); continue;
        case '.': tokens.push_back(single(K::Dot)); continue;
        case ':':
          ++pos_;
          if (pos_ < n && at(pos_) == '=') {
            ++pos_;
          } else if (src_.substr(pos_).starts_with(":=")) {
            pos_ += 2;
          }
          tokens.push_back(of(K::Separator));
          continue;
        case '"':
        case '\'':
          tokens.push_back(lex_string(static_cast<char>(c)));
          continue;
        case '@':
          tokens.push_back(lex_special_token());
          continue;
        case '[':
          tokens.push_back(lex_char_class());
          continue;
        default:
          break;
      }
      if (is_letter(c) || c == '_') {
        const std::size_t start = pos_;
        while (pos_ < n && is_word(at(pos_))) ++pos_;
        tokens.push_back(Token{K::Ident, std::string(src_.substr(start, pos_ - start)), false, 0});
        continue;
      }
      fail("unexpected character '" + text::byte_as_char(c) + "'");
    }
    return tokens;
  }

  void push_utf8_char_from(std::size_t pos, std::string& out) {
    const std::uint8_t lead = at(pos);
    std::size_t len = 1;
    if (lead >= 0x80) {
      QUENLOR_INVARIANT(lead >= 0xC2 && lead <= 0xF4, "non-ASCII byte must begin a UTF-8 character");
      len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      QUENLOR_INVARIANT(pos + len <= src_.size(), "EBNF source originated from valid UTF-8");
      for (std::size_t i = pos + 1; i < pos + len; ++i) {
        QUENLOR_INVARIANT((at(i) & 0xC0) == 0x80, "EBNF source originated from valid UTF-8");
      }
    }
    out.append(src_.substr(pos, len));
    pos_ = pos + len;
  }

 private:
  std::uint8_t at(std::size_t p) const { return static_cast<std::uint8_t>(src_[p]); }

  Token single(K kind) {
    ++pos_;
    return of(kind);
  }

  Token lex_string(char quote) {
    const std::size_t n = src_.size();
    std::string out;
    ++pos_;
    for (;;) {
      if (pos_ >= n) fail("unterminated string literal");
      const std::uint8_t c = at(pos_);
      if (c == static_cast<std::uint8_t>(quote)) {
        ++pos_;
        return Token{K::Literal, std::move(out), false, 0};
      }
      if (c != '\\') {
        if (c >= 0x80) {
          push_utf8_char_from(pos_, out);
        } else {
          out += static_cast<char>(c);
          ++pos_;
        }
        continue;
      }
      if (pos_ + 1 >= n) fail("unexpected end of input in string escape");
      if (auto decoded = lexer::decode_unicode_escape(src_, pos_)) {
        text::append_utf8(out, decoded->first);
        pos_ = decoded->second;
        continue;
      }
      const std::uint8_t e = at(pos_ + 1);
      switch (e) {
        case '"':
        case '\'':
        case '\\':
          out += static_cast<char>(e);
          pos_ += 2;
          break;
        case 'n': out += '\n'; pos_ += 2; break;
        case 'r': out += '\r'; pos_ += 2; break;
        case 't': out += '\t'; pos_ += 2; break;
        case 'x': {
          if (pos_ + 4 > n) fail("incomplete hex escape");
          const int hi = hex_value(at(pos_ + 2));
          if (hi < 0) fail("invalid hex digit '" + text::byte_as_char(at(pos_ + 2)) + "'");
          const int lo = hex_value(at(pos_ + 3));
          if (lo < 0) fail("invalid hex digit '" + text::byte_as_char(at(pos_ + 3)) + "'");
          text::append_utf8(out, static_cast<char32_t>(hi * 16 + lo));
          pos_ += 4;
          break;
        }
        default:
          out += '\\';
          push_utf8_char_from(pos_ + 1, out);
          break;
      }
    }
  }

  Token lex_special_token() {
    const std::string_view rest = src_.substr(pos_);
    const std::string_view head = "@token(";
    std::size_t q = pos_ + head.size();
    const std::size_t digits = q;
    std::uint64_t value = 0;
    bool fits = rest.starts_with(head) && text::read_u64_digits(src_, q, value);
    if (!rest.starts_with(head) || q == digits || q >= src_.size() || src_[q] != ')') {
      fail("expected @token(<token-id>)");
    }
    if (!fits || value > UINT32_MAX) fail("special LLM token id does not fit in u32");
    pos_ = q + 1;
    return Token{K::SpecialToken, {}, false, static_cast<std::uint32_t>(value)};
  }

  Token lex_char_class() {
    const std::size_t n = src_.size();
    ++pos_;
    bool negate = false;
    if (pos_ < n && at(pos_) == '^') {
      negate = true;
      ++pos_;
    }
    std::string body;
    for (;;) {
      if (pos_ >= n) fail("unterminated char class");
      const std::uint8_t c = at(pos_);
      if (c == ']') {
        ++pos_;
        return Token{K::CharClass, std::move(body), negate, 0};
      }
      if (c == '\\') {
        if (pos_ + 1 >= n) fail("unterminated char class escape");
        body += '\\';
        push_utf8_char_from(pos_ + 1, body);
        continue;
      }
      push_utf8_char_from(pos_, body);
    }
  }

  std::string_view src_;
  std::size_t pos_ = 0;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  NamedGrammar run() {
    skip_newlines();
    if (at_end()) fail("empty grammar");
    NamedGrammar grammar;
    while (!at_end()) {
      Token name = advance();
      if (name.kind != K::Ident) fail("expected rule name, found " + name.debug());
      expect(of(K::Separator));
      GrammarExpr body = parse_alternatives();
      if (std::string problem = text::rule_depth_problem(name.text, body); !problem.empty()) fail(problem);
      const bool is_terminal = all_terminal_chars(name.text);
      grammar.rules.push_back(NamedRule{std::move(name.text), std::move(body), is_terminal, false});
      skip_newlines();
    }
    grammar.start = grammar.rules.front().name;
    return grammar;
  }

 private:
  static bool all_terminal_chars(const std::string& name) {
    for (unsigned char c : name) {
      if (!((c >= 'A' && c <= 'Z') || is_digit(c) || c == '_')) return false;
    }
    return true;
  }

  bool at_end() const { return cursor_ >= tokens_.size(); }
  const Token* peek() const { return at_end() ? nullptr : &tokens_[cursor_]; }
  bool next_is(K kind) const { return !at_end() && tokens_[cursor_].kind == kind; }
  void skip_newlines() {
    while (next_is(K::Newline)) ++cursor_;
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

  bool next_starts_atom() const {
    const Token* t = peek();
    if (!t) return false;
    switch (t->kind) {
      case K::Ident:
      case K::Literal:
      case K::SpecialToken:
      case K::CharClass:
      case K::LParen:
      case K::Dot:
        return true;
      default:
        return false;
    }
  }

  GrammarExpr parse_alternatives() {
    std::vector<GrammarExpr> alternatives;
    alternatives.push_back(parse_sequence());
    while (next_is(K::Pipe)) {
      ++cursor_;
      alternatives.push_back(parse_sequence());
    }
    if (alternatives.size() == 1) return std::move(alternatives.front());
    return GrammarExpr::choice(std::move(alternatives));
  }

  GrammarExpr parse_sequence() {
    std::vector<GrammarExpr> items;
    while (next_starts_atom()) {
      GrammarExpr atom = parse_atom();
      if (next_is(K::Star)) {
        ++cursor_;
        atom = GrammarExpr::repeat(std::move(atom), Quantifier::zero_or_more());
      } else if (next_is(K::Plus)) {
        ++cursor_;
        atom = GrammarExpr::repeat(std::move(atom), Quantifier::one_or_more());
      } else if (next_is(K::Question)) {
        ++cursor_;
        atom = GrammarExpr::repeat(std::move(atom), Quantifier::optional());
      }
      items.push_back(std::move(atom));
    }
    if (items.size() == 1) return std::move(items.front());
    return GrammarExpr::sequence(std::move(items));
  }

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
        if (depth_ >= text::kMaxTextNesting) fail(text::nesting_too_deep_message());
        ++depth_;
        GrammarExpr inner = parse_alternatives();
        --depth_;
        expect(of(K::RParen));
        return inner;
      }
      default:
        fail("unexpected token " + tok.debug());
    }
  }

  std::vector<Token> tokens_;
  std::size_t cursor_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace
}  // namespace ebnf

Expected<NamedGrammar, Error> parse_ebnf_to_named(std::string_view text) {
  try {
    NamedGrammar grammar = ebnf::Parser(ebnf::Lexer(text).run()).run();
    compress_front_end_grammar(grammar);
    return grammar;
  } catch (ebnf::Failure& failure) {
    return Unexpected(Error::grammar_parse(std::move(failure.message)));
  }
}

}  // namespace quenlor::grammar

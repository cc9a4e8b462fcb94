// The QLOR lexer, on the byte scanner the EBNF and Lark lexers share.
//
// Trivia (space, tab, CR, LF, `//` line comments, non-nesting `/* */` block
// comments that may run unterminated to the end) is skipped between tokens.
// A `/` that starts no comment starts a regex literal, so an empty regex
// cannot be written. Literal payloads are decoded here (string escapes) or
// kept raw (regex and class bodies, which later stages interpret). Integers
// that do not fit in 64 bits are refused rather than wrapped, since they
// become token ids, repetition bounds and state names.
#include "grammar/qlor/lexer.h"

#include "import/front_end_text.h"

namespace quenlor::grammar::qlor {
namespace {

std::string hex2(std::uint8_t b) {
  static const char* digits = "0123456789ABCDEF";
  return {digits[b >> 4], digits[b & 0xF]};
}

}  // namespace

void Lexer::skip_trivia() {
  while (!in_.at_end()) {
    const std::uint8_t c = in_.peek();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      in_.skip();
    } else if (c == '/' && in_.next_is('/', 1)) {
      in_.skip_line();
    } else if (c == '/' && in_.next_is('*', 1)) {
      const std::size_t close = in_.rest().find("*/", 2);
      in_.skip(close == std::string_view::npos ? in_.rest().size() : close + 2);
    } else {
      return;
    }
  }
}

Expected<std::vector<Tok>, std::string> Lexer::tokenize() {
  std::vector<Tok> tokens;
  try {
    for (;;) {
      skip_trivia();
      if (in_.at_end()) break;
      tokens.push_back(next_token());
    }
  } catch (text::Failure& f) {
    return Unexpected(std::move(f.message));
  }
  tokens.push_back(Tok::of(Tok::Kind::Eof));
  return tokens;
}

Tok Lexer::next_token() {
  using K = Tok::Kind;
  const std::uint8_t c = in_.peek();
  auto token = [&](std::size_t bytes, K kind) {
    in_.skip(bytes);
    return Tok::of(kind);
  };
  switch (c) {
    case '"':
    case '\'':
      return string_literal(static_cast<char>(c));
    case '/':
      return regex_literal();
    case '[':
      return char_class();
    case ':':
      if (in_.starts_with("::=")) return token(3, K::DeclEq);
      return token(1, K::Colon);
    case '-':
      if (in_.starts_with("-->")) return token(3, K::Arrow);
      if (in_.starts_with("--")) return token(2, K::Dashes);
      if (in_.starts_with("->")) return token(2, K::ThinArrow);
      return token(1, K::Minus);
    case '=': return token(1, K::Equals);
    case ';': return token(1, K::Semi);
    case '(': return token(1, K::LParen);
    case ')': return token(1, K::RParen);
    case '{': return token(1, K::LBrace);
    case '}': return token(1, K::RBrace);
    case '|': return token(1, K::Pipe);
    case '&': return token(1, K::Amp);
    case '~': return token(1, K::Tilde);
    case '*': return token(1, K::Star);
    case '@': return token(1, K::At);
    case '+': return token(1, K::Plus);
    case '?': return token(1, K::Quest);
    case ',': return token(1, K::Comma);
    case '.': return token(1, K::Dot);
    default:
      break;
  }
  if (text::is_digit(c)) return Tok::integer(in_.number());
  if (text::is_letter(c) || c == '_') return Tok::ident(std::string(in_.word()));
  text::fail("unexpected character '" + text::byte_as_char(c) + "' (0x" + hex2(c) + ")");
}

// QLOR's own escapes: `\x` gives one raw byte, and only the literal's own
// quote loses its backslash.
Tok Lexer::string_literal(char quote) {
  std::string bytes;
  in_.skip();
  for (;;) {
    if (in_.at_end()) text::fail("unterminated string literal");
    const char c = static_cast<char>(in_.peek());
    if (c == quote) {
      in_.skip();
      return Tok::string_lit(std::move(bytes));
    }
    if (c != '\\') {
      bytes += c;
      in_.skip();
      continue;
    }
    if (in_.rest().size() < 2) text::fail("unexpected EOF in string escape");
    const char e = in_.rest()[1];
    in_.skip(2);
    switch (e) {
      case '\\': bytes += '\\'; break;
      case 'n': bytes += '\n'; break;
      case 'r': bytes += '\r'; break;
      case 't': bytes += '\t'; break;
      case 'x': {
        if (in_.rest().size() < 2) text::fail("incomplete hex escape in string");
        int digits[2];
        for (int i = 0; i < 2; ++i) {
          digits[i] = text::hex_value(in_.peek(i));
          if (digits[i] < 0) text::fail("invalid hex digit '" + text::byte_as_char(in_.peek(i)) + "'");
        }
        bytes += static_cast<char>(digits[0] * 16 + digits[1]);
        in_.skip(2);
        break;
      }
      default:
        // The literal's own quote loses its backslash; every other pair
        // (the other quote included) stays as written.
        if (e != quote) bytes += '\\';
        bytes += e;
        break;
    }
  }
}

// Like a raw body, but `\/` stands for the slash alone.
Tok Lexer::regex_literal() {
  std::string text;
  in_.skip();
  for (;;) {
    if (in_.at_end()) text::fail("unterminated regex literal");
    const std::uint8_t c = in_.peek();
    if (c == '/') {
      in_.skip();
      return Tok::regex_lit(std::move(text));
    }
    if (c == '\\') {
      if (in_.rest().size() < 2) text::fail("unexpected EOF in regex escape");
      in_.skip();
      if (in_.peek() == '/') {
        text += '/';
        in_.skip();
        continue;
      }
      text += '\\';
    }
    in_.take_char(text);
  }
}

Tok Lexer::char_class() {
  std::string body;
  in_.skip();
  if (in_.next_is('^')) {
    body += '^';
    in_.skip();
  }
  body += in_.raw_until(']', "unterminated char class", "unterminated char class escape");
  // A `/utf8` suffix may follow after trivia; anything else is read again
  // from just behind the `]`.
  const std::size_t after_class = in_.pos();
  skip_trivia();
  if (in_.next_is('/')) {
    const std::string_view rest = in_.rest();
    std::size_t end = 1;
    while (end < rest.size() && text::is_word(static_cast<std::uint8_t>(rest[end]))) ++end;
    if (rest.substr(1, end - 1) == "utf8") {
      in_.skip(end);
      return Tok::char_class(std::move(body), true);
    }
  }
  in_.seek(after_class);
  return Tok::char_class(std::move(body), false);
}

}  // namespace quenlor::grammar::qlor

// The QLOR lexer.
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
#include "quenlor/invariant/invariant.h"

namespace quenlor::grammar::qlor {
namespace {

bool is_ascii_letter(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool is_word(std::uint8_t c) { return is_ascii_letter(c) || is_digit(c) || c == '_'; }

std::string hex2(std::uint8_t b) {
  static const char* digits = "0123456789ABCDEF";
  return {digits[b >> 4], digits[b & 0xF]};
}

}  // namespace

Expected<std::uint8_t, std::string> hex_digit(std::uint8_t b) {
  if (b >= '0' && b <= '9') return static_cast<std::uint8_t>(b - '0');
  if (b >= 'a' && b <= 'f') return static_cast<std::uint8_t>(b - 'a' + 10);
  if (b >= 'A' && b <= 'F') return static_cast<std::uint8_t>(b - 'A' + 10);
  return Unexpected("invalid hex digit '" + text::byte_as_char(b) + "'");
}

void Lexer::push_utf8_char_from(std::size_t pos, std::string& out) {
  const std::uint8_t lead = at(pos);
  std::size_t len = 1;
  if (lead >= 0x80) {
    QUENLOR_INVARIANT(lead >= 0xC2 && lead <= 0xF4, "non-ASCII byte must begin a UTF-8 character");
    len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    QUENLOR_INVARIANT(pos + len <= src_.size(), "QLOR source originated from valid UTF-8");
    for (std::size_t i = pos + 1; i < pos + len; ++i) {
      QUENLOR_INVARIANT((at(i) & 0xC0) == 0x80, "QLOR source originated from valid UTF-8");
    }
  }
  out.append(src_.substr(pos, len));
  pos_ = pos + len;
}

void Lexer::skip_trivia() {
  const std::size_t n = src_.size();
  while (pos_ < n) {
    const std::uint8_t c = at(pos_);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos_;
    } else if (c == '/' && pos_ + 1 < n && at(pos_ + 1) == '/') {
      const std::size_t lf = src_.find('\n', pos_);
      pos_ = lf == std::string_view::npos ? n : lf;
    } else if (c == '/' && pos_ + 1 < n && at(pos_ + 1) == '*') {
      const std::size_t close = src_.find("*/", pos_ + 2);
      pos_ = close == std::string_view::npos ? n : close + 2;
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
      if (pos_ >= src_.size()) break;
      tokens.push_back(next_token());
    }
  } catch (Failure& f) {
    return Unexpected(std::move(f.message));
  }
  tokens.push_back(Tok::of(Tok::Kind::Eof));
  return tokens;
}

Tok Lexer::next_token() {
  using K = Tok::Kind;
  const std::size_t n = src_.size();
  const std::uint8_t c = at(pos_);
  auto peek_is = [&](std::size_t offset, char want) { return pos_ + offset < n && at(pos_ + offset) == want; };
  auto single = [&](K kind) {
    ++pos_;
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
      if (peek_is(1, ':') && peek_is(2, '=')) {
        pos_ += 3;
        return Tok::of(K::DeclEq);
      }
      return single(K::Colon);
    case '-':
      if (peek_is(1, '-')) {
        if (peek_is(2, '>')) {
          pos_ += 3;
          return Tok::of(K::Arrow);
        }
        pos_ += 2;
        return Tok::of(K::Dashes);
      }
      if (peek_is(1, '>')) {
        pos_ += 2;
        return Tok::of(K::ThinArrow);
      }
      return single(K::Minus);
    case '=': return single(K::Equals);
    case ';': return single(K::Semi);
    case '(': return single(K::LParen);
    case ')': return single(K::RParen);
    case '{': return single(K::LBrace);
    case '}': return single(K::RBrace);
    case '|': return single(K::Pipe);
    case '&': return single(K::Amp);
    case '~': return single(K::Tilde);
    case '*': return single(K::Star);
    case '@': return single(K::At);
    case '+': return single(K::Plus);
    case '?': return single(K::Quest);
    case ',': return single(K::Comma);
    case '.': return single(K::Dot);
    default:
      break;
  }
  if (is_digit(c)) {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    if (!text::read_u64_digits(src_, pos_, value)) {
      throw Failure{text::integer_too_large_message(src_.substr(start, pos_ - start))};
    }
    return Tok::integer(value);
  }
  if (is_ascii_letter(c) || c == '_') {
    const std::size_t start = pos_;
    while (pos_ < n && is_word(at(pos_))) ++pos_;
    return Tok::ident(std::string(src_.substr(start, pos_ - start)));
  }
  throw Failure{"unexpected character '" + text::byte_as_char(c) + "' (0x" + hex2(c) + ")"};
}

Tok Lexer::string_literal(char quote) {
  const std::size_t n = src_.size();
  std::string bytes;
  ++pos_;
  for (;;) {
    if (pos_ >= n) throw Failure{"unterminated string literal"};
    const char c = src_[pos_];
    if (c == quote) {
      ++pos_;
      return Tok::string_lit(std::move(bytes));
    }
    if (c != '\\') {
      bytes += c;
      ++pos_;
      continue;
    }
    if (pos_ + 1 >= n) throw Failure{"unexpected EOF in string escape"};
    const char e = src_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '\\': bytes += '\\'; break;
      case 'n': bytes += '\n'; break;
      case 'r': bytes += '\r'; break;
      case 't': bytes += '\t'; break;
      case 'x': {
        if (pos_ + 2 > n) throw Failure{"incomplete hex escape in string"};
        auto hi = hex_digit(at(pos_));
        if (!hi) throw Failure{std::move(hi.error())};
        auto lo = hex_digit(at(pos_ + 1));
        if (!lo) throw Failure{std::move(lo.error())};
        bytes += static_cast<char>(*hi * 16 + *lo);
        pos_ += 2;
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

Tok Lexer::regex_literal() {
  const std::size_t n = src_.size();
  std::string text;
  ++pos_;
  for (;;) {
    if (pos_ >= n) throw Failure{"unterminated regex literal"};
    const std::uint8_t c = at(pos_);
    if (c == '/') {
      ++pos_;
      return Tok::regex_lit(std::move(text));
    }
    if (c == '\\') {
      if (pos_ + 1 >= n) throw Failure{"unexpected EOF in regex escape"};
      if (at(pos_ + 1) == '/') {
        text += '/';
        pos_ += 2;
      } else {
        text += '\\';
        push_utf8_char_from(pos_ + 1, text);
      }
      continue;
    }
    push_utf8_char_from(pos_, text);
  }
}

Tok Lexer::char_class() {
  const std::size_t n = src_.size();
  std::string body;
  ++pos_;
  if (pos_ < n && at(pos_) == '^') {
    body += '^';
    ++pos_;
  }
  for (;;) {
    if (pos_ >= n) throw Failure{"unterminated char class"};
    const std::uint8_t c = at(pos_);
    if (c == ']') {
      ++pos_;
      break;
    }
    if (c == '\\') {
      if (pos_ + 1 >= n) throw Failure{"unterminated char class escape"};
      body += '\\';
      push_utf8_char_from(pos_ + 1, body);
      continue;
    }
    push_utf8_char_from(pos_, body);
  }
  // A `/utf8` suffix may follow after trivia; anything else is read again
  // from just behind the `]`.
  const std::size_t after_class = pos_;
  skip_trivia();
  if (pos_ < n && at(pos_) == '/') {
    std::size_t end = pos_ + 1;
    while (end < n && is_word(at(end))) ++end;
    if (src_.substr(pos_ + 1, end - pos_ - 1) == "utf8") {
      pos_ = end;
      return Tok::char_class(std::move(body), true);
    }
  }
  pos_ = after_class;
  return Tok::char_class(std::move(body), false);
}

}  // namespace quenlor::grammar::qlor

// The byte scanner shared by the QLOR, EBNF and Lark lexers.
#include "import/text_scanner.h"

#include "import/front_end_text.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::grammar::text {

void fail(std::string message) { throw Failure{std::move(message)}; }

int hex_value(std::uint8_t c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_terminal_name(std::string_view name) {
  for (unsigned char c : name) {
    if (!((c >= 'A' && c <= 'Z') || is_digit(c) || c == '_')) return false;
  }
  return true;
}

void Scanner::skip_blanks() {
  while (pos_ < src_.size() && (src_[pos_] == ' ' || src_[pos_] == '\t' || src_[pos_] == '\r')) ++pos_;
}

void Scanner::skip_line() {
  const std::size_t lf = src_.find('\n', pos_);
  pos_ = lf == std::string_view::npos ? src_.size() : lf;
}

std::string_view Scanner::word() {
  const std::size_t start = pos_;
  while (pos_ < src_.size() && is_word(at(pos_))) ++pos_;
  return src_.substr(start, pos_ - start);
}

std::uint64_t Scanner::number() {
  const std::size_t start = pos_;
  std::uint64_t value = 0;
  if (!read_u64_digits(src_, pos_, value)) fail(integer_too_large_message(src_.substr(start, pos_ - start)));
  return value;
}

std::uint32_t Scanner::special_token() {
  const std::string_view head = "@token(";
  const bool has_head = starts_with(head);
  const std::size_t digits = pos_ + head.size();
  std::size_t q = digits;
  std::uint64_t value = 0;
  const bool fits = has_head && read_u64_digits(src_, q, value);
  if (!has_head || q == digits || q >= src_.size() || src_[q] != ')') fail("expected @token(<token-id>)");
  if (!fits || value > UINT32_MAX) fail("special LLM token id does not fit in u32");
  pos_ = q + 1;
  return static_cast<std::uint32_t>(value);
}

std::size_t Scanner::char_length(std::size_t p) const {
  const std::uint8_t lead = at(p);
  if (lead < 0x80) return 1;
  QUENLOR_INVARIANT(lead >= 0xC2 && lead <= 0xF4, "non-ASCII byte must begin a UTF-8 character");
  const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  QUENLOR_INVARIANT(p + len <= src_.size(), std::string(dialect_) + " source originated from valid UTF-8");
  for (std::size_t i = p + 1; i < p + len; ++i) {
    QUENLOR_INVARIANT((at(i) & 0xC0) == 0x80, std::string(dialect_) + " source originated from valid UTF-8");
  }
  return len;
}

void Scanner::take_char_at(std::size_t p, std::string& out) {
  pos_ = p + char_length(p);
  out.append(src_.substr(p, pos_ - p));
}

std::string Scanner::quoted(const StringRules& rules) {
  const std::size_t n = src_.size();
  const std::uint8_t quote = at(pos_);
  std::string out;
  ++pos_;
  for (;;) {
    if (pos_ >= n) fail(rules.unterminated);
    const std::uint8_t c = at(pos_);
    if (c == quote) {
      ++pos_;
      return out;
    }
    if (c != '\\') {
      take_char_at(pos_, out);
      continue;
    }
    if (pos_ + 1 >= n) fail(rules.unterminated_escape);
    if (auto decoded = lexer::decode_unicode_escape(src_, pos_)) {
      append_utf8(out, decoded->first);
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
      case 'x':
        if (rules.hex == StringRules::Hex::Digits) {
          hex_digits_escape(out);
        } else {
          hex_characters_escape(out);
        }
        break;
      default:
        // An unknown escape stays as written, for the lowering to judge.
        out += '\\';
        take_char_at(pos_ + 1, out);
        break;
    }
  }
}

void Scanner::hex_digits_escape(std::string& out) {
  if (pos_ + 4 > src_.size()) fail("incomplete hex escape");
  const int hi = hex_value(at(pos_ + 2));
  if (hi < 0) fail("invalid hex digit '" + byte_as_char(at(pos_ + 2)) + "'");
  const int lo = hex_value(at(pos_ + 3));
  if (lo < 0) fail("invalid hex digit '" + byte_as_char(at(pos_ + 3)) + "'");
  append_utf8(out, static_cast<char32_t>(hi * 16 + lo));
  pos_ += 4;
}

void Scanner::hex_characters_escape(std::string& out) {
  const std::size_t n = src_.size();
  const std::size_t p = pos_ + 2;
  if (p >= n) fail("unterminated \\x escape");
  const std::size_t second = p + char_length(p);
  if (second >= n) fail("unterminated \\x escape");
  const std::size_t end = second + char_length(second);
  const std::uint8_t a = at(p), b = at(second);
  int value = -1;
  if (end - p == 2 && hex_value(a) >= 0 && hex_value(b) >= 0) value = hex_value(a) * 16 + hex_value(b);
  if (end - p == 2 && a == '+' && hex_value(b) >= 0) value = hex_value(b);
  if (value < 0) fail("invalid \\x escape: \\x" + std::string(src_.substr(p, end - p)));
  append_utf8(out, static_cast<char32_t>(value));
  pos_ = end;
}

std::string Scanner::raw_until(char close, const char* unterminated, const char* unterminated_escape) {
  const std::size_t n = src_.size();
  std::string body;
  for (;;) {
    if (pos_ >= n) fail(unterminated);
    const std::uint8_t c = at(pos_);
    if (c == static_cast<std::uint8_t>(close)) {
      ++pos_;
      return body;
    }
    if (c == '\\') {
      if (pos_ + 1 >= n) fail(unterminated_escape);
      body += '\\';
      take_char_at(pos_ + 1, body);
      continue;
    }
    take_char_at(pos_, body);
  }
}

}  // namespace quenlor::grammar::text

// The byte scanner under the QLOR, EBNF and Lark lexers.
//
// The dialects read the same pieces: words, numbers, quoted strings with the
// usual escapes, raw bodies kept for the regex reader (a Lark `/pattern/`,
// an EBNF or QLOR `[class]`), `@token(N)` and line comments. The scanner
// owns the position in the text and reads one piece at a time; each lexer
// keeps its own token kinds and decides which piece starts at a byte. A refusal throws
// `Failure`, which the front end's entry turns into a grammar parse error.
//
// The text was checked as UTF-8 where it entered the library, so the scanner
// copies whole characters and treats a broken one as an invariant failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenlor::grammar::text {

// A front end's refusal of its text; the message is the parse error's.
struct Failure {
  std::string message;
};
[[noreturn]] void fail(std::string message);

inline bool is_letter(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
inline bool is_word(std::uint8_t c) { return is_letter(c) || is_digit(c) || c == '_'; }
// The value of an ASCII hex digit, or -1.
int hex_value(std::uint8_t c);

// Whether every byte of `name` is an uppercase letter, a digit or '_': the
// terminal names of EBNF and Lark.
bool is_terminal_name(std::string_view name);

// How a dialect reads a quoted string: its refusals and its `\x` escape.
struct StringRules {
  const char* unterminated;         // the text ends before the closing quote
  const char* unterminated_escape;  // the text ends right after a backslash
  // EBNF: two hex digits. Lark: two characters read as one hex number, the
  // first of which may be '+'.
  enum class Hex : std::uint8_t { Digits, Characters } hex;
};

class Scanner {
 public:
  // `dialect` names the front end in invariant messages. Borrows `src`.
  Scanner(std::string_view src, const char* dialect) : src_(src), dialect_(dialect) {}

  bool at_end() const { return pos_ >= src_.size(); }
  std::size_t pos() const { return pos_; }
  // The byte at `pos() + ahead`; callers have checked that it exists.
  std::uint8_t peek(std::size_t ahead = 0) const { return at(pos_ + ahead); }
  // Whether a byte exists at `pos() + ahead` and equals `c`.
  bool next_is(char c, std::size_t ahead = 0) const {
    return pos_ + ahead < src_.size() && src_[pos_ + ahead] == c;
  }
  bool starts_with(std::string_view text) const { return src_.substr(pos_).starts_with(text); }
  std::string_view rest() const { return src_.substr(pos_); }
  void skip(std::size_t bytes = 1) { pos_ += bytes; }
  // Moves back (or on) to `pos`, which an earlier `pos()` gave.
  void seek(std::size_t pos) { pos_ = pos; }

  // Moves past spaces, tabs and carriage returns.
  void skip_blanks();
  // Moves to the next line feed (which stays unread) or the end.
  void skip_line();
  // The word (letters, digits, '_') at the position, which the caller has
  // seen start with a letter or '_'.
  std::string_view word();
  // The decimal digits at the position as a number; refuses one beyond 64
  // bits with "integer literal {digits} does not fit in 64 bits".
  std::uint64_t number();
  // `@token(N)` at the position, N a u32.
  std::uint32_t special_token();
  // A string from the opening quote at the position to its closing one,
  // escapes decoded.
  std::string quoted(const StringRules& rules);
  // The raw body from the position (just past its opening byte) up to
  // `close`, which is consumed; a backslash keeps itself and the character
  // after it.
  std::string raw_until(char close, const char* unterminated, const char* unterminated_escape);
  // Appends the whole character at the position and moves past it.
  void take_char(std::string& out) { take_char_at(pos_, out); }

 private:
  std::uint8_t at(std::size_t p) const { return static_cast<std::uint8_t>(src_[p]); }
  // Bytes of the UTF-8 character starting at `p`.
  std::size_t char_length(std::size_t p) const;
  // Appends the character at `p` and moves past it.
  void take_char_at(std::size_t p, std::string& out);
  void hex_digits_escape(std::string& out);
  void hex_characters_escape(std::string& out);

  std::string_view src_;
  const char* dialect_;
  std::size_t pos_ = 0;
};

}  // namespace quenlor::grammar::text

// A hand-written reader for the parser-definition schema. Each record type
// has its own read function, so the call depth is fixed by the schema (at
// most nine levels); only skipped unknown values nest freely, and those are
// skipped with a counter instead of recursion.
#include "template_parser/json_reader.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "quenlor/lexer/regex.h"

namespace quenlor::template_parser {
namespace json_reader_detail {

struct Failure {
  std::string message;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[noreturn]] void fail(std::string message) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    throw Failure{message + " at line " + std::to_string(line) + " column " + std::to_string(column)};
  }

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  // The next non-whitespace character, or 0 at the end.
  char peek() {
    skip_ws();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  bool at_end() {
    skip_ws();
    return pos_ >= text_.size();
  }
  void expect_more() {
    if (at_end()) fail("EOF while parsing a value");
  }

  // What the next value is, for "invalid type" messages; consumes it.
  std::string describe_and_skip() {
    const char c = peek();
    switch (c) {
      case '{':
        skip_value();
        return "map";
      case '[':
        skip_value();
        return "sequence";
      case '"':
        return "string \"" + read_string() + "\"";
      case 't':
      case 'f':
        return std::string("boolean `") + (read_bool() ? "true" : "false") + "`";
      case 'n':
        read_literal("null");
        return "null";
      default: {
        const Number n = read_number();
        return n.is_integer ? "integer `" + n.text + "`" : "floating point `" + n.text + "`";
      }
    }
  }
  [[noreturn]] void invalid_type(const std::string& expected) {
    const std::size_t at = pos_;
    std::string got = describe_and_skip();
    pos_ = at;
    fail("invalid type: " + got + ", expected " + expected);
  }

  void read_literal(std::string_view word) {
    skip_ws();
    if (text_.substr(pos_, word.size()) != word) {
      if (pos_ >= text_.size()) fail("EOF while parsing a value");
      fail("expected value");
    }
    pos_ += word.size();
  }

  bool read_bool() {
    const char c = peek();
    if (c == 't') {
      read_literal("true");
      return true;
    }
    read_literal("false");
    return false;
  }

  struct Number {
    std::string text;
    bool is_integer = true;
  };
  Number read_number() {
    expect_more();
    const std::size_t begin = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') fail("expected value");
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    Number n;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) fail("invalid number");
      n.is_integer = false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) fail("invalid number");
      n.is_integer = false;
    }
    n.text = std::string(text_.substr(begin, pos_ - begin));
    return n;
  }

  std::uint32_t read_u32() {
    const char c = peek();
    if (c != '-' && (c < '0' || c > '9')) invalid_type("u32");
    const std::size_t at = pos_;
    const Number n = read_number();
    if (!n.is_integer) {
      pos_ = at;
      fail("invalid type: floating point `" + n.text + "`, expected u32");
    }
    std::uint64_t value = 0;
    const bool negative = n.text[0] == '-';
    const auto parsed = std::from_chars(n.text.data() + (negative ? 1 : 0), n.text.data() + n.text.size(), value);
    const bool negative_nonzero = negative && !(n.text.size() == 2 && n.text[1] == '0');
    if (negative_nonzero || parsed.ec != std::errc() || value > 0xFFFFFFFFull) {
      pos_ = at;
      fail("invalid value: integer `" + n.text + "`, expected u32");
    }
    return static_cast<std::uint32_t>(value);
  }

  std::uint32_t read_hex4() {
    if (pos_ + 4 > text_.size()) {
      pos_ = text_.size();
      fail("EOF while parsing a string");
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail("invalid escape");
      }
    }
    return value;
  }

  std::string read_string() {
    if (peek() != '"') invalid_type("a string");
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fail("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) fail("EOF while parsing a string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t code = read_hex4();
          if (code >= 0xDC00 && code <= 0xDFFF) fail("lone leading surrogate in hex escape");
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") fail("unexpected end of hex escape");
            pos_ += 2;
            const std::uint32_t low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          lexer::append_utf8(out, static_cast<char32_t>(code));
          break;
        }
        default:
          fail("invalid escape");
      }
    }
  }

  // Any value, iteratively; nesting deeper than kMaxJsonNesting is refused.
  void skip_value() {
    std::size_t depth = 0;
    // After an opening bracket or a comma, a value (or in an object a key)
    // follows; `closers` remembers which bracket closes each level.
    std::string closers;
    while (true) {
      const char c = peek();
      if (c == '{' || c == '[') {
        if (++depth > kMaxJsonNesting) fail("recursion limit exceeded");
        ++pos_;
        closers.push_back(c == '{' ? '}' : ']');
        if (peek() == closers.back()) {
          ++pos_;
          closers.pop_back();
          --depth;
        } else if (c == '{') {
          read_key_colon();
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        (void)read_string();
      } else if (c == 't' || c == 'f') {
        (void)read_bool();
      } else if (c == 'n') {
        read_literal("null");
      } else {
        (void)read_number();
      }
      // A value ended: close finished levels, or move to the next item.
      while (true) {
        if (closers.empty()) return;
        const char next = peek();
        if (next == ',') {
          ++pos_;
          if (closers.back() == '}') read_key_colon();
          break;
        }
        if (next == closers.back()) {
          ++pos_;
          closers.pop_back();
          --depth;
          continue;
        }
        expect_more();
        fail(closers.back() == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
      }
    }
  }

  std::string read_key_colon() {
    if (peek() != '"') {
      expect_more();
      fail("key must be a string");
    }
    std::string key = read_string();
    if (peek() != ':') {
      expect_more();
      fail("expected `:`");
    }
    ++pos_;
    return key;
  }

  // Iterates the elements of an array: `element()` reads one.
  template <typename F>
  std::size_t read_array_items(F&& element) {
    ++pos_;  // '['
    std::size_t count = 0;
    if (peek() == ']') {
      ++pos_;
      return 0;
    }
    while (true) {
      element(count);
      ++count;
      const char next = peek();
      if (next == ',') {
        ++pos_;
        continue;
      }
      if (next == ']') {
        ++pos_;
        return count;
      }
      expect_more();
      fail("expected `,` or `]`");
    }
  }

  template <typename T, typename F>
  std::vector<T> read_sequence(F&& read_one) {
    if (peek() != '[') invalid_type("a sequence");
    std::vector<T> out;
    read_array_items([&](std::size_t) { out.push_back(read_one()); });
    return out;
  }

  std::optional<std::uint32_t> read_optional_u32() {
    if (peek() == 'n') {
      read_literal("null");
      return std::nullopt;
    }
    return read_u32();
  }

  // A record of N fields as an object or an array; `field(i)` reads field i.
  template <std::size_t N, typename F>
  void read_record(const char* name, const std::array<const char*, N>& fields, F&& field) {
    const std::string expected = std::string("struct ") + name;
    const char c = peek();
    if (c == '[') {
      const std::string with = expected + " with " + std::to_string(N) + " elements";
      const std::size_t count = read_array_items([&](std::size_t i) {
        if (i < N) {
          field(i);
        } else {
          skip_value();
        }
      });
      if (count != N) fail("invalid length " + std::to_string(count) + ", expected " + with);
      return;
    }
    if (c != '{') {
      expect_more();
      invalid_type(expected);
    }
    ++pos_;
    std::array<bool, N> seen{};
    if (peek() == '}') {
      ++pos_;
    } else {
      while (true) {
        const std::string key = read_key_colon();
        std::size_t index = N;
        for (std::size_t i = 0; i < N; ++i) {
          if (key == fields[i]) index = i;
        }
        if (index == N) {
          skip_value();
        } else {
          if (seen[index]) fail(std::string("duplicate field `") + fields[index] + "`");
          seen[index] = true;
          field(index);
        }
        const char next = peek();
        if (next == ',') {
          ++pos_;
          continue;
        }
        if (next == '}') {
          ++pos_;
          break;
        }
        expect_more();
        fail("expected `,` or `}`");
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i]) fail(std::string("missing field `") + fields[i] + "`");
    }
  }

  StackLabel read_label() {
    static constexpr char kVariants[] = "expected `Symbol` or `Default`";
    const char c = peek();
    if (c == '"') {
      const std::size_t at = pos_;
      const std::string tag = read_string();
      if (tag == "Default") return StackLabel::any_other();
      pos_ = at;
      if (tag == "Symbol") fail("invalid type: unit variant, expected newtype variant");
      fail("unknown variant `" + tag + "`, " + kVariants);
    }
    if (c != '{') {
      expect_more();
      invalid_type("variant identifier");
    }
    ++pos_;
    if (peek() != '"') {
      expect_more();
      if (peek() == '}') fail("invalid type: map, expected variant identifier");
      fail("key must be a string");
    }
    const std::size_t at = pos_;
    const std::string tag = read_key_colon();
    StackLabel label;
    if (tag == "Symbol") {
      label = StackLabel::of_symbol(read_u32());
    } else if (tag == "Default") {
      if (peek() != 'n') invalid_type("unit variant");
      read_literal("null");
      label = StackLabel::any_other();
    } else {
      pos_ = at;
      fail("unknown variant `" + tag + "`, " + kVariants);
    }
    if (peek() != '}') {
      expect_more();
      fail("expected `}`: a label has a single variant key");
    }
    ++pos_;
    return label;
  }

  StackTransition read_transition() {
    StackTransition t;
    read_record<2>("StackTransition", {"label", "target"}, [&](std::size_t i) {
      if (i == 0) {
        t.label = read_label();
      } else {
        t.target = read_u32();
      }
    });
    return t;
  }

  StackState read_state() {
    StackState s;
    read_record<2>("StackState", {"accepting", "transitions"}, [&](std::size_t i) {
      if (i == 0) {
        const char c = peek();
        if (c != 't' && c != 'f') {
          expect_more();
          invalid_type("a boolean");
        }
        s.accepting = read_bool();
      } else {
        s.transitions = read_sequence<StackTransition>([&] { return read_transition(); });
      }
    });
    return s;
  }

  StackDfa read_dfa() {
    StackDfa d;
    read_record<2>("StackDfa", {"start", "states"}, [&](std::size_t i) {
      if (i == 0) {
        d.start = read_u32();
      } else {
        d.states = read_sequence<StackState>([&] { return read_state(); });
      }
    });
    return d;
  }

  StackLinks read_links() {
    return read_sequence<std::optional<std::uint32_t>>([&] { return read_optional_u32(); });
  }

  StackTemplate read_template() {
    StackTemplate t;
    read_record<6>("StackTemplate", {"pop", "read", "push", "pop_to_read", "pop_to_push", "read_to_push"},
                   [&](std::size_t i) {
                     switch (i) {
                       case 0: t.pop = read_dfa(); break;
                       case 1: t.read = read_dfa(); break;
                       case 2: t.push = read_dfa(); break;
                       case 3: t.pop_to_read = read_links(); break;
                       case 4: t.pop_to_push = read_links(); break;
                       default: t.read_to_push = read_links(); break;
                     }
                   });
    return t;
  }

  ParserDefinition read_definition() {
    ParserDefinition d;
    read_record<3>("ParserDefinition", {"stack_symbol_count", "terminals", "completion"}, [&](std::size_t i) {
      if (i == 0) {
        d.stack_symbol_count = read_u32();
      } else if (i == 1) {
        d.terminals = read_sequence<StackTemplate>([&] { return read_template(); });
      } else {
        d.completion = read_template();
      }
    });
    if (!at_end()) fail("trailing characters");
    return d;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace json_reader_detail

Expected<ParserDefinition, std::string> read_parser_definition(std::string_view text) {
  json_reader_detail::Reader reader(text);
  try {
    return reader.read_definition();
  } catch (json_reader_detail::Failure& failure) {
    return Unexpected(std::move(failure.message));
  }
}

}  // namespace quenlor::template_parser

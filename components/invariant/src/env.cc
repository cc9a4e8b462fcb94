// The environment reader: value preparation and the value rules; see env.h.
#include "quenlor/invariant/env.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::env {
namespace {

// Decodes the UTF-8 scalar at `i` into `c` and returns its length; 0 when
// the bytes there are not a well-formed sequence (overlongs and surrogates
// included).
std::size_t decode(std::string_view text, std::size_t i, char32_t& c) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t need;
  char32_t min;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    c = lead & 0x1F, need = 1, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    c = lead & 0x0F, need = 2, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    c = lead & 0x07, need = 3, min = 0x10000;
  } else {
    return 0;
  }
  if (i + need >= text.size()) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return need + 1;
}

bool is_ascii_space(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_unicode_space(char32_t c) {
  return is_ascii_space(c) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Trims whole white-space scalars; stops at the first byte that does not
// decode, so it also serves text that is not valid UTF-8.
std::string_view trim_unicode(std::string_view text) {
  char32_t c;
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const std::size_t length = decode(text, begin, c);
    if (length == 0 || !is_unicode_space(c)) break;
    begin += length;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t length = decode(text, start, c);
    if (length == 0 || start + length != end || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_by(std::string_view text, Trim how) {
  if (how == Trim::Ascii) return trim_ascii(text);
  if (how == Trim::Unicode) return trim_unicode(text);
  return text;
}

std::string prepare(std::string_view text, Form form) {
  std::string out(trim_by(text, form.trim));
  if (form.lower) {
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

template <typename Words>
bool is_word(std::string_view text, const Words& words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

constexpr std::string_view kTrueWords[] = {"1", "on", "yes", "true"};
constexpr std::string_view kFalseWords[] = {"0", "no", "off", "false"};

}  // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t c;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = decode(text, i, c);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::optional<std::string> get(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  return std::string(raw);
}

std::optional<std::string> value(const char* name, Form form) {
  const std::optional<std::string> raw = get(name);
  if (!raw || (form.utf8 && !is_valid_utf8(*raw))) return std::nullopt;
  return prepare(*raw, form);
}

bool present(const char* name) { return std::getenv(name) != nullptr; }

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (is_valid_utf8(name)) out.push_back(std::move(name));
  }
  return out;
}

bool one_of(const char* name, Form form, std::initializer_list<std::string_view> words) {
  const std::optional<std::string> prepared = value(name, form);
  return prepared && is_word(*prepared, words);
}

bool truthy(const char* name, Form form, bool unset) {
  const std::optional<std::string> prepared = value(name, form);
  return prepared ? is_word(*prepared, kTrueWords) : unset;
}

bool falsy_off(const char* name, Form form, bool unset) {
  const std::optional<std::string> prepared = value(name, form);
  if (!prepared) return unset;
  return !prepared->empty() && !is_word(*prepared, kFalseWords);
}

bool exact_true(const char* name) { return one_of(name, kExact, {"true", "1"}); }

bool zero_false_off(const char* name, Form form, bool unset) {
  const std::optional<std::string> prepared = value(name, form);
  if (!prepared) return unset;
  return *prepared != "0" && *prepared != "false";
}

StrictSwitch read_strict_switch(const char* name, bool fallback, Form form) {
  const std::optional<std::string> prepared = value(name, form);
  if (!prepared) return {fallback, std::nullopt};
  if (is_word(*prepared, kTrueWords)) return {true, std::nullopt};
  if (is_word(*prepared, kFalseWords)) return {false, std::nullopt};
  return {fallback, "invalid " + std::string(name) + "=" + debug_quote(*prepared) +
                        "; expected one of 1/0, true/false, yes/no, or on/off"};
}

bool strict_switch(const char* name, bool fallback, Form form) {
  StrictSwitch read = read_strict_switch(name, fallback, form);
  if (read.error) fail_internal_invariant(std::move(*read.error));
  return read.on;
}

std::optional<std::uint64_t> parse_number(std::string_view text, Trim trim_first) {
  text = trim(text, trim_first);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> number(const char* name, Form form) {
  const std::optional<std::string> prepared = value(name, form);
  if (!prepared) return std::nullopt;
  return parse_number(*prepared);
}

std::uint64_t number(const char* name, std::uint64_t fallback, Form form) {
  return number(name, form).value_or(fallback);
}

std::optional<std::uint64_t> nonzero_number(const char* name, Form form) {
  const std::optional<std::uint64_t> n = number(name, form);
  if (n && *n == 0) return std::nullopt;
  return n;
}

std::uint64_t nonzero_number(const char* name, std::uint64_t fallback, Form form) {
  return nonzero_number(name, form).value_or(fallback);
}

std::string_view trim(std::string_view text, Trim how) { return trim_by(text, how); }

}  // namespace quenlor::env

// The one reader of the process environment, with every value rule the
// library's switches and limits follow.
//
// A rule first prepares a set value by its `Form` (whether a value that is
// not valid UTF-8 counts as unset, which white space is trimmed, whether
// ASCII letters are lowered), then judges the prepared text. Two rules that
// differ only in their form are different rules: each switch list names the
// form of every variable. Nothing here caches; the switch lists decide how
// often a variable is read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::env {

enum class Trim : std::uint8_t { None, Ascii, Unicode };

// How a rule prepares a set value.
struct Form {
  bool utf8 = false;        // a value that is not valid UTF-8 counts as unset
  Trim trim = Trim::Ascii;  // white space removed at both ends
  bool lower = true;        // ASCII letters lowered
};

// Any bytes, ASCII white space trimmed, ASCII case ignored.
inline constexpr Form kBytes{};
// Valid UTF-8 only, ASCII white space trimmed, ASCII case ignored.
inline constexpr Form kUtf8{true, Trim::Ascii, true};
// Valid UTF-8 only, Unicode white space trimmed, ASCII case ignored.
inline constexpr Form kUnicode{true, Trim::Unicode, true};
// Valid UTF-8 only, compared exactly as set.
inline constexpr Form kExact{true, Trim::None, false};
// Any bytes, compared exactly as set.
inline constexpr Form kRaw{false, Trim::None, false};
// Any bytes, Unicode white space trimmed, ASCII case ignored.
inline constexpr Form kBytesUnicode{false, Trim::Unicode, true};

// The variable's value as set, or nothing when it is unset.
std::optional<std::string> get(const char* name);
// The value prepared by `form`, or nothing when it is unset (or, for a UTF-8
// form, not valid UTF-8).
std::optional<std::string> value(const char* name, Form form);

// Presence: on when set at all, to any value (the empty one and bytes that
// are not UTF-8 included).
bool present(const char* name);

// Word rule: whether the prepared value is one of `words`; false when unset.
bool one_of(const char* name, Form form, std::initializer_list<std::string_view> words);

// Truthy: on for "1", "on", "yes", "true"; `unset` when unset.
bool truthy(const char* name, Form form = kBytes, bool unset = false);
// Falsy-off: off for "", "0", "no", "off", "false", on for anything else;
// `unset` when unset (true gives the falsy-on rule).
bool falsy_off(const char* name, Form form = kBytes, bool unset = false);
// Exact-true: on only for exactly "true" or "1" (valid UTF-8, untrimmed).
bool exact_true(const char* name);
// Zero-false-off: off only for a prepared value of exactly "0" or "false",
// on for anything else (the empty value included); `unset` when unset.
bool zero_false_off(const char* name, Form form, bool unset);

// Strict switch: unset gives `fallback`; "1", "true", "yes", "on" and "0",
// "false", "no", "off" after preparation; any other value, the empty one
// included, is refused with "invalid {name}={prepared value, debug-quoted};
// expected one of 1/0, true/false, yes/no, or on/off".
struct StrictSwitch {
  bool on = false;
  std::optional<std::string> error;  // the refusal, when the value is refused
};
StrictSwitch read_strict_switch(const char* name, bool fallback, Form form);
// The same, raising the refusal as InternalInvariantViolation.
bool strict_switch(const char* name, bool fallback, Form form);

// Number: unsigned decimal with an optional leading "+" after preparation;
// nothing when unset, empty, a lone sign, any other character or beyond 64
// bits.
std::optional<std::uint64_t> number(const char* name, Form form);
// The same, `fallback` in place of nothing.
std::uint64_t number(const char* name, std::uint64_t fallback, Form form = kBytes);
// Nonzero number: the number rule, with 0 read as nothing too.
std::optional<std::uint64_t> nonzero_number(const char* name, Form form);
// The same, `fallback` in place of nothing (and of 0).
std::uint64_t nonzero_number(const char* name, std::uint64_t fallback, Form form);
// Parses one text by the number rule after trimming it.
std::optional<std::uint64_t> parse_number(std::string_view text, Trim trim = Trim::None);

// `text` without the white space `how` names at both ends (whole UTF-8
// scalars for Unicode; a byte that does not decode ends the trim).
std::string_view trim(std::string_view text, Trim how);
// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates), the
// test of the UTF-8 forms.
bool is_valid_utf8(std::string_view text);

// The names of every set variable that are valid UTF-8, in the order the
// process environment lists them; for switches defined by a name prefix.
std::vector<std::string> names();

}  // namespace quenlor::env

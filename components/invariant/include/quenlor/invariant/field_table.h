// A struct's fields listed once, as member pointers
// (`FieldList<&T::a, &T::b, ...>`), for the loops that print or sum the
// struct: a profile's debug text, its "key=value" profile line and its merge
// all walk the same list in list order, so adding a counter is one entry and
// no printer can miss it. Each field prints under its member's own name,
// which the compiler spells in the signature of `member_name` (the check
// below fails the build where it spells it otherwise). The struct keeps its
// own declarations and defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace quenlor::fields {

// The name of the member `Member` points to, read from this function's
// own signature: "... [with auto Member = &ns::T::name; ...]" (GCC) or
// "... [Member = &ns::T::name]" (Clang).
template <auto Member>
constexpr std::string_view member_name() {
  constexpr std::string_view signature = __PRETTY_FUNCTION__;
  constexpr std::string_view key = "Member = ";
  constexpr std::size_t start = signature.find(key) + key.size();
  constexpr std::string_view pointer = signature.substr(start, signature.find_first_of(";]", start) - start);
  return pointer.substr(pointer.rfind("::") + 2);
}

namespace check {
struct Sample {
  int sample_field = 0;
};
static_assert(member_name<&Sample::sample_field>() == "sample_field", "member names read from the signature");
}  // namespace check

template <auto... Members>
struct FieldList {
  // "Name { a: 1, b: 0.5 }": each value as the stream writes it.
  template <typename T>
  static std::ostream& write_debug(std::ostream& os, std::string_view name, const T& value) {
    os << name << " {";
    const char* separator = " ";
    ((os << separator << member_name<Members>() << ": " << value.*Members, separator = ", "), ...);
    return os << " }";
  }

  // Appends " name=value" for each field: a double with three decimals, an
  // integer in decimal, a bool as "true" or "false".
  template <typename T>
  static void append_profile(std::string& line, const T& value) {
    (append_one(line, member_name<Members>(), value.*Members), ...);
  }

  // Adds each field of `from` into `into`.
  template <typename T>
  static void add(T& into, const T& from) {
    ((into.*Members += from.*Members), ...);
  }

 private:
  template <typename V>
  static void append_one(std::string& line, std::string_view name, V v) {
    char text[320];  // wide enough for any double in "%.3f"
    if constexpr (std::is_same_v<V, bool>) {
      std::snprintf(text, sizeof text, "%s", v ? "true" : "false");
    } else if constexpr (std::is_floating_point_v<V>) {
      std::snprintf(text, sizeof text, "%.3f", static_cast<double>(v));
    } else {
      static_assert(std::is_unsigned_v<V>, "profile fields are doubles, bools or unsigned counts");
      std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(v));
    }
    line.append(" ").append(name).append("=").append(text);
  }
};

}  // namespace quenlor::fields

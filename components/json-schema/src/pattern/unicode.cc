// Unicode tables of the pattern dialect, taken from ICU at first use.
//
// Property classes are ICU sets turned into code-point ranges. Case folding
// follows CaseFolding.txt's simple mappings (status C and S): two code points
// are case variants of each other when they fold to the same code point. The
// orbits are computed once per process by folding every scalar value.
#include "pattern/unicode.h"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>


namespace quenlor::json_schema::pattern::unicode {
namespace {

CharClass from_uset(USet* set) {
  std::vector<ClassRange> ranges;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t count = uset_getItemCount(set);
  for (int32_t i = 0; i < count; ++i) {
    UChar32 lo = 0;
    UChar32 hi = 0;
    // Items past the ranges are strings, which property sets never hold.
    if (uset_getItem(set, i, &lo, &hi, nullptr, 0, &status) != 0) continue;
    ranges.push_back({static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)});
  }
  return CharClass(std::move(ranges));
}

std::optional<CharClass> int_property_class(UProperty property, int32_t value) {
  UErrorCode status = U_ZERO_ERROR;
  USet* set = uset_openEmpty();
  uset_applyIntPropertyValue(set, property, value, &status);
  std::optional<CharClass> result;
  if (U_SUCCESS(status)) result = from_uset(set);
  uset_close(set);
  return result;
}

std::optional<CharClass> general_category(const std::string& name) {
  const int32_t mask = u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, name.c_str());
  if (mask == UCHAR_INVALID_CODE) return std::nullopt;
  return int_property_class(UCHAR_GENERAL_CATEGORY_MASK, mask);
}

std::optional<CharClass> script(UProperty property, const std::string& name) {
  const int32_t value = u_getPropertyValueEnum(UCHAR_SCRIPT, name.c_str());
  if (value == UCHAR_INVALID_CODE) return std::nullopt;
  return int_property_class(property, value);
}

std::optional<CharClass> binary_property(const std::string& name) {
  const UProperty property = u_getPropertyEnum(name.c_str());
  if (property < UCHAR_BINARY_START || property >= UCHAR_BINARY_LIMIT) return std::nullopt;
  return int_property_class(property, 1);
}

// Loose matching key: lower-cased, without spaces, hyphens and underscores.
std::string loose(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_' || c == '\t') continue;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return key;
}

std::optional<CharClass> bare_property(const std::string& name) {
  const std::string key = loose(name);
  if (key == "any") return CharClass({{0, kMaxCodePoint}});
  if (key == "ascii") return CharClass({{0, 0x7F}});
  if (key == "assigned") {
    auto unassigned = general_category("Cn");
    if (!unassigned) return std::nullopt;
    unassigned->negate();
    return unassigned;
  }
  if (auto cls = general_category(name)) return cls;
  if (auto cls = script(UCHAR_SCRIPT_EXTENSIONS, name)) return cls;
  return binary_property(name);
}

struct Orbits {
  std::vector<std::uint32_t> sensitive;            // ascending
  std::vector<std::uint32_t> offsets;              // per sensitive code point, into members
  std::vector<std::uint32_t> members;              // the other orbit members, ascending
};

const Orbits& orbits() {
  static const Orbits table = [] {
    std::map<std::uint32_t, std::vector<std::uint32_t>> by_fold;
    for (std::uint32_t cp = 0; cp <= kMaxCodePoint; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      const auto folded = static_cast<std::uint32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
      if (folded != cp) by_fold[folded].push_back(cp);
    }
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> entries;
    for (auto& [folded, sources] : by_fold) {
      std::vector<std::uint32_t> orbit = sources;
      orbit.push_back(folded);
      std::sort(orbit.begin(), orbit.end());
      orbit.erase(std::unique(orbit.begin(), orbit.end()), orbit.end());
      for (std::uint32_t cp : orbit) {
        std::vector<std::uint32_t> others;
        for (std::uint32_t other : orbit) {
          if (other != cp) others.push_back(other);
        }
        entries.emplace_back(cp, std::move(others));
      }
    }
    std::sort(entries.begin(), entries.end());
    Orbits result;
    for (auto& [cp, others] : entries) {
      result.sensitive.push_back(cp);
      result.offsets.push_back(static_cast<std::uint32_t>(result.members.size()));
      result.members.insert(result.members.end(), others.begin(), others.end());
    }
    result.offsets.push_back(static_cast<std::uint32_t>(result.members.size()));
    return result;
  }();
  return table;
}

}  // namespace

std::optional<CharClass> property_class(std::string_view query) {
  const auto eq = query.find('=');
  if (eq == std::string_view::npos) return bare_property(std::string(query));
  const bool negated = eq > 0 && query[eq - 1] == '!';
  const std::string name = loose(query.substr(0, negated ? eq - 1 : eq));
  const std::string value(query.substr(eq + 1));
  std::optional<CharClass> cls;
  if (name == "gc" || name == "generalcategory") {
    cls = general_category(value);
  } else if (name == "sc" || name == "script") {
    cls = script(UCHAR_SCRIPT, value);
  } else if (name == "scx" || name == "scriptextensions") {
    cls = script(UCHAR_SCRIPT_EXTENSIONS, value);
  }
  if (cls && negated) cls->negate();
  return cls;
}

std::optional<CharClass> posix_class(std::string_view name) {
  using R = std::vector<ClassRange>;
  static const std::array<std::pair<std::string_view, R>, 14> table{{
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  }};
  for (const auto& [key, ranges] : table) {
    if (key == name) return CharClass(ranges);
  }
  return std::nullopt;
}

std::span<const std::uint32_t> case_variants(std::uint32_t cp) {
  const Orbits& table = orbits();
  const auto it = std::lower_bound(table.sensitive.begin(), table.sensitive.end(), cp);
  if (it == table.sensitive.end() || *it != cp) return {};
  const auto index = static_cast<std::size_t>(it - table.sensitive.begin());
  return std::span<const std::uint32_t>(table.members).subspan(table.offsets[index],
                                                                table.offsets[index + 1] - table.offsets[index]);
}

std::span<const std::uint32_t> case_sensitive_code_points() { return orbits().sensitive; }

}  // namespace quenlor::json_schema::pattern::unicode

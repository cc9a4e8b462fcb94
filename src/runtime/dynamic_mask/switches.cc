// Value rules and cached switches of the dynamic mask engine; see switches.h.
#include "runtime/dynamic_mask/switches.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "quenlor/invariant/env.h"

namespace quenlor::runtime::dynamic_mask {
namespace {

// Decodes one UTF-8 code point at `i`; nothing when the bytes there are not
// a well-formed sequence.
std::optional<char32_t> decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  char32_t value;
  std::size_t need;
  char32_t min;
  if (lead < 0x80) {
    length = 1;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    value = lead & 0x1F, need = 1, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    value = lead & 0x0F, need = 2, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    value = lead & 0x07, need = 3, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + need >= text.size()) return std::nullopt;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  length = need + 1;
  return value;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The value when it is set and valid UTF-8.
std::optional<std::string> unicode_value(const char* name) {
  std::optional<std::string> raw = env::get(name);
  if (!raw) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < raw->size(); i += length) {
    if (!decode_at(*raw, i, length)) return std::nullopt;
  }
  return raw;
}

// Trimmed of Unicode white space, then ASCII-lowercased.
std::string trimmed_lower(std::string_view text) {
  std::size_t begin = 0, end = text.size(), length = 0;
  while (begin < end) {
    const std::optional<char32_t> c = decode_at(text, begin, length);
    if (!c || !is_white_space(*c)) break;
    begin += length;
  }
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::optional<char32_t> c = decode_at(text, start, length);
    if (!c || !is_white_space(*c)) break;
    end = start;
  }
  std::string out(text.substr(begin, end - begin));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool env_flag(const char* name, bool fallback) {
  const std::optional<std::string> value = unicode_value(name);
  if (!value) return fallback;
  const std::string flag = trimmed_lower(*value);
  return !(flag.empty() || flag == "0" || flag == "no" || flag == "off" || flag == "false");
}

bool env_present(const char* name) { return env::present(name); }

bool env_enabled_unless_present(const char* name) { return !env::present(name); }

bool env_enabled_unless_truthy(const char* name) {
  const std::optional<std::string> value = unicode_value(name);
  if (!value) return true;
  const std::string flag = trimmed_lower(*value);
  return !(flag == "1" || flag == "on" || flag == "yes" || flag == "true");
}

bool env_exact_true(const char* name) {
  const std::optional<std::string> value = unicode_value(name);
  return value && (*value == "true" || *value == "1");
}

std::optional<std::uint64_t> env_unsigned(const char* name) {
  const std::optional<std::string> value = unicode_value(name);
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

DynamicMaskProfileSelector DynamicMaskProfileSelector::from_env() {
  return {env_present("QUENLOR_PROFILE_DYNAMIC_MASK"), env_unsigned("QUENLOR_PROFILE_DYNAMIC_MASK_GENERATION")};
}

bool dynamic_mask_profile_enabled(std::uint64_t generation) {
  static const DynamicMaskProfileSelector selector = DynamicMaskProfileSelector::from_env();
  return selector.selects(generation);
}

bool dynamic_mask_cache_enabled() {
  static const bool value = env_enabled_unless_present("QUENLOR_DISABLE_DYNAMIC_MASK_CACHE");
  return value;
}

bool dynamic_use_cached_topology() {
  static const bool value = env_exact_true("QUENLOR_DYNAMIC_USE_CACHED_TOPOLOGY");
  return value;
}

bool raw_terminal_radius_enabled() {
  static const bool value = env_enabled_unless_present("QUENLOR_DISABLE_RAW_TERMINAL_RADIUS");
  return value;
}

bool root_admission_memo_enabled() {
  static const bool value = env_enabled_unless_present("QUENLOR_DISABLE_ROOT_ADMISSION_MEMO");
  return value;
}

bool full_walk_acceleration_enabled() {
  static const bool value = env_enabled_unless_truthy("QUENLOR_DISABLE_FULL_WALK_ACCELERATION");
  return value;
}

bool dynamic_mask_proof_profile_enabled() {
  static const bool value = env_present("QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES");
  return value;
}

bool dynamic_mask_flat16_profile_enabled() {
  static const bool value = env_present("QUENLOR_PROFILE_DYNAMIC_FLAT16_PHASES");
  return value;
}

bool dynamic_mask_prewalk_profile_enabled() {
  static const bool value = env_present("QUENLOR_PROFILE_DYNAMIC_PREWALK_PHASES");
  return value;
}

}  // namespace quenlor::runtime::dynamic_mask

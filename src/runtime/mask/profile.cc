// Lazily filled switch cells of the mask roads and the diagnostic line
// writer. Function-local statics give the once-per-process read: the first
// caller computes, concurrent first callers wait for it.
#include "runtime/mask/profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quenlor::runtime::mask {

namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      extra = 1;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      extra = 2;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      extra = 3;
      code = byte & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMin[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The variable's value when it is set and valid UTF-8.
const char* utf8_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && valid_utf8(value) ? value : nullptr;
}

void append_line(const char* path, std::string_view line) {
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string text(line);
  text.push_back('\n');
  // One write per line, so concurrent writers append whole lines.
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

bool bool_env(const char* name) {
  const char* value = utf8_env(name);
  if (value == nullptr) return false;
  std::string_view text(value);
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

#define QUENLOR_MASK_SWITCH(cell, variable)  \
  bool cell() {                              \
    static const bool value = bool_env(variable); \
    return value;                            \
  }

QUENLOR_MASK_SWITCH(mask_queue_debug_enabled, "QUENLOR_DEBUG_MASK_QUEUE")
QUENLOR_MASK_SWITCH(mask_inner_profile_enabled, "QUENLOR_PROFILE_MASK_INNER")
QUENLOR_MASK_SWITCH(mask_delta_profile_enabled, "QUENLOR_PROFILE_MASK_DELTA")
QUENLOR_MASK_SWITCH(mask_queue_merge_profile_enabled, "QUENLOR_PROFILE_MASK_QUEUE_MERGE")
QUENLOR_MASK_SWITCH(mask_fast_conversion_profile_enabled, "QUENLOR_PROFILE_MASK_FAST_CONVERSION")
QUENLOR_MASK_SWITCH(mask_single_path_to_stacks_fallback_disabled, "QUENLOR_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK")
QUENLOR_MASK_SWITCH(indexed_dag_mask_enabled, "QUENLOR_ENABLE_INDEXED_DAG_MASK")
QUENLOR_MASK_SWITCH(dynamic_mask_equivalence_assert_enabled, "QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE")

#undef QUENLOR_MASK_SWITCH

void initialize_runtime_config() {
  (void)mask_queue_debug_enabled();
  (void)mask_inner_profile_enabled();
  (void)mask_delta_profile_enabled();
  (void)mask_queue_merge_profile_enabled();
  (void)mask_fast_conversion_profile_enabled();
  (void)mask_single_path_to_stacks_fallback_disabled();
}

void emit_line_with_optional_file(std::string_view line, const char* file_variable) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  if (const char* path = utf8_env(file_variable)) append_line(path, line);
}

void emit_mask_fast_conversion_profile_line(std::string_view line) {
  if (const char* path = utf8_env("QUENLOR_PROFILE_MASK_FAST_CONVERSION_FILE")) append_line(path, line);
}

}  // namespace quenlor::runtime::mask

namespace quenlor::runtime {

void initialize_hot_path_config() {
  (void)mask::dynamic_mask_equivalence_assert_enabled();
  (void)mask::indexed_dag_mask_enabled();
  mask::initialize_runtime_config();
}

}  // namespace quenlor::runtime

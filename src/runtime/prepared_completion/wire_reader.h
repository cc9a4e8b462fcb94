// Little-endian reads over untrusted prepared bytes: every read checks the
// bytes left first and reports a short input instead of reading past it.
// Shared by the prefix observer, completion index and reset index readers,
// which turn a failed read into their own refusal.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace quenlor::compiler::boundary_precomputed_completion {

inline std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return at_; }
  std::size_t left() const { return bytes_.size() - at_; }
  bool at_end() const { return at_ == bytes_.size(); }

  std::optional<std::uint32_t> u32() {
    if (left() < 4) return std::nullopt;
    const std::uint32_t v = load_u32(bytes_.data() + at_);
    at_ += 4;
    return v;
  }
  std::optional<std::uint8_t> u8() {
    if (left() < 1) return std::nullopt;
    return bytes_[at_++];
  }
  // `count` bytes as a view into the input.
  std::optional<std::span<const std::uint8_t>> take(std::uint64_t count) {
    if (count > left()) return std::nullopt;
    const std::span<const std::uint8_t> out = bytes_.subspan(at_, static_cast<std::size_t>(count));
    at_ += static_cast<std::size_t>(count);
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

inline bool starts_with_magic(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

}  // namespace quenlor::compiler::boundary_precomputed_completion

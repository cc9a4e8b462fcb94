// Shared artifact bytes and typed windows into them.
//
// A loaded artifact (a saved constraint, a transfer record) is one immutable
// byte buffer shared by reference counting. Readers keep their large arrays
// as windows {backing, start, len} into it instead of copying; a window holds
// a reference, so the bytes live as long as any table borrows them.
//
// Elements of a window are little-endian and carry no alignment: they are
// read with memcpy loads, never through a cast pointer. Only little-endian
// hosts are supported, which lets a load be one memcpy.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace quenlor::artifact_bytes {

static_assert(std::endian::native == std::endian::little, "artifact windows assume a little-endian host");

// One element of type T stored little-endian at `at` (any alignment).
template <typename T>
inline T load_le(const std::uint8_t* at) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// Appends `value` little-endian.
template <typename T>
inline void store_le(std::vector<std::uint8_t>& out, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

template <typename T>
inline void store_le_at(std::uint8_t* at, T value) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(at, &value, sizeof(T));
}

// The immutable bytes of one loaded artifact.
class ArtifactBacking {
 public:
  // Owns the bytes.
  static std::shared_ptr<const ArtifactBacking> from_vector(std::vector<std::uint8_t> bytes);
  // Views bytes that `keepalive` keeps valid and unchanged.
  static std::shared_ptr<const ArtifactBacking> borrowed(std::span<const std::uint8_t> bytes,
                                                         std::shared_ptr<const void> keepalive);

  std::span<const std::uint8_t> bytes() const noexcept { return view_; }
  std::size_t size() const noexcept { return view_.size(); }
  const std::uint8_t* data() const noexcept { return view_.data(); }

 private:
  std::vector<std::uint8_t> owned_;
  std::shared_ptr<const void> keepalive_;
  std::span<const std::uint8_t> view_;
};

using BackingRef = std::shared_ptr<const ArtifactBacking>;

// The byte range [start, start + n * width) when it lies inside a buffer of
// `size` bytes, with every product and sum checked for overflow.
inline bool range_inside(std::uint64_t size, std::uint64_t start, std::uint64_t n, std::uint64_t width) noexcept {
  if (width != 0 && n > UINT64_MAX / width) return false;
  const std::uint64_t bytes = n * width;
  if (start > UINT64_MAX - bytes) return false;
  return start + bytes <= size;
}

// `len` elements of T at byte `start` of the backing. A window may be built
// over any range; every read checks that its element lies inside.
template <typename T>
struct Window {
  static_assert(std::is_trivially_copyable_v<T>);
  BackingRef backing;
  std::uint64_t start = 0;
  std::uint64_t len = 0;

  // The whole window lies inside the backing.
  bool inside() const noexcept {
    return backing != nullptr && range_inside(backing->size(), start, len, sizeof(T));
  }
  // Element i; none past the end or outside the backing.
  std::optional<T> get(std::uint64_t i) const noexcept {
    if (i >= len || backing == nullptr) return std::nullopt;
    if (i > (UINT64_MAX - start) / sizeof(T)) return std::nullopt;
    const std::uint64_t at = start + i * sizeof(T);
    if (at > backing->size() || backing->size() - at < sizeof(T)) return std::nullopt;
    return load_le<T>(backing->data() + at);
  }
  // The raw little-endian bytes; none when the window leaves the backing.
  std::optional<std::span<const std::uint8_t>> raw_bytes() const noexcept {
    if (!inside()) return std::nullopt;
    return backing->bytes().subspan(start, len * sizeof(T));
  }
  // First byte of the window; only meaningful when inside().
  const std::uint8_t* data() const noexcept { return backing->data() + start; }
};

}  // namespace quenlor::artifact_bytes

#include "quenlor/vocab/original_token_map.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "quenlor/artifact_bytes/varint.h"
#include "quenlor/invariant/invariant.h"
#include "packed_common.h"
#include "switches.h"

namespace quenlor::vocab {

namespace {

using artifact_bytes::load_le;
using Bytes = std::span<const std::uint8_t>;

using packed::fail;
using packed::has_magic;
using quenlor::ms_since;

std::uint32_t widen(Bytes b, std::size_t at, std::size_t width) {
  switch (width) {
    case 1:
      return b[at] == 0xFF ? kNoInternalToken : b[at];
    case 2: {
      const std::uint16_t v = load_le<std::uint16_t>(b.data() + at);
      return v == 0xFFFF ? kNoInternalToken : v;
    }
    default:
      return load_le<std::uint32_t>(b.data() + at);
  }
}

// The "OTM2" checks; on success the entry width and count.
Expected<std::pair<std::size_t, std::size_t>, std::string> check_fixed(Bytes table) {
  if (table.size() <= 8 || !has_magic(table, "OTM2")) return fail("invalid fixed original-token map header");
  const std::size_t width = table[4];
  if (width != 1 && width != 2 && width != 4) return fail("invalid fixed original-token map width");
  const std::uint64_t count = load_le<std::uint32_t>(table.data() + 5);
  if (9 + width * count != table.size()) return fail("invalid fixed original-token map length");
  return std::pair{width, static_cast<std::size_t>(count)};
}

}  // namespace

std::vector<std::uint8_t> pack_original_token_map(std::span<const std::uint32_t> map) {
  if (map.size() > UINT32_MAX) fail_internal_invariant("token vocabulary should fit u32");
  std::uint32_t largest = 0;
  for (std::uint32_t v : map) {
    if (v != kNoInternalToken) largest = std::max(largest, v);
  }
  const std::size_t width = largest < 0xFF ? 1 : largest < 0xFFFF ? 2 : 4;
  std::vector<std::uint8_t> out(9 + width * map.size());
  std::memcpy(out.data(), "OTM2", 4);
  out[4] = static_cast<std::uint8_t>(width);
  artifact_bytes::store_le_at<std::uint32_t>(out.data() + 5, static_cast<std::uint32_t>(map.size()));
  // Truncation turns kNoInternalToken into all ones at every width.
  for (std::size_t i = 0; i < map.size(); ++i) std::memcpy(out.data() + 9 + width * i, &map[i], width);
  return out;
}

Expected<std::vector<std::uint32_t>, std::string> unpack_original_token_map(std::span<const std::uint8_t> bytes) {
  if (has_magic(bytes, "OTM2")) {
    auto shape = check_fixed(bytes);
    if (!shape) return fail(std::move(shape.error()));
    const auto [width, count] = *shape;
    std::vector<std::uint32_t> map(count);
    for (std::size_t i = 0; i < count; ++i) map[i] = widen(bytes, 9 + width * i, width);
    return map;
  }
  if (!has_magic(bytes, "OTM1")) return fail("invalid packed original-token map header");
  std::size_t pos = 4;
  const auto take = [&](std::uint32_t& v) -> std::optional<std::string> {
    switch (artifact_bytes::take_var_u32(bytes, pos, v)) {
      case artifact_bytes::VarRead::Ok:
        return std::nullopt;
      case artifact_bytes::VarRead::Truncated:
        return "truncated packed original-token map";
      default:
        return "overflowing packed original-token map";
    }
  };
  std::uint32_t count = 0;
  if (auto error = take(count)) return fail(std::move(*error));
  std::vector<std::uint32_t> map;
  map.reserve(std::min<std::size_t>(count, bytes.size() - pos));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t v = 0;
    if (auto error = take(v)) return fail(std::move(*error));
    map.push_back(v == 0 ? kNoInternalToken : v - 1);
  }
  if (pos != bytes.size()) return fail("trailing bytes in packed original-token map");
  return map;
}

Expected<std::shared_ptr<const PackedOriginalTokenMap>, std::string> PackedOriginalTokenMap::parse_backed(
    artifact_bytes::BackingRef backing, std::uint64_t start, std::uint64_t len) {
  if (start > UINT64_MAX - len) return fail("fixed original-token map range overflows");
  if (backing == nullptr || start + len > backing->size()) return fail("fixed original-token map is outside artifact backing");
  auto shape = check_fixed(backing->bytes().subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(len)));
  if (!shape) return fail(std::move(shape.error()));
  std::shared_ptr<PackedOriginalTokenMap> view(new PackedOriginalTokenMap());
  view->backing_ = std::move(backing);
  view->payload_start_ = static_cast<std::size_t>(start) + 9;
  view->width_ = shape->first;
  view->count_ = shape->second;
  return std::shared_ptr<const PackedOriginalTokenMap>(std::move(view));
}

std::optional<std::uint32_t> PackedOriginalTokenMap::get(std::size_t index) const {
  if (index >= count_) return std::nullopt;
  return widen(backing_->bytes(), payload_start_ + width_ * index, width_);
}

std::span<const std::uint8_t> PackedOriginalTokenMap::wire_bytes() const {
  return backing_->bytes().subspan(payload_start_ - 9, 9 + width_ * count_);
}

std::vector<std::uint32_t> PackedOriginalTokenMap::materialize() const {
  std::vector<std::uint32_t> map(count_);
  for (std::size_t i = 0; i < count_; ++i) map[i] = widen(backing_->bytes(), payload_start_ + width_ * i, width_);
  return map;
}

OriginalTokenMapSerde& original_token_map_serde() {
  thread_local OriginalTokenMapSerde switches;
  return switches;
}

void serialize_original_token_map(std::span<const std::uint32_t> map, base::RecordWriter& out) {
  const OriginalTokenMapSerde& s = original_token_map_serde();
  if (s.external) {
    out.u8(0);
    return;
  }
  if (!s.packed) {
    out.u64(map.size());
    for (std::uint32_t v : map) out.u32(v);
    return;
  }
  const bool profile = Settings::read().profile_serialization;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::uint8_t> packed = pack_original_token_map(map);
  const double pack_ms = ms_since(start);
  out.u64(packed.size());
  for (std::uint8_t b : packed) out.u8(b);
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][original_token_map_encode] entries=%zu wire_bytes=%zu pack_ms=%.3f total_ms=%.3f\n",
                 map.size(), packed.size(), pack_ms, ms_since(start));
  }
}

Expected<std::vector<std::uint32_t>, std::string> deserialize_original_token_map(base::RecordReader& in) {
  const OriginalTokenMapSerde& s = original_token_map_serde();
  if (s.external) {
    auto byte = in.u8();
    if (!byte) return fail(std::move(byte.error()));
    if (*byte != 0) return fail("invalid external original-token map placeholder");
    return std::vector<std::uint32_t>();
  }
  if (!s.packed) {
    auto count = in.count(4);
    if (!count) return fail(std::move(count.error()));
    std::vector<std::uint32_t> map;
    map.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto v = in.u32();
      if (!v) return fail(std::move(v.error()));
      map.push_back(*v);
    }
    return map;
  }
  const bool profile = Settings::read().profile_serialization;
  const auto start = std::chrono::steady_clock::now();
  auto bytes = packed::read_byte_sequence(in);
  if (!bytes) return fail(std::move(bytes.error()));
  auto map = unpack_original_token_map(*bytes);
  if (profile) {
    std::fprintf(stderr, "[quenlor/profile][original_token_map_decode] wire_bytes=%zu ms=%.3f\n", bytes->size(),
                 ms_since(start));
  }
  return map;
}

}  // namespace quenlor::vocab

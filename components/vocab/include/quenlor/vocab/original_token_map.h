// The original-token map: per model token id, the internal token id that
// stands for it (kNoInternalToken when none), stored fixed-width.
//
// "OTM2" (written) stores every entry in 1, 2 or 4 bytes, the smallest width
// that holds the largest internal id; in widths 1 and 2 all ones marks a
// token without internal id. A loaded map is read in place through
// `PackedOriginalTokenMap`. "OTM1" (an older varint form) is still unpacked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"

namespace quenlor::vocab {

inline constexpr std::uint32_t kNoInternalToken = 0xFFFFFFFFu;

std::vector<std::uint8_t> pack_original_token_map(std::span<const std::uint32_t> map);
// "OTM2" or "OTM1" into an owned map.
Expected<std::vector<std::uint32_t>, std::string> unpack_original_token_map(std::span<const std::uint8_t> bytes);

class PackedOriginalTokenMap {
 public:
  // "OTM2" at [start, start + len) of `backing`; the view keeps it alive.
  static Expected<std::shared_ptr<const PackedOriginalTokenMap>, std::string> parse_backed(
      artifact_bytes::BackingRef backing, std::uint64_t start, std::uint64_t len);

  std::size_t size() const noexcept { return count_; }
  std::size_t width() const noexcept { return width_; }
  std::optional<std::uint32_t> get(std::size_t index) const;
  std::vector<std::uint32_t> materialize() const;
  // The whole "OTM2" table as read, in the backing.
  std::span<const std::uint8_t> wire_bytes() const;

 private:
  PackedOriginalTokenMap() = default;
  artifact_bytes::BackingRef backing_;
  std::size_t payload_start_ = 0;
  std::size_t count_ = 0;
  std::size_t width_ = 1;
};

// Per-thread switches of the map's record field (both off by default).
struct OriginalTokenMapSerde {
  bool packed = false;
  bool external = false;  // the field is one placeholder byte; the map has its own section
};
OriginalTokenMapSerde& original_token_map_serde();

void serialize_original_token_map(std::span<const std::uint32_t> map, base::RecordWriter& out);
Expected<std::vector<std::uint32_t>, std::string> deserialize_original_token_map(base::RecordReader& in);

}  // namespace quenlor::vocab

// Token bytes as one read-only table in one byte buffer.
//
// A loaded constraint reads the byte string of each model token from its
// artifact in place. "TBP2" (written) lays the table out as an id list (sparse
// tables only), an offset table and a data area, so a lookup is one index or
// one binary search and nothing is copied. "TBP1" (an older form, still read,
// and written only for tables past 4 GiB of bytes) holds varint-prefixed
// entries; its view records each entry's span at parse time.
//
// Parsing checks every offset, so a table that parses always iterates.
// Lookups never fail: an unknown id or index is absent.
//
// The record field of the token-byte map reads and writes under per-thread
// switches set by the constraint save and load around one record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::vocab {

// "TBP2", or "TBP1" when the table's bytes do not fit u32 offsets.
std::vector<std::uint8_t> pack_token_bytes(const VocabEntries& entries);
std::vector<std::uint8_t> pack_token_bytes_legacy(const VocabEntries& entries);
// Either form back into an owned entry table.
Expected<std::shared_ptr<const VocabEntries>, std::string> unpack_token_bytes(std::span<const std::uint8_t> bytes);

class PackedTokenBytes {
 public:
  // The table at [start, start + len) of `wire`; the view keeps `wire` alive.
  static Expected<std::shared_ptr<const PackedTokenBytes>, std::string> parse_backed(
      artifact_bytes::BackingRef wire, std::uint64_t start, std::uint64_t len);
  // A view over a private buffer holding the packed entries.
  static std::shared_ptr<const PackedTokenBytes> from_runtime_entries(const VocabEntries& entries);

  std::size_t size() const noexcept { return count_; }
  bool is_indexed() const noexcept { return indexed_; }
  std::optional<std::string_view> get(std::uint32_t token_id) const;
  std::optional<std::uint32_t> token_id_at(std::size_t index) const;
  std::optional<std::string_view> bytes_at_index(std::size_t index) const;
  // Calls f(id, bytes) for every entry in ascending id order.
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < count_; ++i) f(*token_id_at(i), *bytes_at_index(i));
  }
  std::shared_ptr<const VocabEntries> materialize() const;
  // The table's bytes, in `wire`.
  std::span<const std::uint8_t> wire_bytes() const;

 private:
  PackedTokenBytes() = default;
  std::span<const std::uint8_t> table() const { return wire_bytes(); }
  std::uint32_t u32_at(std::size_t at) const;

  artifact_bytes::BackingRef wire_;
  std::size_t start_ = 0;
  std::size_t len_ = 0;
  std::size_t count_ = 0;
  bool indexed_ = false;
  // "TBP2": positions inside the table.
  bool sparse_ = false;
  std::size_t offsets_start_ = 0;
  std::size_t data_start_ = 0;
  // "TBP1": per entry (offset from the table start, length), and the ids of a sparse table.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;
  std::optional<std::vector<std::uint32_t>> sparse_ids_;
};

// Per-thread switches of the token-byte record field (all off by default).
struct TokenBytesSerde {
  bool packed = false;     // the field holds packed bytes
  bool external = false;   // the field is an empty placeholder; the table has its own section
  bool defer_unpack = false;  // decode into a view left in `deferred` instead of a table
  std::shared_ptr<const PackedTokenBytes> deferred;
};
TokenBytesSerde& token_bytes_serde();

void serialize_token_bytes(const VocabEntries& entries, base::RecordWriter& out);
Expected<std::shared_ptr<const VocabEntries>, std::string> deserialize_token_bytes(base::RecordReader& in);

}  // namespace quenlor::vocab

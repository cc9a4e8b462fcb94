#include "quenlor/vocab/packed_token_bytes.h"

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
using artifact_bytes::store_le_at;
using Bytes = std::span<const std::uint8_t>;

constexpr char kIndexedMagic[] = "TBP2";
constexpr char kLegacyMagic[] = "TBP1";

using packed::fail;
using packed::has_magic;
using quenlor::ms_since;

bool dense_ids(const VocabEntries& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries.id_at(i) != i) return false;
  }
  return true;
}

Expected<std::uint32_t, std::string> take_var(Bytes bytes, std::size_t& pos) {
  std::uint32_t value = 0;
  switch (artifact_bytes::take_var_u32(bytes, pos, value)) {
    case artifact_bytes::VarRead::Ok:
      return value;
    case artifact_bytes::VarRead::Truncated:
      return fail("truncated packed token-byte varint");
    default:
      return fail("overflowing packed token-byte varint");
  }
}

// One "TBP1" walk: calls f(id, offset from the table start, length) per entry.
template <typename F>
Expected<std::size_t, std::string> walk_legacy(Bytes table, F&& f) {
  if (table.size() < 5 || table[4] > 1) return fail("invalid packed token-byte mode");
  const bool sparse = table[4] == 1;
  std::size_t pos = 5;
  auto n = take_var(table, pos);
  if (!n) return fail(std::move(n.error()));
  std::uint64_t next_id = 0;
  for (std::uint32_t k = 0; k < *n; ++k) {
    std::uint64_t id = next_id;
    if (sparse) {
      auto gap = take_var(table, pos);
      if (!gap) return fail(std::move(gap.error()));
      id += *gap;
      if (id > UINT32_MAX) return fail("overflowing packed token id");
    } else if (id > UINT32_MAX) {
      return fail("overflowing packed token id");
    }
    auto len = take_var(table, pos);
    if (!len) return fail(std::move(len.error()));
    if (pos > SIZE_MAX - *len) return fail("overflowing packed token-byte length");
    if (pos + *len > table.size()) return fail("truncated packed token bytes");
    if (pos > UINT32_MAX) return fail("packed token byte offset exceeds u32");
    f(static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(pos), *len);
    pos += *len;
    next_id = id + 1;
  }
  if (pos != table.size()) return fail("trailing bytes in packed token-byte vocabulary");
  return static_cast<std::size_t>(*n);
}

void print_decode_profile(std::size_t wire_bytes, double vec_ms, double unpack_ms, double total_ms) {
  char line[200];
  std::snprintf(line, sizeof line,
                "[quenlor/profile][token_bytes_decode] wire_bytes=%zu vec_ms=%.3f unpack_ms=%.3f total_ms=%.3f\n",
                wire_bytes, vec_ms, unpack_ms, total_ms);
  std::fputs(line, stderr);
}

}  // namespace

std::vector<std::uint8_t> pack_token_bytes_legacy(const VocabEntries& entries) {
  if (entries.size() > UINT32_MAX) fail_internal_invariant("token vocabulary should fit u32");
  const bool dense = dense_ids(entries);
  std::vector<std::uint8_t> out = {'T', 'B', 'P', '1', static_cast<std::uint8_t>(dense ? 0 : 1)};
  artifact_bytes::put_var_u32(out, static_cast<std::uint32_t>(entries.size()));
  std::uint64_t next_id = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint32_t id = entries.id_at(i);
    if (!dense) {
      if (id < next_id) fail_internal_invariant("token ids are sorted");
      artifact_bytes::put_var_u32(out, static_cast<std::uint32_t>(id - next_id));
      next_id = std::uint64_t{id} + 1;
    }
    const std::string_view bytes = entries.bytes_at(i);
    if (bytes.size() > UINT32_MAX) fail_internal_invariant("token byte length should fit u32");
    artifact_bytes::put_var_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

std::vector<std::uint8_t> pack_token_bytes(const VocabEntries& entries) {
  std::uint64_t data = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    data += entries.bytes_at(i).size();
    if (data > UINT32_MAX) return pack_token_bytes_legacy(entries);
  }
  if (entries.size() > UINT32_MAX) fail_internal_invariant("token vocabulary should fit u32");
  const std::size_t n = entries.size();
  const bool dense = dense_ids(entries);
  const std::size_t ids_at = 9;
  const std::size_t offsets_at = ids_at + (dense ? 0 : 4 * n);
  const std::size_t data_at = offsets_at + 4 * (n + 1);
  std::vector<std::uint8_t> out(data_at + data, 0);
  std::memcpy(out.data(), kIndexedMagic, 4);
  out[4] = dense ? 0 : 1;
  store_le_at<std::uint32_t>(out.data() + 5, static_cast<std::uint32_t>(n));
  std::uint32_t end = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!dense) store_le_at<std::uint32_t>(out.data() + ids_at + 4 * i, entries.id_at(i));
    const std::string_view bytes = entries.bytes_at(i);
    if (!bytes.empty()) std::memcpy(out.data() + data_at + end, bytes.data(), bytes.size());
    end += static_cast<std::uint32_t>(bytes.size());
    store_le_at<std::uint32_t>(out.data() + offsets_at + 4 * (i + 1), end);
  }
  return out;
}

Expected<std::shared_ptr<const PackedTokenBytes>, std::string> PackedTokenBytes::parse_backed(
    artifact_bytes::BackingRef wire, std::uint64_t start, std::uint64_t len) {
  if (start > UINT64_MAX - len) return fail("overflowing packed token-byte backing range");
  if (wire == nullptr || start + len > wire->size()) return fail("packed token-byte backing range is out of bounds");
  const Bytes table = wire->bytes().subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(len));
  std::shared_ptr<PackedTokenBytes> view(new PackedTokenBytes());
  view->wire_ = std::move(wire);
  view->start_ = static_cast<std::size_t>(start);
  view->len_ = static_cast<std::size_t>(len);
  if (has_magic(table, kIndexedMagic)) {
    if (table.size() < 9) return fail("invalid indexed token-byte header");
    if (table[4] > 1) return fail("invalid indexed token-byte mode");
    const std::uint64_t n = load_le<std::uint32_t>(table.data() + 5);
    view->indexed_ = true;
    view->sparse_ = table[4] == 1;
    view->count_ = static_cast<std::size_t>(n);
    view->offsets_start_ = static_cast<std::size_t>(9 + (view->sparse_ ? 4 * n : 0));
    const std::uint64_t data_start = view->offsets_start_ + 4 * (n + 1);
    if (data_start > table.size()) return fail("truncated indexed token-byte tables");
    view->data_start_ = static_cast<std::size_t>(data_start);
    if (view->u32_at(view->offsets_start_) != 0 ||
        view->u32_at(view->offsets_start_ + 4 * n) != table.size() - data_start) {
      return fail("invalid indexed token-byte offset bounds");
    }
    // Inner offsets and sparse ids are checked here too, so every entry of a
    // parsed table resolves.
    for (std::uint64_t i = 0; i < n; ++i) {
      if (view->u32_at(view->offsets_start_ + 4 * (i + 1)) < view->u32_at(view->offsets_start_ + 4 * i)) {
        return fail("decreasing indexed token-byte offsets");
      }
      if (view->sparse_ && i > 0 && view->u32_at(9 + 4 * i) <= view->u32_at(9 + 4 * (i - 1))) {
        return fail("unsorted indexed token ids");
      }
    }
    return std::shared_ptr<const PackedTokenBytes>(std::move(view));
  }
  if (!has_magic(table, kLegacyMagic)) return fail("invalid packed token-byte header");
  const bool sparse = table.size() > 4 && table[4] == 1;
  if (sparse) view->sparse_ids_.emplace();
  auto count = walk_legacy(table, [&](std::uint32_t id, std::uint32_t at, std::uint32_t length) {
    view->spans_.emplace_back(at, length);
    if (view->sparse_ids_) view->sparse_ids_->push_back(id);
  });
  if (!count) return fail(std::move(count.error()));
  view->count_ = *count;
  return std::shared_ptr<const PackedTokenBytes>(std::move(view));
}

std::shared_ptr<const PackedTokenBytes> PackedTokenBytes::from_runtime_entries(const VocabEntries& entries) {
  const auto backing = artifact_bytes::ArtifactBacking::from_vector(pack_token_bytes(entries));
  auto view = parse_backed(backing, 0, backing->size());
  if (!view) fail_internal_invariant("packed token bytes should parse: " + view.error());
  return *view;
}

std::span<const std::uint8_t> PackedTokenBytes::wire_bytes() const { return wire_->bytes().subspan(start_, len_); }

std::uint32_t PackedTokenBytes::u32_at(std::size_t at) const { return load_le<std::uint32_t>(wire_->data() + start_ + at); }

std::optional<std::uint32_t> PackedTokenBytes::token_id_at(std::size_t index) const {
  if (index >= count_) return std::nullopt;
  if (indexed_) return sparse_ ? u32_at(9 + 4 * index) : static_cast<std::uint32_t>(index);
  return sparse_ids_ ? (*sparse_ids_)[index] : static_cast<std::uint32_t>(index);
}

std::optional<std::string_view> PackedTokenBytes::bytes_at_index(std::size_t index) const {
  if (index >= count_) return std::nullopt;
  const char* base = reinterpret_cast<const char*>(wire_->data() + start_);
  if (indexed_) {
    const std::uint32_t from = u32_at(offsets_start_ + 4 * index);
    const std::uint32_t to = u32_at(offsets_start_ + 4 * (index + 1));
    if (to < from || data_start_ + to > len_) return std::nullopt;
    return std::string_view(base + data_start_ + from, to - from);
  }
  const auto [at, length] = spans_[index];
  if (std::uint64_t{at} + length > len_) return std::nullopt;
  return std::string_view(base + at, length);
}

std::optional<std::string_view> PackedTokenBytes::get(std::uint32_t token_id) const {
  std::size_t index = token_id;
  if (indexed_ && sparse_) {
    std::size_t lo = 0;
    std::size_t hi = count_;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (u32_at(9 + 4 * mid) < token_id) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == count_ || u32_at(9 + 4 * lo) != token_id) return std::nullopt;
    index = lo;
  } else if (sparse_ids_) {
    const auto it = std::lower_bound(sparse_ids_->begin(), sparse_ids_->end(), token_id);
    if (it == sparse_ids_->end() || *it != token_id) return std::nullopt;
    index = static_cast<std::size_t>(it - sparse_ids_->begin());
  }
  return bytes_at_index(index);
}

std::shared_ptr<const VocabEntries> PackedTokenBytes::materialize() const {
  std::vector<std::pair<TokenId, std::string>> pairs;
  pairs.reserve(count_);
  for_each([&](std::uint32_t id, std::string_view bytes) { pairs.emplace_back(id, std::string(bytes)); });
  return std::make_shared<const VocabEntries>(std::move(pairs));
}

Expected<std::shared_ptr<const VocabEntries>, std::string> unpack_token_bytes(std::span<const std::uint8_t> bytes) {
  if (has_magic(bytes, kIndexedMagic)) {
    const auto copy = artifact_bytes::ArtifactBacking::from_vector(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    auto view = PackedTokenBytes::parse_backed(copy, 0, copy->size());
    if (!view) return fail(std::move(view.error()));
    return (*view)->materialize();
  }
  if (!has_magic(bytes, kLegacyMagic)) return fail("invalid packed token-byte header");
  std::vector<std::pair<TokenId, std::string>> pairs;
  auto count = walk_legacy(bytes, [&](std::uint32_t id, std::uint32_t at, std::uint32_t length) {
    pairs.emplace_back(id, std::string(reinterpret_cast<const char*>(bytes.data()) + at, length));
  });
  if (!count) return fail(std::move(count.error()));
  return std::make_shared<const VocabEntries>(std::move(pairs));
}

TokenBytesSerde& token_bytes_serde() {
  thread_local TokenBytesSerde switches;
  return switches;
}

void serialize_token_bytes(const VocabEntries& entries, base::RecordWriter& out) {
  const TokenBytesSerde& s = token_bytes_serde();
  if (!s.packed) {
    out.u64(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out.u32(entries.id_at(i));
      const std::string_view bytes = entries.bytes_at(i);
      out.u64(bytes.size());
      for (char c : bytes) out.u8(static_cast<std::uint8_t>(c));
    }
    return;
  }
  if (s.external) {
    out.u64(0);
    return;
  }
  const std::vector<std::uint8_t> packed = pack_token_bytes(entries);
  out.u64(packed.size());
  for (std::uint8_t b : packed) out.u8(b);
}

Expected<std::shared_ptr<const VocabEntries>, std::string> deserialize_token_bytes(base::RecordReader& in) {
  TokenBytesSerde& s = token_bytes_serde();
  if (!s.packed) {
    auto count = in.count(12);
    if (!count) return fail(std::move(count.error()));
    std::vector<std::pair<TokenId, std::string>> pairs;
    pairs.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto id = in.u32();
      if (!id) return fail(std::move(id.error()));
      auto len = in.u64();
      if (!len) return fail(std::move(len.error()));
      auto bytes = in.bytes(*len);
      if (!bytes) return fail(std::move(bytes.error()));
      pairs.emplace_back(*id, std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
    return std::make_shared<const VocabEntries>(std::move(pairs));
  }
  const bool profile = Settings::read().profile_serialization;
  const auto start = std::chrono::steady_clock::now();
  auto bytes = packed::read_byte_sequence(in);
  if (!bytes) return fail(std::move(bytes.error()));
  const double vec_ms = ms_since(start);
  const auto unpack_start = std::chrono::steady_clock::now();
  Expected<std::shared_ptr<const VocabEntries>, std::string> result = std::make_shared<const VocabEntries>();
  if (s.external) {
    if (!bytes->empty()) return fail("external packed token-byte placeholder must be empty");
  } else if (s.defer_unpack) {
    const auto wire = artifact_bytes::ArtifactBacking::from_vector(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
    auto view = PackedTokenBytes::parse_backed(wire, 0, wire->size());
    if (!view) return fail(std::move(view.error()));
    s.deferred = std::move(*view);
  } else {
    result = unpack_token_bytes(*bytes);
  }
  if (profile) print_decode_profile(bytes->size(), vec_ms, ms_since(unpack_start), ms_since(start));
  return result;
}

}  // namespace quenlor::vocab

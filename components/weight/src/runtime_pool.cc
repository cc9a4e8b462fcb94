// The runtime weight pool; see runtime_pool.h.
#include "quenlor/weight/runtime_pool.h"

#include <algorithm>
#include <cstring>

#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/pooled_codec.h"

namespace quenlor::weight {
namespace runtime_pool_impl {

using Err = Unexpected<std::string>;
constexpr std::uint64_t kPoolViewU32Max = 0xFFFFFFFFu;
constexpr const char* kNeedsWpl3 = "packed runtime Weight pool requires WPL3";

bool is_wpl3(absl::Span<const std::uint8_t> bytes) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), "WPL3", 4) == 0;
}

struct BodyMessages {
  const char* overflow;
  const char* truncated;
};
constexpr BodyMessages kSetBody{"overflowing packed Weight-pool token-set length",
                                "truncated packed Weight-pool token set"};
constexpr BodyMessages kWeightBody{"overflowing packed Weight-pool weight length", "truncated packed Weight-pool weight"};

// A body's [start, end) from its length varint at `pos`.
Expected<std::pair<std::size_t, std::size_t>, std::string> take_body(absl::Span<const std::uint8_t> bytes,
                                                                     std::size_t& pos, const BodyMessages& m) {
  auto len = pooled_take_var_u32(bytes, pos);
  if (!len) return Err(std::move(len.error()));
  if (pos > SIZE_MAX - *len) return Err(m.overflow);
  const std::size_t end = pos + *len;
  if (end > bytes.size()) return Err(m.truncated);
  return std::pair{pos, end};
}

// The state of a walk over one tag-0 weight body.
struct EntryCursor {
  absl::Span<const std::uint8_t> body;
  std::size_t pos = 1;
  std::uint64_t left = 0;
  std::uint64_t next = 0;

  // The next (start, end, set index), or false at the end or a malformed entry.
  bool take(std::uint32_t& start, std::uint32_t& end, std::uint64_t& set) {
    if (left == 0) return false;
    std::uint64_t gap, len;
    if (!detail::pool_take_var(body, pos, 10, 0x01, gap) || gap > UINT64_MAX - next) return false;
    const std::uint64_t s = next + gap;
    if (s > kPoolViewU32Max || !detail::pool_take_var(body, pos, 5, 0x0F, len) || len > kPoolViewU32Max - s) return false;
    if (!detail::pool_take_var(body, pos, 5, 0x0F, set)) return false;
    start = static_cast<std::uint32_t>(s);
    end = static_cast<std::uint32_t>(s + len);
    next = s + len + 1;
    --left;
    return true;
  }
};

}  // namespace runtime_pool_impl

Expected<PackedRuntimeWeightPool, std::string> PackedRuntimeWeightPool::from_packed_bytes(
    absl::Span<const std::uint8_t> bytes) {
  using namespace runtime_pool_impl;
  if (!is_wpl3(bytes)) return Err(kNeedsWpl3);
  return from_table(artifact_bytes::Table<std::uint8_t>(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
}

Expected<PackedRuntimeWeightPool, std::string> PackedRuntimeWeightPool::from_table(
    artifact_bytes::Table<std::uint8_t> wire) {
  using namespace runtime_pool_impl;
  const absl::Span<const std::uint8_t> bytes(wire.data(), wire.size());
  if (!is_wpl3(bytes)) return Err(kNeedsWpl3);
  PackedRuntimeWeightPool pool;
  std::size_t pos = 4;
  auto sets = pooled_take_var_u32(bytes, pos);
  if (!sets) return Err(std::move(sets.error()));
  // Every body costs at least its length byte.
  pool.token_spans_.reserve(std::min<std::size_t>(*sets, bytes.size() - pos));
  for (std::uint32_t i = 0; i < *sets; ++i) {
    auto body = take_body(bytes, pos, kSetBody);
    if (!body) return Err(std::move(body.error()));
    if (body->first > kPoolViewU32Max) return Err("packed Weight-pool offset exceeds u32");
    pool.token_spans_.push_back(
        {static_cast<std::uint32_t>(body->first), static_cast<std::uint32_t>(body->second - body->first)});
    pos = body->second;
  }
  auto weights = pooled_take_var_u32(bytes, pos);
  if (!weights) return Err(std::move(weights.error()));
  pool.weight_spans_.reserve(std::min<std::size_t>(*weights, bytes.size() - pos));
  for (std::uint32_t i = 0; i < *weights; ++i) {
    auto body = take_body(bytes, pos, kWeightBody);
    if (!body) return Err(std::move(body.error()));
    const auto [start, end] = *body;
    if (start == end) return Err("truncated packed Weight-pool tag");
    PackedRuntimeWeightSpan span;
    if (bytes[start] == 0) {
      std::size_t at = start + 1;
      auto e = pooled_take_var_u32(bytes.subspan(0, end), at);
      if (!e) return Err(std::move(e.error()));
      span.entry_count = *e;
    } else if (bytes[start] == 1) {
      if (end - start != 1) return Err("trailing bytes in packed full weight");
      span.full = true;
    } else {
      return Err("invalid packed Weight-pool tag");
    }
    if (start > kPoolViewU32Max) return Err("packed Weight-pool offset exceeds u32");
    span.body_start = static_cast<std::uint32_t>(start);
    span.body_len = static_cast<std::uint32_t>(end - start);
    pool.weight_spans_.push_back(span);
    pos = end;
  }
  if (pos != bytes.size()) return Err("trailing bytes in packed Weight pool");
  pool.token_spans_.shrink_to_fit();
  pool.weight_spans_.shrink_to_fit();
  pool.wire_ = std::move(wire);
  return pool;
}

Expected<std::uint32_t, std::string> PackedRuntimeWeightPool::peek_weight_count(absl::Span<const std::uint8_t> bytes) {
  using namespace runtime_pool_impl;
  if (!is_wpl3(bytes)) return Err(kNeedsWpl3);
  std::size_t pos = 4;
  auto sets = pooled_take_var_u32(bytes, pos);
  if (!sets) return Err(std::move(sets.error()));
  auto bodies = pooled_take_length_prefixed_slices(bytes, pos, *sets, "Weight-pool token set");
  if (!bodies) return Err(std::move(bodies.error()));
  return pooled_take_var_u32(bytes, pos);
}

std::optional<PackedRuntimePoolTokenSetRef> PackedRuntimeWeightPool::token_set(std::uint64_t index) const {
  using namespace runtime_pool_impl;
  if (index >= token_spans_.size()) return std::nullopt;
  const PackedRuntimeTokenSpan& s = token_spans_[index];
  if (std::uint64_t{s.start} + s.len > wire_.size()) return std::nullopt;
  return PackedRuntimePoolTokenSetRef(absl::Span<const std::uint8_t>(wire_.data() + s.start, s.len),
                                      static_cast<std::uint32_t>(index));
}

namespace runtime_pool_impl {

// The cursor over weight `index`'s entries, or none for a full weight or a
// body that leaves the blob.
std::optional<EntryCursor> entry_cursor(const artifact_bytes::Table<std::uint8_t>& wire,
                                        const PackedRuntimeWeightSpan& span) {
  if (span.full || std::uint64_t{span.body_start} + span.body_len > wire.size()) return std::nullopt;
  EntryCursor c{absl::Span<const std::uint8_t>(wire.data() + span.body_start, span.body_len)};
  std::uint64_t e;
  if (!detail::pool_take_var(c.body, c.pos, 5, 0x0F, e)) return std::nullopt;
  c.left = e;
  return c;
}

}  // namespace runtime_pool_impl

std::vector<PackedRuntimePoolEntry> PackedRuntimePoolWeightRef::entries() const {
  using namespace runtime_pool_impl;
  QUENLOR_INVARIANT(index < pool->weight_spans_.size(), "pooled Weight index out of bounds");
  std::vector<PackedRuntimePoolEntry> out;
  std::optional<EntryCursor> c = entry_cursor(pool->wire_, pool->weight_spans_[index]);
  if (!c) return out;
  // At least three bytes per entry after the count.
  out.reserve(std::min<std::uint64_t>(c->left, (c->body.size() - c->pos) / 3));
  std::uint32_t start, end;
  std::uint64_t set;
  while (c->take(start, end, set)) {
    std::optional<PackedRuntimePoolTokenSetRef> tokens = pool->token_set(set);
    if (!tokens) break;
    out.push_back({start, end, *tokens});
  }
  return out;
}

std::optional<PackedRuntimePoolTokenSetRef> PackedRuntimePoolWeightRef::token_set_for_tsid(std::uint32_t tsid) const {
  using namespace runtime_pool_impl;
  QUENLOR_INVARIANT(index < pool->weight_spans_.size(), "pooled Weight index out of bounds");
  std::optional<EntryCursor> c = entry_cursor(pool->wire_, pool->weight_spans_[index]);
  if (!c) return std::nullopt;
  std::uint32_t start, end;
  std::uint64_t set;
  while (c->take(start, end, set)) {
    if (tsid < start) return std::nullopt;
    if (tsid <= end) return pool->token_set(set);
  }
  return std::nullopt;
}

}  // namespace quenlor::weight

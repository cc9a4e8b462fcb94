// The weight pool codec; see pooled_codec.h.
//
// Reading cuts every section into body slices first (one sequential pass
// over the framing) and then decodes the slices independently, which is
// what lets a large section decode on the pool with results kept in body
// order. Formats 2 and 3 test for trailing bytes before any weight body is
// decoded, so that fault wins over a bad body.
#include "quenlor/weight/pooled_codec.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "oneapi/tbb/task_arena.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/ordered_decode.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weight/runtime_pool.h"
#include "switches.h"

namespace quenlor::weight {
namespace pooled_codec_impl {

using Err = Unexpected<std::string>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kParallelBodiesFrom = 256;
constexpr std::uint64_t kPooledU32Max = 0xFFFFFFFFu;

void put_var(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

constexpr GapRangeMessages kWeightRanges{"overflowing packed weight range", "overflowing packed weight start",
                                         "overflowing packed weight end"};

Expected<U32Range, std::string> take_range(PoolBytes bytes, std::size_t& pos, std::uint64_t next,
                                           const GapRangeMessages& m) {
  return take_gap_range(bytes, pos, next, m, pooled_take_var_u64, pooled_take_var_u32);
}

// R ranges of one token set (the unprefixed form of format 1 as well).
Expected<DecodedPooledTokenSet, std::string> take_token_set(PoolBytes bytes, std::size_t& pos) {
  auto count = pooled_take_var_u32(bytes, pos);
  if (!count) return Err(std::move(count.error()));
  RangeSet::Ranges ranges;
  ranges.reserve(std::min<std::size_t>(*count, (bytes.size() - pos) / 2));
  std::uint64_t next = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto r = take_range(bytes, pos, next, kTokenSetGapRanges);
    if (!r) return Err(std::move(r.error()));
    if (i > 0 && r->start == next) return Err(kTouchingTokenRanges);
    ranges.push_back(*r);
    next = std::uint64_t{r->end} + 1;
  }
  return DecodedPooledTokenSet{shared_rangeset_artifact_local(RangeSet::from_canonical(std::move(ranges))), *count};
}

// Appends one entry, refusing a touching predecessor with an equal set.
Expected<bool, std::string> append_entry(TsidMap& map, const U32Range& r, const SharedTokenSet& set,
                                         std::optional<U32Range>& prev, const SharedTokenSet*& prev_set) {
  if (prev && std::uint64_t{prev->end} + 1 == r.start && **prev_set == *set) return Err(kTouchingEqualEntries);
  map.insert(r.start, r.end, set);
  prev = r;
  prev_set = &set;
  return true;
}

// E (gap, length, set index) triples of a format-1 or format-3 weight.
Expected<DecodedPooledWeight, std::string> take_weight_entries(PoolBytes bytes, std::size_t& pos, std::uint32_t count,
                                                               absl::Span<const SharedTokenSet> sets) {
  TsidMap map;
  std::uint64_t next = 0;
  std::optional<U32Range> prev;
  const SharedTokenSet* prev_set = nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto r = take_range(bytes, pos, next, kWeightRanges);
    if (!r) return Err(std::move(r.error()));
    auto id = pooled_take_var_u32(bytes, pos);
    if (!id) return Err(std::move(id.error()));
    if (*id >= sets.size()) return Err("invalid packed Weight-pool token-set index");
    auto ok = append_entry(map, *r, sets[*id], prev, prev_set);
    if (!ok) return Err(std::move(ok.error()));
    next = std::uint64_t{r->end} + 1;
  }
  return DecodedPooledWeight{finalize_weight_map_artifact_local(std::move(map)), count};
}

// Decodes every body, on the pool for large sections.
template <typename T, typename F>
Expected<std::vector<T>, std::string> decode_bodies(const std::vector<PoolBytes>& bodies, F&& decode) {
  const bool parallel = bodies.size() >= kParallelBodiesFrom && fork_safe::max_concurrency() >= 2;
  return decode_items_in_order<T, PoolBytes>(bodies, parallel, std::forward<F>(decode));
}

struct LoadFigures {
  std::size_t bytes = 0;
  std::uint64_t token_sets = 0, token_ranges = 0, geometries = 0, weights = 0, weight_entries = 0;
  double token_sets_ms = 0, weights_ms = 0;
};

void print_profile(const char* format, const LoadFigures& f, bool with_geometries) {
  std::string head = "[quenlor/profile][pooled_weight_load] ";
  if (format != nullptr) head += std::string("format=") + format + " ";
  if (with_geometries) {
    std::fprintf(stderr,
                 "%sbytes=%zu token_sets=%llu token_ranges=%llu geometries=%llu weights=%llu weight_entries=%llu "
                 "token_sets_ms=%.3f weights_ms=%.3f\n",
                 head.c_str(), f.bytes, static_cast<unsigned long long>(f.token_sets),
                 static_cast<unsigned long long>(f.token_ranges), static_cast<unsigned long long>(f.geometries),
                 static_cast<unsigned long long>(f.weights), static_cast<unsigned long long>(f.weight_entries),
                 f.token_sets_ms, f.weights_ms);
  } else {
    std::fprintf(stderr,
                 "%sbytes=%zu token_sets=%llu token_ranges=%llu weights=%llu weight_entries=%llu token_sets_ms=%.3f "
                 "weights_ms=%.3f\n",
                 head.c_str(), f.bytes, static_cast<unsigned long long>(f.token_sets),
                 static_cast<unsigned long long>(f.token_ranges), static_cast<unsigned long long>(f.weights),
                 static_cast<unsigned long long>(f.weight_entries), f.token_sets_ms, f.weights_ms);
  }
}

// Why a varint of at most `max_bytes` bytes at `pos` did not read: the input
// ends inside it, or its last byte carries bits the type lacks.
std::string pooled_var_failure(PoolBytes bytes, std::size_t pos, int max_bytes, const char* overflow) {
  for (int k = 0; k < max_bytes; ++k) {
    if (pos + k >= bytes.size()) break;
    if (k == max_bytes - 1) return overflow;
    if (bytes[pos + k] < 0x80) break;
  }
  return "truncated packed Weight-pool varint";
}

// The decoded bodies' values in order: each body's declared piece count is
// added to `pieces`, and `values` becomes the number of bodies.
template <typename Decoded, typename Value>
Expected<std::vector<Value>, std::string> collect_decoded(Expected<std::vector<Decoded>, std::string> decoded,
                                                          Value Decoded::*value, std::uint32_t Decoded::*piece_count,
                                                          std::uint64_t& pieces, std::uint64_t& values) {
  if (!decoded) return Err(std::move(decoded.error()));
  std::vector<Value> out;
  out.reserve(decoded->size());
  for (Decoded& d : *decoded) {
    pieces += d.*piece_count;
    out.push_back(std::move(d.*value));
  }
  values = out.size();
  return out;
}

// Token sets of formats 2 and 3: count, bodies, decode.
Expected<std::vector<SharedTokenSet>, std::string> take_pooled_sets(PoolBytes bytes, std::size_t& pos,
                                                                    LoadFigures& f) {
  auto count = pooled_take_var_u32(bytes, pos);
  if (!count) return Err(std::move(count.error()));
  auto bodies = pooled_take_length_prefixed_slices(bytes, pos, *count, "Weight-pool token set");
  if (!bodies) return Err(std::move(bodies.error()));
  return collect_decoded(decode_bodies<DecodedPooledTokenSet>(*bodies, decode_pooled_token_set_v2),
                         &DecodedPooledTokenSet::set, &DecodedPooledTokenSet::range_count, f.token_ranges,
                         f.token_sets);
}

Expected<std::vector<Weight>, std::string> collect_weights(Expected<std::vector<DecodedPooledWeight>, std::string> d,
                                                           LoadFigures& f) {
  return collect_decoded(std::move(d), &DecodedPooledWeight::weight, &DecodedPooledWeight::entry_count,
                         f.weight_entries, f.weights);
}

// The result of a body whose tag is not 0 (tag 0 gives none).
std::optional<Expected<DecodedPooledWeight, std::string>> full_or_bad_tag(PoolBytes body) {
  if (body.empty()) return Err("truncated packed Weight-pool tag");
  if (body[0] == 1) {
    if (body.size() != 1) return Err("trailing bytes in packed full weight");
    return DecodedPooledWeight{Weight::all(), 0};
  }
  if (body[0] != 0) return Err("invalid packed Weight-pool tag");
  return std::nullopt;
}

}  // namespace pooled_codec_impl

Expected<std::uint32_t, std::string> pooled_take_var_u32(PoolBytes bytes, std::size_t& pos) {
  using namespace pooled_codec_impl;
  std::uint64_t v;
  if (detail::pool_take_var(bytes, pos, 5, 0x0F, v)) return static_cast<std::uint32_t>(v);
  return Err(pooled_var_failure(bytes, pos, 5, "overflowing packed Weight-pool u32 varint"));
}

Expected<std::uint64_t, std::string> pooled_take_var_u64(PoolBytes bytes, std::size_t& pos) {
  using namespace pooled_codec_impl;
  std::uint64_t v;
  if (detail::pool_take_var(bytes, pos, 10, 0x01, v)) return v;
  return Err(pooled_var_failure(bytes, pos, 10, "overflowing packed Weight-pool u64 varint"));
}

Expected<std::vector<PoolBytes>, std::string> pooled_take_length_prefixed_slices(PoolBytes bytes, std::size_t& pos,
                                                                                 std::uint32_t count,
                                                                                 const char* label) {
  using namespace pooled_codec_impl;
  std::vector<PoolBytes> out;
  // Each body costs at least its one length byte.
  out.reserve(std::min<std::size_t>(count, bytes.size() - std::min(pos, bytes.size())));
  for (std::uint32_t i = 0; i < count; ++i) {
    auto len = pooled_take_var_u32(bytes, pos);
    if (!len) return Err(std::move(len.error()));
    if (pos > SIZE_MAX - *len) return Err(std::string("overflowing packed ") + label + " length");
    if (pos + *len > bytes.size()) return Err(std::string("truncated packed ") + label);
    out.push_back(bytes.subspan(pos, *len));
    pos += *len;
  }
  return out;
}

Expected<DecodedPooledTokenSet, std::string> decode_pooled_token_set_v2(PoolBytes body) {
  using namespace pooled_codec_impl;
  std::size_t pos = 0;
  auto set = take_token_set(body, pos);
  if (set && pos != body.size()) return Err("trailing bytes in packed token set");
  return set;
}

Expected<PooledGeometry, std::string> decode_pooled_geometry_v2(PoolBytes body) {
  using namespace pooled_codec_impl;
  std::size_t pos = 0;
  auto count = pooled_take_var_u32(body, pos);
  if (!count) return Err(std::move(count.error()));
  PooledGeometry out;
  out.reserve(std::min<std::size_t>(*count, (body.size() - pos) / 2));
  std::uint64_t next = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto r = take_range(body, pos, next, kGeometryGapRanges);
    if (!r) return Err(std::move(r.error()));
    out.push_back(*r);
    next = std::uint64_t{r->end} + 1;
  }
  if (pos != body.size()) return Err("trailing bytes in packed weight geometry");
  return out;
}

Expected<DecodedPooledWeight, std::string> decode_pooled_weight_v3(PoolBytes body,
                                                                  absl::Span<const SharedTokenSet> sets) {
  using namespace pooled_codec_impl;
  if (auto done = full_or_bad_tag(body)) return std::move(*done);
  std::size_t pos = 1;
  auto count = pooled_take_var_u32(body, pos);
  if (!count) return Err(std::move(count.error()));
  if (*count == 0) {
    if (pos != body.size()) return Err("trailing bytes in packed empty weight");
    return DecodedPooledWeight{Weight::empty(), 0};
  }
  auto w = take_weight_entries(body, pos, *count, sets);
  if (w && pos != body.size()) return Err("trailing bytes in packed weight");
  return w;
}

Expected<DecodedPooledWeight, std::string> decode_pooled_weight_v2(PoolBytes body,
                                                                  absl::Span<const SharedTokenSet> sets,
                                                                  absl::Span<const PooledGeometry> geometries) {
  using namespace pooled_codec_impl;
  if (auto done = full_or_bad_tag(body)) return std::move(*done);
  std::size_t pos = 1;
  auto g = pooled_take_var_u32(body, pos);
  if (!g) return Err(std::move(g.error()));
  if (*g >= geometries.size()) return Err("invalid packed Weight-pool geometry index");
  const PooledGeometry& geometry = geometries[*g];
  if (geometry.empty()) {
    if (pos != body.size()) return Err("trailing bytes in packed empty weight");
    return DecodedPooledWeight{Weight::empty(), 0};
  }
  TsidMap map;
  std::optional<U32Range> prev;
  const SharedTokenSet* prev_set = nullptr;
  for (const U32Range& r : geometry) {
    auto id = pooled_take_var_u32(body, pos);
    if (!id) return Err(std::move(id.error()));
    if (*id >= sets.size()) return Err("invalid packed Weight-pool token-set index");
    auto ok = append_entry(map, r, sets[*id], prev, prev_set);
    if (!ok) return Err(std::move(ok.error()));
  }
  if (pos != body.size()) return Err("trailing bytes in packed weight");
  return DecodedPooledWeight{finalize_weight_map_artifact_local(std::move(map)),
                             static_cast<std::uint32_t>(geometry.size())};
}

std::vector<std::uint8_t> pack_pooled_weights(absl::Span<const Weight> weights) {
  using namespace pooled_codec_impl;
  const auto sat = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  std::uint64_t total_entries = 0;
  for (const Weight& w : weights) {
    if (!w.is_full()) total_entries = sat(total_entries, w.range_entries().size());
  }
  const std::size_t set_room = static_cast<std::size_t>(std::min<std::uint64_t>(total_entries, 2 * std::uint64_t{weights.size()}));
  absl::flat_hash_map<const TokenSet*, std::uint32_t> ids;
  ids.reserve(set_room);
  std::vector<const TokenSet*> pool;
  pool.reserve(set_room);

  std::vector<std::uint8_t> bodies;
  bodies.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(sat(2 * std::uint64_t{weights.size()}, 5 * total_entries), 1u << 30)));
  std::vector<std::uint32_t> weight_ends;
  weight_ends.reserve(weights.size());
  for (const Weight& w : weights) {
    if (w.is_full()) {
      bodies.push_back(1);
    } else {
      const auto entries = w.range_entries();
      bodies.push_back(0);
      put_var(bodies, entries.size());
      std::uint64_t next = 0;
      const TokenSet* prev_set = nullptr;
      std::uint32_t prev_id = 0;
      for (const TsidMapEntry& e : entries) {
        QUENLOR_INVARIANT(e.start >= next && e.start <= e.end, "pooled weight ranges are sorted and disjoint");
        put_var(bodies, e.start - next);
        put_var(bodies, e.end - e.start);
        if (e.set.get() != prev_set) {
          auto [it, fresh] = ids.try_emplace(e.set.get(), static_cast<std::uint32_t>(pool.size()));
          if (fresh) pool.push_back(e.set.get());
          prev_set = e.set.get();
          prev_id = it->second;
        }
        put_var(bodies, prev_id);
        next = std::uint64_t{e.end} + 1;
      }
    }
    QUENLOR_INVARIANT(bodies.size() <= kPooledU32Max, "packed Weight-pool bodies must fit the WPL3 u32 length domain");
    weight_ends.push_back(static_cast<std::uint32_t>(bodies.size()));
  }

  std::vector<std::uint8_t> set_bodies;
  std::vector<std::uint32_t> set_ends;
  set_ends.reserve(pool.size());
  for (const TokenSet* set : pool) {
    put_var(set_bodies, set->range_count());
    std::uint64_t next = 0;
    for (const U32Range& r : set->ranges()) {
      QUENLOR_INVARIANT(r.start >= next && r.start <= r.end, "pooled token-set ranges are sorted and disjoint");
      put_var(set_bodies, r.start - next);
      put_var(set_bodies, r.end - r.start);
      next = std::uint64_t{r.end} + 1;
    }
    QUENLOR_INVARIANT(set_bodies.size() <= kPooledU32Max, "packed Weight-pool token-set bodies must fit u32");
    set_ends.push_back(static_cast<std::uint32_t>(set_bodies.size()));
  }

  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
      sat(sat(sat(bodies.size(), set_bodies.size()), 8 * std::uint64_t{pool.size()}), 2 * std::uint64_t{weights.size()} + 16),
      SIZE_MAX)));
  out.insert(out.end(), {'W', 'P', 'L', '3'});
  const auto put_section = [&](const std::vector<std::uint8_t>& data, const std::vector<std::uint32_t>& ends) {
    put_var(out, ends.size());
    std::uint32_t begin = 0;
    for (std::uint32_t end : ends) {
      put_var(out, end - begin);
      out.insert(out.end(), data.begin() + begin, data.begin() + end);
      begin = end;
    }
  };
  put_section(set_bodies, set_ends);
  put_section(bodies, weight_ends);
  return out;
}

Expected<std::vector<Weight>, std::string> unpack_pooled_weights(PoolBytes bytes) {
  using namespace pooled_codec_impl;
  if (bytes.size() >= 4) {
    if (std::memcmp(bytes.data(), "WPL3", 4) == 0) return unpack_pooled_weights_v3(bytes);
    if (std::memcmp(bytes.data(), "WPL2", 4) == 0) return unpack_pooled_weights_v2(bytes);
    if (std::memcmp(bytes.data(), "WPL1", 4) == 0) return unpack_pooled_weights_v1(bytes);
  }
  return Err("invalid packed Weight-pool header");
}

namespace pooled_codec_impl {

// Formats 2 and 3: sets, (format 2) geometries, weights; the geometries'
// decoding time is counted in neither figure.
Expected<std::vector<Weight>, std::string> unpack_prefixed(PoolBytes bytes, bool v2) {
  const bool profile = Settings::read().profile_serialization;
  auto t = Clock::now();
  LoadFigures f;
  f.bytes = bytes.size();
  std::size_t pos = 4;
  auto sets = take_pooled_sets(bytes, pos, f);
  if (!sets) return Err(std::move(sets.error()));
  if (profile) f.token_sets_ms = ms_since(t);
  std::vector<PooledGeometry> geometries;
  if (v2) {
    auto count = pooled_take_var_u32(bytes, pos);
    if (!count) return Err(std::move(count.error()));
    auto bodies = pooled_take_length_prefixed_slices(bytes, pos, *count, "Weight-pool geometry");
    if (!bodies) return Err(std::move(bodies.error()));
    auto decoded = decode_bodies<PooledGeometry>(*bodies, decode_pooled_geometry_v2);
    if (!decoded) return Err(std::move(decoded.error()));
    geometries = std::move(*decoded);
    f.geometries = geometries.size();
  }
  t = Clock::now();
  auto count = pooled_take_var_u32(bytes, pos);
  if (!count) return Err(std::move(count.error()));
  auto bodies = pooled_take_length_prefixed_slices(bytes, pos, *count, "Weight-pool weight");
  if (!bodies) return Err(std::move(bodies.error()));
  if (pos != bytes.size()) return Err("trailing bytes in packed Weight pool");
  auto weights = collect_weights(decode_bodies<DecodedPooledWeight>(*bodies,
                                                                     [&](PoolBytes b) {
                                                                       return v2 ? decode_pooled_weight_v2(b, *sets,
                                                                                                           geometries)
                                                                                 : decode_pooled_weight_v3(b, *sets);
                                                                     }),
                                 f);
  if (weights && profile) {
    f.weights_ms = ms_since(t);
    print_profile(v2 ? "WPL2" : "WPL3", f, v2);
  }
  return weights;
}

}  // namespace pooled_codec_impl

Expected<std::vector<Weight>, std::string> unpack_pooled_weights_v3(PoolBytes bytes) {
  using namespace pooled_codec_impl;
  return unpack_prefixed(bytes, false);
}

Expected<std::vector<Weight>, std::string> unpack_pooled_weights_v2(PoolBytes bytes) {
  using namespace pooled_codec_impl;
  return unpack_prefixed(bytes, true);
}

Expected<std::vector<Weight>, std::string> unpack_pooled_weights_v1(PoolBytes bytes) {
  using namespace pooled_codec_impl;
  const bool profile = Settings::read().profile_serialization;
  auto t = Clock::now();
  LoadFigures f;
  f.bytes = bytes.size();
  std::size_t pos = 4;
  auto scount = pooled_take_var_u32(bytes, pos);
  if (!scount) return Err(std::move(scount.error()));
  std::vector<SharedTokenSet> sets;
  sets.reserve(std::min<std::size_t>(*scount, bytes.size() - pos));
  for (std::uint32_t i = 0; i < *scount; ++i) {
    auto set = take_token_set(bytes, pos);
    if (!set) return Err(std::move(set.error()));
    f.token_ranges += set->range_count;
    sets.push_back(std::move(set->set));
  }
  f.token_sets = sets.size();
  if (profile) f.token_sets_ms = ms_since(t);
  t = Clock::now();
  auto wcount = pooled_take_var_u32(bytes, pos);
  if (!wcount) return Err(std::move(wcount.error()));
  std::vector<Weight> out;
  out.reserve(std::min<std::size_t>(*wcount, bytes.size() - pos));
  for (std::uint32_t i = 0; i < *wcount; ++i) {
    if (pos >= bytes.size()) return Err("truncated packed Weight-pool tag");
    const std::uint8_t tag = bytes[pos++];
    if (tag == 1) {
      out.push_back(Weight::all());
      continue;
    }
    if (tag != 0) return Err("invalid packed Weight-pool tag");
    auto count = pooled_take_var_u32(bytes, pos);
    if (!count) return Err(std::move(count.error()));
    f.weight_entries += *count;
    if (*count == 0) {
      out.push_back(Weight::empty());
      continue;
    }
    auto w = take_weight_entries(bytes, pos, *count, sets);
    if (!w) return Err(std::move(w.error()));
    out.push_back(std::move(w->weight));
  }
  if (pos != bytes.size()) return Err("trailing bytes in packed Weight pool");
  f.weights = out.size();
  if (profile) {
    f.weights_ms = ms_since(t);
    print_profile(nullptr, f, false);
  }
  return out;
}

}  // namespace quenlor::weight

// The item reader and item decoders of "DWP6", and the inventory slot; see
// packed_dwp6.h.
//
// Each decoder starts its own cursor at 0 on the body it is given, fails on
// the first fault, and requires the cursor to end exactly at the body's end.
// They share nothing and run on any thread.
#include <algorithm>
#include <optional>

#include "absl/container/inlined_vector.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weight/pooled_codec.h"
#include "automata/packed/token_set_chunk_walk.h"
#include "quenlor/weighted_automata/packed_dwp6.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"
#include "quenlor/weighted_automata/packed_varint.h"

namespace quenlor::weighted_automata {
namespace dwp6_items {

using Err = Unexpected<std::string>;
constexpr std::uint64_t kItemU32Max = 0xFFFFFFFFu;

using artifact_bytes::unzigzag;

thread_local std::optional<PackedDwaTokenSetInventory> t_inventory_slot;

}  // namespace dwp6_items


Expected<std::vector<PackedBytes>, std::string> take_length_prefixed_slices(PackedBytes bytes, std::size_t& pos,
                                                                            std::uint32_t count, const char* kind) {
  std::vector<PackedBytes> out;
  // Each item costs at least its one length byte.
  out.reserve(std::min<std::size_t>(count, bytes.size() - std::min(pos, bytes.size())));
  for (std::uint32_t i = 0; i < count; ++i) {
    auto len = take_var_u32(bytes, pos);
    if (!len) return dwp6_items::Err(std::move(len.error()));
    if (pos > SIZE_MAX - *len) return dwp6_items::Err(std::string("overflowing packed DWA ") + kind + " length");
    if (pos + *len > bytes.size()) return dwp6_items::Err(std::string("truncated packed DWA ") + kind);
    out.push_back(bytes.subspan(pos, *len));
    pos += *len;
  }
  return out;
}

Expected<std::vector<PackedTokenSetItem>, std::string> decode_packed_token_set_chunk(PackedBytes body) {
  std::vector<PackedTokenSetItem> out;
  auto walked = walk_token_set_chunk(body, [&](absl::Span<const RangeU32> ranges, std::uint32_t spans) {
    weight::RangeSet::Ranges set;
    set.reserve(ranges.size());
    for (const RangeU32& r : ranges) set.push_back({r[0], r[1]});
    out.push_back({weight::shared_rangeset_artifact_local(weight::RangeSet::from_canonical(std::move(set))), spans});
    return std::optional<std::string>();
  });
  if (!walked) return dwp6_items::Err(std::move(walked.error()));
  return out;
}

Expected<PackedGeometry, std::string> decode_packed_weight_geometry(PackedBytes body) {
  std::size_t pos = 0;
  auto count = take_var_u32(body, pos);
  if (!count) return dwp6_items::Err(std::move(count.error()));
  PackedGeometry out;
  out.reserve(std::min<std::size_t>(*count, (body.size() - pos) / 2));
  std::uint64_t next = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto r = weight::take_gap_range(body, pos, next, weight::kGeometryGapRanges, take_var_u64, take_var_u32);
    if (!r) return dwp6_items::Err(std::move(r.error()));
    out.push_back({r->start, r->end});
    next = std::uint64_t{r->end} + 1;
  }
  if (pos != body.size()) return dwp6_items::Err("trailing bytes in packed weight geometry");
  return out;
}

Expected<Weight, std::string> decode_packed_weight(PackedBytes body, absl::Span<const PackedTokenSetItem> sets,
                                                   absl::Span<const PackedGeometry> geometries) {
  if (body.empty()) return dwp6_items::Err("truncated packed DWA weight tag");
  if (body[0] == 1) {
    if (body.size() != 1) return dwp6_items::Err("trailing bytes in packed DWA full weight");
    return Weight::all();
  }
  if (body[0] != 0) return dwp6_items::Err("invalid packed DWA weight tag");
  std::size_t pos = 1;
  auto g = take_var_u32(body, pos);
  if (!g) return dwp6_items::Err(std::move(g.error()));
  if (*g >= geometries.size()) return dwp6_items::Err("invalid packed DWA weight-geometry index");
  const PackedGeometry& geometry = geometries[*g];
  if (geometry.empty()) {
    if (pos != body.size()) return dwp6_items::Err("trailing bytes in packed DWA empty weight");
    return Weight::empty();
  }
  absl::InlinedVector<std::uint32_t, 16> ids;
  ids.reserve(geometry.size());
  for (std::size_t i = 0; i < geometry.size(); ++i) {
    auto id = take_var_u32(body, pos);
    if (!id) return dwp6_items::Err(std::move(id.error()));
    if (*id >= sets.size()) return dwp6_items::Err("invalid packed DWA token-set index");
    ids.push_back(*id);
  }
  if (pos != body.size()) return dwp6_items::Err("trailing bytes in packed DWA weight body");
  weight::TsidMap map;
  for (std::size_t i = 0; i < geometry.size(); ++i) {
    const weight::SharedTokenSet& set = sets[ids[i]].set;
    if (i > 0 && std::uint64_t{geometry[i - 1][1]} + 1 == geometry[i][0] && *sets[ids[i - 1]].set == *set) {
      return dwp6_items::Err(weight::kTouchingEqualEntries);
    }
    map.insert(geometry[i][0], geometry[i][1], set);
  }
  return weight::finalize_weight_map_artifact_local(std::move(map));
}

Expected<DwaRowMap, std::string> decode_packed_transition_row(PackedBytes body, absl::Span<const Weight> weights,
                                                              std::uint32_t state_count) {
  std::size_t pos = 0;
  auto count = take_var_u32(body, pos);
  if (!count) return dwp6_items::Err(std::move(count.error()));
  DwaRowMap row;
  std::int64_t label = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto delta = take_var_u64(body, pos);
    if (!delta) return dwp6_items::Err(std::move(delta.error()));
    std::int64_t next;
    if (__builtin_add_overflow(i == 0 ? 0 : label, dwp6_items::unzigzag(*delta), &next) || next < INT32_MIN ||
        next > INT32_MAX) {
      return dwp6_items::Err("overflowing packed DWA label");
    }
    if (i > 0 && next <= label) return dwp6_items::Err("packed DWA transition labels are not strictly increasing");
    label = next;
    auto target = take_var_u32(body, pos);
    if (!target) return dwp6_items::Err(std::move(target.error()));
    if (*target >= state_count) return dwp6_items::Err("invalid packed DWA target state");
    auto w = take_var_u32(body, pos);
    if (!w) return dwp6_items::Err(std::move(w.error()));
    if (*w >= weights.size()) return dwp6_items::Err("invalid packed DWA weight index");
    row.emplace_hint(row.end(), static_cast<std::int32_t>(label), DwaArc{*target, weights[*w]});
  }
  if (pos != body.size()) return dwp6_items::Err("trailing bytes in packed DWA transition-row body");
  return row;
}

Expected<std::vector<std::int32_t>, std::string> decode_packed_label_sequence(PackedBytes body) {
  std::size_t pos = 0;
  auto count = take_var_u32(body, pos);
  if (!count) return dwp6_items::Err(std::move(count.error()));
  std::vector<std::int32_t> out;
  out.reserve(std::min<std::size_t>(*count, body.size() - pos));
  std::int64_t prev = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto delta = take_var_u64(body, pos);
    if (!delta) return dwp6_items::Err(std::move(delta.error()));
    if (__builtin_add_overflow(prev, dwp6_items::unzigzag(*delta), &prev) || prev < INT32_MIN || prev > INT32_MAX) {
      return dwp6_items::Err("overflowing packed DWA label sequence");
    }
    out.push_back(static_cast<std::int32_t>(prev));
  }
  if (pos != body.size()) return dwp6_items::Err("trailing bytes in packed DWA label sequence");
  return out;
}

Expected<std::vector<std::uint32_t>, std::string> decode_packed_u32_sequence(PackedBytes body, const char* kind) {
  const std::string k(kind);
  if (body.empty()) return dwp6_items::Err("truncated packed DWA " + k + " sequence mode");
  const std::uint8_t mode = body[0];
  std::size_t pos = 1;
  auto count = take_var_u32(body, pos);
  if (!count) return dwp6_items::Err(std::move(count.error()));
  if (mode > 1) return dwp6_items::Err("invalid packed DWA " + k + " sequence mode");
  std::vector<std::uint32_t> out;
  out.reserve(std::min<std::size_t>(*count, body.size() - pos));
  std::int64_t prev = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    if (mode == 0) {
      auto v = take_var_u32(body, pos);
      if (!v) return dwp6_items::Err(std::move(v.error()));
      out.push_back(*v);
      continue;
    }
    auto delta = take_var_u64(body, pos);
    if (!delta) return dwp6_items::Err(std::move(delta.error()));
    if (__builtin_add_overflow(prev, dwp6_items::unzigzag(*delta), &prev) || prev < 0 ||
        prev > static_cast<std::int64_t>(dwp6_items::kItemU32Max)) {
      return dwp6_items::Err("overflowing packed DWA " + k + " sequence");
    }
    out.push_back(static_cast<std::uint32_t>(prev));
  }
  if (pos != body.size()) return dwp6_items::Err("trailing bytes in packed DWA " + k + " sequence");
  return out;
}

void install_packed_decode_token_set_inventory(PackedDwaTokenSetInventory inventory) {
  dwp6_items::t_inventory_slot = std::move(inventory);
}

std::optional<PackedDwaTokenSetInventory> take_packed_decode_token_set_inventory() {
  return std::exchange(dwp6_items::t_inventory_slot, std::nullopt);
}

}  // namespace quenlor::weighted_automata

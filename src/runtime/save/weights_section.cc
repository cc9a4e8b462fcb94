#include "runtime/save/weights_section.h"

#include <limits>
#include <utility>

#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/pooled_codec.h"
#include "quenlor/weight/weight_serde.h"
#include "runtime/artifact/record_io.h"
#include "runtime/static_mask/packed_non_dwa_weights.h"

namespace quenlor::runtime::save {
namespace {

using artifact::record_io::read_count;
using artifact::record_io::read_u32;
using artifact::record_io::RecordReadError;
using artifact::record_io::take;
using static_mask::StaticMaskTables;

constexpr const char* kKeysNotAscending = "non-DWA weight map keys are not ascending";

void write_weight_id(lexer::RecordWriter& out, const weight::Weight& w) {
  const auto written = weight::write_weight(out, w);
  QUENLOR_INVARIANT(written.has_value(), "Constraint core serialization should succeed");
}

template <typename Map>
void write_single_map(const Map& map, lexer::RecordWriter& out) {
  out.u64(map.size());
  for (const auto& [key, w] : map) {
    out.u32(static_cast<std::uint32_t>(key));
    write_weight_id(out, w);
  }
}

// Keys as their u32 bits; `Key` orders them.
template <typename Key, typename Map, typename ReadValue>
void read_map(lexer::RecordReader& in, Map& map, std::size_t min_value_bytes, ReadValue&& read_value) {
  map.clear();
  const std::size_t count = read_count(in, 4 + min_value_bytes);
  for (std::size_t i = 0; i < count; ++i) {
    const Key key = static_cast<Key>(read_u32(in));
    if (!map.empty() && !(std::prev(map.end())->first < key)) throw RecordReadError{kKeysNotAscending};
    map.emplace_hint(map.end(), key, read_value());
  }
}

weight::Weight read_one(lexer::RecordReader& in) { return take(weight::read_weight(in)); }

}  // namespace

std::vector<weight::Weight> non_dwa_weight_save_pool(const StaticMaskTables& tables) {
  if (tables.packed_non_dwa_weights) return {};
  return static_mask::constraint_serialized_weight_pool_with_ids(tables).pool;
}

std::vector<std::uint8_t> encode_non_dwa_weights_section(const StaticMaskTables& tables,
                                                         std::span<const weight::Weight> pool) {
  if (tables.packed_non_dwa_weights) {
    const artifact_bytes::Table<std::uint8_t>& wire = tables.packed_non_dwa_weights->pool->wire();
    return std::vector<std::uint8_t>(wire.data(), wire.data() + wire.size());
  }
  return weight::pack_pooled_weights(absl::Span<const weight::Weight>(pool.data(), pool.size()));
}

NonDwaWeightEncodeScope::NonDwaWeightEncodeScope(const StaticMaskTables& tables,
                                                 std::span<const weight::Weight> pool) {
  if (std::optional<std::vector<std::uint32_t>> ids = static_mask::packed_constraint_serialized_weight_ids(tables)) {
    weight::begin_pooled_weight_serde_encode_ids(std::move(*ids));
  } else {
    weight::begin_pooled_weight_serde_encode(absl::Span<const weight::Weight>(pool.data(), pool.size()));
  }
}

NonDwaWeightEncodeScope::~NonDwaWeightEncodeScope() { weight::end_pooled_weight_serde_encode(); }

void write_top_accept_weight_maps(const StaticMaskTables& tables, lexer::RecordWriter& out) {
  write_single_map(tables.parser_top_accept, out);
  out.u64(tables.parser_top_accept_parts.size());
  for (const auto& [key, parts] : tables.parser_top_accept_parts) {
    out.u32(static_cast<std::uint32_t>(key));
    out.u64(parts.size());
    for (const weight::Weight& w : parts) write_weight_id(out, w);
  }
  write_single_map(tables.direct_regular_l1_complete_by_terminal, out);
}

void write_possible_match_weight_map(const StaticMaskTables& tables, lexer::RecordWriter& out) {
  write_single_map(tables.possible_matches, out);
}

NonDwaWeightDecodeScope::NonDwaWeightDecodeScope(std::uint32_t pool_weights) {
  weight::begin_pooled_weight_serde_deferred_decode(pool_weights);
}

NonDwaWeightDecodeScope::~NonDwaWeightDecodeScope() { weight::end_pooled_weight_serde_decode(); }

std::vector<std::uint32_t> NonDwaWeightDecodeScope::take_ids() { return weight::take_pooled_weight_serde_deferred_ids(); }

void read_top_accept_weight_maps(lexer::RecordReader& in, StaticMaskTables& tables) {
  read_map<std::int32_t>(in, tables.parser_top_accept, 4, [&] { return read_one(in); });
  read_map<std::int32_t>(in, tables.parser_top_accept_parts, 8, [&] {
    std::vector<weight::Weight> parts(read_count(in, 4));
    for (weight::Weight& w : parts) w = read_one(in);
    return parts;
  });
  read_map<std::uint32_t>(in, tables.direct_regular_l1_complete_by_terminal, 4, [&] { return read_one(in); });
}

void read_possible_match_weight_map(lexer::RecordReader& in, StaticMaskTables& tables) {
  read_map<std::uint32_t>(in, tables.possible_matches, 4, [&] { return read_one(in); });
}

}  // namespace quenlor::runtime::save

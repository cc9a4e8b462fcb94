#include "runtime/save/weights_section.h"

#include <exception>
#include <iterator>
#include <limits>
#include <utility>

#include "quenlor/artifact_bytes/table.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/pooled_codec.h"
#include "quenlor/weight/weight_serde.h"
#include "runtime/artifact/record_io.h"
#include "runtime/static_mask/packed/packed_non_dwa_weights.h"

namespace quenlor::runtime::save {
namespace {

namespace record_io = artifact::record_io;
using static_mask::StaticMaskTables;

constexpr const char* kKeysNotAscending = "non-DWA weight map keys are not ascending";

void write_weight_id(base::RecordWriter& out, const weight::Weight& w) {
  const auto written = weight::write_weight(out, w);
  QUENLOR_INVARIANT(written.has_value(), "Constraint core serialization should succeed");
}

template <typename Map>
void write_single_map(const Map& map, base::RecordWriter& out) {
  out.u64(map.size());
  for (const auto& [key, w] : map) {
    out.u32(static_cast<std::uint32_t>(key));
    write_weight_id(out, w);
  }
}

// Keys as their u32 bits; `Key` orders them.
template <typename Key, typename Map, typename ReadValue>
void read_map(base::RecordReader& in, Map& map, std::size_t min_value_bytes, ReadValue&& read_value) {
  map.clear();
  const std::size_t count = record_io::read_count(in, 4 + min_value_bytes);
  for (std::size_t i = 0; i < count; ++i) {
    const Key key = static_cast<Key>(record_io::read_u32(in));
    if (!map.empty() && !(std::prev(map.end())->first < key)) throw record_io::RecordReadError{kKeysNotAscending};
    map.emplace_hint(map.end(), key, read_value());
  }
}

weight::Weight read_one(base::RecordReader& in) { return record_io::take(weight::read_weight(in)); }

enum class IdRun : std::uint8_t { Head, Tail };

// The pooled encode context of one writer, closed on every exit. With the
// packed form its ids are the run of the packed id list the writer's maps
// take: the first three maps, or the possible matches.
class EncodeScope {
 public:
  EncodeScope(const StaticMaskTables& tables, std::span<const weight::Weight> pool, IdRun run) {
    if (std::optional<std::vector<std::uint32_t>> ids = static_mask::packed_constraint_serialized_weight_ids(tables)) {
      const std::size_t tail = tables.possible_matches.size();
      QUENLOR_INVARIANT(tail <= ids->size(), "packed Weight encode visitation count mismatch");
      const auto split = ids->end() - static_cast<std::ptrdiff_t>(tail);
      std::vector<std::uint32_t> part =
          run == IdRun::Head ? std::vector<std::uint32_t>(ids->begin(), split) : std::vector<std::uint32_t>(split, ids->end());
      weight::begin_pooled_weight_serde_encode_ids(std::move(part));
    } else {
      weight::begin_pooled_weight_serde_encode(absl::Span<const weight::Weight>(pool.data(), pool.size()));
    }
  }
  // Closing checks that every packed id was written; that check may stop
  // the save, except while a stop is already under way.
  ~EncodeScope() noexcept(false) {
    if (std::uncaught_exceptions() == 0) {
      weight::end_pooled_weight_serde_encode();
      return;
    }
    try {
      weight::end_pooled_weight_serde_encode();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the first stop is the one reported
    }
  }
  EncodeScope(const EncodeScope&) = delete;
  EncodeScope& operator=(const EncodeScope&) = delete;
};

// The deferred decode state of one reader: its ids are appended on every
// exit that returns normally; a throw leaves `ids` as it was.
class DecodeScope {
 public:
  DecodeScope(std::uint32_t pool_weights, std::vector<std::uint32_t>& ids) : ids_(ids) {
    weight::begin_pooled_weight_serde_deferred_decode(pool_weights);
  }
  ~DecodeScope() {
    if (std::uncaught_exceptions() == 0) {
      const std::vector<std::uint32_t> read = weight::take_pooled_weight_serde_deferred_ids();
      ids_.insert(ids_.end(), read.begin(), read.end());
    } else {
      (void)weight::take_pooled_weight_serde_deferred_ids();
    }
    weight::end_pooled_weight_serde_decode();
  }
  DecodeScope(const DecodeScope&) = delete;
  DecodeScope& operator=(const DecodeScope&) = delete;

 private:
  std::vector<std::uint32_t>& ids_;
};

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

void write_top_accept_weight_maps(const StaticMaskTables& tables, std::span<const weight::Weight> pool,
                                  base::RecordWriter& out) {
  const EncodeScope scope(tables, pool, IdRun::Head);
  write_single_map(tables.parser_top_accept, out);
  out.u64(tables.parser_top_accept_parts.size());
  for (const auto& [key, parts] : tables.parser_top_accept_parts) {
    out.u32(static_cast<std::uint32_t>(key));
    out.u64(parts.size());
    for (const weight::Weight& w : parts) write_weight_id(out, w);
  }
  write_single_map(tables.direct_regular_l1_complete_by_terminal, out);
}

void write_possible_match_weight_map(const StaticMaskTables& tables, std::span<const weight::Weight> pool,
                                     base::RecordWriter& out) {
  const EncodeScope scope(tables, pool, IdRun::Tail);
  write_single_map(tables.possible_matches, out);
}

Expected<std::shared_ptr<const weight::PackedRuntimeWeightPool>, std::string> non_dwa_weight_pool_from_section(
    const artifact_bytes::Window<std::uint8_t>& section) {
  std::optional<artifact_bytes::Table<std::uint8_t>> bytes = artifact_bytes::Table<std::uint8_t>::from_window(section);
  if (!bytes) return Unexpected<std::string>("weights section lies outside the artifact");
  auto pool = weight::PackedRuntimeWeightPool::from_table(std::move(*bytes));
  if (!pool) return Unexpected<std::string>(std::move(pool.error()));
  return std::make_shared<const weight::PackedRuntimeWeightPool>(std::move(*pool));
}

void read_top_accept_weight_maps(base::RecordReader& in, std::uint32_t pool_weights, StaticMaskTables& tables,
                                 std::vector<std::uint32_t>& ids) {
  const DecodeScope scope(pool_weights, ids);
  read_map<std::int32_t>(in, tables.parser_top_accept, 4, [&] { return read_one(in); });
  read_map<std::int32_t>(in, tables.parser_top_accept_parts, 8, [&] {
    std::vector<weight::Weight> parts(record_io::read_count(in, 4));
    for (weight::Weight& w : parts) w = read_one(in);
    return parts;
  });
  read_map<std::uint32_t>(in, tables.direct_regular_l1_complete_by_terminal, 4, [&] { return read_one(in); });
}

void read_possible_match_weight_map(base::RecordReader& in, std::uint32_t pool_weights, StaticMaskTables& tables,
                                    std::vector<std::uint32_t>& ids) {
  const DecodeScope scope(pool_weights, ids);
  read_map<std::uint32_t>(in, tables.possible_matches, 4, [&] { return read_one(in); });
}

}  // namespace quenlor::runtime::save

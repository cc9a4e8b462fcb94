#include "runtime/static_mask/packed/packed_non_dwa_weights.h"

#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/str_format.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/pooled_codec.h"
#include "runtime/static_mask/packed/packed_final_masks.h"
#include "runtime/switches.h"

namespace quenlor::runtime::static_mask {
namespace {

using Err = Unexpected<std::string>;

bool checked_add(std::size_t& sum, std::size_t n) { return !__builtin_add_overflow(sum, n, &sum); }

struct IdCounts {
  std::size_t top = 0, parts = 0, direct = 0, matches = 0;
};

std::optional<IdCounts> id_counts(const StaticMaskTables& t) {
  IdCounts c{t.parser_top_accept.size(), 0, t.direct_regular_l1_complete_by_terminal.size(), t.possible_matches.size()};
  for (const auto& [key, parts] : t.parser_top_accept_parts) {
    if (!checked_add(c.parts, parts.size())) return std::nullopt;
  }
  std::size_t total = c.top;
  if (!checked_add(total, c.parts) || !checked_add(total, c.direct) || !checked_add(total, c.matches)) {
    return std::nullopt;
  }
  return c;
}

// Each key paired with the next id of its run.
template <typename Key, typename Value>
absl::btree_map<Key, std::uint32_t> single_ids(const absl::btree_map<Key, Value>& keys, const std::uint32_t* ids) {
  absl::btree_map<Key, std::uint32_t> out;
  for (const auto& [key, unused] : keys) out.emplace_hint(out.end(), key, *ids++);
  return out;
}

absl::btree_map<std::int32_t, std::vector<std::uint32_t>> part_ids(
    const absl::btree_map<std::int32_t, std::vector<weight::Weight>>& keys, const std::uint32_t* ids) {
  absl::btree_map<std::int32_t, std::vector<std::uint32_t>> out;
  for (const auto& [key, parts] : keys) {
    out.emplace_hint(out.end(), key, std::vector<std::uint32_t>(ids, ids + parts.size()));
    ids += parts.size();
  }
  return out;
}

template <typename A, typename B>
void fork_join(bool parallel, A&& a, B&& b) {
  if (parallel) {
    fork_safe::parallel_invoke(a, b);
  } else {
    a();
    b();
  }
}

template <typename Map>
const typename Map::mapped_type& packed_at(const Map& packed, const typename Map::key_type& key) {
  const auto it = packed.find(key);
  QUENLOR_INVARIANT(it != packed.end(), "packed non-DWA Weight map lacks a key of the constraint");
  return it->second;
}

std::shared_ptr<StaticMaskTables> tables_copy(const Constraint& c) {
  return std::make_shared<StaticMaskTables>(c.static_tables.static_mask_tables ? *c.static_tables.static_mask_tables : StaticMaskTables{});
}

}  // namespace

std::optional<std::size_t> non_dwa_weight_id_count(const StaticMaskTables& tables) {
  const std::optional<IdCounts> c = id_counts(tables);
  if (!c) return std::nullopt;
  return c->top + c->parts + c->direct + c->matches;
}

SerializedWeightPool constraint_serialized_weight_pool_with_ids(const StaticMaskTables& tables) {
  SerializedWeightPool out;
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> ids;
  for_each_non_dwa_weight(tables, [&](const weight::Weight& w) {
    const auto [it, fresh] = ids.try_emplace(w.ptr_key(), static_cast<std::uint32_t>(out.pool.size()));
    if (fresh) out.pool.push_back(w);
    out.ids.push_back(it->second);
  });
  return out;
}

std::optional<std::vector<std::uint32_t>> packed_constraint_serialized_weight_ids(const StaticMaskTables& tables) {
  const PackedNonDwaWeights* packed = tables.packed_non_dwa_weights.get();
  if (packed == nullptr) return std::nullopt;
  std::vector<std::uint32_t> out;
  if (const std::optional<std::size_t> n = non_dwa_weight_id_count(tables)) out.reserve(*n);
  for (const auto& [key, w] : tables.parser_top_accept) out.push_back(packed_at(packed->parser_top_accept, key));
  for (const auto& [key, parts] : tables.parser_top_accept_parts) {
    const std::vector<std::uint32_t>& ids = packed_at(packed->parser_top_accept_parts, key);
    QUENLOR_INVARIANT(ids.size() == parts.size(), "packed acceptance-part count mismatch");
    out.insert(out.end(), ids.begin(), ids.end());
  }
  for (const auto& [key, w] : tables.direct_regular_l1_complete_by_terminal) {
    out.push_back(packed_at(packed->direct_regular_l1_complete_by_terminal, key));
  }
  for (const auto& [key, w] : tables.possible_matches) out.push_back(packed_at(packed->possible_matches, key));
  return out;
}

Expected<void, std::string> attach_packed_non_dwa_weights(StaticMaskTables& tables,
                                                          std::shared_ptr<const weight::PackedRuntimeWeightPool> pool,
                                                          std::vector<std::uint32_t> ids) {
  const std::optional<IdCounts> counts = id_counts(tables);
  if (!counts) return Err("packed Weight id count overflow");
  const std::size_t expected = counts->top + counts->parts + counts->direct + counts->matches;
  if (expected != ids.size()) {
    return Err(absl::StrFormat("packed Weight id count mismatch: expected %u, found %u", expected, ids.size()));
  }
  QUENLOR_INVARIANT(pool != nullptr, "packed non-DWA Weight attach needs a pool");
  auto packed = std::make_shared<PackedNonDwaWeights>();
  packed->pool = std::move(pool);
  const std::uint32_t* top = ids.data();
  const std::uint32_t* parts = top + counts->top;
  const std::uint32_t* direct = parts + counts->parts;
  const std::uint32_t* matches = direct + counts->direct;
  const bool parallel = ids.size() >= kParallelAttachIds && fork_safe::max_concurrency() > 1;
  fork_join(
      parallel,
      [&] {
        packed->parser_top_accept = single_ids(tables.parser_top_accept, top);
        packed->parser_top_accept_parts = part_ids(tables.parser_top_accept_parts, parts);
      },
      [&] {
        fork_join(
            parallel,
            [&] {
              packed->direct_regular_l1_complete_by_terminal =
                  single_ids(tables.direct_regular_l1_complete_by_terminal, direct);
            },
            [&] { packed->possible_matches = single_ids(tables.possible_matches, matches); });
      });
  tables.packed_non_dwa_weights = std::move(packed);
  return {};
}

Expected<void, std::string> attach_packed_non_dwa_weights(Constraint& constraint,
                                                          std::shared_ptr<const weight::PackedRuntimeWeightPool> pool,
                                                          std::vector<std::uint32_t> ids) {
  std::shared_ptr<StaticMaskTables> tables = tables_copy(constraint);
  if (auto attached = attach_packed_non_dwa_weights(*tables, std::move(pool), std::move(ids)); !attached) {
    return attached;
  }
  constraint.install_static_tables(std::move(tables));
  return {};
}

namespace {

// Whether the distinct non-DWA weights hold more range entries than the
// packed pool is worth building for.
bool non_dwa_weights_large(const StaticMaskTables& tables) {
  absl::flat_hash_set<std::uintptr_t> seen;
  std::uint64_t entries = 0;
  bool large = false;
  // The walk cannot stop from inside the visitor; once large it only skips.
  for_each_non_dwa_weight(tables, [&](const weight::Weight& w) {
    if (large || !seen.insert(w.ptr_key()).second || w.is_full()) return;
    const std::uint64_t n = w.range_entries().size();
    entries = entries > UINT64_MAX - n ? UINT64_MAX : entries + n;
    large = entries > kNonDwaWeightCompactRangeEntries;
  });
  return large;
}

void pack_non_dwa_weights(StaticMaskTables& tables) {
  SerializedWeightPool pooled = constraint_serialized_weight_pool_with_ids(tables);
  std::vector<std::uint8_t> blob = weight::pack_pooled_weights(pooled.pool);
  pooled.pool.clear();
  auto pool = weight::PackedRuntimeWeightPool::from_table(artifact_bytes::Table<std::uint8_t>(std::move(blob)));
  QUENLOR_INVARIANT(pool.has_value(), "fresh packed non-DWA Weight runtime should decode");
  const auto attached = attach_packed_non_dwa_weights(
      tables, std::make_shared<const weight::PackedRuntimeWeightPool>(std::move(*pool)), std::move(pooled.ids));
  QUENLOR_INVARIANT(attached.has_value(), "fresh packed non-DWA Weight ids should match runtime maps");
}

}  // namespace

bool compact_large_non_dwa_weight_runtime(StaticMaskTables& tables) {
  if (tables.packed_non_dwa_weights || !non_dwa_weights_large(tables)) return false;
  pack_non_dwa_weights(tables);
  return true;
}

bool compact_large_non_dwa_weight_runtime(Constraint& constraint) {
  const StaticMaskTables* installed = constraint.static_tables.static_mask_tables.get();
  // Asked first of the installed tables, so that the common small case
  // copies nothing.
  if (installed == nullptr || installed->packed_non_dwa_weights || !non_dwa_weights_large(*installed)) return false;
  std::shared_ptr<StaticMaskTables> tables = tables_copy(constraint);
  pack_non_dwa_weights(*tables);
  const StaticRebuildSettings settings = StaticRebuildSettings::read();
  rebuild_packed_final_mask_cache(constraint, *tables, settings.direct_sparse_weight_buf_cache,
                                  diag::Sink::when(settings.packed_profile));
  constraint.install_static_tables(std::move(tables));
  return true;
}

Expected<void, std::string> materialize_non_dwa_weights(StaticMaskTables& tables) {
  const std::shared_ptr<const PackedNonDwaWeights> packed = std::exchange(tables.packed_non_dwa_weights, nullptr);
  if (!packed) return {};
  const artifact_bytes::Table<std::uint8_t>& wire = packed->pool->wire();
  Expected<std::vector<weight::Weight>, std::string> pool =
      weight::unpack_pooled_weights(absl::Span<const std::uint8_t>(wire.data(), wire.size()));
  if (!pool) return Err(std::move(pool.error()));
  std::optional<std::uint32_t> bad;
  auto at = [&](std::uint32_t id) -> weight::Weight {
    if (id < pool->size()) return (*pool)[id];
    if (!bad) bad = id;
    return weight::Weight::empty();
  };
  auto fail = [&] { return Err(absl::StrFormat("packed non-DWA Weight id %u is out of range", *bad)); };
  {
    absl::btree_map<std::int32_t, weight::Weight> top;
    for (const auto& [key, id] : packed->parser_top_accept) top.emplace_hint(top.end(), key, at(id));
    if (bad) return fail();
    tables.parser_top_accept = std::move(top);
  }
  {
    absl::btree_map<std::int32_t, std::vector<weight::Weight>> parts;
    for (const auto& [key, ids] : packed->parser_top_accept_parts) {
      std::vector<weight::Weight> list;
      list.reserve(ids.size());
      for (const std::uint32_t id : ids) list.push_back(at(id));
      parts.emplace_hint(parts.end(), key, std::move(list));
    }
    if (bad) return fail();
    tables.parser_top_accept_parts = std::move(parts);
  }
  {
    absl::btree_map<std::uint32_t, weight::Weight> direct;
    for (const auto& [key, id] : packed->direct_regular_l1_complete_by_terminal) {
      direct.emplace_hint(direct.end(), key, at(id));
    }
    if (bad) return fail();
    tables.direct_regular_l1_complete_by_terminal = std::move(direct);
  }
  {
    absl::btree_map<std::uint32_t, weight::Weight> matches;
    for (const auto& [key, id] : packed->possible_matches) matches.emplace_hint(matches.end(), key, at(id));
    if (bad) return fail();
    tables.possible_matches = std::move(matches);
    // The seed tables' source is a copy of the possible matches.
    tables.possible_match_weights = tables.possible_matches;
  }
  return {};
}

}  // namespace quenlor::runtime::static_mask

namespace quenlor::runtime {

Expected<void, std::string> Constraint::materialize_non_dwa_weights_for_compilation() {
  if (!static_tables.static_mask_tables || !static_tables.static_mask_tables->packed_non_dwa_weights) return {};
  auto tables = std::make_shared<static_mask::StaticMaskTables>(*static_tables.static_mask_tables);
  Expected<void, std::string> done = static_mask::materialize_non_dwa_weights(*tables);
  install_static_tables(std::move(tables));
  if (!done) return done;
  saved.serialized_artifact_cache.reset();
  return {};
}

}  // namespace quenlor::runtime

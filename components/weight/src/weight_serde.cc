// Weight forms inside records and the per-thread pooled contexts; see
// weight_serde.h.
#include "quenlor/weight/weight_serde.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/intern.h"

namespace quenlor::weight {
namespace weight_serde_impl {

using Err = Unexpected<std::string>;

struct ReadyList {
  std::vector<std::uint32_t> ids;
  std::size_t cursor = 0;
};
using IdentityMap = absl::flat_hash_map<std::uintptr_t, std::uint32_t>;

struct PooledContexts {
  std::optional<std::variant<IdentityMap, ReadyList>> encoder;
  std::optional<std::vector<Weight>> table;
  bool deferred = false;
  std::uint32_t deferred_limit = 0;
  std::vector<std::uint32_t> recorded;
};

PooledContexts& contexts() {
  thread_local PooledContexts c;
  return c;
}

}  // namespace weight_serde_impl

Expected<bool, std::string> read_record_bool(base::RecordReader& in) {
  using namespace weight_serde_impl;
  auto byte = in.u8();
  if (!byte) return Err(std::move(byte.error()));
  if (*byte > 1) return Err("invalid value: integer `" + std::to_string(*byte) + "`, expected a bool");
  return *byte == 1;
}

std::size_t record_reserve_cap(std::uint64_t count, std::size_t element_bytes) {
  using namespace weight_serde_impl;
  const std::size_t cap = std::max<std::size_t>(1, (std::size_t{1} << 20) / std::max<std::size_t>(1, element_bytes));
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

WeightSerde Weight::to_serde() const {
  using namespace weight_serde_impl;
  WeightSerde out;
  if (is_full()) {
    out.full = true;
    return out;
  }
  out.entries.reserve(range_entries().size());
  for (const TsidMapEntry& e : range_entries()) {
    WeightSerdeEntry entry{{e.start, e.end}, {}};
    entry.tokens.reserve(e.set->range_count());
    for (const U32Range& r : e.set->ranges()) entry.tokens.push_back({r.start, r.end});
    out.entries.push_back(std::move(entry));
  }
  return out;
}

Expected<Weight, std::string> weight_from_serde_entries(const std::vector<WeightSerdeEntry>& entries) {
  using namespace weight_serde_impl;
  TsidMap map;
  std::optional<std::array<std::uint32_t, 2>> prev;
  const TokenSet* prev_set = nullptr;
  for (const WeightSerdeEntry& e : entries) {
    RangeSet::Ranges ranges;
    ranges.reserve(e.tokens.size());
    for (const auto& [first, last] : e.tokens) {
      if (first > last || (!ranges.empty() && std::uint64_t{ranges.back().end} + 1 >= first)) {
        return Err("inline Weight token ranges must ascend without touching");
      }
      ranges.push_back({first, last});
    }
    if (ranges.empty()) continue;
    if (e.tsid[0] > e.tsid[1] || (prev && (*prev)[1] >= e.tsid[0])) {
      return Err("inline Weight entries must ascend without overlapping");
    }
    SharedTokenSet set = shared_rangeset(RangeSet::from_canonical(std::move(ranges)));
    if (prev && std::uint64_t{(*prev)[1]} + 1 == e.tsid[0] && *prev_set == *set) {
      return Err("inline Weight has touching entries with equal token sets");
    }
    prev = e.tsid;
    prev_set = set.get();
    map.insert(e.tsid[0], e.tsid[1], std::move(set));
  }
  if (map.empty()) return Weight::empty();
  return finalize_weight_map(std::move(map));
}

void write_inline_weight(base::RecordWriter& out, const Weight& w) {
  using namespace weight_serde_impl;
  if (w.is_full()) {
    out.u8(1);
    out.u64(0);
    return;
  }
  out.u8(0);
  const auto entries = w.range_entries();
  out.u64(entries.size());
  for (const TsidMapEntry& e : entries) {
    out.u32(e.start);
    out.u32(e.end);
    out.u64(e.set->range_count());
    for (const U32Range& r : e.set->ranges()) {
      out.u32(r.start);
      out.u32(r.end);
    }
  }
}

Expected<void, std::string> write_weight(base::RecordWriter& out, const Weight& w) {
  using namespace weight_serde_impl;
  if (!pooled_weight_serde_encode_enabled()) {
    write_inline_weight(out, w);
    return {};
  }
  const std::optional<std::uint32_t> index = pooled_weight_serde_encode_index(w);
  if (!index) return Err("Weight missing from active pooled serialization context");
  out.u32(*index);
  return {};
}

Expected<Weight, std::string> read_weight(base::RecordReader& in) {
  using namespace weight_serde_impl;
  if (pooled_weight_serde_decode_enabled()) {
    auto index = in.u32();
    if (!index) return Err(std::move(index.error()));
    if (contexts().deferred) {
      std::optional<Weight> w = pooled_weight_serde_deferred_decode_index(*index);
      if (!w) return Err("invalid deferred pooled Weight index");
      return std::move(*w);
    }
    std::optional<Weight> w = pooled_weight_serde_decode_index(*index);
    if (!w) return Err("invalid pooled Weight index");
    return std::move(*w);
  }
  auto full = read_record_bool(in);
  if (!full) return Err(std::move(full.error()));
  auto count = in.u64();
  if (!count) return Err(std::move(count.error()));
  std::vector<WeightSerdeEntry> entries;
  entries.reserve(record_reserve_cap(*count, sizeof(WeightSerdeEntry)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    WeightSerdeEntry e;
    auto first = in.u32();
    if (!first) return Err(std::move(first.error()));
    auto last = in.u32();
    if (!last) return Err(std::move(last.error()));
    e.tsid = {*first, *last};
    auto n = in.u64();
    if (!n) return Err(std::move(n.error()));
    e.tokens.reserve(record_reserve_cap(*n, 8));
    for (std::uint64_t k = 0; k < *n; ++k) {
      auto a = in.u32();
      if (!a) return Err(std::move(a.error()));
      auto b = in.u32();
      if (!b) return Err(std::move(b.error()));
      e.tokens.push_back({*a, *b});
    }
    entries.push_back(std::move(e));
  }
  if (*full) return Weight::all();
  return weight_from_serde_entries(entries);
}

void begin_pooled_weight_serde_encode(absl::Span<const Weight> table) {
  using namespace weight_serde_impl;
  IdentityMap ids;
  ids.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) ids.insert_or_assign(table[i].ptr_key(), static_cast<std::uint32_t>(i));
  PooledContexts& c = contexts();
  const bool nested = c.encoder.has_value();
  c.encoder.emplace(std::move(ids));
  QUENLOR_INVARIANT(!nested, "pooled Weight encode context must not nest");
}

void begin_pooled_weight_serde_encode_ids(std::vector<std::uint32_t> ids) {
  using namespace weight_serde_impl;
  PooledContexts& c = contexts();
  const bool nested = c.encoder.has_value();
  c.encoder.emplace(ReadyList{std::move(ids), 0});
  QUENLOR_INVARIANT(!nested, "pooled Weight encode context must not nest");
}

bool pooled_weight_serde_encode_enabled() { return weight_serde_impl::contexts().encoder.has_value(); }

std::optional<std::uint32_t> pooled_weight_serde_encode_index(const Weight& w) {
  using namespace weight_serde_impl;
  PooledContexts& c = contexts();
  if (!c.encoder) return std::nullopt;
  if (auto* ids = std::get_if<IdentityMap>(&*c.encoder)) {
    auto it = ids->find(w.ptr_key());
    if (it == ids->end()) return std::nullopt;
    return it->second;
  }
  ReadyList& list = std::get<ReadyList>(*c.encoder);
  if (list.cursor >= list.ids.size()) return std::nullopt;
  return list.ids[list.cursor++];
}

void end_pooled_weight_serde_encode() {
  using namespace weight_serde_impl;
  PooledContexts& c = contexts();
  if (!c.encoder) return;
  bool complete = true;
  if (const auto* list = std::get_if<ReadyList>(&*c.encoder)) complete = list->cursor == list->ids.size();
  c.encoder.reset();
  QUENLOR_INVARIANT(complete, "packed Weight encode visitation count mismatch");
}

void begin_pooled_weight_serde_decode(std::vector<Weight> table) {
  using namespace weight_serde_impl;
  PooledContexts& c = contexts();
  const bool nested = c.table.has_value();
  c.table = std::move(table);
  QUENLOR_INVARIANT(!nested, "pooled Weight decode context must not nest");
}

void begin_pooled_weight_serde_deferred_decode(std::uint32_t count) {
  using namespace weight_serde_impl;
  PooledContexts& c = contexts();
  QUENLOR_INVARIANT(!c.deferred, "deferred pooled Weight decode context must not nest");
  c.deferred = true;
  c.deferred_limit = count;
  c.recorded.clear();
}

bool pooled_weight_serde_decode_enabled() {
  using namespace weight_serde_impl;
  const PooledContexts& c = contexts();
  return c.table.has_value() || c.deferred;
}

std::optional<Weight> pooled_weight_serde_decode_index(std::uint32_t index) {
  using namespace weight_serde_impl;
  const PooledContexts& c = contexts();
  if (!c.table || index >= c.table->size()) return std::nullopt;
  return (*c.table)[index];
}

std::optional<Weight> pooled_weight_serde_deferred_decode_index(std::uint32_t index) {
  using namespace weight_serde_impl;
  PooledContexts& c = contexts();
  if (!c.deferred || index >= c.deferred_limit) return std::nullopt;
  c.recorded.push_back(index);
  return Weight::empty();
}

std::vector<std::uint32_t> take_pooled_weight_serde_deferred_ids() { return std::exchange(weight_serde_impl::contexts().recorded, {}); }

void end_pooled_weight_serde_decode() {
  using namespace weight_serde_impl;
  PooledContexts& c = contexts();
  c.table.reset();
  c.deferred = false;
  c.deferred_limit = 0;
}

}  // namespace quenlor::weight

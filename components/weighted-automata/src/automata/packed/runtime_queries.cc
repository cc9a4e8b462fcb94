// Queries of the runtime DWA: the owned and owned narrow stores here, the
// backed store's record reads in runtime_backed_queries.cc.
#include <algorithm>
#include <cstring>
#include <memory>

#include "quenlor/weighted_automata/packed_runtime_dwa.h"

namespace quenlor::weighted_automata {
namespace {

// Little-endian field reads at any alignment; false when out of range.
template <std::size_t kBytes>
bool load_le(const SharedTable<std::uint8_t>& bytes, std::size_t offset, std::uint32_t& out) {
  if (offset > bytes.size() || bytes.size() - offset < kBytes) return false;
  std::uint8_t b[4] = {0, 0, 0, 0};
  std::memcpy(b, bytes.span().data() + offset, kBytes);
  out = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  return true;
}

template <typename T>
std::optional<T> at(const SharedTable<T>& table, std::size_t i) {
  if (i >= table.size()) return std::nullopt;
  return table[i];
}

// A field of the owned narrow form's 7-byte transition records.
template <std::size_t kBytes>
std::optional<std::uint32_t> narrow_record_field(const SharedTable<std::uint8_t>& records, std::size_t index,
                                                 std::size_t offset) {
  std::uint32_t v;
  if (index > SIZE_MAX / 7 || !load_le<kBytes>(records, index * 7 + offset, v)) return std::nullopt;
  return v;
}

std::int32_t narrow_label(std::uint32_t code) {
  return code == 0xFFFFu ? kReservedLabel : static_cast<std::int32_t>(code);
}

}  // namespace

std::uint32_t add_word_spans(std::uint32_t acc, std::uint32_t start, std::uint32_t end) {
  const std::uint64_t sum = std::uint64_t{acc} + (end / 64 - start / 64 + 1);
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

std::vector<weight::U32Range> PackedRuntimeTokenSetView::to_ranges() const {
  std::vector<weight::U32Range> out;
  for_each_range([&](std::uint32_t s, std::uint32_t e) { out.push_back({s, e}); });
  return out;
}

std::vector<std::uint32_t> collect_used_ids(absl::Span<const bool> used) {
  std::vector<std::uint32_t> out;
  const std::size_t n = std::min<std::size_t>(used.size(), std::size_t{0xFFFFFFFFu} + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (used[i]) out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

std::size_t PackedRuntimeDwa::state_count() const {
  if (backed) return backed->state_count;
  return owned_narrow ? owned_narrow->states.size() / 4 : states.size();
}
std::size_t PackedRuntimeDwa::row_count() const {
  if (backed) return backed->row_count;
  return owned_narrow ? owned_narrow->spans.size() : rows.size();
}
std::size_t PackedRuntimeDwa::weight_count() const {
  if (backed) return backed->weight_count;
  return owned_narrow ? owned_narrow->weights.size() / 6 : weights.size();
}
std::size_t PackedRuntimeDwa::token_set_count() const {
  if (backed) return backed->token_set_count;
  if (owned_narrow) return owned_narrow->token_spans.size();
  if (materialized_token_sets) return materialized_token_sets->size();
  if (flat_token_spans) return flat_token_spans->size();
  return token_set_locations.size();
}

std::optional<PackedRuntimeState> PackedRuntimeDwa::state_record(std::uint32_t state) const {
  if (backed) return backed->state_record(state);
  if (!owned_narrow) return at(states, state);
  std::uint32_t v;
  if (!load_le<4>(owned_narrow->states, std::size_t{state} * 4, v)) return std::nullopt;
  const std::uint32_t final_plus_one = v >> 16;
  return PackedRuntimeState{v & 0xFFFFu, final_plus_one == 0 ? kNoFinalWeight : final_plus_one - 1};
}

std::optional<PackedRuntimeWeight> PackedRuntimeDwa::weight_record(std::uint32_t weight) const {
  if (backed) return backed->weight_record(weight);
  if (!owned_narrow) return at(weights, weight);
  std::uint32_t lo, hi;
  const std::size_t off = std::size_t{weight} * 6;
  if (!load_le<4>(owned_narrow->weights, off, lo) || !load_le<2>(owned_narrow->weights, off + 4, hi)) {
    return std::nullopt;
  }
  return PackedRuntimeWeight{lo & 0xFFFFu, (lo >> 16) | (hi & 0xFFu) << 16, hi >> 8};
}

std::optional<std::uint32_t> PackedRuntimeDwa::target_value_at(std::size_t index) const {
  if (backed) return backed->target_value_at(index);
  if (!owned_narrow) return at(target_pool.values, index);
  return narrow_record_field<3>(owned_narrow->transitions, index, 2);
}

std::optional<std::uint32_t> PackedRuntimeDwa::weight_value_at(std::size_t index) const {
  if (backed) return backed->weight_value_at(index);
  if (!owned_narrow) return at(weight_id_pool.values, index);
  return narrow_record_field<2>(owned_narrow->transitions, index, 5);
}

std::optional<std::uint32_t> PackedRuntimeDwa::weight_token_id_at(std::size_t index) const {
  if (backed) return backed->weight_token_id_at(index);
  if (!owned_narrow) return at(weight_token_ids, index);
  if (auto v = at(owned_narrow->weight_token_ids, index)) return std::uint32_t{*v};
  return std::nullopt;
}

std::optional<PackedRuntimeDwa::RowSpans> PackedRuntimeDwa::row_spans(std::uint32_t row) const {
  if (owned_narrow) {
    auto packed = at(owned_narrow->spans, row);
    if (!packed) return std::nullopt;
    const std::uint32_t start = *packed >> 10, count = *packed & 1023u;
    return RowSpans{start, count, start, count, start, count};
  }
  auto r = at(rows, row);
  if (!r) return std::nullopt;
  auto l = at(label_pool.spans, r->labels);
  auto t = at(target_pool.spans, r->targets);
  auto w = at(weight_id_pool.spans, r->weights);
  if (!l || !t || !w) return std::nullopt;
  return RowSpans{(*l)[0], (*l)[1], (*t)[0], (*t)[1], (*w)[0], (*w)[1]};
}

std::optional<PackedRuntimeTransition> PackedRuntimeDwa::transition(std::uint32_t state, std::int32_t label) const {
  if (backed) {
    auto t = backed->transition(state, label);
    if (!t) return std::nullopt;
    return PackedRuntimeTransition{t->first, PackedRuntimeWeightRef{this, t->second}};
  }
  if (!owned_narrow) {
    // The owned store read directly: this runs on every commit step.
    if (state >= states.size()) return std::nullopt;
    const std::uint32_t row_id = states[state].row;
    if (row_id >= rows.size()) return std::nullopt;
    const PackedRuntimeRow row = rows[row_id];
    if (row.labels >= label_pool.spans.size() || row.targets >= target_pool.spans.size() ||
        row.weights >= weight_id_pool.spans.size()) {
      return std::nullopt;
    }
    const auto [start, count] = label_pool.spans[row.labels];
    const std::span<const std::int32_t> labels = label_pool.values.span();
    std::uint32_t lo = 0, hi = count;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      const std::size_t i = std::size_t{start} + mid;
      if (i >= labels.size()) return std::nullopt;
      if (label < labels[i]) {
        hi = mid;
      } else if (label > labels[i]) {
        lo = mid + 1;
      } else {
        const auto [t_start, t_count] = target_pool.spans[row.targets];
        const auto [w_start, w_count] = weight_id_pool.spans[row.weights];
        const std::size_t ti = std::size_t{t_start} + mid, wi = std::size_t{w_start} + mid;
        if (mid >= t_count || mid >= w_count || ti >= target_pool.values.size() ||
            wi >= weight_id_pool.values.size()) {
          return std::nullopt;
        }
        const std::uint32_t w = weight_id_pool.values[wi];
        if (w >= weights.size()) return std::nullopt;
        return PackedRuntimeTransition{target_pool.values[ti], PackedRuntimeWeightRef{this, w}};
      }
    }
    return std::nullopt;
  }
  // The narrow store: one 7-byte record per transition, read in place.
  const OwnedNarrowPackedRuntimeDwa& n = *owned_narrow;
  std::uint32_t state_bytes;
  if (!load_le<4>(n.states, std::size_t{state} * 4, state_bytes)) return std::nullopt;
  const std::uint32_t row_id = state_bytes & 0xFFFFu;
  if (row_id >= n.spans.size()) return std::nullopt;
  const std::uint32_t start = n.spans[row_id] >> 10, count = n.spans[row_id] & 1023u;
  std::uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const std::size_t at_byte = (std::size_t{start} + mid) * 7;
    std::uint32_t code;
    if (!load_le<2>(n.transitions, at_byte, code)) return std::nullopt;
    const std::int32_t stored = narrow_label(code);
    if (label < stored) {
      hi = mid;
    } else if (label > stored) {
      lo = mid + 1;
    } else {
      std::uint32_t target, weight;
      if (!load_le<3>(n.transitions, at_byte + 2, target) || !load_le<2>(n.transitions, at_byte + 5, weight) ||
          std::size_t{weight} * 6 + 6 > n.weights.size()) {
        return std::nullopt;
      }
      return PackedRuntimeTransition{target, PackedRuntimeWeightRef{this, weight}};
    }
  }
  return std::nullopt;
}

std::optional<PackedRuntimeWeightRef> PackedRuntimeDwa::final_weight(std::uint32_t state) const {
  auto rec = state_record(state);
  if (!rec || rec->final_weight == kNoFinalWeight || !weight_record(rec->final_weight)) return std::nullopt;
  return PackedRuntimeWeightRef{this, rec->final_weight};
}

std::optional<PackedRuntimeTokenSetView> PackedRuntimeDwa::token_set(std::uint32_t id) const {
  using View = PackedRuntimeTokenSetView;
  if (backed) return backed->token_set(id);
  if (owned_narrow) {
    const OwnedNarrowPackedRuntimeDwa& n = *owned_narrow;
    if (id >= n.token_spans.size()) return std::nullopt;
    const PackedRuntimeTokenSetSpan& span = n.token_spans[id];
    const std::size_t begin = span.start >> 1;
    const std::size_t end = id + 1 < n.token_spans.size() ? n.token_spans[id + 1].start >> 1 : n.token_ranges.size();
    if (begin > end || end > n.token_ranges.size()) return std::nullopt;
    const std::size_t extent = end - begin;
    const std::uint16_t* base = n.token_ranges.span().data() + begin;
    if (span.start & 1u) {
      if (extent != std::size_t{span.len} * 2) return std::nullopt;
      return View(id, span.word_spans, View::NarrowRanges{absl::MakeConstSpan(base, extent)});
    }
    if (extent != span.len || id >= n.token_range_overflow_starts.size()) return std::nullopt;
    const std::size_t o0 = n.token_range_overflow_starts[id];
    const std::size_t o1 =
        id + 1 < n.token_range_overflow_starts.size() ? n.token_range_overflow_starts[id + 1] : n.token_range_overflows.size();
    if (o0 > o1 || o1 > n.token_range_overflows.size()) return std::nullopt;
    return View(id, span.word_spans,
                View::CompactRanges{absl::MakeConstSpan(base, extent),
                                    absl::MakeConstSpan(n.token_range_overflows.span().data() + o0, o1 - o0)});
  }
  if (materialized_token_sets) {
    if (id >= materialized_token_sets->size() || !materialized_token_word_spans ||
        id >= materialized_token_word_spans->size() || (*materialized_token_sets)[id] == nullptr) {
      return std::nullopt;
    }
    return View(id, (*materialized_token_word_spans)[id], View::SharedSet{(*materialized_token_sets)[id].get()});
  }
  if (flat_token_spans && (flat_token_ranges_u16 || flat_token_ranges)) {
    if (id >= flat_token_spans->size()) return std::nullopt;
    const PackedRuntimeTokenSetSpan& span = (*flat_token_spans)[id];
    const std::size_t end = std::size_t{span.start} + span.len;
    if (flat_token_ranges_u16) {
      if (end > flat_token_ranges_u16->size() / 2) return std::nullopt;
      return View(id, span.word_spans,
                  View::NarrowRanges{absl::MakeConstSpan(flat_token_ranges_u16->span().data() + 2 * std::size_t{span.start},
                                                         2 * std::size_t{span.len})});
    }
    if (end > flat_token_ranges->size()) return std::nullopt;
    return View(id, span.word_spans,
                View::WideRanges{absl::MakeConstSpan(flat_token_ranges->span().data() + span.start, span.len)});
  }
  if (id >= token_set_locations.size()) return std::nullopt;
  const PackedRuntimeTokenSetLocation loc = token_set_locations[id];
  if (loc.chunk >= token_set_chunks.size()) return std::nullopt;
  const PackedRuntimeTokenSetChunk& chunk = token_set_chunks[loc.chunk];
  if (loc.local >= chunk.spans.size()) return std::nullopt;
  const PackedRuntimeTokenSetSpan& span = chunk.spans[loc.local];
  // The builders never leave a span outside its chunk; answering none keeps
  // the query road free of failures all the same.
  if (std::size_t{span.start} + span.len > chunk.ranges.size()) return std::nullopt;
  return View(id, span.word_spans, View::WideRanges{absl::MakeConstSpan(chunk.ranges.data() + span.start, span.len)});
}

std::optional<std::uint32_t> PackedRuntimeDwa::geometry_size(std::uint32_t g) const {
  if (backed) return backed->geometry_size(g);
  if (g >= geometries.size()) return std::nullopt;
  return static_cast<std::uint32_t>(geometries[g].size());
}

std::optional<std::array<std::uint32_t, 2>> PackedRuntimeDwa::geometry_range(std::uint32_t g, std::uint32_t k) const {
  if (backed) return backed->geometry_range(g, k);
  if (g >= geometries.size() || k >= geometries[g].size()) return std::nullopt;
  return geometries[g][k];
}

std::optional<PackedRuntimeTokenSetView> PackedRuntimeWeightRef::token_set_for_tsid(std::uint32_t tsid) const {
  auto rec = dwa->weight_record(weight);
  if (!rec || rec->full != 0) return std::nullopt;
  auto n = dwa->geometry_size(rec->geometry);
  if (!n) return std::nullopt;
  std::uint32_t lo = 0, hi = *n;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    auto range = dwa->geometry_range(rec->geometry, mid);
    if (!range) return std::nullopt;
    if (tsid < (*range)[0]) {
      hi = mid;
    } else if (tsid > (*range)[1]) {
      lo = mid + 1;
    } else {
      auto id = dwa->weight_token_id_at(std::size_t{rec->token_ids_start} + mid);
      if (!id) return std::nullopt;
      return dwa->token_set(*id);
    }
  }
  return std::nullopt;
}

PackedRuntimeWeightEntries PackedRuntimeWeightRef::entries() const {
  PackedRuntimeWeightEntries it;
  it.dwa_ = dwa;
  auto rec = dwa->weight_record(weight);
  if (!rec || rec->full != 0) return it;
  auto n = dwa->geometry_size(rec->geometry);
  if (!n) return it;
  it.count_ = *n;
  it.geometry_ = rec->geometry;
  it.token_ids_start_ = rec->token_ids_start;
  return it;
}

std::optional<PackedRuntimeWeightEntry> PackedRuntimeWeightEntries::next() {
  if (index_ >= count_) return std::nullopt;
  const std::uint32_t k = index_++;
  auto range = dwa_->geometry_range(geometry_, k);
  auto id = dwa_->weight_token_id_at(std::size_t{token_ids_start_} + k);
  std::optional<PackedRuntimeTokenSetView> set;
  if (range && id) set = dwa_->token_set(*id);
  if (!set) {
    index_ = count_;
    return std::nullopt;
  }
  return PackedRuntimeWeightEntry{(*range)[0], (*range)[1], *set};
}

std::vector<std::uint32_t> PackedRuntimeDwa::transition_token_set_ids() const {
  const std::size_t weight_total = weight_count();
  std::vector<bool> used_weight(weight_total, false);
  const std::size_t rows_total = row_count();
  for (std::size_t r = 0; r < rows_total && backed; ++r) {
    backed->for_each_row_weight(static_cast<std::uint32_t>(r), [&](std::uint32_t w) {
      if (w < weight_total) used_weight[w] = true;
    });
  }
  for (std::size_t r = 0; r < rows_total && !backed; ++r) {
    auto spans = row_spans(static_cast<std::uint32_t>(r));
    if (!spans) continue;
    // Values past the pool cannot be read, so a loaded count is no bound.
    const std::size_t values = owned_narrow ? owned_narrow->transitions.size() / 7 : weight_id_pool.values.size();
    if (spans->weight_start >= values) continue;
    const std::size_t n = std::min<std::size_t>({spans->count, spans->weight_count, values - spans->weight_start});
    for (std::size_t k = 0; k < n; ++k) {
      auto w = weight_value_at(std::size_t{spans->weight_start} + k);
      if (w && *w < weight_total) used_weight[*w] = true;
    }
  }
  const std::size_t set_total = token_set_count();
  std::unique_ptr<bool[]> used_set(new bool[set_total]());
  for (std::size_t w = 0; w < weight_total; ++w) {
    if (!used_weight[w]) continue;
    auto rec = weight_record(static_cast<std::uint32_t>(w));
    if (!rec || rec->full != 0) continue;
    auto n = geometry_size(rec->geometry);
    for (std::uint32_t k = 0; n && k < *n; ++k) {
      auto id = weight_token_id_at(std::size_t{rec->token_ids_start} + k);
      if (id && *id < set_total) used_set[*id] = true;
    }
  }
  return collect_used_ids(absl::MakeConstSpan(used_set.get(), set_total));
}

}  // namespace quenlor::weighted_automata

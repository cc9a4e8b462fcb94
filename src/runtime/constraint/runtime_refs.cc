#include "runtime/constraint/runtime_refs.h"

#include <algorithm>
#include <limits>

#include "quenlor/artifact_bytes/varint.h"
#include "runtime/constraint/token_masks/token_mask_caches.h"

namespace quenlor::runtime {

namespace detail {

bool next_leb_range(std::span<const std::uint8_t> bytes, std::size_t& pos, std::uint64_t& prev_end,
                    std::uint32_t& first, std::uint32_t& last) {
  std::uint64_t gap = 0;
  std::uint32_t length = 0;
  if (artifact_bytes::take_var<std::uint64_t, 10>(bytes, pos, gap, 0x01) != artifact_bytes::VarRead::Ok) return false;
  if (artifact_bytes::take_var_u32(bytes, pos, length) != artifact_bytes::VarRead::Ok) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (gap > kMax || prev_end + gap > kMax) return false;
  const std::uint64_t f = prev_end + gap;
  if (f + length > kMax) return false;
  first = static_cast<std::uint32_t>(f);
  last = static_cast<std::uint32_t>(f + length);
  prev_end = f + length + 1;
  return true;
}

std::optional<std::uint32_t> pooled_count(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  std::uint32_t count = 0;
  if (artifact_bytes::take_var_u32(bytes, pos, count) != artifact_bytes::VarRead::Ok) return std::nullopt;
  return count;
}

}  // namespace detail

RuntimeTokenSetRef RuntimeTokenSetRef::from_packed(const weighted_automata::PackedRuntimeTokenSetView& view) {
  using View = weighted_automata::PackedRuntimeTokenSetView;
  const View::Data& data = view.data();
  RuntimeTokenSetRef out = [&]() -> RuntimeTokenSetRef {
    if (const auto* w = std::get_if<View::WideRanges>(&data)) return U32Pairs{{w->ranges.data(), w->ranges.size()}};
    if (const auto* n = std::get_if<View::NarrowRanges>(&data)) return U16Pairs{{n->bounds.data(), n->bounds.size()}};
    if (const auto* c = std::get_if<View::CompactRanges>(&data)) {
      return RunCodes{{c->codes.data(), c->codes.size()}, {c->overflows.data(), c->overflows.size()}};
    }
    if (const auto* s = std::get_if<View::SharedSet>(&data)) return SharedSet{s->set};
    // The byte forms of a store read in place in a loaded artifact.
    if (const auto* n = std::get_if<View::NarrowRangeBytes>(&data)) return U16PairBytes{{n->bytes.data(), n->bytes.size()}};
    if (const auto* c = std::get_if<View::CompactRangeBytes>(&data)) {
      return RunCodeBytes{static_cast<std::uint32_t>(c->codes.size() / 2), {c->codes.data(), c->codes.size()},
                          {c->overflows.data(), c->overflows.size()}};
    }
    const auto& v = std::get<View::VarintRanges>(data);
    return LebRanges{v.count, {v.bytes.data(), v.bytes.size()}};
  }();
  out.packed_set_id_ = view.id();
  return out;
}

bool RuntimeTokenSetRef::is_empty() const {
  return std::visit(
      [](const auto& d) -> bool {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, U32Pairs>) {
          return d.pairs.empty();
        } else if constexpr (std::is_same_v<T, U16Pairs>) {
          return d.bounds.size() < 2;
        } else if constexpr (std::is_same_v<T, U16PairBytes>) {
          return d.bytes.size() < 4;
        } else if constexpr (std::is_same_v<T, RunCodes>) {
          return d.codes.empty();
        } else if constexpr (std::is_same_v<T, RunCodeBytes> || std::is_same_v<T, LebRanges>) {
          return d.count == 0;
        } else if constexpr (std::is_same_v<T, Pooled>) {
          std::size_t pos = 0;
          const auto count = detail::pooled_count(d.bytes, pos);
          return !count || *count == 0;
        } else {
          return d.set == nullptr || d.set->range_count() == 0;
        }
      },
      data_);
}

weight::TokenSet RuntimeTokenSetRef::to_range_set() const {
  if (const auto* s = std::get_if<SharedSet>(&data_); s != nullptr && s->set != nullptr) return *s->set;
  std::vector<weight::U32Range> ranges;
  for_each_range([&](std::uint32_t first, std::uint32_t last) { ranges.push_back({first, last}); });
  return weight::RangeSet::from_ranges(ranges);
}

namespace {
RuntimeTokenSetRef pooled_set_ref(const weight::PackedRuntimePoolTokenSetRef& set) {
  return RuntimeTokenSetRef(RuntimeTokenSetRef::Pooled{detail::pooled_span(set.body()), set.index()});
}
}  // namespace

std::optional<RuntimeTokenSetRef> PackedWeightIndex::set_ref(std::uint32_t set) const {
  if (!pool) return std::nullopt;
  const auto view = pool->token_set(set);
  if (!view) return std::nullopt;
  return pooled_set_ref(*view);
}

std::optional<RuntimeTokenSetRef> RuntimeWeightRef::token_set_for_tsid(std::uint32_t tsid) const {
  if (const auto* o = std::get_if<Owned>(&data_)) {
    const weight::SharedTokenSet* set = o->weight->token_set_for_tsid_ref(tsid);
    if (set == nullptr || !*set) return std::nullopt;
    return RuntimeTokenSetRef(RuntimeTokenSetRef::SharedSet{set->get()});
  }
  if (const auto* p = std::get_if<PackedDwa>(&data_)) {
    const auto view = weighted_automata::PackedRuntimeWeightRef{p->dwa, p->weight}.token_set_for_tsid(tsid);
    if (!view) return std::nullopt;
    return RuntimeTokenSetRef::from_packed(*view);
  }
  if (const auto* p = std::get_if<Pooled>(&data_)) {
    const auto view = p->pool->weight(p->index).token_set_for_tsid(tsid);
    if (!view) return std::nullopt;
    return pooled_set_ref(*view);
  }
  const PackedWeightIndex& index = *std::get<TsidTable>(data_).index;
  const auto it = std::lower_bound(index.entries.begin(), index.entries.end(), tsid,
                                   [](const PackedWeightIndex::Entry& e, std::uint32_t t) { return e.last_tsid < t; });
  if (it == index.entries.end() || it->first_tsid > tsid) return std::nullopt;
  return index.set_ref(it->set);
}

bool RuntimeWeightRef::is_full() const {
  if (const auto* o = std::get_if<Owned>(&data_)) return o->weight->is_full();
  if (const auto* p = std::get_if<PackedDwa>(&data_)) {
    const auto record = p->dwa->weight_record(p->weight);
    return record && record->full != 0;
  }
  if (const auto* p = std::get_if<Pooled>(&data_)) return p->pool->weight_spans()[p->index].full;
  return false;
}

weight::Weight RuntimeWeightRef::to_weight() const {
  if (is_full()) return weight::Weight::all();
  std::vector<std::pair<std::uint32_t, weight::TokenSet>> pairs;
  for_each_entry([&](std::uint32_t first, std::uint32_t last, const RuntimeTokenSetRef& set) {
    const weight::TokenSet ranges = set.to_range_set();
    for (std::uint64_t t = first; t <= last; ++t) pairs.emplace_back(static_cast<std::uint32_t>(t), ranges);
  });
  if (pairs.empty()) return weight::Weight::empty();
  return weight::Weight::from_per_tsid_token_sets(std::move(pairs));
}

void fill_dense_words_from_runtime_token_set(std::span<std::uint64_t> words, const RuntimeTokenSetRef& set) {
  set.for_each_range([&](std::uint32_t first, std::uint32_t last) {
    const std::pair<std::uint32_t, std::uint32_t> range{first, last};
    fill_dense_words_from_ranges(words, std::span<const std::pair<std::uint32_t, std::uint32_t>>(&range, 1));
  });
}

std::shared_ptr<const std::vector<std::uint64_t>> dense_words_from_runtime_token_set(const RuntimeTokenSetRef& set,
                                                                                     std::size_t word_count) {
  auto words = std::make_shared<std::vector<std::uint64_t>>(word_count, 0);
  fill_dense_words_from_runtime_token_set(*words, set);
  return words;
}

}  // namespace quenlor::runtime

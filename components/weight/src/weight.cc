// Weight constructors, queries, equality and the run builder.
//
// Every constructor funnels through `CompactRangeBuilder`, which extends a
// pending run while the next run touches it with an equal set and otherwise
// appends to the map, so neighbouring TSIDs that share a set become one
// entry before the map is interned.
#include "quenlor/weight/weight.h"

#include <algorithm>
#include <array>

#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/intern.h"
#include "weight_access.h"

namespace quenlor::weight {
namespace {

const std::shared_ptr<const TsidMap>& empty_map() {
  static const auto* map = new std::shared_ptr<const TsidMap>(std::make_shared<const TsidMap>());
  return *map;
}

const Weight& all_weight() {
  static const Weight* all = [] {
    TsidMap map;
    map.insert(kSentinelId, kSentinelId, shared_rangeset(TokenSet::from_ranges({{kSentinelId, kSentinelId}})));
    return new Weight(finalize_weight_map(std::move(map)));
  }();
  return *all;
}

const SharedTokenSet& sentinel_set(const Weight& full) {
  const auto entries = full.range_entries();
  QUENLOR_INVARIANT(entries.size() == 1 && entries[0].set != nullptr,
                    "full weight must retain its sentinel token set");
  return entries[0].set;
}

}  // namespace

Weight::Weight() : map_(empty_map()) {}

Weight Weight::all() { return all_weight(); }
Weight Weight::empty() { return Weight(); }

const SharedTokenSet& empty_rangeset() {
  static const auto* set = new SharedTokenSet(std::make_shared<const TokenSet>());
  return *set;
}

Weight Weight::from_uniform(std::uint32_t start, std::uint32_t end, TokenSet tokens) {
  if (tokens.empty()) return Weight();
  TsidMap map;
  map.insert(start, end, shared_rangeset(std::move(tokens)));
  return finalize_weight_map(std::move(map));
}

Weight Weight::from_token_set_for_tsid(std::uint32_t tsid, TokenSet tokens) {
  return from_uniform(tsid, tsid, std::move(tokens));
}

bool Weight::is_full() const {
  if (map_->size() != 1) return false;
  const TsidMapEntry& e = map_->entries()[0];
  if (e.start != kSentinelId || e.end != kSentinelId || e.set->range_count() != 1) return false;
  const U32Range r = e.set->ranges()[0];
  return r.start == kSentinelId && r.end == kSentinelId;
}

TokenSet Weight::tokens_for_tsid(std::uint32_t tsid) const {
  if (is_full()) return *sentinel_set(*this);
  const TsidMapEntry* e = map_->find(tsid);
  return e != nullptr ? *e->set : TokenSet();
}

const SharedTokenSet* Weight::token_set_for_tsid_ref(std::uint32_t tsid) const {
  const TsidMapEntry* e = map_->find(tsid);
  return e != nullptr ? &e->set : nullptr;
}

SharedTokenSet Weight::shared_tokens_for_tsid(std::uint32_t tsid) const {
  if (is_full()) return sentinel_set(*this);
  const TsidMapEntry* e = map_->find(tsid);
  return e != nullptr ? e->set : empty_rangeset();
}

std::vector<SharedTokenSet> Weight::shared_tokens_for_sorted_tsids(absl::Span<const std::uint32_t> tsids) const {
  if (is_full()) return std::vector<SharedTokenSet>(tsids.size(), sentinel_set(*this));
  std::vector<SharedTokenSet> out;
  out.reserve(tsids.size());
  if (!std::is_sorted(tsids.begin(), tsids.end())) {
    for (std::uint32_t t : tsids) {
      const TsidMapEntry* e = t == kSentinelId ? nullptr : map_->find(t);
      out.push_back(e != nullptr ? e->set : empty_rangeset());
    }
    return out;
  }
  const auto entries = map_->entries();
  std::size_t cursor = 0;
  for (std::uint32_t t : tsids) {
    if (t == kSentinelId) {
      out.push_back(empty_rangeset());
      continue;
    }
    while (cursor < entries.size() && entries[cursor].end < t) ++cursor;
    out.push_back(cursor < entries.size() && entries[cursor].start <= t ? entries[cursor].set : empty_rangeset());
  }
  return out;
}

std::optional<RangeSet> Weight::tsid_coverage() const {
  if (is_full()) return std::nullopt;
  RangeSet::Ranges ranges;
  for (const TsidMapEntry& e : map_->entries()) {
    if (!ranges.empty() && std::uint64_t{ranges.back().end} + 1 == e.start) {
      ranges.back().end = e.end;
    } else {
      ranges.push_back({e.start, e.end});
    }
  }
  return RangeSet::from_canonical(std::move(ranges));
}

std::optional<std::uint64_t> Weight::tsid_coverage_len() const {
  if (is_full()) return std::nullopt;
  return map_->covered_count();
}

std::optional<std::pair<std::uint32_t, SharedTokenSet>> Weight::single_tsid_shared_entry() const {
  if (map_->size() != 1) return std::nullopt;
  const TsidMapEntry& e = map_->entries()[0];
  if (e.start != e.end || e.start == kSentinelId) return std::nullopt;
  return std::make_pair(e.start, e.set);
}

std::optional<WeightRangeEntry> Weight::single_compact_entry_parts() const {
  if (map_->size() != 1) return std::nullopt;
  const TsidMapEntry& e = map_->entries()[0];
  return WeightRangeEntry{e.set, e.start, e.end};
}

std::optional<CompactEntries> Weight::compact_entries() const {
  if (is_full()) return std::nullopt;
  return weight::compact_entries(*this);
}

CompactEntries compact_entries(const Weight& w) {
  CompactEntries out;
  out.reserve(w.range_entries().size());
  for (const TsidMapEntry& e : w.range_entries()) out.push_back({e.set, e.start, e.end});
  return out;
}

bool operator==(const Weight& a, const Weight& b) {
  if (a.map_ == b.map_) return true;
  const bool a_full = a.is_full();
  const bool b_full = b.is_full();
  if (a_full || b_full) return a_full && b_full;
  const auto ea = a.range_entries();
  const auto eb = b.range_entries();
  return std::equal(ea.begin(), ea.end(), eb.begin(), eb.end(), [](const TsidMapEntry& x, const TsidMapEntry& y) {
    return x.start == y.start && x.end == y.end && same_shared_token_set(x.set, y.set);
  });
}

void insert_boundary(std::uint64_t (&values)[4], std::size_t& count, std::uint64_t v) {
  std::size_t at = 0;
  while (at < count && values[at] < v) ++at;
  if (at < count && values[at] == v) return;
  QUENLOR_INVARIANT(count < 4, "boundary array holds at most four values");
  for (std::size_t i = count; i > at; --i) values[i] = values[i - 1];
  values[at] = v;
  ++count;
}

namespace {

// The builders' spare maps of this thread, empty: at most kSpareMaps, each
// of at most kSpareEntries entries' room (about 6 KiB), so a thread keeps at
// most ~50 KiB; larger maps are freed with their builder.
constexpr std::size_t kSpareMaps = 8;
constexpr std::size_t kSpareEntries = 256;
struct SpareMaps {
  std::array<TsidMap, kSpareMaps> maps;
  std::size_t count = 0;
};
SpareMaps& spare_maps() {
  thread_local SpareMaps spare;
  return spare;
}

}  // namespace

CompactRangeBuilder::CompactRangeBuilder() {
  SpareMaps& spare = spare_maps();
  if (spare.count != 0) map_ = std::move(spare.maps[--spare.count]);
}

CompactRangeBuilder::~CompactRangeBuilder() {
  // A map still holding sets would keep them alive in the pool.
  if (map_.capacity() > kSpareEntries) return;
  SpareMaps& spare = spare_maps();
  if (spare.count == kSpareMaps) return;
  map_.clear_keeping_capacity();
  spare.maps[spare.count++] = std::move(map_);
}

void CompactRangeBuilder::push(std::uint32_t start, std::uint32_t end, SharedTokenSet set) {
  if (pending_ && pending_->end != kSentinelId && start == pending_->end + 1 &&
      same_shared_token_set(pending_->set, set)) {
    pending_->end = end;
    return;
  }
  flush();
  pending_ = Pending{std::move(set), start, end};
}

void CompactRangeBuilder::flush() {
  if (!pending_) return;
  map_.insert(pending_->start, pending_->end, std::move(pending_->set));
  pending_.reset();
}

Weight CompactRangeBuilder::finish() && {
  flush();
  return finalize_weight_map_copy(map_);
}

}  // namespace quenlor::weight

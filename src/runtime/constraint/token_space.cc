// Token-space queries; see token_space.h.
#include "runtime/constraint/token_space.h"

#include <algorithm>

#include "quenlor/vocab/original_token_map.h"
#include "runtime/constraint/token_queries.h"

namespace quenlor::runtime {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFF;

// The map's length: the owned entries, or the packed ones past them.
std::size_t map_len(const Constraint& constraint) {
  const std::size_t owned = constraint.static_tables.original_token_to_internal.size();
  const vocab::PackedOriginalTokenMap* packed = constraint.static_tables.packed_original_token_to_internal.get();
  return packed == nullptr ? owned : std::max(owned, packed->size());
}

// Entry `original` of the map (kNone included); none past its length.
std::optional<std::uint32_t> map_entry(const Constraint& constraint, std::size_t original) {
  const std::vector<std::uint32_t>& owned = constraint.static_tables.original_token_to_internal;
  if (original < owned.size()) return owned[original];
  if (const vocab::PackedOriginalTokenMap* packed = constraint.static_tables.packed_original_token_to_internal.get()) {
    return packed->get(original);
  }
  return std::nullopt;
}


// max(last end token, body's largest id) over those present.
std::optional<std::uint32_t> identity_largest(const Constraint& constraint) {
  std::optional<std::uint32_t> largest = body_max_original_token_id(constraint);
  if (!constraint.end_tokens.empty()) {
    const std::uint32_t last = constraint.end_tokens.back();
    largest = largest.has_value() ? std::max(*largest, last) : last;
  }
  return largest;
}

}  // namespace

bool has_internal_token_map(const Constraint& constraint) {
  return map_len(constraint) > 0 || !constraint.static_tables.internal_token_to_tokens.empty();
}

std::vector<std::uint32_t> original_token_map_entries(const Constraint& constraint) {
  std::vector<std::uint32_t> out(map_len(constraint));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = map_entry(constraint, i).value_or(kNone);
  return out;
}

std::size_t internal_token_count(const Constraint& constraint) {
  if (!constraint.static_tables.internal_token_to_tokens.empty()) return constraint.static_tables.internal_token_to_tokens.size();
  if (const auto* groups = constraint.static_tables.deferred_internal_token_to_tokens.get()) return groups->size();
  if (!constraint.static_tables.internal_token_buf_masks.empty()) return constraint.static_tables.internal_token_buf_masks.size();
  if (constraint.static_tables.internal_token_buf_offsets.size() >= 2) return constraint.static_tables.internal_token_buf_offsets.size() - 1;
  std::optional<std::uint32_t> mapped;
  const std::size_t len = map_len(constraint);
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t v = *map_entry(constraint, i);
    if (v != kNone) mapped = mapped.has_value() ? std::max(*mapped, v) : v;
  }
  if (mapped.has_value()) return std::size_t{*mapped} + 1;
  const std::optional<std::uint32_t> largest = identity_largest(constraint);
  return largest.has_value() ? std::size_t{*largest} + 1 : 0;
}

const std::vector<std::vector<std::uint32_t>>& internal_token_groups(const Constraint& constraint) {
  static const std::vector<std::vector<std::uint32_t>> kEmpty;
  if (!constraint.static_tables.internal_token_to_tokens.empty()) return constraint.static_tables.internal_token_to_tokens;
  const std::size_t len = map_len(constraint);
  if (len == 0) return kEmpty;
  return constraint.static_tables.deferred_internal_token_to_tokens.get_or_init([&] {
    const std::size_t n = internal_token_count(constraint);
    std::vector<std::size_t> sizes(n, 0);
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint32_t v = *map_entry(constraint, i);
      if (v != kNone && v < n) ++sizes[v];
    }
    std::vector<std::vector<std::uint32_t>> groups(n);
    for (std::size_t i = 0; i < n; ++i) groups[i].reserve(sizes[i]);
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint32_t v = *map_entry(constraint, i);
      if (v != kNone && v < n) groups[v].push_back(static_cast<std::uint32_t>(i));
    }
    return groups;
  });
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> internal_token_universe(const Constraint& constraint) {
  if (has_internal_token_map(constraint)) {
    const std::size_t count = internal_token_count(constraint);
    return std::make_pair(0u, count == 0 ? 0u : static_cast<std::uint32_t>(count - 1));
  }
  const std::optional<std::uint32_t> largest = identity_largest(constraint);
  if (!largest.has_value()) return std::nullopt;
  return std::make_pair(0u, *largest);
}

std::optional<std::uint32_t> final_internal_token_for_original(const Constraint& constraint, std::uint32_t original) {
  const std::optional<std::uint32_t> mapped = map_entry(constraint, original);
  if (!mapped || *mapped == kNone || *mapped >= internal_token_count(constraint)) return std::nullopt;
  return mapped;
}

std::vector<std::uint32_t> internal_tsids_for_state(const Constraint& constraint, std::uint32_t state) {
  const auto& offsets = constraint.static_tables.state_internal_tsid_offsets;
  const auto& tsids = constraint.static_tables.state_internal_tsids;
  if (std::size_t{state} + 1 < offsets.size()) {
    const std::uint32_t lo = offsets[state];
    const std::uint32_t hi = offsets[state + 1];
    if (lo <= hi && hi <= tsids.size()) return std::vector<std::uint32_t>(tsids.begin() + lo, tsids.begin() + hi);
  }
  if (state < constraint.static_tables.state_to_internal_tsid.size()) return {constraint.static_tables.state_to_internal_tsid[state]};
  return {};
}

std::optional<std::uint32_t> runtime_product_state_for_source_subset(const Constraint& constraint,
                                                                     const std::vector<std::uint32_t>& sources) {
  const auto& map = constraint.static_tables.runtime_product_state_by_source_subset;
  if (map.empty()) return std::nullopt;
  const auto it = map.find(sources);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace quenlor::runtime

// Identity and lifted tokenizer-state maps, the per-vocabulary max-length
// statistic, representative bytes, and the candidate blocks the NFA passes
// judge (see state_maps.h).
#include "quenlor/terminal_dwa/state_equivalence/state_maps.h"

#include <algorithm>
#include <numeric>

#include <absl/container/flat_hash_map.h>

#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa {

namespace {
std::uint32_t checked_u32(std::size_t value, const char* what) {
  QUENLOR_INVARIANT(value < kNoState, std::string(what) + " out of range");
  return static_cast<std::uint32_t>(value);
}
}  // namespace

namespace max_length {

std::shared_ptr<const MaxLengthStatistic> cached_statistic(const vocab::Vocab& vocab) {
  if (auto hit = vocab.vocab_derived_cache_get_internal<MaxLengthStatistic>()) return hit;
  auto statistic = std::make_shared<MaxLengthStatistic>();
  const vocab::VocabEntries& entries = vocab.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view bytes = entries.bytes_at(i);
    statistic->max_token_len = std::max(statistic->max_token_len, bytes.size());
    for (char c : bytes) statistic->byte_present[static_cast<std::uint8_t>(c)] = true;
  }
  std::shared_ptr<const MaxLengthStatistic> shared = std::move(statistic);
  vocab.vocab_derived_cache_set_internal(shared);
  return shared;
}

}  // namespace max_length

ManyToOneIdMap identity_state_map(std::uint32_t n) {
  std::vector<std::uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0u);
  std::vector<std::uint32_t> reps = ids;
  return ManyToOneIdMap::from_original_to_internal_with_representatives(std::move(ids), n, std::move(reps));
}

ManyToOneIdMap build_state_map_from_subset_representatives(std::span<const std::size_t> states,
                                                           std::span<const std::size_t> representatives,
                                                           std::uint32_t n, const ManyToOneIdMap* initial) {
  QUENLOR_INVARIANT(states.size() == representatives.size(), "subset representatives must pair with their states");
  // Class of each representative raw state, by first appearance.
  std::vector<std::uint32_t> class_of_rep(n, kNoState);
  std::vector<std::uint32_t> reps;
  for (std::size_t r : representatives) {
    QUENLOR_INVARIANT(r < n, "subset representative out of range");
    if (class_of_rep[r] == kNoState) {
      class_of_rep[r] = checked_u32(reps.size(), "state class");
      reps.push_back(static_cast<std::uint32_t>(r));
    }
  }
  ManyToOneIdMap out;
  out.original_to_internal.assign(n, kNoState);
  out.internal_to_originals.resize(reps.size());
  if (!initial) {
    out.representative_original_ids = std::move(reps);
    for (std::size_t i = 0; i < states.size(); ++i) {
      QUENLOR_INVARIANT(states[i] < n, "subset state out of range");
      const std::uint32_t c = class_of_rep[representatives[i]];
      out.original_to_internal[states[i]] = c;
      out.internal_to_originals[c].push_back(static_cast<std::uint32_t>(states[i]));
    }
    return out;
  }
  std::vector<std::uint32_t> class_of_state(n, kNoState);
  for (std::size_t i = 0; i < states.size(); ++i) {
    QUENLOR_INVARIANT(states[i] < n, "subset state out of range");
    class_of_state[states[i]] = class_of_rep[representatives[i]];
  }
  out.representative_original_ids.assign(reps.size(), kNoState);
  const std::size_t originals = std::min<std::size_t>(initial->original_to_internal.size(), n);
  for (std::size_t k = 0; k < originals; ++k) {
    const std::uint32_t ic = initial->original_to_internal[k];
    if (ic >= initial->representative_original_ids.size()) continue;
    const std::uint32_t r = initial->representative_original_ids[ic];
    if (r >= n || class_of_state[r] == kNoState) continue;
    const std::uint32_t c = class_of_state[r];
    out.original_to_internal[k] = c;
    if (out.internal_to_originals[c].empty()) out.representative_original_ids[c] = r;
    out.internal_to_originals[c].push_back(static_cast<std::uint32_t>(k));
  }
  return out;
}

std::vector<std::uint8_t> active_byte_representatives(const BytePresence* mask, const ByteClasses* classes) {
  std::vector<std::uint8_t> out;
  const auto marked = [&](int b) { return !mask || (*mask)[b]; };
  if (!classes) {
    for (int b = 0; b < 256; ++b) {
      if (marked(b)) out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
  }
  const int slots = *std::max_element(classes->begin(), classes->end()) + 1;
  std::vector<int> first(static_cast<std::size_t>(slots), -1);
  for (int b = 0; b < 256; ++b) {
    if (marked(b) && first[(*classes)[b]] < 0) first[(*classes)[b]] = b;
  }
  for (int b : first) {
    if (b >= 0) out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

CandidatePartition candidate_partition(std::uint32_t n, const ManyToOneIdMap* initial) {
  CandidatePartition out;
  out.block_of.assign(n, ~std::uint64_t{0});
  const auto open = [&](std::vector<std::uint32_t> members) {
    for (std::uint32_t m : members) out.block_of[m] = out.blocks.size();
    out.representatives.push_back(members.front());
    out.blocks.push_back(std::move(members));
  };
  if (initial) {
    for (const std::vector<std::uint32_t>& cls : initial->internal_to_originals) {
      std::vector<std::uint32_t> members;
      for (std::uint32_t m : cls) {
        if (m < n && out.block_of[m] == ~std::uint64_t{0}) {
          out.block_of[m] = 0;  // placed; the real number follows
          members.push_back(m);
        }
      }
      if (!members.empty()) open(std::move(members));
    }
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    if (out.block_of[s] == ~std::uint64_t{0}) open({s});
  }
  return out;
}

bool same_partition(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  if (a.size() != b.size()) return false;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> forward, backward;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto [f, fnew] = forward.try_emplace(a[i], b[i]);
    if (!fnew && f->second != b[i]) return false;
    const auto [g, gnew] = backward.try_emplace(b[i], a[i]);
    if (!gnew && g->second != a[i]) return false;
  }
  return true;
}

ManyToOneIdMap build_state_map(const std::vector<std::vector<std::uint32_t>>& blocks,
                               std::span<const std::uint32_t> representatives, std::span<const std::uint32_t> labels,
                               std::uint32_t n) {
  ManyToOneIdMap out;
  out.original_to_internal.assign(n, kNoState);
  const std::size_t count = std::min({blocks.size(), representatives.size(), labels.size()});
  const std::uint32_t top = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end());
  std::vector<std::uint32_t> class_of_label(std::size_t{top} + 1, kNoState);
  for (std::size_t j = 0; j < count; ++j) {
    std::uint32_t& c = class_of_label[labels[j]];
    if (c == kNoState) {
      c = checked_u32(out.internal_to_originals.size(), "state class");
      out.internal_to_originals.emplace_back();
      out.representative_original_ids.push_back(representatives[j]);
    }
    for (std::uint32_t m : blocks[j]) {
      QUENLOR_INVARIANT(m < n, "block member out of range");
      out.original_to_internal[m] = c;
      out.internal_to_originals[c].push_back(m);
    }
  }
  return out;
}

}  // namespace quenlor::terminal_dwa

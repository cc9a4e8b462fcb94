// Test support: what a weight means in source coordinates. A weight's
// expansion is the sorted set of (raw tokenizer state, model token) pairs its
// (TSID, internal token) pairs stand for under an id map, deferred singleton
// lists included. Two artifacts mean the same when every listed weight
// expands alike; random id maps, weights and DWAs exercise the operations
// that must keep that meaning.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/artifact/mapped_artifact.h"

namespace quenlor::artifact::testing {

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

inline std::vector<std::uint32_t> token_members(const InternalIdMap& map, std::uint32_t internal) {
  if (const auto& list = map.deferred_vocab_singleton_original_ids) {
    if (internal < list->size()) return {(*list)[internal]};
    return {};
  }
  if (internal < map.vocab_tokens.internal_to_originals.size()) return map.vocab_tokens.internal_to_originals[internal];
  return {};
}

// Not for the full weight, which stands for every pair of any id space.
inline Pairs expand(const Weight& w, const InternalIdMap& map) {
  Pairs out;
  for (const auto& e : weight::compact_entries(w)) {
    for (std::uint64_t t = e.start; t <= e.end; ++t) {
      if (t >= map.tokenizer_states.internal_to_originals.size()) break;
      for (const auto& r : e.set->ranges()) {
        for (std::uint64_t k = r.start; k <= r.end; ++k) {
          const auto tokens = token_members(map, static_cast<std::uint32_t>(k));
          for (std::uint32_t s : map.tokenizer_states.internal_to_originals[t])
            for (std::uint32_t tok : tokens) out.emplace_back(s, tok);
        }
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

template <typename T>
std::vector<Pairs> expand_all(const T& artifact, const InternalIdMap& map) {
  std::vector<Pairs> out;
  for (const Weight* w : weight_refs(artifact)) out.push_back(expand(*w, map));
  return out;
}

// One random dimension over `n` originals with up to `k` classes: some
// originals unmapped, class ids shuffled, representatives sometimes another
// member than the smallest.
inline ManyToOneIdMap random_dimension(std::mt19937& rng, std::uint32_t n, std::uint32_t k) {
  std::vector<std::uint32_t> forward(n);
  for (auto& c : forward) c = rng() % 4 == 0 ? kUnmapped : rng() % k;
  auto map = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward), k);
  for (std::uint32_t c = 0; c < k; ++c) {
    const auto& m = map.internal_to_originals[c];
    if (!m.empty()) map.representative_original_ids[c] = m[rng() % m.size()];
  }
  return map;
}

// Tokens in the deferred singleton form one time in three.
inline InternalIdMap random_id_map(std::mt19937& rng, std::uint32_t states, std::uint32_t tokens) {
  InternalIdMap map;
  map.tokenizer_states = random_dimension(rng, states, 1 + rng() % states);
  if (rng() % 3 == 0) {
    std::vector<std::uint32_t> all(tokens);
    for (std::uint32_t i = 0; i < tokens; ++i) all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(1 + rng() % tokens);
    map.deferred_vocab_singleton_original_ids = std::make_shared<const std::vector<std::uint32_t>>(std::move(all));
  } else {
    map.vocab_tokens = random_dimension(rng, tokens, 1 + rng() % tokens);
  }
  return map;
}

// A random weight over the map's ids (and one past each, unless
// `in_range`), never full.
inline Weight random_weight(std::mt19937& rng, const InternalIdMap& map, bool in_range = false) {
  const auto tsids = static_cast<std::uint32_t>(map.num_tsids()) + (in_range ? 0 : 1);
  const auto toks = static_cast<std::uint32_t>(map.num_internal_tokens()) + (in_range ? 0 : 1);
  std::vector<std::pair<std::uint32_t, weight::TokenSet>> points;
  for (std::uint32_t t = 0; t < tsids; ++t) {
    if (rng() % 2) continue;
    std::vector<std::uint32_t> values;
    for (std::uint32_t k = 0; k < toks; ++k)
      if (rng() % 3 == 0) values.push_back(k);
    points.emplace_back(t, weight::TokenSet::from_values(values));
  }
  return Weight::from_per_tsid_token_sets(std::move(points));
}

// An acyclic DWA over labels 0..2 whose weights speak `map`.
inline DWA random_dwa(std::mt19937& rng, const InternalIdMap& map, bool in_range = false) {
  DWA dwa;
  const std::uint32_t n = 1 + rng() % 5;
  for (std::uint32_t i = 1; i < n; ++i) dwa.add_state();
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 2) dwa.set_final_weight(s, random_weight(rng, map, in_range));
    for (std::int32_t label = 0; label < 3 && s + 1 < n; ++label) {
      if (rng() % 2) dwa.add_transition(s, label, s + 1 + rng() % (n - s - 1), random_weight(rng, map, in_range));
    }
  }
  return dwa;
}

inline std::vector<std::uint32_t> identity_ids(std::size_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(i);
  return v;
}

// Every label word over 0..2 up to length `depth`.
inline std::vector<std::vector<std::int32_t>> all_words(std::size_t depth) {
  std::vector<std::vector<std::int32_t>> words{{}};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].size() == depth) continue;
    for (std::int32_t label = 0; label < 3; ++label) {
      auto w = words[i];
      w.push_back(label);
      words.push_back(std::move(w));
    }
  }
  return words;
}

inline std::vector<Pairs> word_meanings(const DWA& dwa, const InternalIdMap& map) {
  std::vector<Pairs> out;
  for (const auto& word : all_words(4)) out.push_back(expand(dwa.eval_word(word), map));
  return out;
}

}  // namespace quenlor::artifact::testing

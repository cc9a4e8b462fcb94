// Random merge inputs and what a merge must mean: for every label word, the
// (raw tokenizer state, model token) pairs some input gives it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "quenlor/artifact/testing/meaning_check.h"
#include "quenlor/dwa_merge/merge.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/thrown_message.h"
#include "quenlor/weighted_automata/determinize.h"

namespace quenlor::dwa_merge::testing {

using artifact::testing::Pairs;
using weight::TokenSet;

// An original id that no internal id stands for.
inline constexpr std::uint32_t U = kUnmapped;

// Raw tokenizer states onto `tsids` classes and model tokens onto `classes`.
inline InternalIdMap map_of(std::vector<std::uint32_t> states, std::uint32_t tsids, std::vector<std::uint32_t> tokens,
                            std::uint32_t classes) {
  InternalIdMap m;
  m.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(states), tsids);
  m.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(tokens), classes);
  return m;
}

inline Weight w_of(std::uint32_t tsid, std::vector<std::uint32_t> tokens) {
  return Weight::from_token_set_for_tsid(tsid, TokenSet::from_values(tokens));
}

struct Case {
  std::vector<LocalIdMapTerminalDwa> inputs;
  std::size_t num_raw = 0;
  std::uint32_t max_token = 0;
};

struct Shape {
  std::size_t n = 2;
  bool disjoint = false;
  bool immediate = false;
  bool total_states = false;  // every raw state mapped by every input
  bool full_weights = false;
};

// The message of the invariant stop `f` raises, or "" when it returns.
inline std::string stop_message(const std::function<void()>& f) {
  return test_support::thrown_message<InternalInvariantViolation>(f, "");
}

inline std::vector<std::uint32_t> mapped_tokens(const InternalIdMap& map) {
  std::vector<std::uint32_t> out;
  if (const auto& list = map.deferred_vocab_singleton_original_ids) {
    out = *list;
  } else {
    for (const auto& members : map.vocab_tokens.internal_to_originals)
      out.insert(out.end(), members.begin(), members.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The full weight stands for every raw state and every token the map maps.
inline Pairs meaning(const Weight& w, const InternalIdMap& map, std::size_t num_raw) {
  if (!w.is_full()) return artifact::testing::expand(w, map);
  Pairs out;
  const auto tokens = mapped_tokens(map);
  for (std::uint32_t r = 0; r < num_raw; ++r)
    for (std::uint32_t t : tokens) out.emplace_back(r, t);
  return out;
}

inline Pairs unite(Pairs a, const Pairs& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

inline const std::vector<std::vector<std::int32_t>>& words() {
  static const auto all = artifact::testing::all_words(4);
  return all;
}

inline std::vector<Pairs> expected_meanings(const std::vector<LocalIdMapTerminalDwa>& inputs, std::size_t num_raw) {
  std::vector<Pairs> out;
  for (const auto& word : words()) {
    Pairs acc;
    for (const auto& in : inputs) acc = unite(std::move(acc), meaning(in.dwa.eval_word(word), in.id_map, num_raw));
    out.push_back(std::move(acc));
  }
  return out;
}

inline std::vector<Pairs> dwa_meanings(const DWA& dwa, const InternalIdMap& map, std::size_t num_raw) {
  std::vector<Pairs> out;
  for (const auto& word : words()) out.push_back(meaning(dwa.eval_word(word), map, num_raw));
  return out;
}

inline DWA determinized(const weighted_automata::NWA& nwa) {
  auto det = weighted_automata::determinize(nwa);
  if (!det) throw std::runtime_error(det.error().message());
  return std::move(det).value();
}

inline Weight random_weight(std::mt19937& rng, const InternalIdMap& map, bool full_weights) {
  if (full_weights && rng() % 6 == 0) return Weight::all();
  return artifact::testing::random_weight(rng, map, true);
}

inline Weight random_nonempty_weight(std::mt19937& rng, const InternalIdMap& map) {
  for (int i = 0; i < 50; ++i) {
    Weight w = artifact::testing::random_weight(rng, map, true);
    if (!w.is_empty()) return w;
  }
  return Weight::all();
}

// A two-state immediate DWA: start `s`, edges on a non-empty label subset.
inline DWA random_immediate_dwa(std::mt19937& rng, const InternalIdMap& map, bool full_weights) {
  DWA dwa;
  dwa.add_state();
  dwa.start_state = rng() % 2;
  const std::uint32_t accept = 1 - dwa.start_state;
  std::vector<Weight> edges;
  for (std::int32_t label = 0; label < 3; ++label) {
    if (label < 2 && rng() % 3 == 0) continue;
    Weight w = full_weights && rng() % 5 == 0 ? Weight::all() : random_nonempty_weight(rng, map);
    dwa.add_transition(dwa.start_state, label, accept, w);
    edges.push_back(w);
  }
  // The final weight meets every edge.
  edges.push_back(full_weights && rng() % 4 == 0 ? Weight::all() : random_nonempty_weight(rng, map));
  dwa.set_final_weight(accept, Weight::union_all(edges));
  return dwa;
}

inline DWA random_general_dwa(std::mt19937& rng, const InternalIdMap& map, bool full_weights) {
  DWA dwa = artifact::testing::random_dwa(rng, map, true);
  if (full_weights) {
    for (auto& st : dwa.states) {
      if (st.final_weight && rng() % 4 == 0) st.final_weight = Weight::all();
      if (st.transitions.len() == 0) continue;
      for (auto& [label, arc] : st.transitions.write())
        if (rng() % 5 == 0) arc.weight = Weight::all();
    }
    dwa.invalidate_graph_caches();
  }
  return dwa;
}

inline Case random_case(std::mt19937& rng, const Shape& shape) {
  Case c;
  c.num_raw = 2 + rng() % 5;
  const std::uint32_t tokens = 3 + rng() % 8;
  c.max_token = tokens - 1;
  std::vector<std::uint32_t> owner(tokens);
  for (auto& o : owner) o = rng() % (shape.n + 1);  // shape.n: nobody
  for (std::size_t k = 0; k < shape.n; ++k) {
    InternalIdMap map;
    const std::uint32_t tsids = 1 + rng() % c.num_raw;
    if (shape.total_states) {
      std::vector<std::uint32_t> fwd(c.num_raw);
      for (auto& v : fwd) v = rng() % tsids;
      map.tokenizer_states = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(fwd, tsids);
    } else {
      map.tokenizer_states = artifact::testing::random_dimension(rng, static_cast<std::uint32_t>(c.num_raw), tsids);
    }
    std::vector<std::uint32_t> own;
    for (std::uint32_t t = 0; t < tokens; ++t)
      if (!shape.disjoint || owner[t] == k) own.push_back(t);
    if (rng() % 4 == 0 && !own.empty()) {
      std::shuffle(own.begin(), own.end(), rng);
      if (!shape.disjoint) own.resize(1 + rng() % own.size());
      map.deferred_vocab_singleton_original_ids = std::make_shared<const std::vector<std::uint32_t>>(own);
    } else {
      const std::uint32_t classes = 1 + rng() % 4;
      std::vector<std::uint32_t> fwd(tokens, kUnmapped);
      for (std::uint32_t t : own)
        if (shape.disjoint || rng() % 4 != 0) fwd[t] = rng() % classes;
      map.vocab_tokens = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(fwd, classes);
    }
    DWA dwa = shape.immediate ? random_immediate_dwa(rng, map, shape.full_weights)
                              : random_general_dwa(rng, map, shape.full_weights);
    c.inputs.push_back({std::move(map), std::move(dwa), {}});
  }
  return c;
}

inline std::vector<artifact::MappedArtifact<DWA>> as_mapped(std::vector<LocalIdMapTerminalDwa> inputs) {
  std::vector<artifact::MappedArtifact<DWA>> out;
  for (auto& in : inputs) out.push_back(std::move(in).into_mapped());
  return out;
}

}  // namespace quenlor::dwa_merge::testing

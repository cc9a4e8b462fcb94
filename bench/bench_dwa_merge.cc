// DWA merges on inputs shaped like the families of a 131k-token vocabulary:
// thirteen immediate per-partition results (one accepting edge per terminal)
// and lexer-to-parser tries of thousands of states, over per-partition id
// maps that cut the vocabulary into slices. Prints, per road, the time and
// the states and transitions before (summed over the inputs) and after.
//
// Usage: bench_dwa_merge [trie_states]   (default 3000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quenlor/dwa_merge/merge.h"

using namespace quenlor;
using artifact::InternalIdMap;
using artifact::ManyToOneIdMap;
using artifact::MappedArtifact;
using dwa_merge::LocalIdMapTerminalDwa;
using weight::TokenSet;
using weight::U32Range;
using weight::Weight;
using weighted_automata::DWA;

namespace {

constexpr std::uint32_t kVocab = 131072, kRawStates = 2000, kLabels = 120;

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Partition `part` of `parts` owns a slice of the vocabulary (overlapping
// its neighbour by `overlap` tokens), grouped into runs of 16 tokens per
// internal token; raw states fall into `tsids` bands.
InternalIdMap partition_map(std::uint32_t part, std::uint32_t parts, std::uint32_t overlap, std::uint32_t tsids) {
  InternalIdMap m;
  std::vector<std::uint32_t> states(kRawStates);
  for (std::uint32_t r = 0; r < kRawStates; ++r)
    states[r] = static_cast<std::uint32_t>((std::uint64_t{r} * tsids) / kRawStates);
  m.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(states), tsids);
  const std::uint32_t slice = kVocab / parts;
  const std::uint32_t lo = part * slice, hi = std::min(kVocab, lo + slice + overlap);
  std::vector<std::uint32_t> tokens(kVocab, artifact::kUnmapped);
  for (std::uint32_t t = lo; t < hi; ++t) tokens[t] = (t - lo) / 16;
  m.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(tokens), (hi - lo + 15) / 16);
  return m;
}

std::vector<Weight> weight_pool(std::mt19937& rng, const InternalIdMap& map, std::size_t count) {
  const auto tsids = static_cast<std::uint32_t>(map.num_tsids());
  const auto toks = static_cast<std::uint32_t>(map.num_internal_tokens());
  std::vector<Weight> pool;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<weight::WeightRangeEntry> runs;
    std::uint32_t t = rng() % 8;
    for (int e = 0, n = 1 + rng() % 3; e < n && t < tsids; ++e) {
      std::vector<U32Range> ranges;
      for (int r = 0, k = 1 + rng() % 4; r < k; ++r) {
        const std::uint32_t a = rng() % toks;
        ranges.push_back({a, std::min(toks - 1, a + static_cast<std::uint32_t>(rng() % 40))});
      }
      const std::uint32_t end = std::min(tsids - 1, t + static_cast<std::uint32_t>(rng() % 20));
      runs.push_back({weight::shared_rangeset(TokenSet::from_ranges(ranges)), t, end});
      t = end + 1 + rng() % 30;
    }
    pool.push_back(Weight::from_tsid_runs_shared(std::move(runs)));
  }
  return pool;
}

DWA immediate_dwa(std::mt19937& rng, const std::vector<Weight>& pool) {
  DWA dwa;
  dwa.add_state();
  for (std::int32_t label = 0; label < static_cast<std::int32_t>(kLabels); ++label)
    if (rng() % 2) dwa.add_transition(0, label, 1, pool[rng() % pool.size()]);
  dwa.set_final_weight(1, Weight::all());
  return dwa;
}

// A trie of `states` states: each new state hangs below a random earlier
// one on a label it does not use yet. A path keeps its weight or narrows it
// to what another pool weight allows, so words stay alive; leaves and some
// inner states accept what reaches them.
DWA trie(std::mt19937& rng, const std::vector<Weight>& pool, std::uint32_t states) {
  DWA dwa;
  std::vector<Weight> incoming{Weight::all()};
  for (std::uint32_t s = 1; s < states; ++s) {
    std::uint32_t parent = s < 8 ? 0 : rng() % s;
    const std::int32_t label = static_cast<std::int32_t>(rng() % kLabels);
    if (dwa.states[parent].transitions.view().contains(label)) parent = s - 1;
    Weight w = incoming[parent].is_full() ? pool[rng() % pool.size()] : incoming[parent];
    if (rng() % 4 == 0) {
      Weight narrower = w.intersection(pool[rng() % pool.size()]);
      if (!narrower.is_empty()) w = narrower;
    }
    dwa.add_state();
    dwa.add_transition(parent, label, s, w);
    incoming.push_back(w);
  }
  for (std::uint32_t s = 1; s < states; ++s)
    if (dwa.states[s].transitions.len() == 0 || rng() % 5 == 0) dwa.set_final_weight(s, incoming[s]);
  return dwa;
}

std::vector<LocalIdMapTerminalDwa> family(std::uint32_t parts, std::uint32_t overlap, bool immediate,
                                          std::uint32_t trie_states, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<LocalIdMapTerminalDwa> out;
  for (std::uint32_t p = 0; p < parts; ++p) {
    InternalIdMap map = partition_map(p, parts, overlap, 100 + 40 * p);
    const auto pool = weight_pool(rng, map, 300);
    DWA dwa = immediate ? immediate_dwa(rng, pool) : trie(rng, pool, trie_states);
    out.push_back({std::move(map), std::move(dwa), {}});
  }
  return out;
}

std::pair<std::size_t, std::size_t> sizes(const std::vector<LocalIdMapTerminalDwa>& inputs) {
  std::size_t s = 0, t = 0;
  for (const auto& in : inputs) s += in.dwa.states.size(), t += in.dwa.num_transitions();
  return {s, t};
}

void report(const char* road, const std::vector<LocalIdMapTerminalDwa>& inputs,
            const std::function<std::pair<std::size_t, std::size_t>()>& run) {
  const auto [s0, t0] = sizes(inputs);
  const auto start = std::chrono::steady_clock::now();
  const auto [s1, t1] = run();
  std::printf("%-40s inputs=%zu ms=%9.2f states %7zu -> %7zu transitions %7zu -> %7zu\n", road, inputs.size(),
              ms_since(start), s0, s1, t0, t1);
}

std::pair<std::size_t, std::size_t> of(const DWA& dwa) { return {dwa.states.size(), dwa.num_transitions()}; }

void with_env(const char* name, const char* value, const std::function<void()>& f) {
  ::setenv(name, value, 1);
  f();
  ::unsetenv(name);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t trie_states = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 3000;
  const auto imm = family(13, 0, true, 0, 1);
  const auto imm_shared = family(13, 64, true, 0, 2);
  const auto tries = family(4, 0, false, trie_states, 3);
  const auto tries_shared = family(3, 256, false, trie_states, 4);

  report("immediate (disjoint slices)", imm, [&] {
    return of(dwa_merge::merge_id_maps_and_terminal_dwas(imm, kRawStates, kVocab - 1).dwa);
  });
  report("immediate proven disjoint", imm, [&] {
    return of(dwa_merge::merge_id_maps_and_terminal_dwas_proven_disjoint(imm, kRawStates, kVocab - 1).dwa);
  });
  report("immediate (overlapping slices)", imm_shared, [&] {
    return of(dwa_merge::merge_id_maps_and_terminal_dwas(imm_shared, kRawStates, kVocab - 1).dwa);
  });
  with_env("QUENLOR_TWO_SOURCE_TOKEN_MERGE", "0", [&] {
    report("immediate (overlapping, sparse layout)", imm_shared, [&] {
      return of(dwa_merge::merge_id_maps_and_terminal_dwas(imm_shared, kRawStates, kVocab - 1).dwa);
    });
  });
  report("disjoint product (tries)", tries, [&] {
    return of(dwa_merge::merge_id_maps_and_terminal_dwas(tries, kRawStates, kVocab - 1).dwa);
  });
  report("token-deterministic NWA (tries)", tries, [&] {
    auto m = dwa_merge::try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(tries, kRawStates, kVocab - 1);
    const auto st = m->merged.artifact.stats();
    return std::pair<std::size_t, std::size_t>(st.states, st.transitions);
  });
  report("local merge (disjoint tries)", tries, [&] {
    return of(dwa_merge::merge_local_id_maps_and_terminal_dwas(tries, kRawStates, kVocab - 1).dwa);
  });
  report("NWA union (overlapping tries)", tries_shared, [&] {
    return of(dwa_merge::merge_id_maps_and_terminal_dwas(tries_shared, kRawStates, kVocab - 1).dwa);
  });
  with_env("QUENLOR_MINIMIZE_MERGED_TERMINAL_DWA", "0", [&] {
    with_env("QUENLOR_COMPACT_MERGED_TERMINAL_DWA", "0", [&] {
      report("NWA union, no minimize/compact", tries_shared, [&] {
        return of(dwa_merge::merge_id_maps_and_terminal_dwas(tries_shared, kRawStates, kVocab - 1).dwa);
      });
    });
  });

  // Two parser families over one map, big enough for the direct union.
  auto parser_pair = [&] {
    auto f = family(2, 0, false, 9000, 5);
    f[1].id_map = f[0].id_map;
    std::vector<MappedArtifact<DWA>> out;
    for (auto& in : f) out.push_back(std::move(in).into_mapped());
    return out;
  };
  const auto pair_inputs = [&] {
    std::vector<LocalIdMapTerminalDwa> v;
    for (auto& m : parser_pair()) v.push_back(LocalIdMapTerminalDwa::from_mapped(std::move(m)));
    return v;
  }();
  report("parser pair direct union", pair_inputs, [&] {
    return of(dwa_merge::merge_mapped_parser_dwas(parser_pair(), kRawStates, kVocab - 1).artifact);
  });
  with_env("QUENLOR_DISABLE_DIRECT_TWO_PARSER_UNION", "", [&] {
    report("parser pair exact union", pair_inputs, [&] {
      return of(dwa_merge::merge_mapped_parser_dwas(parser_pair(), kRawStates, kVocab - 1).artifact);
    });
  });
  return 0;
}

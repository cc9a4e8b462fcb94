// Weighted determinization on terminal-shaped NWAs: a start state fans out
// (by labels and epsilon edges) into many chains, as the union of many
// terminals' paths does. Each chain carries one weight over a range of a few
// of 4096 TSIDs with a token set of a 128k-token vocabulary, and label
// sequences over a small alphabet share prefixes, so subsets gather many
// members. Reports subsets (DWA states) and time for 1k, 10k and 100k NWA
// states on one thread and on every thread (waves), then depth-2
// determinization on two-label chains and token-deterministic minimization
// on chains with pairwise disjoint TSIDs. Nothing is asserted.
#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>
#include <random>
#include <vector>

#include "oneapi/tbb/task_arena.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weighted_automata/determinize.h"
#include "quenlor/weighted_automata/token_nwa.h"

namespace {

using namespace quenlor::weighted_automata;
using quenlor::weight::TokenSet;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

constexpr std::uint32_t kVocab = 128000;
constexpr std::uint32_t kTsids = 4096;

// A token set of a few ranges in the vocabulary.
TokenSet random_tokens(std::mt19937& rng) {
  std::vector<quenlor::weight::U32Range> ranges;
  for (std::uint32_t k = 1 + rng() % 6; k > 0; --k) {
    const std::uint32_t lo = rng() % kVocab;
    ranges.push_back({lo, std::min<std::uint32_t>(kVocab - 1, lo + rng() % 4000)});
  }
  return TokenSet::from_ranges(ranges);
}

// `disjoint_tsids`: chain c owns TSID c alone (token-deterministic fan-out).
NWA chains_nwa(std::uint32_t states, std::uint32_t chain_length, bool disjoint_tsids, bool epsilons, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Weight> pool;
  for (int i = 0; i < 256; ++i) {
    const std::uint32_t start = rng() % kTsids;
    pool.push_back(Weight::from_uniform(start, std::min<std::uint32_t>(kTsids - 1, start + rng() % 8), random_tokens(rng)));
  }
  NWA nwa;
  nwa.add_state();
  const std::uint32_t chains = std::max<std::uint32_t>(1, (states - 1) / chain_length);
  for (std::uint32_t c = 0; c < chains; ++c) {
    const Weight w = disjoint_tsids ? Weight::from_uniform(c, c, random_tokens(rng)) : pool[rng() % pool.size()];
    std::uint32_t prev = 0;
    for (std::uint32_t i = 0; i < chain_length; ++i) {
      const std::uint32_t next = nwa.add_state();
      // Labels from a small alphabet, so that chains share prefixes.
      const auto label = static_cast<std::int32_t>(rng() % (i == 0 ? 24 : 6));
      if (epsilons && i == 0 && c % 8 == 0) {
        const std::uint32_t mid = nwa.add_state();
        nwa.add_epsilon(prev, mid, w);
        nwa.add_transition(mid, label, next, Weight::all());
      } else {
        nwa.add_transition(prev, label, next, w);
      }
      // Token-deterministic chains accept on their own pairs only.
      if (rng() % 4 == 0) nwa.set_final_weight(next, i % 2 && !disjoint_tsids ? Weight::all() : w);
      prev = next;
    }
    nwa.set_final_weight(prev, Weight::all());
  }
  nwa.set_start_states({0});
  nwa.is_acyclic();
  return nwa;
}

void bench_determinize() {
  for (std::uint32_t states : {1000u, 10000u, 100000u}) {
    const NWA nwa = chains_nwa(states, 10, false, true, states);
    for (int threads : {1, tbb::this_task_arena::max_concurrency()}) {
      tbb::task_arena arena(threads);
      // The first run meets cold per-thread weight memos; the best of three
      // evens out a shared machine.
      double first_ms = 0, ms = 1e300;
      std::optional<DWA> dwa;
      for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        auto result = arena.execute([&] { return determinize(nwa); });
        const double run_ms = ms_since(start);
        if (run == 0) first_ms = run_ms;
        ms = std::min(ms, run_ms);
        if (result) dwa = std::move(*result);
      }
      std::printf(
          "[bench] weighted_determinize nwa_states=%zu threads=%d subsets=%zu transitions=%zu first_ms=%.2f best_ms=%.2f\n",
          nwa.states().size(), threads, dwa ? dwa->states.size() : 0, dwa ? dwa->num_transitions() : 0, first_ms, ms);
    }
  }
}

void bench_depth2() {
  for (std::uint32_t states : {1000u, 10000u, 100000u}) {
    const NWA nwa = chains_nwa(states, 2, false, true, states + 1);
    auto start = Clock::now();
    auto trie = determinize_depth2(nwa);
    const double trie_ms = ms_since(start);
    start = Clock::now();
    auto general = determinize(nwa);
    const double general_ms = ms_since(start);
    std::printf("[bench] weighted_determinize_depth2 nwa_states=%zu states=%zu ms=%.2f general_states=%zu general_ms=%.2f\n",
                nwa.states().size(), trie ? trie->states.size() : 0, trie_ms, general ? general->states.size() : 0,
                general_ms);
  }
}

void bench_token_minimize() {
  for (std::uint32_t states : {1000u, 10000u, 100000u}) {
    NWA nwa = chains_nwa(states, 10, true, false, states + 2);
    const std::size_t input = nwa.states().size();
    const auto start = Clock::now();
    auto small = minimize_token_deterministic_nwa_owned(std::move(nwa));
    const double ms = ms_since(start);
    std::printf("[bench] token_nwa_minimize nwa_states=%zu output_states=%zu ms=%.2f\n", input,
                small ? small->states().size() : 0, ms);
  }
}

}  // namespace

int main() {
  bench_determinize();
  bench_depth2();
  bench_token_minimize();
  return 0;
}

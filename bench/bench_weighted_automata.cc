// Weighted automata: exact row sharing of a 200,000-state DWA on one thread
// and on every thread, the exact equivalence walk of two equal 50,000-state
// acyclic DWAs, and the "DWP6" form of 50,000- and 500,000-state DWAs in both
// row modes: write, read into a DWA, read into the runtime form, against
// building the runtime form from the DWA. One line per figure; nothing is
// asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "oneapi/tbb/task_arena.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/equivalence.h"
#include "quenlor/weighted_automata/packed_dwp6.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"

#include <stdlib.h>

namespace {

using namespace quenlor::weighted_automata;
using quenlor::weight::TokenSet;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Nested weights, so that path weights shrink but stay non-empty and the
// equivalence walk reaches every state.
std::vector<Weight> weight_pool(std::size_t n) {
  std::vector<Weight> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    out.push_back(Weight::from_uniform(0, 511, TokenSet::from_ranges({{0, 100000 - i * 1000}})));
  }
  return out;
}

// Forward edges only (acyclic), one to four labels per state, each to one of
// the next four states. With `sink_rows`, every other state leads into the
// last eight states instead, so those rows repeat.
DWA layered_dwa(std::uint32_t states, std::uint32_t seed, bool sink_rows) {
  std::mt19937 rng(seed);
  const std::vector<Weight> weights = weight_pool(32);
  DWA d;
  for (std::uint32_t i = 1; i < states; ++i) d.add_state();
  for (std::uint32_t s = 0; s + 1 < states; ++s) {
    const bool to_sinks = sink_rows && s % 2 == 1 && s + 8 < states;
    const std::uint32_t n = 1 + rng() % (to_sinks ? 2 : 4);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t target =
          to_sinks ? states - 1 - rng() % 8 : std::min<std::uint32_t>(states - 1, s + 1 + rng() % 4);
      d.add_transition(s, static_cast<std::int32_t>(rng() % 8), target,
                       weights[to_sinks ? rng() % 2 : rng() % weights.size()]);
    }
    if (rng() % 8 == 0) d.set_final_weight(s, weights[rng() % weights.size()]);
  }
  d.set_final_weight(states - 1, Weight::all());
  return d;
}

void bench_row_sharing() {
  const DWA source = layered_dwa(200000, 1, true);
  for (int threads : {1, tbb::this_task_arena::max_concurrency()}) {
    DWA copy = source;
    tbb::task_arena arena(threads);
    const auto start = Clock::now();
    DWA shared = arena.execute([&] { return std::move(copy).share_exact_transition_rows_owned(); });
    const double ms = ms_since(start);
    std::size_t distinct = 0;
    const DwaRowMap* last = nullptr;
    std::vector<const DwaRowMap*> maps;
    for (const DWAState& s : shared.states) maps.push_back(s.transitions.shared_map());
    std::sort(maps.begin(), maps.end());
    for (const DwaRowMap* m : maps) distinct += m != last, last = m;
    std::printf("[bench] dwa_row_sharing states=%zu threads=%d ms=%.2f distinct_rows=%zu\n", shared.states.size(),
                threads, ms, distinct);
  }
}

void bench_find_difference() {
  const DWA a = layered_dwa(50000, 2, false);
  const DWA b = a;
  a.is_acyclic();
  b.is_acyclic();
  const auto start = Clock::now();
  const auto result = find_difference(a, b);
  const double ms = ms_since(start);
  std::printf("[bench] dwa_find_difference states=%zu ms=%.2f equal=%d\n", a.states.size(), ms,
              result.has_value() && !result->has_value() ? 1 : 0);
}

void bench_dwp6() {
  for (std::uint32_t states : {50000u, 500000u}) {
    const DWA d = layered_dwa(states, 3, false);
    for (bool direct : {false, true}) {
      if (direct) {
        ::setenv("QUENLOR_DWA_DIRECT_ARTIFACT_ROWS", "1", 1);
      } else {
        ::unsetenv("QUENLOR_DWA_DIRECT_ARTIFACT_ROWS");
      }
      auto start = Clock::now();
      const std::vector<std::uint8_t> bytes = d.to_packed_bytes();
      const double write_ms = ms_since(start);
      start = Clock::now();
      auto dwa = DWA::from_packed_bytes(bytes);
      const double read_dwa_ms = ms_since(start);
      start = Clock::now();
      auto runtime = PackedRuntimeDwa::from_packed_bytes(bytes);
      const double read_runtime_ms = ms_since(start);
      start = Clock::now();
      auto built = PackedRuntimeDwa::from_dwa(d);
      const double from_dwa_ms = ms_since(start);
      std::printf("[bench] dwp6 states=%u row_mode=%s bytes=%zu write_ms=%.2f read_dwa_ms=%.2f "
                  "read_runtime_ms=%.2f from_dwa_ms=%.2f ok=%d\n",
                  states, direct ? "direct" : "default", bytes.size(), write_ms, read_dwa_ms, read_runtime_ms,
                  from_dwa_ms, dwa.has_value() && runtime.has_value() && built.has_value() ? 1 : 0);
    }
    ::unsetenv("QUENLOR_DWA_DIRECT_ARTIFACT_ROWS");
  }
}

}  // namespace

int main() {
  quenlor::weight::WeightInternerCleanupDeferral compile_like;
  bench_row_sharing();
  bench_find_difference();
  bench_dwp6();
  return 0;
}

// Acyclic weighted DWA minimisation: input and output states and time for
// layered DWAs of 10k, 100k and 500k states, once per colouring route
// (default pointwise, TSID-range pointwise, forced overlap-indexed merge),
// and for batches of small DWAs on the small direct path. One line per
// figure, each from a fresh child process; nothing is asserted.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "quenlor/weight/intern.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace {

using namespace quenlor::weighted_automata;
using quenlor::weight::SharedTokenSet;
using quenlor::weight::TokenSet;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Weights over 64 TSIDs and a 32k vocabulary: runs of TSIDs sharing one
// token set, the sets drawn from a pool of token ranges.
std::vector<Weight> weight_pool(std::mt19937& rng, std::size_t n) {
  std::vector<SharedTokenSet> sets;
  for (int i = 0; i < 24; ++i) {
    const std::uint32_t lo = rng() % 4000, wide = rng() % 4000, narrow = rng() % 50;
    sets.push_back(quenlor::weight::shared_rangeset(
        TokenSet::from_ranges({{lo, lo + 20000 + wide}, {lo + 25000, lo + 25100 + narrow}})));
  }
  std::vector<Weight> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<quenlor::weight::WeightRangeEntry> runs;
    for (std::uint32_t t = 0; t < 64;) {
      const std::uint32_t len = 1 + rng() % 16;
      if (rng() % 6) runs.push_back({sets[rng() % sets.size()], t, std::min<std::uint32_t>(63, t + len - 1)});
      t += len;
    }
    out.push_back(Weight::from_tsid_runs_shared(runs));
  }
  return out;
}

// Layers of `width` states; each state has one to three labels into the
// next layer, its row drawn from a pool so that many states can merge; the
// last layer is sinks with final weights; the start fans out to the first.
DWA layered(std::uint32_t states, std::uint32_t layers, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::vector<Weight> weights = weight_pool(rng, 48);
  const std::uint32_t width = (states - 1) / layers;
  DWA d;
  d.states.resize(1 + width * layers);
  auto id = [&](std::uint32_t layer, std::uint32_t i) { return 1 + layer * width + i; };
  for (std::uint32_t i = 0; i < width; ++i) d.add_transition(0, static_cast<std::int32_t>(i), id(0, i), Weight::all());
  for (std::uint32_t layer = 0; layer + 1 < layers; ++layer) {
    for (std::uint32_t i = 0; i < width; ++i) {
      const std::uint32_t pattern = rng() % 512;
      std::mt19937 row(pattern * 7919 + layer);
      // Label 0 keeps every other state reachable; the rest follows the row
      // pattern, so states of one pattern may merge.
      d.add_transition(id(layer, i), 0, id(layer + 1, i % 2 ? i : row() % width), weights[row() % weights.size()]);
      for (std::uint32_t k = 0, n = row() % 3; k < n; ++k) {
        d.add_transition(id(layer, i), static_cast<std::int32_t>(1 + row() % 7), id(layer + 1, row() % width),
                         weights[row() % weights.size()]);
      }
      if (row() % 6 == 0) d.set_final_weight(id(layer, i), weights[row() % weights.size()]);
    }
  }
  for (std::uint32_t i = 0; i < width; ++i) d.set_final_weight(id(layers - 1, i), weights[rng() % 8]);
  return d;
}

// Each figure in a child process, so that no run inherits the weight
// caches another one filled.
template <typename F>
void isolated(F&& figure) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    // As in a compilation: no interner sweep while the run lasts.
    quenlor::weight::WeightInternerCleanupDeferral deferral;
    figure();
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

const char* only_route = nullptr;

void run(const char* route, const char* variable, std::uint32_t states) {
  if (only_route && std::string_view(only_route) != route) return;
  isolated([&] {
    if (variable) setenv(variable, "1", 1);
    const DWA input = layered(states, states >= 100000 ? 50 : 20, states);
    DWA copy = input;
    const auto start = Clock::now();
    const DWA out = minimize_owned(std::move(copy));
    std::printf("[bench] weighted_minimize route=%s input_states=%zu output_states=%zu ms=%.2f\n", route,
                input.states.size(), out.states.size(), ms_since(start));
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Optional arguments: the largest size, then one route.
  const std::uint32_t max_states = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 500000;
  only_route = argc > 2 ? argv[2] : nullptr;
  if (!only_route || std::string_view(only_route) == "small_direct") isolated([] {
    std::vector<DWA> small;
    for (std::uint32_t s = 0; s < 500; ++s) small.push_back(layered(150, 4, s));
    std::size_t in = 0, out = 0;
    const auto start = Clock::now();
    for (DWA& d : small) {
      in += d.states.size();
      out += minimize_owned(std::move(d)).states.size();
    }
    std::printf("[bench] weighted_minimize route=small_direct dwas=500 input_states=%zu output_states=%zu ms=%.2f\n",
                in, out, ms_since(start));
  });
  for (std::uint32_t states : {10000u, 100000u, 500000u}) {
    if (states > max_states) break;
    run("pointwise", nullptr, states);
    run("tsid_ranges", "QUENLOR_POINTWISE_TSID_RANGES", states);
    run("forced_overlap", "QUENLOR_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", states);
  }
  return 0;
}

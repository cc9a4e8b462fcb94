// Parser-NWA benchmark: for each bench grammar (bench/grammars/*.lark, LALR
// table) and synthetic acyclic terminal automata of 1k and 50k states, builds
// the parser NWA, computes its PUSH cancellations and resolves it, on one
// thread and on all, and prints one line per run: NWA states and edges,
// cancellation triples, and the median times over the repetitions. Reports
// only; nothing is asserted.
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_grammar.h"
#include "quenlor/glr/table/build.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_nwa.h"
#include "quenlor/parser_dwa/resolve_negatives.h"
#include "quenlor/parser_dwa/templates/characterize.h"

namespace {

namespace pd = quenlor::parser_dwa;
using quenlor::weight::Weight;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Each state has one to three terminal edges to the next few states; weights
// over 6 tokenizer states x 40 tokens from a small shared pool; a quarter of
// the states are final.
pd::TerminalAutomaton synthetic_automaton(std::uint32_t states, std::uint32_t terminals, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Weight> pool = {Weight::all()};
  for (int i = 0; i < 15; ++i) {
    const std::uint32_t lo = rng() % 40;
    pool.push_back(Weight::from_token_set_for_tsid(rng() % 6, quenlor::weight::TokenSet::from_ranges({{lo, 39}})));
  }
  pd::DWA dwa;
  for (std::uint32_t s = 1; s < states; ++s) dwa.add_state();
  for (std::uint32_t s = 0; s < states; ++s) {
    if (rng() % 4 == 0 || s + 1 == states) dwa.set_final_weight(s, pool[rng() % pool.size()]);
    if (s + 1 == states) continue;
    for (int k = 1 + rng() % 3; k > 0; --k) {
      const std::uint32_t t = std::min(states - 1, s + 1 + static_cast<std::uint32_t>(rng() % 4));
      dwa.add_transition(s, static_cast<std::int32_t>(rng() % terminals), t, pool[rng() % pool.size()]);
    }
  }
  return pd::TerminalAutomaton::dwa(std::move(dwa));
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int all_threads = tbb::this_task_arena::max_concurrency();
  for (const char* name : {"json", "c_like", "config_lines"}) {
    const auto analyzed = quenlor::bench::load_analyzed_grammar(QUENLOR_BENCH_GRAMMARS_DIR, name);
    if (!analyzed) continue;
    const quenlor::glr::GLRTable table =
        quenlor::glr::build_table_with_direct_regular_policy(*analyzed, quenlor::glr::GlrTableConstruction::Lalr, false);
    pd::templates::Templates templates;
    try {
      templates = pd::templates::Templates::from_characterizations(
          pd::templates::characterize_terminals_profiled(table, table.num_terminals).first);
    } catch (const quenlor::InternalInvariantViolation&) {
      std::printf("grammar=%s refused (unbounded reductions)\n", name);
      continue;
    }
    for (const std::uint32_t size : {1000u, 50000u}) {
      const pd::TerminalAutomaton automaton = synthetic_automaton(size, table.num_terminals, size);
      for (const int threads : {1, all_threads}) {
        std::vector<double> build_ms, cancel_ms, resolve_ms;
        std::size_t nwa_states = 0, nwa_edges = 0, triples = 0;
        tbb::task_arena(threads).execute([&] {
          for (int r = 0; r < repetitions; ++r) {
            Clock::time_point t = Clock::now();
            auto built = pd::build_parser_nwa_from_terminal_dwa_for_terminal_count(
                automaton, table.num_terminals, templates, &table, false, nullptr, true);
            build_ms.push_back(ms_since(t));
            if (!built) return;
            nwa_states = built->nwa.states().size();
            nwa_edges = built->nwa.num_transitions();
            t = Clock::now();
            triples = pd::resolve_negatives::compute_cancellations_range(
                          built->nwa, 0, static_cast<std::uint32_t>(nwa_states), false)
                          .size();
            cancel_ms.push_back(ms_since(t));
            t = Clock::now();
            pd::resolve_negatives::resolve_negative_codes_in_nwa(built->nwa, false);
            resolve_ms.push_back(ms_since(t));
          }
        });
        if (cancel_ms.empty()) {
          std::printf("grammar=%s ta_states=%u threads=%d no_productive_start\n", name, size, threads);
          continue;
        }
        std::printf(
            "grammar=%s ta_states=%u threads=%d nwa_states=%zu nwa_edges=%zu cancellation_triples=%zu "
            "build_ms=%.1f cancellation_ms=%.1f resolve_ms=%.1f\n",
            name, size, threads, nwa_states, nwa_edges, triples, quenlor::bench::median(build_ms), quenlor::bench::median(cancel_ms),
            quenlor::bench::median(resolve_ms));
        std::fflush(stdout);
      }
    }
  }
  return 0;
}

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

#include "bench_parser_inputs.h"
#include "quenlor/parser_dwa/parser_nwa.h"
#include "quenlor/parser_dwa/resolve_negatives.h"

namespace {

namespace pd = quenlor::parser_dwa;
using quenlor::weight::Weight;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int all_threads = tbb::this_task_arena::max_concurrency();
  for (const char* name : {"json", "c_like", "config_lines"}) {
    const auto grammar = quenlor::bench::parser_bench_grammar(QUENLOR_BENCH_GRAMMARS_DIR, name);
    if (!grammar) continue;
    const quenlor::glr::GLRTable& table = grammar->table;
    const pd::templates::Templates& templates = grammar->templates;
    for (const std::uint32_t size : {1000u, 50000u}) {
      const pd::TerminalAutomaton automaton = quenlor::bench::synthetic_terminal_automaton(size, table.num_terminals, size, 40);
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

// Parser-DWA benchmark: for each bench grammar (LALR table) and synthetic
// terminal automata of 300 and 3000 states whose weights range over 32k
// tokens, runs the parser-DWA stages one after the other, on one thread and
// on all, and prints one line per run: NWA, supports-DWA and final-DWA
// states and the median time of each stage. Reports only; nothing is
// asserted.
#include <oneapi/tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_parser_inputs.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/resolve_negatives.h"

namespace {

namespace pd = quenlor::parser_dwa;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

enum Stage { kNwa, kResolve, kSupports, kPossible, kDefaults, kSubtract, kFallback, kCollapse, kStages };
const char* const kStageNames[] = {"nwa_ms",      "resolve_ms",  "supports_ms", "possible_ms",
                                   "defaults_ms", "subtract_ms", "fallback_ms", "collapse_ms"};

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int all_threads = tbb::this_task_arena::max_concurrency();
  for (const char* name : {"json", "c_like", "config_lines"}) {
    const auto grammar = quenlor::bench::parser_bench_grammar(QUENLOR_BENCH_GRAMMARS_DIR, name);
    if (!grammar) continue;
    const quenlor::glr::GLRTable& table = grammar->table;
    const pd::templates::Templates& templates = grammar->templates;
    for (const std::uint32_t size : {300u, 3000u}) {
      const pd::TerminalAutomaton automaton =
          quenlor::bench::synthetic_terminal_automaton(size, table.num_terminals, size, 32768);
      for (const int threads : {1, all_threads}) {
        std::vector<std::vector<double>> ms(kStages);
        std::size_t nwa_states = 0, supports_states = 0, final_states = 0;
        bool built_any = false;
        tbb::task_arena(threads).execute([&] {
          for (int r = 0; r < repetitions; ++r) {
            Clock::time_point t = Clock::now();
            auto built = pd::build_parser_nwa_from_terminal_dwa_for_terminal_count(
                automaton, table.num_terminals, templates, &table, false, nullptr, true);
            ms[kNwa].push_back(ms_since(t));
            if (!built) return;
            built_any = true;
            pd::NWA& nwa = built->nwa;
            t = Clock::now();
            pd::resolve_negatives::resolve_negative_codes_in_nwa(nwa, false);
            ms[kResolve].push_back(ms_since(t));
            nwa_states = nwa.states().size();
            t = Clock::now();
            auto determinized =
                pd::determinize_with_supports_mode(nwa, table.num_states, std::nullopt, std::nullopt, std::nullopt);
            ms[kSupports].push_back(ms_since(t));
            supports_states = determinized.dwa.states.size();
            t = Clock::now();
            auto possible = pd::build_possible_outgoing_ids_by_state(nwa, determinized.supports, table.num_states);
            pd::widen_possible_outgoing_ids(possible, determinized.dwa.start_state, table.construction);
            ms[kPossible].push_back(ms_since(t));
            t = Clock::now();
            pd::optimize_parser_dwa_defaults_mode(determinized.dwa, possible, table.num_states, true);
            ms[kDefaults].push_back(ms_since(t));
            t = Clock::now();
            pd::subtract_final_weights_from_outgoing_dwa_impl(determinized.dwa, threads > 1);
            ms[kSubtract].push_back(ms_since(t));
            t = Clock::now();
            pd::DWA out = pd::determinize_parser_dwa_with_fallbacks(determinized.dwa, possible, table.num_states, true);
            ms[kFallback].push_back(ms_since(t));
            t = Clock::now();
            if (pd::collapse_final_leaf_targets(out) > 0) pd::trim_unreachable_dwa(out);
            ms[kCollapse].push_back(ms_since(t));
            final_states = out.states.size();
          }
        });
        if (!built_any) {
          std::printf("grammar=%s ta_states=%u threads=%d no_productive_start\n", name, size, threads);
          continue;
        }
        std::printf("grammar=%s ta_states=%u threads=%d nwa_states=%zu supports_dwa_states=%zu final_dwa_states=%zu",
                    name, size, threads, nwa_states, supports_states, final_states);
        for (int s = 0; s < kStages; ++s) std::printf(" %s=%.1f", kStageNames[s], quenlor::bench::median(ms[s]));
        std::printf("\n");
        std::fflush(stdout);
      }
    }
  }
  return 0;
}

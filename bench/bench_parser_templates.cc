// Parser-template benchmark: for each bench grammar (bench/grammars/*.lark)
// and each table construction, characterizes every terminal and compiles
// the template DFAs, with minimization and without, and prints one line per
// run with the median times over the repetitions, the quotient counts and
// the template DFA sizes. A table with a terminal whose reductions cascade
// without bound (right recursion such as `assign: or ("=" assign)?`) has no
// finite templates and is reported as refused. Reports only; nothing is
// asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_grammar.h"
#include "quenlor/glr/table/build.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/templates/characterize.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"

namespace {

namespace templates = quenlor::parser_dwa::templates;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const struct {
    const char* construction;
    quenlor::glr::GlrTableConstruction value;
  } constructions[] = {{"legacy", quenlor::glr::GlrTableConstruction::LegacyRowBisim},
                       {"lalr", quenlor::glr::GlrTableConstruction::Lalr},
                       {"core-lac", quenlor::glr::GlrTableConstruction::ExperimentalCoreMerged}};
  for (const char* name : {"json", "c_like", "config_lines"}) {
    const auto analyzed = quenlor::bench::load_analyzed_grammar(QUENLOR_BENCH_GRAMMARS_DIR, name);
    if (!analyzed) continue;
    for (const auto& c : constructions) {
      setenv("QUENLOR_GLR_TABLE_CONSTRUCTION", c.construction, 1);
      const quenlor::glr::GLRTable table =
          quenlor::glr::build_table_with_direct_regular_policy(*analyzed, c.value, false);
      unsetenv("QUENLOR_GLR_TABLE_CONSTRUCTION");
      for (const bool skip_minimize : {false, true}) {
        if (skip_minimize) {
          setenv("QUENLOR_SKIP_TEMPLATE_MINIMIZE", "1", 1);
        } else {
          unsetenv("QUENLOR_SKIP_TEMPLATE_MINIMIZE");
        }
        std::vector<double> characterize_ms, template_ms;
        templates::TerminalCharacterizationProfile cp;
        templates::TemplateCompileProfile tp;
        std::string refused;
        for (int i = 0; i < repetitions && refused.empty(); ++i) {
          auto start = Clock::now();
          std::pair<templates::CharacterizationMap, templates::TerminalCharacterizationProfile> result;
          try {
            result = templates::characterize_terminals_profiled(table, table.num_terminals);
          } catch (const quenlor::Abort& e) {
            refused = e.what();
            break;
          }
          auto& [map, profile] = result;
          characterize_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          start = Clock::now();
          auto compiled = templates::Templates::from_characterizations_profiled(map);
          template_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          cp = profile;
          tp = compiled.second;
        }
        if (!refused.empty()) {
          std::printf("grammar=%s construction=%s states=%u terminals=%u refused=\"%s\"\n", name, c.construction,
                      table.num_states, table.num_terminals, refused.c_str());
          break;
        }
        const double covered = tp.covered_terminals > 0 ? static_cast<double>(tp.covered_terminals) : 1.0;
        std::printf(
            "grammar=%s construction=%s minimize=%s states=%u terminals=%u signature_classes=%llu "
            "characterizations=%llu characterize_ms=%.3f template_ms=%.3f avg_nfa_states=%.1f "
            "avg_dfa_states=%.1f avg_dfa_transitions=%.1f max_dfa_states=%llu max_dfa_transitions=%llu\n",
            name, c.construction, skip_minimize ? "skipped" : "on", table.num_states, table.num_terminals,
            static_cast<unsigned long long>(cp.action_signature_classes),
            static_cast<unsigned long long>(tp.unique_characterizations), quenlor::bench::median(characterize_ms),
            quenlor::bench::median(template_ms), static_cast<double>(tp.weighted_nfa_states) / covered,
            static_cast<double>(tp.weighted_dfa_states) / covered,
            static_cast<double>(tp.weighted_dfa_transitions) / covered,
            static_cast<unsigned long long>(tp.max_dfa_states),
            static_cast<unsigned long long>(tp.max_dfa_transitions));
      }
    }
  }
  unsetenv("QUENLOR_SKIP_TEMPLATE_MINIMIZE");
  return 0;
}

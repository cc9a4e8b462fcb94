// Native template programs: for each bench grammar (bench/grammars/*.lark)
// and each table construction, indexes the table, compiles every terminal
// once per distinct characterization (the native road), compiles the
// completion, assembles the template parser (also with the fast forms),
// characterizes and compiles the finish as a child, times advancing stack
// graphs by the scoped walk and by the commit's prepared walk, and prints
// one line per run with the median times over the repetitions and the
// program sizes.
// Tables whose reductions cascade without bound are reported as refused.
// Reports only; nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_grammar.h"
#include "quenlor/parser_dwa/templates/native_index.h"
#include "quenlor/parser_dwa/templates/native_program.h"
#include "runtime/commit/template_advance.h"
#include "runtime/parser_backend/prepare.h"
#include "runtime/parser_backend/scoped_program.h"

namespace {

namespace templates = quenlor::parser_dwa::templates;
using Clock = std::chrono::steady_clock;
using Program = std::shared_ptr<const templates::CommitTemplateDfas>;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using quenlor::glr::ParserGss;

// Mean microseconds per advance of the stack graphs met by random walks from
// [0] (64 admitted terminals each), every admitted terminal, by the scoped
// walk and by the commit's prepared walk.
void time_advances(std::uint32_t states, const std::vector<Program>& programs,
                   const quenlor::runtime::parser_backend::TemplateParser& parser,
                   const std::vector<quenlor::runtime::parser_backend::FastProgram>& fast, int repetitions,
                   std::vector<double>& scoped_us, std::vector<double>& commit_us) {
  namespace advance = quenlor::runtime::template_advance;
  std::mt19937 rng(72);
  std::vector<std::pair<ParserGss, std::vector<std::uint32_t>>> work;
  for (int walk = 0; walk < 8; ++walk) {
    ParserGss graph = ParserGss::from_single_stack({0}, {});
    for (int step = 0; step < 64; ++step) {
      std::vector<std::uint32_t> admitted;
      for (std::uint64_t t : parser.admitted(graph, quenlor::base::BitSet::all(programs.size())).iter_ones()) {
        admitted.push_back(static_cast<std::uint32_t>(t));
      }
      if (admitted.empty()) break;
      work.emplace_back(graph, admitted);
      const std::uint32_t t = admitted[rng() % admitted.size()];
      graph = advance::advance_with_template(*programs[t], graph, fast[t].get());
    }
  }
  std::size_t advances = 0;
  for (const auto& [_, admitted] : work) advances += admitted.size();
  if (advances == 0) return;
  for (int r = 0; r < repetitions; ++r) {
    auto start = Clock::now();
    for (const auto& [graph, admitted] : work) {
      for (std::uint32_t t : admitted) {
        (void)quenlor::runtime::parser_backend::advance_within(*programs[t], graph, 0, states);
      }
    }
    scoped_us.push_back(ms_since(start) * 1000 / advances);
    start = Clock::now();
    for (const auto& [graph, admitted] : work) {
      for (std::uint32_t t : admitted) (void)advance::advance_with_template(*programs[t], graph, fast[t].get());
    }
    commit_us.push_back(ms_since(start) * 1000 / advances);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  for (const char* name : {"json", "c_like", "config_lines"}) {
    const auto analyzed = quenlor::bench::load_analyzed_grammar(QUENLOR_BENCH_GRAMMARS_DIR, name);
    if (!analyzed) continue;
    for (const auto& c : quenlor::bench::kTableConstructions) {
      const quenlor::glr::GLRTable table = quenlor::bench::build_bench_table(*analyzed, c);
      const templates::ProgramCompiler compiler;
      const auto compile = [&](const templates::TerminalCharacterization& ch)
          -> quenlor::Expected<Program, std::string> {
        auto program = compiler.compile(ch);
        if (!program) return quenlor::Unexpected(program.error());
        return std::make_shared<const templates::CommitTemplateDfas>(std::move(*program));
      };
      std::vector<double> index_ms, native_ms, parser_ms, fast_ms, finish_ms, scoped_us, commit_us;
      std::string refused;
      std::size_t groups = 0, programs = 0;
      std::uint64_t unique_actions = 0, pop = 0, read = 0, push = 0, max_states = 0;
      for (int i = 0; i < repetitions && refused.empty(); ++i) {
        auto start = Clock::now();
        const auto index = templates::NativeTableIndex::create(table, std::vector<bool>(table.num_terminals, true));
        index_ms.push_back(ms_since(start));
        if (!index) {
          refused = index.error();
          break;
        }
        start = Clock::now();
        const auto selection = index->compile_selected(compile);
        const auto completion = index->completion();
        if (!selection || !completion) {
          refused = selection ? completion.error() : selection.error().text();
          break;
        }
        auto end = compiler.compile(*completion);
        native_ms.push_back(ms_since(start));
        auto end_again = compiler.compile(*completion);
        if (!end) {
          refused = end.error();
          break;
        }
        std::vector<Program> per_terminal(table.num_terminals);
        pop = read = push = max_states = 0;
        for (const auto& group : selection->groups) {
          for (std::uint32_t t : group.terminals) per_terminal[t] = group.program;
          const auto& p = *group.program;
          pop += p.pop.states.size();
          read += p.read.states.size();
          push += p.push.states.size();
          max_states = std::max<std::uint64_t>(max_states,
                                               p.pop.states.size() + p.read.states.size() + p.push.states.size());
        }
        start = Clock::now();
        const auto parser = quenlor::runtime::parser_backend::compile_parser(table.num_states, table.num_terminals, {},
                                                                             per_terminal, std::move(*end));
        parser_ms.push_back(ms_since(start));
        if (!parser) {
          refused = parser.error().message();
          break;
        }
        start = Clock::now();
        const auto with_fast = quenlor::runtime::parser_backend::compile_parser_with_fast_forms(
            table.num_states, table.num_terminals, {}, per_terminal, std::move(*end_again));
        fast_ms.push_back(ms_since(start));
        if (i == 0 && with_fast) time_advances(table.num_states, per_terminal, with_fast->parser, with_fast->fast,
                                               repetitions, scoped_us, commit_us);
        // End of input as a child: the finish characterization and its program.
        start = Clock::now();
        const auto return_pop = index->canonical_return_pop();
        const auto finish = index->finish({std::nullopt, return_pop ? *return_pop : 2u});
        if (finish) (void)compiler.compile(finish->characterization);
        finish_ms.push_back(ms_since(start));
        groups = selection->action_group_count;
        programs = selection->program_count;
        unique_actions = index->unique_actions();
      }
      if (!refused.empty()) {
        std::printf("grammar=%s construction=%s states=%u terminals=%u refused=\"%s\"\n", name, c.name,
                    table.num_states, table.num_terminals, refused.c_str());
        continue;
      }
      std::printf(
          "grammar=%s construction=%s states=%u terminals=%u unique_actions=%llu action_groups=%zu programs=%zu "
          "index_ms=%.3f native_compile_ms=%.3f parser_ms=%.3f parser_with_fast_forms_ms=%.3f finish_ms=%.3f "
          "scoped_advance_us=%.3f commit_advance_us=%.3f pop_states=%llu read_states=%llu push_states=%llu "
          "max_program_states=%llu\n",
          name, c.name, table.num_states, table.num_terminals, static_cast<unsigned long long>(unique_actions),
          groups, programs, quenlor::bench::median(index_ms), quenlor::bench::median(native_ms),
          quenlor::bench::median(parser_ms), quenlor::bench::median(fast_ms), quenlor::bench::median(finish_ms),
          scoped_us.empty() ? 0.0 : quenlor::bench::median(scoped_us),
          commit_us.empty() ? 0.0 : quenlor::bench::median(commit_us),
          static_cast<unsigned long long>(pop),
          static_cast<unsigned long long>(read), static_cast<unsigned long long>(push),
          static_cast<unsigned long long>(max_states));
    }
  }
  return 0;
}

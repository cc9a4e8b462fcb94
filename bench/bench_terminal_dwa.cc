// The terminal families of a whole vocabulary: the family build over the
// real 131k-token vocabulary for the JSON and C-like bench grammars, on one
// thread and on the compile pool. Per run the build time, the wall-time
// accounting line, each partition's tokens and build time, the boundary
// tokens of every partition, each family's states, transitions, TSIDs and
// tokens, and the peak RSS so far. Reports only; nothing is asserted.
//
//   bench_terminal_dwa TEKKEN_JSON
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "compiler/vocab_partition/vocab_partition_services.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/grammar/lark.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "bench_support.h"
#include "tekken_grammar_bench.h"

using namespace quenlor;
using namespace quenlor::terminal_dwa;

namespace {

using Clock = std::chrono::steady_clock;

// Standard error of `work`, through a temporary file.
template <typename F>
std::string capture_stderr(F&& work) {
  std::fflush(stderr);
  FILE* sink = std::tmpfile();
  const int saved = dup(2);
  dup2(fileno(sink), 2);
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::rewind(sink);
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, sink)) > 0) out.append(buffer, n);
  std::fclose(sink);
  if (failure) std::rethrow_exception(failure);
  return out;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void print_family(const char* grammar, const char* threads, const char* name,
                  const std::optional<MappedTerminalAutomaton>& family) {
  if (!family) {
    std::printf("grammar=%s threads=%s family=%s absent\n", grammar, threads, name);
    return;
  }
  const weighted_automata::AutomatonStats stats = family->artifact.stats();
  std::printf("grammar=%s threads=%s family=%s form=%s states=%llu transitions=%llu tsids=%zu tokens=%zu\n", grammar,
              threads, name, family->artifact.as_dwa() ? "dwa" : "nwa", static_cast<unsigned long long>(stats.states),
              static_cast<unsigned long long>(stats.transitions), family->id_map.num_tsids(),
              family->id_map.num_internal_tokens());
}

void run(const char* name, const char* file, const vocab::Vocab& vocab) {
  const grammar::GrammarDef def = bench::lower_bench_grammar(file);
  const auto analyzed = glr::AnalyzedGrammar::from_grammar_def(def);
  const DisallowedFollows disallowed = compiler::compute_disallowed_follows(analyzed);
  const lexer::Tokenizer tokenizer = compiler::build_vocab_partition_compile_context(def, vocab, compiler::TokenizerSettings::read()).tokenizer;
  const SharedFlatTable flat = build_flat_transition_table(tokenizer);
  const artifact::ManyToOneIdMap global = build_global_max_length_state_map_with_initial(tokenizer, vocab, std::nullopt);
  const TerminalColoring coloring = TerminalColoring::identity(analyzed.num_terminals);
  std::printf("grammar=%s terminals=%u states=%u epsilon=%d\n", name, analyzed.num_terminals, tokenizer.num_states(),
              tokenizer.has_epsilon_transitions() ? 1 : 0);
  FamilyBuildInputs in;
  in.tokenizer = &tokenizer;
  in.vocab = &vocab;
  in.coloring = &coloring;
  in.ignore = def.ignore_terminal;
  in.grammar = &analyzed;
  in.disallowed = &disallowed;
  in.flat = flat;
  in.global_max_length = &global;
  ::setenv("QUENLOR_PROFILE_COMPILE", "1", 1);
  for (const char* threads : {"1", "all"}) {
    TerminalDwaFamilies families;
    double ms = 0;
    const std::string err = capture_stderr([&] {
      const auto build = [&] {
        const Clock::time_point start = Clock::now();
        families = build_terminal_dwa_families_with_precomputed_global_max_length(in);
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      };
      if (std::string(threads) == "1") {
        tbb::task_arena one(1);
        one.execute(build);
      } else {
        run_with_compile_thread_pool(build);
      }
    });
    std::printf("grammar=%s threads=%s family_build_ms=%.3f peak_rss_kib=%ld\n", name, threads, ms, peak_rss_kib());
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      for (const char* key : {"[split_terminal_dwa]", "[split_terminal_dwa_wall]", "[l2p_vocab_split]"}) {
        if (line.find(key) != std::string::npos) std::printf("grammar=%s threads=%s %s\n", name, threads, line.c_str());
      }
    }
    print_family(name, threads, "l1", families.l1);
    print_family(name, threads, "l2p", families.l2p);
    std::fflush(stdout);
  }
  ::unsetenv("QUENLOR_PROFILE_COMPILE");
}

}  // namespace

int main(int argc, char** argv) {
  return quenlor::bench::run_over_tekken_bench_grammars(argc, argv, "bench_terminal_dwa", run);
}

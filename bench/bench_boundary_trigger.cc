// Token boundary trigger build time over a real 131k-token vocabulary
// (Mistral's Tekken file), for the JSON and C-like grammars of
// bench_real_vocab.py.
//
//   bench_boundary_trigger TEKKEN_JSON [--rounds N]
//
// Per grammar: the FAST_BUILD compile once, then N trigger builds on fresh
// copies of the compiled constraint; prints the tokenizer's state count, the
// trigger's size and the minimum and median build times. The scan runs on
// the compile pool (QUENLOR_COMPILE_THREADS sets its size).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/boundary/candidates/trigger.h"
#include "quenlor/constraint.h"
#include "bench_support.h"
#include "tekken_vocab.h"

using namespace quenlor;

namespace {

int run(int argc, char** argv) {
  const auto [path, rounds] = bench::tekken_rounds_args(argc, argv, 5);
  const bench::Tekken tekken = bench::load_tekken(path);
  const Vocab vocab = Vocab::create(tekken.pairs);
  for (const char* name : {"json.lark", "c_like.lark"}) {
    BuildOptions options;
    options.optimization = Optimization::FastBuild;
    Result<std::shared_ptr<const runtime::Constraint>> compiled =
        compile_shared(Grammar(GrammarSourceKind::Lark, bench::read_grammar(name)), vocab, options);
    if (!compiled) throw std::runtime_error(compiled.error().display());
    std::vector<double> ms;
    std::size_t size = 0;
    for (int r = 0; r < rounds; ++r) {
      runtime::Constraint copy = **compiled;
      const auto t0 = std::chrono::steady_clock::now();
      if (auto failure = compiler::build_boundary_token_trigger(copy)) throw std::runtime_error(*failure);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      size = std::get<runtime::BoundaryTriggerTokens>(copy.composition.boundary_trigger).ids->size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-12s states=%u tokens=%zu trigger=%zu min_ms=%.2f median_ms=%.2f\n", name,
                (*compiled)->tokenizer->num_states(), (*compiled)->token_bytes->size(), size, ms.front(),
                ms[ms.size() / 2]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

// Possible-matches time per road over the 131k Tekken vocabulary, for the
// tokenizers of the bench grammars.
//
//   bench_possible_matches TEKKEN_JSON [--grammar c|json|lines|all] [--repeat N]
//
// Per grammar and road it prints the median time of --repeat runs (the
// vocabulary's trie artifacts are built once beforehand), the state
// classes, internal tokens and terminals of the result, and a hash of the
// result's meaning per road. Roads that cannot serve the tokenizer's shape
// (the raw grouped walk on an epsilon tokenizer without scalar dispatch)
// are skipped; the equivalence step is timed through the entry.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_compile.h"
#include "bench_support.h"
#include "compiler/possible_matches/possible_matches.h"
#include "quenlor/grammar.h"
#include "runtime/constraint/constraint.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "tekken_vocab.h"

using namespace quenlor;
using namespace quenlor::compiler::possible_matches;
using Clock = std::chrono::steady_clock;

namespace {

// The result's meaning, independent of class numbering: per terminal and
// query state, the count and an id sum of the original tokens it admits.
std::uint64_t meaning_hash(const ConstraintPossibleMatchesComputation& got) {
  std::uint64_t h = 1469598103934665603ull;
  auto fold = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  const auto& states = got.possible_matches.id_map.tokenizer_states.original_to_internal;
  const auto& tokens = got.possible_matches.id_map.vocab_tokens.original_to_internal;
  for (const auto& [t, w] : got.possible_matches.artifact) {
    fold(t);
    for (std::uint32_t s = 0; s < states.size(); ++s) {
      if (states[s] == artifact::kUnmapped) continue;
      const weight::SharedTokenSet set = w.shared_tokens_for_tsid(states[s]);
      if (!set) continue;
      std::uint64_t count = 0, sum = 0;
      for (std::uint32_t id = 0; id < tokens.size(); ++id) {
        if (tokens[id] != artifact::kUnmapped && set->contains(tokens[id])) {
          ++count;
          sum += id * 2654435761ull;
        }
      }
      fold(s);
      fold(count);
      fold(sum);
    }
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TEKKEN_JSON [--grammar c|json|lines|all] [--repeat N]\n", argv[0]);
    return 2;
  }
  std::string only = "all";
  int repeat = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--grammar") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
  }
  const bench::Tekken tekken = bench::load_tekken(argv[1]);
  const vocab::Vocab vocab = vocab::Vocab::create(tekken.pairs);
  auto [artifacts, profile] = runtime::artifact::get_ordered_vocab_trie_artifacts_for_vocab(vocab);
  const std::pair<const char*, const char*> grammars[] = {
      {"json", "json.lark"}, {"c", "c_like.lark"}, {"lines", "config_lines.lark"}};
  for (const auto& [name, file] : grammars) {
    if (only != "all" && only != name) continue;
    const std::optional<runtime::Constraint> compiled = bench::compile_fast_build(bench::read_grammar(file), vocab, name);
    if (!compiled) continue;
    const lexer::Tokenizer& tokenizer = *compiled->tokenizer;
    const DelayedTerminalDemand demand = delayed_terminal_demand(tokenizer);
    const bool raw = !tokenizer.has_epsilon_transitions() || tokenizer.has_scalar_deterministic_dispatch();
    std::printf("%-5s states=%u terminals=%u demanded=%llu query_states=%zu epsilon=%d scalar_dispatch=%d\n", name,
                tokenizer.num_states(), tokenizer.num_terminals(),
                static_cast<unsigned long long>(demand.terminals.count_ones()), pm_query_states(tokenizer, demand).size(),
                tokenizer.has_epsilon_transitions() ? 1 : 0, tokenizer.has_scalar_deterministic_dispatch() ? 1 : 0);
    if (demand.terminals.is_empty()) continue;
    const compiler::PossibleMatchesSettings settings = compiler::PossibleMatchesSettings::read();
    for (PmStrategy road : {PmStrategy::batched_demand, PmStrategy::nfa_powerset, PmStrategy::sparse_root,
                            PmStrategy::general}) {
      if (!raw && (road == PmStrategy::batched_demand || road == PmStrategy::general)) continue;
      if (road == PmStrategy::batched_demand && demand.terminals.count_ones() > 128) continue;
      std::vector<double> times;
      ConstraintPossibleMatchesComputation got;
      for (int r = 0; r < repeat; ++r) {
        const Clock::time_point t0 = Clock::now();
        compute_constraint_possible_matches_with_artifacts(got, tokenizer, vocab.size(), artifacts, profile,
                                                           std::nullopt, std::nullopt, settings, road);
        times.push_back(ms_since(t0));
      }
      std::printf("  %-14s ms=%9.2f collect_ms=%9.2f materialize_ms=%8.2f classes=%zu tokens=%zu terminals=%zu hash=%016llx\n",
                  pm_strategy_name(road), bench::median(times), got.collect_ms, got.materialize_ms,
                  got.possible_matches.id_map.tokenizer_states.num_classes(),
                  got.possible_matches.id_map.vocab_tokens.num_classes(), got.possible_matches.artifact.size(),
                  static_cast<unsigned long long>(meaning_hash(got)));
    }
    for (const char* naive : {static_cast<const char*>(nullptr), "1"}) {
      test_support::ScopedEnv e("QUENLOR_PM_VOCAB_EQUIV", "1");
      test_support::ScopedEnv n("QUENLOR_PM_VOCAB_EQUIV_NAIVE", naive);
      std::vector<double> times;
      ConstraintPossibleMatchesComputation got;
      for (int r = 0; r < repeat; ++r) {
        const Clock::time_point t0 = Clock::now();
        got = compute_constraint_possible_matches_for_vocab_impl(tokenizer, vocab, false, std::nullopt,
                                                                 compiler::PossibleMatchesSettings::read());
        times.push_back(ms_since(t0));
      }
      std::printf("  equiv%-9s ms=%9.2f vocab_equiv_ms=%7.2f strategy=%s tokens=%zu hash=%016llx\n",
                  naive ? "(naive)" : "", bench::median(times), got.vocab_equiv_ms,
                  got.strategy ? pm_strategy_name(*got.strategy) : "-",
                  got.possible_matches.id_map.vocab_tokens.num_classes(),
                  static_cast<unsigned long long>(meaning_hash(got)));
    }
  }
  return 0;
}

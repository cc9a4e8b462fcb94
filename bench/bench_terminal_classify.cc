// Terminal-path classification and L2P routing over the real 131k-token
// vocabulary, per character-type partition of the JSON and C-like bench
// grammars: the class counts, the heuristic candidates, the layer that
// decided, the routing counts (adjacent, boundary, single, irrelevant) and
// the classify and routing times (the first classify call, which builds the
// partition's byte facts and pair index, then medians of five runs).
//
//   bench_terminal_classify TEKKEN_JSON
//
// The exact L2P boundary test runs as QUENLOR_EXACT_L2P_BOUNDARY_FILTER
// says (auto when unset); the shared byte sets are built once per grammar
// and their build time is printed on its own line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compiler/vocab_partition/vocab_partition_services.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/grammar/lark.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/l2p.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "bench_support.h"
#include "tekken_grammar_bench.h"

using namespace quenlor;
using namespace quenlor::terminal_dwa;

namespace {

using Clock = std::chrono::steady_clock;

using bench::median_ms;

void measure(const std::string& name, const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
             const DisallowedFollows& follows, const std::shared_ptr<const DisallowedFollows>& disallowed,
             std::uint32_t T);

void run(const char* name, const char* file, const vocab::Vocab& vocab) {
  const grammar::GrammarDef def = bench::lower_bench_grammar(file);
  const auto analyzed = glr::AnalyzedGrammar::from_grammar_def(def);
  const auto disallowed = std::make_shared<const DisallowedFollows>(compiler::compute_disallowed_follows(analyzed));
  const lexer::Tokenizer nfa = compiler::build_vocab_partition_compile_context(def, vocab, compiler::TokenizerSettings::read()).tokenizer;
  const auto T = static_cast<std::uint32_t>(def.terminals.size());
  // The compile's tokenizer (epsilon transitions: the exact test reads each
  // candidate) and the grouped DFA of the same expressions (the trie batch).
  measure(std::string(name) + "/nfa", nfa, vocab, *disallowed, disallowed, T);
  if (nfa.exprs() != nullptr) {
    const lexer::Tokenizer dfa = lexer::build_regex(*nfa.exprs()).into_tokenizer(T, nfa.exprs());
    measure(std::string(name) + "/dfa", dfa, vocab, *disallowed, disallowed, T);
  }
}

void measure(const std::string& name, const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
             const DisallowedFollows& follows, const std::shared_ptr<const DisallowedFollows>& disallowed,
             std::uint32_t T) {
  const compiler::FlatTransitionTable flat = compiler::build_flat_transition_table(tokenizer);
  const double bytesets_ms = median_ms([&] { (void)SharedClassifyBytesets::build(tokenizer, T); });
  std::printf("grammar=%s terminals=%u states=%u epsilon=%d bytesets_ms=%.3f\n", name.c_str(), T,
              tokenizer.num_states(), tokenizer.has_epsilon_transitions() ? 1 : 0, bytesets_ms);
  SharedClassifyCell cell;
  prewarm_shared_classify_cache(tokenizer, T, cell);
  const CharTypePartitionConfig config =
      char_type_partition_config(true, automatic_p2_overflow_threshold(tokenizer.num_states()));
  const std::shared_ptr<const CharTypePartitions> cut = char_type_sub_vocab_partitions(vocab, config);
  std::vector<vocab::Vocab> parts;
  for (const CharTypeSubVocabPartition& part : *cut) parts.push_back(part.materialize(vocab));
  const L2pRouteSettings settings = L2pRouteSettings::from_env();
  const L2pSettings l2p_settings = L2pSettings::read();
  for (std::size_t p = 0; p < parts.size(); ++p) {
    if (parts[p].size() == 0) continue;
    const std::string label = "p" + std::to_string(p);
    // The first call also builds the sub-vocabulary's facts and pair index.
    const Clock::time_point cold = Clock::now();
    TerminalPathClassification result = classify_terminal_paths(label, tokenizer, parts[p], follows, T, &cell, nullptr, l2p_settings);
    const double cold_ms = std::chrono::duration<double, std::milli>(Clock::now() - cold).count();
    const double classify_ms = median_ms([&] {
      result = classify_terminal_paths(label, tokenizer, parts[p], follows, T, &cell, nullptr, l2p_settings);
    });
    std::size_t counts[3] = {0, 0, 0};
    std::vector<std::uint8_t> active(T, 0);
    for (std::uint32_t t = 0; t < T; ++t) {
      ++counts[result.classes[t]];
      active[t] = result.classes[t] == 2;
    }
    L2pVocabBoundarySplit split;
    const double route_ms = median_ms([&] {
      split = split_vocab_for_active_l2p_terminals(tokenizer, *flat, parts[p], disallowed, T, active, &cell, settings, l2p_settings);
    });
    std::printf("grammar=%s partition=%s tokens=%zu class0=%zu class1=%zu class2=%zu candidates=%llu layer=%s "
                "adjacent=%llu boundary=%llu single=%llu irrelevant=%llu classify_cold_ms=%.3f classify_ms=%.3f route_ms=%.3f\n",
                name.c_str(), label.c_str(), parts[p].size(), counts[0], counts[1], counts[2],
                static_cast<unsigned long long>(result.candidates.count_ones()), terminal_path_layer_name(result.layer),
                static_cast<unsigned long long>(split.adjacent_tokens),
                static_cast<unsigned long long>(split.boundary_tokens),
                static_cast<unsigned long long>(split.single_tokens),
                static_cast<unsigned long long>(split.irrelevant_tokens), cold_ms, classify_ms, route_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return quenlor::bench::run_over_tekken_bench_grammars(argc, argv, "bench_terminal_classify", run);
}

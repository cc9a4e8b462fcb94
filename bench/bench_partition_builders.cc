// The terminal DWAs of one partition by direct scan over the real 131k-token
// vocabulary, per character-type partition of the JSON and C-like bench
// grammars: the scalar, the production and the projected L1 builders over the partition's
// tokens (active: every terminal some token of the partition can touch) and
// the exact L2P stand-in over the partition's boundary tokens (mask: the
// terminals a token can cross). Per partition the times, the L1 rows (state classes), token
// classes and transitions, and the L2P words, (state, token, word) entries
// and DWA states. Then the whole partition build on the same tokens: the
// classification, the routing, the branch walls (single-terminal branch,
// boundary and split single-terminal builds), the critical path and its
// dominant branch, and which members it returned. One run each: both
// builders are slow references.
//
//   bench_partition_builders TEKKEN_JSON
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compiler/vocab_partition/vocab_partition_services.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/grammar/lark.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/l1.h"
#include "quenlor/terminal_dwa/l2p.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "bench_support.h"
#include "tekken_grammar_bench.h"

using namespace quenlor;
using namespace quenlor::terminal_dwa;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void run(const char* name, const char* file, const vocab::Vocab& vocab) {
  const grammar::GrammarDef def = bench::lower_bench_grammar(file);
  const auto analyzed = glr::AnalyzedGrammar::from_grammar_def(def);
  const auto disallowed = std::make_shared<const DisallowedFollows>(compiler::compute_disallowed_follows(analyzed));
  const DisallowedFollows transparent = ignore_transparent_disallowed_follows(*disallowed, def.ignore_terminal);
  const lexer::Tokenizer tokenizer = compiler::build_vocab_partition_compile_context(def, vocab, compiler::TokenizerSettings::read()).tokenizer;
  const compiler::FlatTransitionTable flat = compiler::build_flat_transition_table(tokenizer);
  const auto T = static_cast<std::uint32_t>(def.terminals.size());
  std::printf("grammar=%s terminals=%u states=%u epsilon=%d\n", name, T, tokenizer.num_states(),
              tokenizer.has_epsilon_transitions() ? 1 : 0);
  SharedClassifyCell cell;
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
    const TerminalPathClassification classes =
        classify_terminal_paths(label, tokenizer, parts[p], *disallowed, T, &cell, nullptr, l2p_settings);
    std::vector<std::uint8_t> touched(T, 0), crossing(T, 0);
    for (std::uint32_t t = 0; t < T; ++t) {
      touched[t] = classes.classes[t] >= 1;
      crossing[t] = classes.classes[t] == 2;
    }
    const L2pVocabBoundarySplit split =
        split_vocab_for_active_l2p_terminals(tokenizer, *flat, parts[p], disallowed, T, crossing, &cell, settings, l2p_settings);

    l1::BuildContext context;
    context.label = label;
    context.tokenizer = &tokenizer;
    context.vocab = &parts[p];
    context.num_terminals = T;
    context.active = touched;
    context.flat = *flat;
    const L1Settings l1_settings = L1Settings::read();
    const Clock::time_point l1_start = Clock::now();
    const std::optional<l1::LocalIdMapTerminalDwa> l1 = l1::scalar::build(context, l1_settings);
    const double l1_ms = ms_since(l1_start);
    const Clock::time_point production_start = Clock::now();
    const std::optional<l1::LocalIdMapTerminalDwa> production = l1::production::build(context, l1_settings);
    const double production_ms = ms_since(production_start);
    std::printf("grammar=%s partition=%s tokens=%zu scalar_ms=%.3f scalar_tsids=%zu scalar_token_classes=%zu "
                "production_ms=%.3f production_tsids=%zu production_token_classes=%zu\n",
                name, label.c_str(), parts[p].size(), l1_ms, l1 ? l1->id_map.tokenizer_states.num_classes() : 0,
                l1 ? l1->id_map.vocab_tokens.num_classes() : 0, production_ms,
                production ? production->id_map.tokenizer_states.num_classes() : 0,
                production ? production->id_map.vocab_tokens.num_classes() : 0);
    // The projected front after the production builder: the identity order
    // is cached by then, the per-vocabulary projection is built here.
    const Clock::time_point projected_start = Clock::now();
    const std::optional<l1::LocalIdMapTerminalDwa> projected = l1::projected::build(context, l1_settings);
    const double projected_ms = ms_since(projected_start);
    std::printf("grammar=%s partition=%s projected_kernel=%s projected_ms=%.3f projected_tsids=%zu "
                "projected_token_classes=%zu\n",
                name, label.c_str(),
                std::string(l1::projected::projected_kernel_name(l1::projected::projected_kernel(context, l1_settings)))
                    .c_str(),
                projected_ms, projected ? projected->id_map.tokenizer_states.num_classes() : 0,
                projected ? projected->id_map.vocab_tokens.num_classes() : 0);

    const vocab::Vocab boundary = split.boundary_vocab(parts[p]);
    const l2p_reference::Inputs inputs{label, &tokenizer, &boundary, crossing, &transparent, def.ignore_terminal,
                                       false};
    const Clock::time_point l2p_start = Clock::now();
    l2p_reference::Stats stats;
    const std::optional<l1::LocalIdMapTerminalDwa> l2p = l2p_reference::build(inputs, &stats);
    const double l2p_ms = ms_since(l2p_start);
    std::printf("grammar=%s partition=%s tokens=%zu l1_ms=%.3f l1_rows=%zu l1_token_classes=%zu l1_transitions=%zu "
                "l2p_tokens=%zu l2p_ms=%.3f l2p_words=%zu l2p_pairs=%llu l2p_dwa_states=%zu l2p_transitions=%zu l2p_road=%s\n",
                name, label.c_str(), parts[p].size(), l1_ms, l1 ? l1->id_map.tokenizer_states.num_classes() : 0,
                l1 ? l1->id_map.vocab_tokens.num_classes() : 0, l1 ? l1->dwa.num_transitions() : 0, boundary.size(),
                l2p_ms, stats.words, static_cast<unsigned long long>(stats.pairs), l2p ? l2p->dwa.states.size() : 0, l2p ? l2p->dwa.num_transitions() : 0, stats.road);
    std::fflush(stdout);

    PartitionBuildInputs whole;
    whole.label = label;
    whole.tokenizer = &tokenizer;
    whole.vocab = &parts[p];
    whole.num_terminals = T;
    whole.disallowed = disallowed;
    whole.l2p_disallowed = &transparent;
    whole.ignore = def.ignore_terminal;
    whole.flat = *flat;
    whole.classify_cell = &cell;
    PartitionBuildTimings t;
    const Clock::time_point whole_start = Clock::now();
    const std::optional<PartitionTerminalDwas> built =
        build_partition_id_map_and_terminal_dwa_impl(whole, PartitionBuildSettings::from_env(), &t);
    const double whole_ms = ms_since(whole_start);
    std::printf("grammar=%s partition=%s whole_ms=%.3f classify_ms=%.3f routing_ms=%.3f length1=%llu "
                "length2plus=%llu boundary_tokens=%llu single_tokens=%llu l1_branch_wall_ms=%.3f "
                "l2p_branch_wall_ms=%.3f l2p_boundary_wall_ms=%.3f l2p_single_l1_wall_ms=%.3f "
                "parallel_critical_path_ms=%.3f dominant_branch=%s members=%s%s%s\n",
                name, label.c_str(), whole_ms, t.classify_ms, t.routing_ms,
                static_cast<unsigned long long>(t.length1), static_cast<unsigned long long>(t.length2plus),
                static_cast<unsigned long long>(t.split ? t.split->boundary_tokens : 0),
                static_cast<unsigned long long>(t.split ? t.split->single_tokens : 0), t.l1_branch_wall_ms,
                t.l2p_branch_wall_ms, t.l2p_boundary_wall_ms, t.l2p_single_l1_wall_ms, t.parallel_critical_path_ms,
                t.dominant_branch, built && built->l1 ? "l1," : "", built && built->l2p ? "l2p," : "",
                built && built->split_l1 ? "split_l1" : "");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return quenlor::bench::run_over_tekken_bench_grammars(argc, argv, "bench_partition_builders", run);
}

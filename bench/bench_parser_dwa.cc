// Parser-DWA benchmark: for each bench grammar (LALR table) and synthetic
// terminal automata of 300 and 3000 states whose weights range over 32k
// tokens, runs the parser-DWA stages one after the other, on one thread and
// on all, and prints one line per run: NWA, supports-DWA and final-DWA
// states and the median time of each stage. Given the Tekken vocabulary
// file, the same for the terminal DWAs the lane builds for the bench
// grammars over its first 32,768 token ids: every member of every
// character-type partition. Last, the supports determinization of a large
// layered NWA with its caches on and off. Reports only; nothing is asserted.
//
//   bench_parser_dwa [REPETITIONS [TEKKEN_JSON]]
#include <oneapi/tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_grammar.h"
#include "bench_parser_inputs.h"
#include "compiler/vocab_partition/vocab_partition_services.h"
#include "quenlor/grammar/lark.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "tekken_vocab.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/resolve_negatives.h"

namespace {

namespace pd = quenlor::parser_dwa;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

enum Stage { kNwa, kResolve, kSupports, kPossible, kDefaults, kSubtract, kFallback, kCollapse, kStages };
const char* const kStageNames[] = {"nwa_ms",      "resolve_ms",  "supports_ms", "possible_ms",
                                   "defaults_ms", "subtract_ms", "fallback_ms", "collapse_ms"};

// The driver's stages on one terminal automaton, on one thread and on all;
// `epsilon_free` adds the guaranteed-read rewrite (timed with the
// supports). One line per pool size, headed by `what`.
void run_stages(const std::string& what, const quenlor::glr::GLRTable& table, const pd::templates::Templates& templates,
                const pd::TerminalAutomaton& automaton, bool epsilon_free, int repetitions) {
  for (const int threads : {1, tbb::this_task_arena::max_concurrency()}) {
    std::vector<std::vector<double>> ms(kStages);
    std::size_t nwa_states = 0, supports_states = 0, final_states = 0;
    bool built_any = false;
    tbb::task_arena(threads).execute([&] {
      for (int r = 0; r < repetitions; ++r) {
        Clock::time_point t = Clock::now();
        auto built = pd::build_parser_nwa_from_terminal_dwa_for_terminal_count(automaton, table.num_terminals,
                                                                              templates, &table, false, nullptr, true);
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
        if (epsilon_free) {
          pd::rewrite_guaranteed_reads(
              determinized.dwa, table.num_states,
              pd::immediate_acceptance_certificates(automaton, table.num_terminals, table));
        }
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
        if (epsilon_free && pd::collapse_final_leaf_targets(out) > 0) pd::trim_unreachable_dwa(out);
        ms[kCollapse].push_back(ms_since(t));
        final_states = out.states.size();
      }
    });
    if (!built_any) {
      std::printf("%s threads=%d no_productive_start\n", what.c_str(), threads);
      continue;
    }
    std::printf("%s threads=%d nwa_states=%zu supports_dwa_states=%zu final_dwa_states=%zu", what.c_str(), threads,
                nwa_states, supports_states, final_states);
    for (int s = 0; s < kStages; ++s) std::printf(" %s=%.1f", kStageNames[s], quenlor::bench::median(ms[s]));
    std::printf("\n");
    std::fflush(stdout);
  }
}

// The lane's terminal DWAs of one bench grammar over `vocab`: each member
// of each character-type partition, through run_stages.
void run_lane(const char* name, const quenlor::glr::GLRTable& table, const pd::templates::Templates& templates,
              const quenlor::vocab::Vocab& vocab, int repetitions) {
  namespace td = quenlor::terminal_dwa;
  namespace compiler = quenlor::compiler;
  auto named = quenlor::grammar::parse_lark_to_named(
      quenlor::bench::read_file(std::string(QUENLOR_BENCH_GRAMMARS_DIR) + "/" + name + ".lark"));
  if (!named) return;
  auto lowered = quenlor::grammar::lower(*named);
  if (!lowered) return;
  const quenlor::grammar::GrammarDef& def = *lowered;
  const auto analyzed = quenlor::glr::AnalyzedGrammar::from_grammar_def(def);
  const auto disallowed = std::make_shared<const td::DisallowedFollows>(compiler::compute_disallowed_follows(analyzed));
  const td::DisallowedFollows transparent = td::ignore_transparent_disallowed_follows(*disallowed, def.ignore_terminal);
  const quenlor::lexer::Tokenizer tokenizer = compiler::build_vocab_partition_compile_context(def, vocab, compiler::TokenizerSettings::read()).tokenizer;
  const compiler::FlatTransitionTable flat = compiler::build_flat_transition_table(tokenizer);
  const bool epsilon_free = !tokenizer.has_epsilon_transitions();
  td::SharedClassifyCell cell;
  const auto cut = td::char_type_sub_vocab_partitions(
      vocab, td::char_type_partition_config(true, td::automatic_p2_overflow_threshold(tokenizer.num_states())));
  std::size_t p = 0;
  for (const td::CharTypeSubVocabPartition& part : *cut) {
    const quenlor::vocab::Vocab tokens = part.materialize(vocab);
    const std::string label = "p" + std::to_string(p++);
    if (tokens.size() == 0) continue;
    td::PartitionBuildInputs in;
    in.label = label;
    in.tokenizer = &tokenizer;
    in.vocab = &tokens;
    in.num_terminals = static_cast<std::uint32_t>(def.terminals.size());
    in.disallowed = disallowed;
    in.l2p_disallowed = &transparent;
    in.ignore = def.ignore_terminal;
    in.flat = *flat;
    in.classify_cell = &cell;
    auto built = td::build_partition_id_map_and_terminal_dwa(in);
    if (!built) continue;
    const std::pair<const char*, std::optional<td::LocalIdMapTerminalDwa>*> members[] = {
        {"l1", &built->l1}, {"l2p", &built->l2p}, {"split_l1", &built->split_l1}};
    for (const auto& [member, dwa] : members) {
      if (!dwa->has_value()) continue;
      const pd::TerminalAutomaton automaton = pd::TerminalAutomaton::dwa((*dwa)->dwa);
      const auto stats = automaton.stats();
      run_stages(std::string("grammar=") + name + " vocab=32k partition=" + label + " member=" + member +
                     " tokens=" + std::to_string(tokens.size()) + " ta_states=" + std::to_string(stats.states),
                 table, templates, automaton, epsilon_free, repetitions);
    }
  }
}

// A layered random NWA whose supports determinization makes many states:
// `layers` x `width` states, each reading two of 256 labels into two states
// of the next layer (now and then through an epsilon edge), weights from a
// pool of `pool_size` (the full weight first) over 6 tokenizer states x 32k
// tokens; the last layer is final.
pd::NWA layered_nwa(std::uint32_t layers, std::uint32_t width, std::uint32_t pool_size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<pd::Weight> pool = {pd::Weight::all()};
  for (std::uint32_t i = 1; i < pool_size; ++i) {
    const std::uint32_t lo = rng() % 32768;
    pool.push_back(
        pd::Weight::from_token_set_for_tsid(rng() % 6, quenlor::weight::TokenSet::from_ranges({{lo, 32767}})));
  }
  std::vector<quenlor::weighted_automata::NWAState> states(layers * width);
  for (std::uint32_t k = 0; k + 1 < layers; ++k) {
    for (std::uint32_t i = 0; i < width; ++i) {
      auto& s = states[k * width + i];
      for (int e = 0; e < 2; ++e) {
        const auto label = static_cast<std::int32_t>(rng() % 256);
        for (int t = 0; t < 2; ++t) {
          const std::uint32_t target = (k + 1) * width + static_cast<std::uint32_t>(rng() % width);
          s.transitions[label].push_back({target, pool[rng() % pool_size]});
        }
      }
      if (rng() % 16 == 0) {
        s.epsilons.push_back({(k + 1) * width + static_cast<std::uint32_t>(rng() % width), pool[rng() % pool_size]});
      }
    }
  }
  for (std::uint32_t i = 0; i < width; ++i) states[(layers - 1) * width + i].final_weight = pool[rng() % pool_size];
  return pd::NWA(std::move(states), {0, 1, 2});
}

// The supports determinization of layered_nwa with its caches on (the
// default from 16,384 NWA states) and off, on one thread and on all.
void run_supports_caches(int repetitions) {
  const pd::NWA nwa = layered_nwa(48, 400, 3, 7);
  for (const bool caches : {true, false}) {
    if (!caches) {
      setenv("QUENLOR_DISABLE_PARSER_SUPPORT_COMPONENT_CACHE", "1", 1);
      setenv("QUENLOR_DISABLE_PARSER_SINGLETON_DENSE_CACHE", "1", 1);
    }
    for (const int threads : {1, tbb::this_task_arena::max_concurrency()}) {
      std::vector<double> ms;
      std::size_t states = 0;
      tbb::task_arena(threads).execute([&] {
        for (int r = 0; r < repetitions; ++r) {
          const Clock::time_point t = Clock::now();
          const auto out = pd::determinize_with_supports_mode(nwa, 256, std::nullopt, std::nullopt, std::nullopt);
          ms.push_back(ms_since(t));
          states = out.dwa.states.size();
        }
      });
      std::printf("layered_nwa nwa_states=%zu caches=%s threads=%d supports_dwa_states=%zu supports_ms=%.1f\n",
                  nwa.states().size(), caches ? "on" : "off", threads, states, quenlor::bench::median(ms));
      std::fflush(stdout);
    }
  }
  unsetenv("QUENLOR_DISABLE_PARSER_SUPPORT_COMPONENT_CACHE");
  unsetenv("QUENLOR_DISABLE_PARSER_SINGLETON_DENSE_CACHE");
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::optional<quenlor::vocab::Vocab> vocab;
  if (argc > 2) {
    const quenlor::bench::Tekken tekken = quenlor::bench::load_tekken(argv[2]);
    std::vector<std::pair<std::uint32_t, std::string>> first;
    for (const auto& [id, bytes] : tekken.pairs) {
      if (id < 32768) first.emplace_back(id, bytes);
    }
    vocab = quenlor::vocab::Vocab::create(std::move(first));
  }
  for (const char* name : {"json", "c_like", "config_lines"}) {
    const auto grammar = quenlor::bench::parser_bench_grammar(QUENLOR_BENCH_GRAMMARS_DIR, name);
    if (!grammar) continue;
    for (const std::uint32_t size : {300u, 3000u}) {
      run_stages(std::string("grammar=") + name + " ta_states=" + std::to_string(size), grammar->table,
                 grammar->templates,
                 quenlor::bench::synthetic_terminal_automaton(size, grammar->table.num_terminals, size, 32768), false,
                 repetitions);
    }
    if (vocab) run_lane(name, grammar->table, grammar->templates, *vocab, repetitions);
  }
  run_supports_caches(repetitions);
  return 0;
}

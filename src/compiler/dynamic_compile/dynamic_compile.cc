// The dynamic compile driver: grammar preparation, the one-thread admission
// of tiny grammars, and the dynamic core with its three lanes and assembly.
#include "compiler/dynamic_compile/dynamic_compile.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/dynamic_compile/dynamic_tokenizer_lane.h"
#include "compiler/grammar/transforms.h"
#include "compiler/pool.h"
#include "compiler/static_compile/pm_mode.h"
#include "compiler/tokenizer/structural_tokenizer_pair.h"
#include "compiler/switches.h"
#include "compiler/tokenizer/synthetic_tokenizer_plan.h"
#include "compiler/tokenizer/terminal_exprs.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/table/build.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"
#include "quenlor/terminal_dwa/core.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/build_remainder_trace.h"

namespace quenlor::compiler {
namespace {

using u128 = unsigned __int128;
using Clock = std::chrono::steady_clock;
constexpr u128 kU128Max = ~u128{0};

u128 sat_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }
using terminal_dwa::u128_decimal;

struct TableLaneResult {
  glr::GLRTable table;
  double table_ms = 0;
  double analysis_ms = 0;
  // The composition grammar's summary, from the table's analysis, when asked.
  std::optional<runtime::CompositionGrammarSummary> composition_summary;
};

struct CoreInputs {
  grammar::GrammarDef grammar;
  std::optional<std::vector<lexer::Expr>> prefactored;
  bool has_large_repeat = false;
  bool quotient_probe = false;
  const vocab::Vocab* vocab = nullptr;
  runtime::DynamicParserBackend backend = runtime::DynamicParserBackend::Ordinary;
  bool admitted = false;
  bool profile = false;
  // The transform chains' switches and the compile's own, read where the
  // compile starts.
  TransformSettings transforms;
  DynamicCompileSettings settings;
  u128 estimated_total_states = kU128Max;
  u128 estimated_max_states = kU128Max;
  bool finalize_runtime = true;
  bool composition_summary = false;
  glr::GlrTableConstruction construction = glr::GlrTableConstruction::ExperimentalCoreMerged;
  // An earlier attempt's table, taken by the table lane.
  std::shared_ptr<const HandedGlrTable> handed_table;
  bool start_nullable = false;
  Clock::time_point total_start;
  double prepare_ms = 0;
  std::optional<std::uint64_t> trace_parent;
};

// The tokenizer of a grammar from its factored expressions (`prefactored`,
// or factored here, timed into `factor_ms` when profiling).
Result<DynamicTokenizerLaneResult> dynamic_tokenizer(const grammar::GrammarDef& grammar,
                                                     std::optional<std::vector<lexer::Expr>> prefactored,
                                                     const CoreInputs& in, double& factor_ms) {
  const auto start = Clock::now();
  std::vector<lexer::Expr> exprs =
      prefactored ? std::move(*prefactored) : prepare_factored_terminal_expressions(grammar, in.settings.tokenizer);
  if (in.profile) factor_ms += ms_since(start);
  bool large = false;
  for (const lexer::Expr& expr : exprs) {
    if (lexer::expression_contains_large_bounded_repeat(expr)) {
      large = true;
      break;
    }
  }
  return build_dynamic_tokenizer_lane(grammar, exprs, large, *in.vocab, in.finalize_runtime, in.profile,
                                      in.settings);
}

// The GLR table of a grammar in the table builders' normal form. The one
// analysis serves both the normal-form check and the table build, or finds
// that `handed` (released here) already is that table.
TableLaneResult glr_table(const grammar::GrammarDef& grammar, const CoreInputs& in,
                          std::shared_ptr<const HandedGlrTable> handed) {
  TableLaneResult out;
  const auto analysis_start = Clock::now();
  std::optional<glr::AnalyzedGrammar> analysis(glr::AnalyzedGrammar::from_grammar_def(grammar));
  if (std::optional<std::string> violations = analysis->check_dynamic_table_build_normal_form()) {
    fail_internal_invariant("[quenlor] grammar precondition violations:\n" + *violations);
  }
  if (in.profile) out.analysis_ms = ms_since(analysis_start);
  const auto table_start = Clock::now();
  const bool allow_compact = in.backend == runtime::DynamicParserBackend::TemplateDfa;
  const bool served =
      handed != nullptr && handed->serves(*analysis, in.construction, allow_compact, in.transforms.glr);
  const double compare_ms = in.profile ? ms_since(table_start) : 0;
  if (served) {
    out.table = *handed->table;
  } else {
    out.table = glr::build_table_with_direct_regular_policy(*analysis, in.construction, allow_compact,
                                                            in.transforms.glr);
  }
  if (in.profile && handed != nullptr) {
    diag::line("[quenlor/profile][dynamic_table_handover] taken=%s compare_ms=%.3f table_ms=%.3f",
               served ? "true" : "false", compare_ms, ms_since(table_start) - compare_ms);
  }
  handed.reset();
  out.table_ms = ms_since(table_start);
  // The grammar analysed here is the one kept for composition.
  if (in.composition_summary) out.composition_summary = composition_grammar_summary_from_analysis(*analysis);
  const runtime::remainder_trace::Span destroy("temporary_grammar_analysis.destroy", in.trace_parent);
  analysis.reset();
  return out;
}

std::pair<runtime::artifact::DynamicMaskVocab, double> mask_vocabulary(const CoreInputs& in) {
  const auto start = Clock::now();
  runtime::artifact::DynamicMaskVocab mask_vocab =
      in.finalize_runtime ? runtime::artifact::runtime_dynamic_vocab_for_vocab(*in.vocab)
                          : runtime::artifact::DynamicMaskVocab();
  return {std::move(mask_vocab), ms_since(start)};
}

// The constraint of the lanes' results; both roads end here. A table shell
// (`table_shell`: the template-DFA backend over a direct-regular automaton)
// has no LR road, so the template compiler's refusal is the compile's error.
Result<runtime::DynamicConstraint> assemble(const CoreInputs& in, grammar::GrammarDef grammar, glr::GLRTable table,
                                            std::vector<std::string> names, DynamicTokenizerLaneResult tokenizer,
                                            runtime::artifact::DynamicMaskVocab mask_vocab,
                                            std::optional<grammar::DirectRegularAutomaton> automaton,
                                            bool table_shell,
                                            std::optional<runtime::CompositionGrammarSummary> composition_summary) {
  const bool template_backend = in.backend == runtime::DynamicParserBackend::TemplateDfa;
  std::vector<runtime::SpecialTokenTerminal> special = sorted_special_token_terminals(grammar);
  if (tokenizer.mask_quotient) {
    auto& [quotient, full_to_mask] = *tokenizer.mask_quotient;
    mask_vocab.set_mask_tokenizer_quotient(std::move(quotient), runtime::Table<std::uint32_t>(std::move(full_to_mask)));
  }
  // The residual runtimes' mask-time tokenizer the lane built beside the
  // tokenizer (only when the runtime caches wait for a later rebuild); the
  // artifact preparation would build it again otherwise.
  if (tokenizer.virtual_mask_projection) {
    auto& [projected, projections] = *tokenizer.virtual_mask_projection;
    mask_vocab.set_virtual_residuals_mask_projection(std::move(projected), std::move(projections));
  }
  runtime::DynamicConstraint dc = runtime::DynamicConstraint::from_parts_with_dynamic_vocab_backend_unfinalized(
      true, std::move(table), std::move(names), std::move(tokenizer.tokenizer), std::move(automaton),
      grammar.ignore_terminal.has_value(), grammar.ignore_terminal.value_or(0), std::move(special), *in.vocab,
      std::move(mask_vocab));
  runtime::Constraint& constraint = dc.constraint_mut(0);
  if (in.finalize_runtime) {
    const runtime::remainder_trace::Span span("dynamic.runtime_caches", in.trace_parent);
    constraint.rebuild_dynamic_runtime_caches();
  }
  std::optional<runtime::remainder_trace::Span> metadata_span;
  metadata_span.emplace("dynamic.source_and_composition_metadata", in.trace_parent);
  constraint.set_composition_start_nullable(in.start_nullable);
  // The run-time rebuild reads the LR table, so without finalisation the
  // table stays for the caller, who rebuilds and then installs the parser.
  if (template_backend && in.finalize_runtime) {
    // The template parser replaces the table it was prepared from; a table
    // shell cannot carry the start's nullability, so it is set again. A
    // grammar the template compiler refuses (a reduction cycle, control
    // terminals) keeps its LR table and the LR road.
    if (std::optional<Error> error = constraint.install_template_parser_from_compile()) {
      if (in.profile) {
        diag::line("[quenlor/profile][dynamic_template_backend] installed=false reason=%s",
                   error->display().c_str());
      }
      if (table_shell) return Unexpected(std::move(*error));
    } else if (in.start_nullable) {
      constraint.set_composition_start_nullable(true);
    }
  }
  dc.set_composition_grammar(std::move(grammar), std::move(composition_summary));
  metadata_span.reset();
  return dc;
}

// A diagnostic of what the structural road would install: whether the
// grammar has a structural pair, its sizes, and how the requested full
// states (QUENLOR_PROFILE_DYNAMIC_MASK_QUOTIENT_STATES) map. Everything it
// builds is released.
void mask_quotient_probe(const grammar::GrammarDef& grammar, const vocab::Vocab& vocab,
                         const DynamicCompileSettings& settings) {
  const auto started = Clock::now();
  std::optional<SyntheticTokenizerPlan> plan = plan_synthetic_tokenizer(grammar, vocab, settings.tokenizer);
  const double plan_ms = ms_since(started);
  const auto pair_start = Clock::now();
  std::optional<StructuralTokenizerPair> pair;
  if (plan) pair = prepare_structural_tokenizer_pair(grammar, *plan, vocab, 0, true, settings.tokenizer);
  const double pair_ms = ms_since(pair_start);
  const double total_ms = ms_since(started);
  if (!pair) {
    diag::line("[quenlor/profile][dynamic_mask_quotient_probe] selected=false planned=%s plan_ms=%.3f pair_ms=%.3f "
               "total_ms=%.3f",
               plan ? "true" : "false", plan_ms, pair_ms, total_ms);
    return;
  }
  const std::vector<std::uint32_t>& map = pair->state_map.full_to_synthesized;
  const lexer::Tokenizer& quotient = pair->synthesized;
  diag::line("[quenlor/profile][dynamic_mask_quotient_probe] selected=true full_states=%llu quotient_states=%u "
             "map_states=%zu plan_ms=%.3f pair_ms=%.3f total_ms=%.3f",
             static_cast<unsigned long long>(pair->full.num_states()), quotient.num_states(), map.size(), plan_ms,
             pair_ms, total_ms);
  const std::optional<std::vector<std::uint32_t>>& requested = settings.profile_mask_quotient_states;
  if (!requested) return;
  std::set<std::uint32_t> reached;
  std::size_t described = 0;
  for (const std::uint32_t full : *requested) {
    if (full >= map.size()) continue;
    const std::uint32_t q = map[full];
    reached.insert(q);
    ++described;
    std::size_t transitions = 0;
    lexer::TokenizerTransitionsIter row = quotient.transitions_from(q);
    while (row.next()) ++transitions;
    diag::line("[quenlor/profile][dynamic_mask_quotient_state] full=%u quotient=%u transitions=%zu matched=%zu "
               "futures=%llu loop_bytes=%d",
               full, q, transitions, quotient.matched_terminals_slice(q).size(),
               static_cast<unsigned long long>(quotient.possible_future_terminals(q).count_ones()),
               quotient.self_loop_bytes(q).count());
  }
  std::string members;
  for (const std::uint32_t q : reached) {
    if (!members.empty()) members += ", ";
    members += std::to_string(q);
  }
  diag::line("[quenlor/profile][dynamic_mask_quotient_requested] full_states=%zu unique_quotient_states=%zu "
             "quotient_states={%s}",
             described, reached.size(), members.c_str());
}

Result<runtime::DynamicConstraint> run_dynamic_core(CoreInputs in) {
  grammar::GrammarDef& grammar = in.grammar;
  const bool factoring_deferred = !in.prefactored.has_value();
  if (in.quotient_probe && !in.has_large_repeat) mask_quotient_probe(grammar, *in.vocab, in.settings);

  // The template-DFA backend takes the direct-regular automaton out of the
  // grammar: its parser is built from the automaton over a table shell. The
  // ordinary backend keeps it in the grammar.
  const bool template_backend = in.backend == runtime::DynamicParserBackend::TemplateDfa;
  std::optional<grammar::DirectRegularAutomaton> taken;
  std::optional<std::size_t> direct_states;
  if (template_backend && grammar.direct_regular_automaton) {
    taken = std::move(grammar.direct_regular_automaton);
    grammar.direct_regular_automaton.reset();
    direct_states = taken->states.size();
  }

  const auto terminal_count = static_cast<std::uint32_t>(grammar.terminals.size());
  std::vector<std::string> names;
  names.reserve(terminal_count);
  for (std::uint32_t t = 0; t < terminal_count; ++t) names.push_back(grammar.terminal_display_name(t));

  const bool parallel = !in.admitted;
  if (in.profile) {
    diag::line(
        "[quenlor/profile][dynamic_core_schedule] tiny_single_thread=%s parallel=%s terminals=%zu rules=%zu "
        "direct_states=%s estimated_total_states=%s estimated_max_states=%s",
        in.admitted ? "true" : "false", parallel ? "true" : "false", grammar.terminals.size(), grammar.rules.size(),
        direct_states ? ("Some(" + std::to_string(*direct_states) + ")").c_str() : "None",
        u128_decimal(in.estimated_total_states).c_str(), u128_decimal(in.estimated_max_states).c_str());
  }

  double factor_ms = 0;
  const auto tokenizer_lane = [&]() -> Result<DynamicTokenizerLaneResult> {
    return dynamic_tokenizer(grammar, std::move(in.prefactored), in, factor_ms);
  };
  std::shared_ptr<const HandedGlrTable> handed = std::move(in.handed_table);
  const auto table_lane = [&]() -> TableLaneResult {
    if (!direct_states) return glr_table(grammar, in, std::move(handed));
    handed.reset();
    TableLaneResult out;
    const auto table_start = Clock::now();
    out.table.num_states = static_cast<std::uint32_t>(*direct_states + 1);
    out.table.num_terminals = terminal_count;
    out.table_ms = ms_since(table_start);
    return out;
  };
  const auto vocab_lane = [&] { return mask_vocabulary(in); };

  auto [tokenizer_result, rest] = macro_join_if(parallel, "dynamic_tokenizer_and_table_vocab", tokenizer_lane, [&] {
    return macro_join_if(parallel, "dynamic_table_and_vocab", table_lane, vocab_lane);
  });
  if (!tokenizer_result) return Unexpected(std::move(tokenizer_result.error()));
  TableLaneResult& table_result = rest.first;
  auto& [mask_vocab, dynamic_vocab_ms] = rest.second;

  if (in.profile && factoring_deferred) {
    diag::line("[quenlor/profile][dynamic_factor_overlap] factor_ms=%.3f analysis_ms=%.3f "
                                   "table_overlap=true",
                                   factor_ms, table_result.analysis_ms);
  }

  const auto finalize_start = Clock::now();
  const double tokenizer_ms = tokenizer_result->elapsed_ms;
  std::optional<grammar::DirectRegularAutomaton> automaton =
      template_backend ? std::move(taken) : grammar.direct_regular_automaton;
  Result<runtime::DynamicConstraint> assembled =
      assemble(in, std::move(grammar), std::move(table_result.table), std::move(names), std::move(*tokenizer_result),
               std::move(mask_vocab), std::move(automaton), direct_states.has_value(),
               std::move(table_result.composition_summary));
  if (!assembled) return assembled;
  runtime::DynamicConstraint dc = std::move(*assembled);

  if (in.profile) {
    const double parallel_core_wall_ms =
        std::max({tokenizer_ms + factor_ms, table_result.table_ms + table_result.analysis_ms, dynamic_vocab_ms});
    diag::line(
        "[quenlor/profile][dynamic_compile] finalize_runtime=%s prepare_ms=%.3f analysis_ms=%.3f tokenizer_ms=%.3f "
        "table_ms=%.3f dynamic_vocab_ms=%.3f finalize_ms=%.3f parallel_core_wall_ms=%.3f total_ms=%.3f",
        in.finalize_runtime ? "true" : "false", in.prepare_ms, table_result.analysis_ms, tokenizer_ms,
        table_result.table_ms, dynamic_vocab_ms, ms_since(finalize_start), parallel_core_wall_ms,
        ms_since(in.total_start));
  }
  return dc;
}

struct EarlyTimes {
  double shared_ms = 0;
  double clone_ms = 0;
};

// The early-overlap road: the tokenizer is built from the shared terminal
// domain while the parser side of the grammar is transformed and tabled;
// when the parser side renumbered the terminals after all, the tokenizer is
// built again from its grammar. `in.grammar` is the parser's copy.
Result<runtime::DynamicConstraint> compile_dynamic_owned_early_overlap(CoreInputs in,
                                                                       grammar::GrammarDef tokenizer_grammar,
                                                                       bool dynamic_normal_form, EarlyTimes times) {
  struct ParserLane {
    grammar::GrammarDef grammar;
    TableLaneResult table;
    bool terminal_domain_changed = false;
    double prepare_ms = 0;
  };
  double factor_ms = 0;
  const auto tokenizer_lane = [&]() -> Result<DynamicTokenizerLaneResult> {
    const runtime::remainder_trace::Span span("dynamic.early_tokenizer.worker", in.trace_parent);
    return dynamic_tokenizer(tokenizer_grammar, std::nullopt, in, factor_ms);
  };
  std::shared_ptr<const HandedGlrTable> handed = std::move(in.handed_table);
  const auto parser_lane = [&]() -> ParserLane {
    const runtime::remainder_trace::Span span("dynamic.early_parser.worker", in.trace_parent);
    ParserLane out;
    const auto start = Clock::now();
    auto [parser_grammar, changed] =
        transforms::prepare_dynamic_parser_after_terminal_domain_impl(std::move(in.grammar), dynamic_normal_form,
                                                                      in.transforms);
    if (in.profile) out.prepare_ms = ms_since(start);
    out.table = glr_table(parser_grammar, in, std::move(handed));
    out.grammar = std::move(parser_grammar);
    out.terminal_domain_changed = changed;
    return out;
  };
  auto [tokenizer_result, parser] =
      macro_join_if(true, "dynamic_early_tokenizer_and_parser", tokenizer_lane, parser_lane);
  { const runtime::remainder_trace::Span returned("dynamic.early_join.return", in.trace_parent); }
  if (!tokenizer_result) return Unexpected(std::move(tokenizer_result.error()));
  double tokenizer_ms = tokenizer_result->elapsed_ms;
  if (parser.terminal_domain_changed) {
    // The early tokenizer's terminals are no longer the parser's.
    Result<DynamicTokenizerLaneResult> rebuilt = dynamic_tokenizer(parser.grammar, std::nullopt, in, factor_ms);
    if (!rebuilt) return Unexpected(std::move(rebuilt.error()));
    tokenizer_ms += rebuilt->elapsed_ms;
    tokenizer_result = std::move(rebuilt);
  }
  auto [mask_vocab, dynamic_vocab_ms] = mask_vocabulary(in);

  grammar::GrammarDef& grammar = parser.grammar;
  std::vector<std::string> names;
  names.reserve(grammar.terminals.size());
  for (std::uint32_t t = 0; t < grammar.terminals.size(); ++t) names.push_back(grammar.terminal_display_name(t));
  const auto finalize_start = Clock::now();
  Result<runtime::DynamicConstraint> dc =
      assemble(in, std::move(grammar), std::move(parser.table.table), std::move(names), std::move(*tokenizer_result),
               std::move(mask_vocab), std::nullopt, false, std::move(parser.table.composition_summary));
  if (in.profile) {
    diag::line("[quenlor/profile][dynamic_early_overlap] shared_ms=%.3f clone_ms=%.3f terminal_domain_changed=%s "
               "factor_ms=%.3f parser_prepare_ms=%.3f analysis_ms=%.3f tokenizer_ms=%.3f table_ms=%.3f "
               "dynamic_vocab_ms=%.3f finalize_ms=%.3f total_ms=%.3f",
               times.shared_ms, times.clone_ms, parser.terminal_domain_changed ? "true" : "false", factor_ms,
               parser.prepare_ms, parser.table.analysis_ms, tokenizer_ms, parser.table.table_ms, dynamic_vocab_ms,
               ms_since(finalize_start), ms_since(in.total_start));
  }
  return dc;
}

// Charges an expression terminal to the early-overlap budget, depth first
// (a shared node's target every time it occurs): a byte literal its length
// + 1, a compiled automaton its states + transitions + 1, any other node 1.
// True, with the budget spent, at the first charge not below what is left.
bool consume_early_overlap_cost(const lexer::Expr& root, std::uint64_t& budget) {
  using E = lexer::Expr;
  std::vector<const E*> stack{&root};
  while (!stack.empty()) {
    const E* expr = stack.back();
    stack.pop_back();
    std::uint64_t charge = 1;
    if (const auto* seq = expr->as<E::U8Seq>()) {
      charge = std::uint64_t{seq->bytes.size()} + 1;
    } else if (const auto* dfa = expr->as<E::Dfa>()) {
      const u128 sum = sat_add(sat_add(dfa->dfa->num_states(), dfa->dfa->transition_count()), 1);
      charge = static_cast<std::uint64_t>(std::min<u128>(sum, ~std::uint64_t{0}));
    }
    if (charge >= budget) {
      budget = 0;
      return true;
    }
    budget -= charge;
    expr->push_children(stack);
  }
  return false;
}

// Whether a grammar takes the early-overlap road: large enough (more than
// 64 rules), without a direct-regular automaton, with terminals that fit the
// budget, with macro parallelism on, and unless switched off.
bool takes_early_overlap_road(const grammar::GrammarDef& grammar, const DynamicCompileSettings& settings) {
  if (settings.early_overlap_disabled || macro_parallelism_disabled() || grammar.direct_regular_automaton ||
      grammar.rules.size() <= 64 || settings.profile_mask_quotient) {
    return false;
  }
  std::uint64_t budget = 65536;
  for (const grammar::Terminal& terminal : grammar.terminals) {
    if (const auto* expr = terminal.as<grammar::Terminal::Expr>()) {
      if (consume_early_overlap_cost(expr->expr, budget)) return false;
      continue;
    }
    std::uint64_t cost = 1;
    if (const auto* literal = terminal.as<grammar::Terminal::Literal>()) cost = literal->bytes.size() + 1;
    if (const auto* pattern = terminal.as<grammar::Terminal::Pattern>()) cost = pattern->pattern.size() + 1;
    if (cost >= budget) return false;
    budget -= cost;
  }
  return true;
}

}  // namespace

Result<runtime::DynamicConstraint> compile_dynamic_owned_impl(grammar::GrammarDef grammar, const vocab::Vocab& vocab,
                                                              glr::GlrTableConstruction construction,
                                                              bool finalize_runtime,
                                                              runtime::DynamicParserBackend backend,
                                                              bool dynamic_normal_form, bool kept_lexer_dfas,
                                                              bool composition_summary,
                                                              std::shared_ptr<const HandedGlrTable> handed_table) {
  const runtime::remainder_trace::Session session("dynamic.core");
  bool nullable = false;
  {
    const runtime::remainder_trace::Span span("grammar.source_nullability");
    nullable = grammar.start_is_nullable();
  }

  CoreInputs in;
  // The core may run on a pool thread, where this thread's spans are not
  // current: its spans name the session as their parent.
  in.trace_parent = session.id();
  in.settings = DynamicCompileSettings::read();
  in.settings.tokenizer.kept_lexer_dfas = kept_lexer_dfas;
  in.profile = in.settings.tokenizer.profile_compile_summary;
  in.transforms = TransformSettings::read();
  in.total_start = Clock::now();
  in.vocab = &vocab;
  in.backend = backend;
  in.finalize_runtime = finalize_runtime;
  in.composition_summary = composition_summary;
  in.construction = construction;
  in.handed_table = std::move(handed_table);
  in.start_nullable = nullable;
  if (takes_early_overlap_road(grammar, in.settings)) {
    const runtime::remainder_trace::Span span("dynamic.early_overlap", session.id());
    EarlyTimes times;
    const auto shared_start = Clock::now();
    grammar::GrammarDef shared = transforms::prepare_dynamic_shared_terminal_domain(std::move(grammar));
    if (in.profile) times.shared_ms = ms_since(shared_start);
    const auto clone_start = Clock::now();
    grammar::GrammarDef tokenizer_grammar = shared;
    if (in.profile) times.clone_ms = ms_since(clone_start);
    in.grammar = std::move(shared);
    return run_with_compile_thread_pool([&] {
      return compile_dynamic_owned_early_overlap(std::move(in), std::move(tokenizer_grammar), dynamic_normal_form,
                                                 times);
    });
  }
  const auto prepare_start = Clock::now();
  const bool force = in.settings.force_cfg_runtime;
  if (in.profile) {
    diag::line("[quenlor/profile][dynamic_path] input_direct_regular=%s force_cfg_runtime=%s",
                                   grammar.direct_regular_automaton ? "true" : "false", force ? "true" : "false");
  }
  if (!grammar.direct_regular_automaton || force) {
    grammar.direct_regular_automaton.reset();
    grammar = transforms::prepare_dynamic_glr_transforms_impl(std::move(grammar), dynamic_normal_form, in.transforms);
  }
  in.prepare_ms = ms_since(prepare_start);

  const auto& automaton = grammar.direct_regular_automaton;
  const bool tiny = grammar.terminals.size() <= 16 && grammar.rules.size() <= 64 &&
                    (!automaton || automaton->states.size() <= 64);
  in.quotient_probe = in.settings.profile_mask_quotient;
  if (tiny || in.quotient_probe) {
    in.prefactored = prepare_factored_terminal_expressions(grammar, in.settings.tokenizer);
    for (const lexer::Expr& expr : *in.prefactored) {
      if (lexer::expression_contains_large_bounded_repeat(expr)) {
        in.has_large_repeat = true;
        break;
      }
    }
  }
  if (tiny && !in.has_large_repeat) {
    u128 total = 0;
    u128 largest = 0;
    for (const lexer::Expr& expr : *in.prefactored) {
      const u128 v = estimated_synthesis_state_volume(expr);
      total = sat_add(total, v);
      largest = std::max(largest, v);
    }
    in.estimated_total_states = total;
    in.estimated_max_states = largest;
    in.admitted = total <= 4096 && largest <= 2048;
  }

  in.grammar = std::move(grammar);
  const bool admitted = in.admitted;
  const auto core = [&] { return run_dynamic_core(std::move(in)); };
  if (admitted && SINGLE_THREAD_COMPILE_POOL.get() != nullptr) return run_on_pool(SINGLE_THREAD_COMPILE_POOL, core);
  return run_with_compile_thread_pool(core);
}

std::vector<runtime::SpecialTokenTerminal> sorted_special_token_terminals(const grammar::GrammarDef& grammar) {
  std::vector<runtime::SpecialTokenTerminal> special;
  for (const grammar::Terminal& terminal : grammar.terminals) {
    if (const auto* token = terminal.as<grammar::Terminal::SpecialToken>()) {
      for (std::uint32_t id : token->token_ids) special.push_back(runtime::SpecialTokenTerminal{token->id, id});
    }
  }
  std::sort(special.begin(), special.end(), [](const auto& a, const auto& b) {
    return std::pair(a.token_id, a.terminal_id) < std::pair(b.token_id, b.terminal_id);
  });
  return special;
}

}  // namespace quenlor::compiler

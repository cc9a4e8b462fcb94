// The dynamic compile driver: grammar preparation, the one-thread admission
// of tiny grammars, and the dynamic core with its three lanes and assembly.
#include "compiler/dynamic_compile.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compiler/dynamic_tokenizer_lane.h"
#include "compiler/grammar/transforms.h"
#include "compiler/pool.h"
#include "compiler/switches.h"
#include "compiler/terminal_exprs.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/virtual_descriptors.h"
#include "quenlor/terminal_dwa/synthetic_plan.h"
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
};

struct CoreInputs {
  grammar::GrammarDef grammar;
  std::optional<std::vector<lexer::Expr>> prefactored;
  bool has_large_repeat = false;
  const vocab::Vocab* vocab = nullptr;
  runtime::DynamicParserBackend backend = runtime::DynamicParserBackend::Ordinary;
  bool admitted = false;
  bool profile = false;
  u128 estimated_total_states = kU128Max;
  u128 estimated_max_states = kU128Max;
  bool finalize_runtime = true;
  glr::GlrTableConstruction construction = glr::GlrTableConstruction::ExperimentalCoreMerged;
  bool start_nullable = false;
  Clock::time_point total_start;
  double prepare_ms = 0;
  std::optional<std::uint64_t> trace_parent;
};

Result<runtime::DynamicConstraint> run_dynamic_core(CoreInputs in) {
  grammar::GrammarDef& grammar = in.grammar;
  const bool factoring_deferred = !in.prefactored.has_value();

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
    const auto start = Clock::now();
    std::vector<lexer::Expr> exprs =
        in.prefactored ? std::move(*in.prefactored) : prepare_factored_terminal_expressions(grammar);
    if (in.profile) factor_ms = ms_since(start);
    bool large = false;
    for (const lexer::Expr& expr : exprs) {
      if (lexer::expression_contains_large_bounded_repeat(expr)) {
        large = true;
        break;
      }
    }
    return build_dynamic_tokenizer_lane(grammar, exprs, large, *in.vocab, in.finalize_runtime, in.profile);
  };
  const auto table_lane = [&]() -> TableLaneResult {
    TableLaneResult out;
    if (direct_states) {
      const auto table_start = Clock::now();
      out.table.num_states = static_cast<std::uint32_t>(*direct_states + 1);
      out.table.num_terminals = terminal_count;
      out.table_ms = ms_since(table_start);
      return out;
    }
    const auto analysis_start = Clock::now();
    {
      std::optional<glr::AnalyzedGrammar> analysis(glr::AnalyzedGrammar::from_grammar_def(grammar));
      if (std::optional<std::string> violations = analysis->check_dynamic_table_build_normal_form()) {
        fail_internal_invariant("[quenlor] grammar precondition violations:\n" + *violations);
      }
      const runtime::remainder_trace::Span destroy("temporary_grammar_analysis.destroy", in.trace_parent);
      analysis.reset();
    }
    if (in.profile) out.analysis_ms = ms_since(analysis_start);
    const auto table_start = Clock::now();
    out.table = template_backend ? glr::GLRTable::build_with_default_construction(grammar, in.construction)
                                 : glr::GLRTable::build_executable_with_default_construction(grammar, in.construction);
    out.table_ms = ms_since(table_start);
    return out;
  };
  const auto vocab_lane = [&]() -> std::pair<runtime::artifact::DynamicMaskVocab, double> {
    const auto start = Clock::now();
    runtime::artifact::DynamicMaskVocab mask_vocab = in.finalize_runtime
                                                         ? runtime::artifact::runtime_dynamic_vocab_for_vocab(*in.vocab)
                                                         : runtime::artifact::DynamicMaskVocab();
    return {std::move(mask_vocab), ms_since(start)};
  };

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
  std::vector<runtime::SpecialTokenTerminal> special = sorted_special_token_terminals(grammar);
  const double tokenizer_ms = tokenizer_result->elapsed_ms;
  if (tokenizer_result->mask_quotient) {
    fail_internal_invariant("a mask tokenizer quotient cannot be installed on the dynamic-mask vocabulary yet");
  }
  runtime::DynamicConstraint dc = runtime::DynamicConstraint::from_parts_with_dynamic_vocab_backend_unfinalized(
      true, std::move(table_result.table), std::move(names), std::move(tokenizer_result->tokenizer),
      template_backend ? std::move(taken) : grammar.direct_regular_automaton, grammar.ignore_terminal.has_value(), grammar.ignore_terminal.value_or(0),
      std::move(special), *in.vocab, std::move(mask_vocab));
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
    // terminals) keeps its LR table and the LR road; a table shell has no
    // LR road, so its refusal is the compile's error.
    if (std::optional<Error> error = constraint.install_template_parser_from_compile()) {
      if (in.profile) {
        diag::line("[quenlor/profile][dynamic_template_backend] installed=false reason=%s",
                   error->display().c_str());
      }
      if (direct_states) return Unexpected(std::move(*error));
    } else if (in.start_nullable) {
      constraint.set_composition_start_nullable(true);
    }
  }
  dc.set_composition_grammar(std::move(grammar));
  metadata_span.reset();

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

}  // namespace

Result<runtime::DynamicConstraint> compile_dynamic_owned_impl(grammar::GrammarDef grammar, const vocab::Vocab& vocab,
                                                              glr::GlrTableConstruction construction,
                                                              bool finalize_runtime,
                                                              runtime::DynamicParserBackend backend,
                                                              bool dynamic_normal_form) {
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
  in.profile = profile_compile_summary();
  in.total_start = Clock::now();
  const auto prepare_start = Clock::now();
  const bool force = dynamic_force_cfg_runtime();
  if (in.profile) {
    diag::line("[quenlor/profile][dynamic_path] input_direct_regular=%s force_cfg_runtime=%s",
                                   grammar.direct_regular_automaton ? "true" : "false", force ? "true" : "false");
  }
  if (!grammar.direct_regular_automaton || force) {
    grammar.direct_regular_automaton.reset();
    grammar = transforms::prepare_dynamic_glr_transforms_impl(std::move(grammar), dynamic_normal_form);
  }
  in.prepare_ms = ms_since(prepare_start);

  const auto& automaton = grammar.direct_regular_automaton;
  const bool tiny = grammar.terminals.size() <= 16 && grammar.rules.size() <= 64 &&
                    (!automaton || automaton->states.size() <= 64);
  if (tiny) {
    in.prefactored = prepare_factored_terminal_expressions(grammar);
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
  in.vocab = &vocab;
  in.backend = backend;
  in.finalize_runtime = finalize_runtime;
  in.construction = construction;
  in.start_nullable = nullable;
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

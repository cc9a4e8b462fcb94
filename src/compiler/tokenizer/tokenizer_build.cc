// The tokenizer builds of the compile pipeline: the grammar-level entry
// points, the combined build and the partitioned builder with its road
// choice.
//
// The partitioned builder weighs three roads: per-terminal precompiled DFAs
// (chosen by partition topology or switch), product-trace terminal residuals
// (chosen by switch), and the standard partitioned compile. Both special
// roads carry terminal residual coordinates; either may decline, and a
// declined road falls back to the standard one with the same inputs.
#include "compiler/tokenizer/tokenizer_build.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include <tbb/parallel_for.h>

#include "compiler/tokenizer/lexer_partitions.h"
#include "compiler/switches.h"
#include "compiler/tokenizer/terminal_exprs.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/error.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/compile/partition/residual_tokenizers.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/terminal_dwa/l2p.h"

namespace quenlor::compiler {
namespace {

using lexer::Expr;
using lexer::Regex;
using lexer::Tokenizer;
using Clock = std::chrono::steady_clock;

std::shared_ptr<const std::vector<Expr>> shared_copy(std::span<const Expr> exprs) {
  return std::make_shared<const std::vector<Expr>>(exprs.begin(), exprs.end());
}

std::size_t distinct_count(std::span<const std::uint32_t> ids) {
  return std::set<std::uint32_t>(ids.begin(), ids.end()).size();
}

// The standard partitioned compile, the adaptive mode decided here (0 off,
// 1 on) or left to the lexer's settings (2). `floor` goes only to the
// labelled, classed, undecided build, which the compiles that pass a floor
// take. A build that asks for the kept single-expression DFAs tells the
// lexer so in its settings.
Regex standard_partitioned_regex(std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
                                 std::span<const std::uint32_t> ids,
                                 const std::optional<lexer::ResidualIsolationClasses>& classes,
                                 std::uint8_t adaptive_mode, const lexer::ProductStateFloor* floor,
                                 const TokenizerSettings& settings) {
  const bool undecided = adaptive_mode == 2;
  QUENLOR_INVARIANT(floor == nullptr || (labels && classes && undecided),
                    "a product state floor reaches only the labelled, classed partitioned build");
  lexer::Settings lexer_settings = settings.lexer;
  if (settings.kept_lexer_dfas) lexer_settings.use_kept_dfas();
  std::optional<bool> adaptive;
  if (!undecided) adaptive = adaptive_mode == 1;
  return lexer::build_regex_partitioned_with_settings(exprs, labels, ids, classes ? &*classes : nullptr, adaptive,
                                                      lexer_settings, floor);
}

}  // namespace

std::vector<std::string> lexer_partition_trace_lines(const grammar::GrammarDef& grammar,
                                                     std::span<const std::uint32_t> partition_ids) {
  std::map<std::uint32_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < partition_ids.size(); ++i) groups[partition_ids[i]].push_back(i);
  std::vector<std::string> lines;
  for (const auto& [id, members] : groups) {
    std::set<std::string> names;
    std::string labels;
    for (std::size_t terminal : members) {
      const auto named = grammar.lexer_partitions.find(static_cast<std::uint32_t>(terminal));
      names.insert(named != grammar.lexer_partitions.end() ? named->second : "<default>");
      if (!labels.empty()) labels += ", ";
      labels += std::to_string(terminal) + ":" + grammar.terminal_display_name(static_cast<std::uint32_t>(terminal));
    }
    std::string name_set = "{";
    for (const std::string& name : names) {
      if (name_set.size() > 1) name_set += ", ";
      name_set += debug_quote(name);
    }
    name_set += "}";
    lines.push_back(format_text("[quenlor/profile][tokenizer] lexer_partition id=%u names=%s terminals=%zu labels=[%s]",
                                id, name_set.c_str(), members.size(), labels.c_str()));
  }
  return lines;
}

Tokenizer build_tokenizer(const grammar::GrammarDef& grammar, const TokenizerSettings& settings,
                          const lexer::ProductStateFloor* floor) {
  const bool timing = settings.profile_timing;
  const bool tracing = settings.profile_trace;
  const auto started = Clock::now();
  const std::vector<Expr> exprs = prepare_factored_terminal_expressions(grammar, settings);
  if (timing) {
    diag::line("[quenlor/profile][tokenizer] factor_terminals terminals=%zu elapsed_ms=%.3f",
                                   exprs.size(), ms_since(started));
  }
  const std::vector<std::string> names = terminal_labels(grammar);
  if (tracing) diag::line("[quenlor/profile][tokenizer] terminals=%zu", grammar.terminals.size());
  const std::vector<std::uint32_t> ids =
      lexer_partition_ids_with_residual_classes(grammar, settings.singletons,
          lexer_residual_isolation_classes(grammar));
  if (tracing) {
    for (const std::string& line : lexer_partition_trace_lines(grammar, ids)) diag::line("%s", line.c_str());
  }
  return build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
      exprs, std::span<const std::string>(names), ids, lexer_residual_isolation_classes(grammar), TracePolicy{2, 0, 1},
      settings, floor);
}

Tokenizer build_ordinary_compile_tokenizer(const grammar::GrammarDef& grammar, std::uint8_t adaptive_mode,
                                           const TokenizerSettings& settings,
                                           const lexer::ProductStateFloor* floor) {
  if (adaptive_mode == 2) return build_tokenizer(grammar, settings, floor);
  std::vector<Expr> exprs;
  exprs.reserve(grammar.terminals.size());
  for (const grammar::Terminal& terminal : grammar.terminals) exprs.push_back(terminal_expr(terminal));
  const std::vector<std::string> names = terminal_labels(grammar);
  const lexer::ResidualIsolationClasses classes = lexer_residual_isolation_classes(grammar);
  const std::vector<std::uint32_t> ids = lexer_partition_ids_with_residual_classes(grammar, false, classes);
  return build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(exprs, std::span<const std::string>(names),
                                                                      ids, classes, TracePolicy{adaptive_mode, 0, 1},
                                                                      settings);
}

lexer::ProductStateFloor static_tokenizer_floor(const TokenizerSettings& settings) {
  const std::uint64_t limit = settings.static_tokenizer_max_states;
  return {limit, [limit] { terminal_dwa::refuse_static_tokenizer_past_limit(limit); }};
}

Tokenizer build_tokenizer_from_exprs(std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
                                     const TokenizerSettings& settings) {
  const bool detail = settings.profile_detail;
  if (detail) {
    diag::line("[quenlor/profile][tokenizer] combined_build_start terminals=%zu labels=%zu ",
                                   exprs.size(), labels ? labels->size() : std::size_t{0});
  }
  const auto started = Clock::now();
  Regex regex = labels ? lexer::build_regex_with_profile_labels(exprs, *labels) : lexer::build_regex(exprs);
  if (detail) {
    diag::line(
        "[quenlor/profile][tokenizer] combined_build_done terminals=%zu elapsed_ms=%.3f final_states=%zu "
        "final_transitions=%zu",
        exprs.size(), ms_since(started), static_cast<std::size_t>(regex.dfa.num_states()), regex.num_transitions());
  }
  return std::move(regex).into_tokenizer(static_cast<std::uint32_t>(exprs.size()), shared_copy(exprs));
}

Tokenizer build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
    std::span<const std::uint32_t> partition_ids, const std::optional<lexer::ResidualIsolationClasses>& classes,
    TracePolicy policy, const TokenizerSettings& settings, const lexer::ProductStateFloor* floor) {
  const bool detail = settings.profile_detail;
  const auto started = Clock::now();
  const bool product_trace = settings.product_trace(policy.product_trace_default == 1);
  std::size_t partitions = 0;
  std::size_t singleton_partitions = 0;
  bool topology = false;
  if (partition_ids.size() >= 48 && product_trace) {
    std::map<std::uint32_t, std::size_t> sizes;
    for (std::uint32_t id : partition_ids) ++sizes[id];
    partitions = sizes.size();
    for (const auto& [id, size] : sizes) singleton_partitions += size == 1 ? 1 : 0;
    topology = partitions >= 48 && 10 * singleton_partitions >= 9 * partitions;
  }
  const bool product_trace_road = product_trace && !topology;
  const bool direct_road =
      (topology || settings.l1_direct_terminal_residuals) && !product_trace_road;
  const bool l1_profile = detail || settings.profile_l1_implementations;
  if (l1_profile) {
    diag::line(
        "[quenlor/profile][l1_residual_strategy] partitions=%zu singleton_partitions=%zu product_trace=%s direct=%s "
        "direct_by_partition_topology=%s",
        partitions, singleton_partitions, product_trace_road ? "true" : "false", direct_road ? "true" : "false",
        topology ? "true" : "false");
  }
  auto special_done = [&](const Tokenizer& tokenizer, const char* marker) {
    if (!detail) return;
    diag::line(
        "[quenlor/profile][tokenizer] partitioned_build_done terminals=%zu partitions=%zu elapsed_ms=%.3f "
        "final_states=%u final_transitions=%llu %s=true",
        exprs.size(), distinct_count(partition_ids), ms_since(started), tokenizer.num_states(),
        static_cast<unsigned long long>(tokenizer.transition_count()), marker);
  };

  if (direct_road) {
    // Every terminal on its own, in parallel on the caller's pool; the DFAs
    // are dropped if the builder declines.
    const auto wall = Clock::now();
    lexer::check_literal_chain_states(exprs, settings.lexer.automata);
    std::vector<Expr> dfa_exprs(exprs.size(), Expr::epsilon());
    std::vector<double> item_ms(exprs.size(), 0.0);
    fork_safe::parallel_for(std::size_t{0}, exprs.size(), [&](std::size_t i) {
      const auto item_started = Clock::now();
      dfa_exprs[i] =
          Expr::dfa(std::make_shared<const lexer::DFA>(lexer::compile_terminal_expr_dfa(exprs[i], settings.lexer)));
      item_ms[i] = ms_since(item_started);
    });
    if (l1_profile) {
      double total = 0, max_item = 0;
      for (double ms : item_ms) {
        total += ms;
        max_item = std::max(max_item, ms);
      }
      diag::line("[quenlor/profile][precompiled_terminal_dfas] count=%zu total_work_ms=%.3f max_item_ms=%.3f wall_ms=%.3f",
                 exprs.size(), total, max_item, ms_since(wall));
    }
    std::optional<Tokenizer> tokenizer =
        lexer::build_partitioned_tokenizer_from_precompiled_terminal_dfas(dfa_exprs, partition_ids, shared_copy(exprs));
    if (tokenizer) {
      special_done(*tokenizer, "terminal_residual_coordinates");
      return std::move(*tokenizer);
    }
  } else if (product_trace_road) {
    // Unset leaves adaptive determinization to the lexer's switch.
    std::optional<bool> adaptive;
    if (policy.adaptive_mode != 2) adaptive = policy.adaptive_mode == 1;
    std::optional<Tokenizer> tokenizer = lexer::build_partitioned_tokenizer_with_product_trace_terminal_residuals(
        exprs, labels, partition_ids, classes ? &*classes : nullptr, shared_copy(exprs), adaptive,
        policy.forwarded != 0, floor);
    if (tokenizer) {
      special_done(*tokenizer, "product_trace_terminal_residual_coordinates");
      return std::move(*tokenizer);
    }
  }

  Regex regex =
      standard_partitioned_regex(exprs, labels, partition_ids, classes, policy.adaptive_mode, floor, settings);
  if (detail) {
    diag::line(
        "[quenlor/profile][tokenizer] partitioned_build_done terminals=%zu partitions=%zu elapsed_ms=%.3f "
        "final_states=%zu final_transitions=%zu",
        exprs.size(), distinct_count(partition_ids), ms_since(started),
        static_cast<std::size_t>(regex.dfa.num_states()), regex.num_transitions());
  }
  return std::move(regex).into_tokenizer(static_cast<std::uint32_t>(exprs.size()), shared_copy(exprs));
}

}  // namespace quenlor::compiler

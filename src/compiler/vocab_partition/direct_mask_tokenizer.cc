// The direct vocabulary-mask attempt: preflight, scan, deduplication, the
// proxy tokenizer beside the components prepared and finished on the compile
// pool, the finished size checked, one installation. Each step is timed for
// the summary line; only the selection misses print, an abandoned attempt
// prints nothing.
#include "compiler/vocab_partition/direct_mask_tokenizer.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <tbb/parallel_for.h>

#include "compiler/pool.h"
#include "compiler/tokenizer/lexer_partitions.h"
#include "compiler/switches.h"
#include "compiler/tokenizer/terminal_exprs.h"
#include "compiler/tokenizer/tokenizer_build.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/virtual/bounded_code_oracle.h"
#include "quenlor/lexer/virtual/direct_mask_components.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"
#include "quenlor/terminal_dwa/l2p.h"

namespace quenlor::compiler {
namespace direct_mask_tokenizer {
namespace {

using Clock = std::chrono::steady_clock;

// All or nothing: the results in input order, or none when any answer is
// none (later jobs may still run, their answers are dropped).
template <typename Out, typename Make>
std::optional<std::vector<Out>> map_all(std::size_t n, Make&& make) {
  std::vector<std::optional<Out>> slots(n);
  fork_safe::parallel_for(std::size_t{0}, n, [&](std::size_t i) { slots[i] = make(i); });
  std::vector<Out> out;
  out.reserve(n);
  for (std::optional<Out>& slot : slots) {
    if (!slot) return std::nullopt;
    out.push_back(std::move(*slot));
  }
  return out;
}

// Not selected, abandoned (none) or failed (a text the caller drops: the
// ordinary tokenizer follows either way).
using Attempt = Expected<std::optional<lexer::Tokenizer>, std::string>;

Attempt attempt(const grammar::GrammarDef& grammar, const vocab::Vocab& vocab, const TokenizerSettings& settings) {
  const bool summary = settings.profile_compile_summary;
  const Clock::time_point start = Clock::now();

  // Only expression terminals can hold an intersection: patterns and
  // literals are not examined.
  const bool any_intersection = std::any_of(grammar.terminals.begin(), grammar.terminals.end(), [](const auto& t) {
    const auto* expr = t.template as<grammar::Terminal::Expr>();
    return expr != nullptr && expression_contains_intersection(expr->expr);
  });
  const double preflight_ms = ms_since(start);
  if (!any_intersection) {
    if (summary) {
      diag::line("[quenlor/profile][vocab_partition_direct_mask_attempt] selected=false reason=no_intersection "
                 "preflight_ms=%.3f total_ms=%.3f",
                 preflight_ms, ms_since(start));
    }
    return std::optional<lexer::Tokenizer>();
  }

  Clock::time_point step = Clock::now();
  auto exprs = std::make_shared<const std::vector<lexer::Expr>>(prepare_factored_terminal_expressions(grammar,
      settings));
  const double expressions_ms = ms_since(step);

  step = Clock::now();
  std::size_t giants = 0;
  bool giant_outside = false;
  std::vector<std::uint32_t> bounded;
  for (std::size_t id = 0; id < exprs->size(); ++id) {
    const bool large = lexer::expression_contains_large_bounded_repeat((*exprs)[id]);
    const bool code = lexer::expression_may_support_bounded_code_liveness_oracle((*exprs)[id]);
    giants += large ? 1 : 0;
    giant_outside = giant_outside || (large && !code);
    if (code) bounded.push_back(static_cast<std::uint32_t>(id));
  }
  const double scan_ms = ms_since(step);
  if (bounded.empty() || giant_outside) {
    if (summary) {
      diag::line("[quenlor/profile][vocab_partition_direct_mask_attempt] selected=false preflight_ms=%.3f "
                 "expressions_ms=%.3f scan_ms=%.3f giants=%zu bounded=%zu total_ms=%.3f",
                 preflight_ms, expressions_ms, scan_ms, giants, bounded.size(), ms_since(start));
    }
    return std::optional<lexer::Tokenizer>();
  }

  // Equal expressions share one component; first seen, first listed.
  std::vector<std::uint32_t> unique;  // terminal of each unique expression
  std::vector<std::size_t> use;       // per bounded terminal, its unique index
  for (const std::uint32_t id : bounded) {
    const auto it = std::find_if(unique.begin(), unique.end(),
                                 [&](std::uint32_t u) { return (*exprs)[u] == (*exprs)[id]; });
    use.push_back(static_cast<std::size_t>(it - unique.begin()));
    if (it == unique.end()) unique.push_back(id);
  }
  if (summary) {
    diag::line("[quenlor/profile][bounded_code_expr_dedup] components=%zu unique_exprs=%zu duplicate_uses=%zu",
               bounded.size(), unique.size(), bounded.size() - unique.size());
  }

  // The proxy and the components do not read each other: they are built side
  // by side, and the proxy's failure, first in order, wins as it would alone.
  // The proxy: every bounded-code terminal keeps its id and matches nothing.
  const auto build_proxy = [&] {
    const Clock::time_point proxy_start = Clock::now();
    std::vector<lexer::Expr> proxy_exprs(*exprs);
    for (const std::uint32_t id : bounded) proxy_exprs[id] = lexer::Expr::u8class(base::U8Set());
    const std::vector<std::string> names = terminal_labels(grammar);
    const lexer::ResidualIsolationClasses classes = lexer_residual_isolation_classes(grammar);
    const std::vector<std::uint32_t> partition_ids =
        lexer_partition_ids_with_residual_classes(grammar, settings.singletons, classes);
    lexer::Tokenizer proxy = build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
        proxy_exprs, std::span<const std::string>(names), partition_ids, classes, TracePolicy{2, 1, 1}, settings);
    proxy.isolate_start_state_and_drain_nullable_terminals();
    return std::make_pair(std::move(proxy), ms_since(proxy_start));
  };
  using Finished = std::pair<std::shared_ptr<const lexer::DFA>, std::uint32_t>;
  struct Components {
    std::optional<std::vector<Finished>> finished;  // none: abandoned
    double prepare_ms = 0, finish_ms = 0, components_ms = 0;
  };
  const std::uint64_t horizon = vocab.max_token_byte_len();
  const auto build_components = [&] {
    Components out;
    const Clock::time_point components_start = Clock::now();
    Clock::time_point at = Clock::now();
    auto prepared = map_all<lexer::PreparedBoundedCodeMaskComponent>(unique.size(), [&](std::size_t i) {
      return lexer::PreparedBoundedCodeMaskComponent::prepare((*exprs)[unique[i]]);
    });
    if (!prepared) return out;
    out.prepare_ms = ms_since(at);
    at = Clock::now();
    out.finished = map_all<Finished>(unique.size(), [&](std::size_t i) -> std::optional<Finished> {
      auto dfa = std::move((*prepared)[i]).finish_for_vocab_conservative(horizon);
      if (!dfa) return std::nullopt;
      return Finished{std::make_shared<const lexer::DFA>(std::move(dfa->first)), dfa->second};
    });
    out.finish_ms = ms_since(at);
    out.components_ms = ms_since(components_start);
    return out;
  };
  auto [built_proxy, components] = macro_join("direct_mask_proxy_and_components", build_proxy, build_components);
  lexer::Tokenizer tokenizer = std::move(built_proxy.first);
  const double proxy_ms = built_proxy.second;

  step = Clock::now();
  if (exprs->size() != tokenizer.num_terminals()) {
    return Unexpected(std::string("direct vocabulary-mask tokenizer expression restoration failed: ") +
                      std::to_string(exprs->size()) + " expressions for " + std::to_string(tokenizer.num_terminals()) +
                      " terminals");
  }
  tokenizer.set_exprs(exprs);
  const double restore_ms = ms_since(step);

  if (!components.finished) return std::optional<lexer::Tokenizer>();
  const std::vector<Finished>& finished = *components.finished;
  const double prepare_ms = components.prepare_ms;
  const double finish_ms = components.finish_ms;
  const double components_ms = components.components_ms;

  // The installation appends each physical component (shared ones once)
  // after the proxy's states: the finished tokenizer's size is known here,
  // and one past the terminal build's limit is refused before it is laid out.
  std::uint64_t appended = 0;
  for (const Finished& f : finished) appended += f.first->num_states();
  terminal_dwa::check_static_tokenizer_states(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(tokenizer.num_states() + appended, UINT32_MAX)),
      settings.static_tokenizer_max_states);

  step = Clock::now();
  bool installed = false;
  if (unique.size() < bounded.size()) {
    std::vector<lexer::DirectMaskAliasGroup> groups(unique.size());
    for (std::size_t i = 0; i < unique.size(); ++i) groups[i] = {finished[i].first, finished[i].second, {}};
    for (std::size_t k = 0; k < bounded.size(); ++k) groups[use[k]].terminals.push_back(bounded[k]);
    installed = lexer::install_direct_mask_component_alias_groups(tokenizer, std::move(groups));
  } else {
    std::vector<std::tuple<std::shared_ptr<const lexer::DFA>, std::uint32_t, std::uint32_t>> shared;
    for (std::size_t k = 0; k < bounded.size(); ++k) {
      shared.emplace_back(finished[use[k]].first, finished[use[k]].second, bounded[k]);
    }
    installed = lexer::install_direct_mask_components_shared(tokenizer, std::move(shared));
  }
  if (!installed) return Unexpected(std::string("direct vocabulary-mask tokenizer component installation failed"));
  const double install_ms = ms_since(step);

  if (summary) {
    diag::line("[quenlor/profile][vocab_partition_tokenizer] path=direct_mask states=%u components=%zu "
               "preflight_ms=%.3f expressions_ms=%.3f scan_ms=%.3f proxy_ms=%.3f restore_ms=%.3f "
               "prepare_components_ms=%.3f horizon_prewarm_ms=%.3f finite_components_ms=%.3f components_ms=%.3f "
               "install_ms=%.3f total_ms=%.3f",
               tokenizer.num_states(), bounded.size(), preflight_ms, expressions_ms, scan_ms, proxy_ms, restore_ms,
               prepare_ms, 0.0, finish_ms, components_ms, install_ms, ms_since(start));
  }
  return std::optional<lexer::Tokenizer>(std::move(tokenizer));
}

}  // namespace
}  // namespace direct_mask_tokenizer

std::optional<lexer::Tokenizer> build_vocab_partition_direct_mask_tokenizer(const grammar::GrammarDef& grammar,
                                                                            const vocab::Vocab& vocab,
                                                                            const TokenizerSettings& settings) {
  direct_mask_tokenizer::Attempt result = direct_mask_tokenizer::attempt(grammar, vocab, settings);
  if (!result) return std::nullopt;
  return std::move(*result);
}

}  // namespace quenlor::compiler

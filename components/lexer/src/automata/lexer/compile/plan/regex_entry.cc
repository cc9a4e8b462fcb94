// The compile entry points for one grouped DFA over a list of terminals, and
// the compiled Regex that becomes a runtime tokenizer.
//
// Every entry point is the same two steps: build the exclusion compile plan
// (labels only where asked), execute it without a trace, keep the DFA.
#include "quenlor/lexer/settings.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

constexpr std::size_t kProfileSummaryMaxBytes = 80;

// The plan and its execution share one read of the lexer's settings.
DFA compile_plan(std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
                 bool local_small_product, const Settings& settings) {
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(exprs, labels, settings);
  plan.local_small_product = local_small_product;
  return compile_with_plan_internal_options(std::move(plan), false, false, settings).dfa;
}

}  // namespace

Tokenizer Regex::into_tokenizer(std::uint32_t num_terminals,
                                std::shared_ptr<const std::vector<Expr>> terminal_exprs) && {
  return Tokenizer::from_parts(std::move(dfa), num_terminals, std::move(terminal_exprs));
}

Regex build_regex(std::span<const Expr> exprs) { return build_regex(exprs, Settings::read()); }

Regex build_regex(std::span<const Expr> exprs, const Settings& settings) {
  return Regex{compile_plan(exprs, std::nullopt, false, settings)};
}

Regex build_regex_monolithic(std::span<const Expr> exprs) { return build_regex(exprs); }

Regex build_regex_with_profile_labels(std::span<const Expr> exprs, std::span<const std::string> labels) {
  return Regex{compile_plan(exprs, labels, false, Settings::read())};
}

Regex build_regex_local_small_product(std::span<const Expr> exprs) {
  return build_regex_local_small_product(exprs, Settings::read());
}

Regex build_regex_local_small_product(std::span<const Expr> exprs, const Settings& settings) {
  return Regex{compile_plan(exprs, std::nullopt, true, settings)};
}

DFA compile_terminal_expr_dfa(const Expr& expr) { return compile_terminal_expr_dfa(expr, Settings::read()); }

DFA compile_terminal_expr_dfa(const Expr& expr, const Settings& settings) {
  return compile_plan(std::span<const Expr>(&expr, 1), std::nullopt, false, settings);
}

std::string expr_profile_summary(const Expr& expr) {
  std::string text = expr.debug_string();
  if (text.size() <= kProfileSummaryMaxBytes) return text;
  text.resize(kProfileSummaryMaxBytes - 3);
  return text + "...";
}

}  // namespace quenlor::lexer

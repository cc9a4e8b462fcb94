// Terminal expressions, shared-node discovery and the factoring of all
// terminals of a grammar.
//
// Discovery marks each shared node met once (1) or more (2), spreads mark 2
// to every shared node reachable from a repeated one, factors each repeated
// node once on the pool, then factors every terminal against that cache, in
// parallel only when the expression terminals are large enough to pay for
// it. Results are collected by position, so the output never depends on
// scheduling or on the addresses that key the marks.
//
// The factoring itself is the lexer's (lexer::factor_regex_expr).
#include "compiler/tokenizer/terminal_exprs.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "absl/container/flat_hash_set.h"
#include "compiler/switches.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::compiler {
namespace {

using lexer::Expr;

constexpr std::uint64_t kParallelFactoringNodeBudget = 65536;

}  // namespace

Expr terminal_expr(const grammar::Terminal& terminal) {
  using grammar::Terminal;
  if (const auto* literal = terminal.as<Terminal::Literal>()) return Expr::u8seq(literal->bytes);
  if (const auto* pattern = terminal.as<Terminal::Pattern>()) return lexer::parse_regex(pattern->pattern, pattern->utf8);
  if (const auto* expr = terminal.as<Terminal::Expr>()) return expr->expr;
  return Expr::choice({});
}

namespace repeated_shared_factor_nodes {

void collect(const Expr& expr, SharedNodeMarks& marks) {
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr* node = stack.back();
    stack.pop_back();
    if (const auto* shared = node->as<Expr::Shared>()) {
      const auto [it, inserted] = marks.try_emplace(shared->expr.get(), SharedNodeMark{1, shared->expr});
      if (!inserted) {
        it->second.mark = 2;
        continue;
      }
    }
    node->push_children(stack);
  }
}

void propagate(const Expr& expr, SharedNodeMarks& marks, std::vector<std::shared_ptr<const Expr>>& stack) {
  std::vector<const Expr*> walk{&expr};
  while (!walk.empty()) {
    const Expr* node = walk.back();
    walk.pop_back();
    if (const auto* shared = node->as<Expr::Shared>()) {
      const auto it = marks.find(shared->expr.get());
      QUENLOR_INVARIANT(it != marks.end(), "all reachable shared nodes were discovered");
      if (it->second.mark == 1) {
        it->second.mark = 2;
        stack.push_back(it->second.node);
      }
      continue;
    }
    node->push_children(walk);
  }
}

}  // namespace repeated_shared_factor_nodes

bool expression_tree_reaches_budget(const Expr& expr, std::uint64_t& counter) {
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr* node = stack.back();
    stack.pop_back();
    if (counter <= 1) {
      counter = 0;
      return true;
    }
    --counter;
    node->push_children(stack);
  }
  return false;
}

bool expression_contains_intersection(const Expr& expr) {
  std::vector<const Expr*> stack{&expr};
  absl::flat_hash_set<const Expr*> shared_seen;  // a DAG is searched once per node
  while (!stack.empty()) {
    const Expr* node = stack.back();
    stack.pop_back();
    if (node->as<Expr::Intersect>() != nullptr) return true;
    if (const auto* shared = node->as<Expr::Shared>()) {
      if (!shared_seen.insert(shared->expr.get()).second) continue;
    }
    node->push_children(stack);
  }
  return false;
}

std::vector<Expr> prepare_factored_terminal_expressions(const grammar::GrammarDef& grammar,
                                                        const TokenizerSettings& settings) {
  const bool profiling = settings.profile_compile_summary;
  const auto started = std::chrono::steady_clock::now();
  const auto ms_since = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
  };
  double collect_ms = 0;
  double shared_factor_ms = 0;
  std::size_t repeated_count = 0;
  std::optional<SharedFactorCache> cache;
  // Each terminal is parsed once: the discovery walk and the factoring read
  // the same trees (a parse never makes shared nodes, so the cache sees the
  // same nodes either way). An expression terminal is read in place rather
  // than deep-copied; only literals and patterns are parsed into `owned`,
  // reserved whole so that the pointers into it stay valid.
  std::vector<Expr> owned;
  std::vector<const Expr*> parsed;

  if (!settings.shared_factoring_disabled) {
    SharedNodeMarks marks;
    owned.reserve(grammar.terminals.size());
    parsed.reserve(grammar.terminals.size());
    for (const grammar::Terminal& terminal : grammar.terminals) {
      if (const auto* expr = terminal.as<grammar::Terminal::Expr>()) {
        parsed.push_back(&expr->expr);
      } else {
        parsed.push_back(&owned.emplace_back(terminal_expr(terminal)));
      }
      repeated_shared_factor_nodes::collect(*parsed.back(), marks);
    }
    std::vector<std::shared_ptr<const Expr>> work;
    for (const auto& [id, entry] : marks) {
      if (entry.mark == 2) work.push_back(entry.node);
    }
    while (!work.empty()) {
      const std::shared_ptr<const Expr> node = std::move(work.back());
      work.pop_back();
      repeated_shared_factor_nodes::propagate(*node, marks, work);
    }
    std::vector<std::pair<SharedNodeId, std::shared_ptr<const Expr>>> repeated;
    for (auto& [id, entry] : marks) {
      if (entry.mark == 2) repeated.emplace_back(id, std::move(entry.node));
    }
    marks.clear();
    repeated_count = repeated.size();
    if (profiling) collect_ms = ms_since(started);
    if (!repeated.empty()) {
      const auto factor_started = std::chrono::steady_clock::now();
      std::vector<std::shared_ptr<const Expr>> factored(repeated.size());
      fork_safe::parallel_for(std::size_t{0}, repeated.size(), [&](std::size_t i) {
        factored[i] = std::make_shared<const Expr>(lexer::factor_regex_expr(*repeated[i].second));
      });
      cache.emplace();
      for (std::size_t i = 0; i < repeated.size(); ++i) cache->emplace(repeated[i].first, std::move(factored[i]));
      if (profiling) shared_factor_ms = ms_since(factor_started);
    }
  }

  bool parallel = false;
  if (fork_safe::max_concurrency() >= 2) {
    std::uint64_t budget = kParallelFactoringNodeBudget;
    for (const grammar::Terminal& terminal : grammar.terminals) {
      const auto* expr = terminal.as<grammar::Terminal::Expr>();
      if (expr != nullptr && expression_tree_reaches_budget(expr->expr, budget)) {
        parallel = true;
        break;
      }
    }
  }
  const auto factor_terminal = [&](std::size_t i) {
    const auto factor = [&](const Expr& expr) {
      return cache ? lexer::factor_regex_expr_with_shared_cache(expr, *cache) : lexer::factor_regex_expr(expr);
    };
    if (!parsed.empty()) return factor(*parsed[i]);
    if (const auto* expr = grammar.terminals[i].as<grammar::Terminal::Expr>()) return factor(expr->expr);
    return factor(terminal_expr(grammar.terminals[i]));
  };
  std::vector<Expr> out(grammar.terminals.size());
  if (parallel) {
    fork_safe::parallel_for(std::size_t{0}, out.size(), [&](std::size_t i) { out[i] = factor_terminal(i); });
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = factor_terminal(i);
  }

  if (profiling) {
    diag::line(
        "[quenlor/profile][shared_terminal_factoring] repeated=%zu collect_ms=%.3f shared_factor_ms=%.3f "
        "total_ms=%.3f",
        repeated_count, collect_ms, shared_factor_ms, ms_since(started));
  }
  return out;
}

}  // namespace quenlor::compiler

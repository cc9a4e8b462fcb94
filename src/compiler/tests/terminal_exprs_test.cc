// Terminal expressions, shared-node discovery and terminal factoring.
#include "compiler/tokenizer/terminal_exprs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "compiler/tests/grammar_names.h"
#include "quenlor/grammar/lark.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/testing/run_files.h"
#include "quenlor/lexer/compile/product/product_component.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

namespace quenlor::compiler {
namespace {

using namespace testing;

// A choice of `nodes - 1` one-byte leaves: exactly `nodes` nodes.
Expr tree_of(std::size_t nodes) {
  std::vector<Expr> leaves(nodes - 1, Expr::u8seq("a"));
  return Expr::choice(std::move(leaves));
}

// Every shared node's held-expression address, in walk order.
void shared_targets(const Expr& expr, std::vector<const Expr*>& out) {
  if (const auto* s = expr.as<Expr::Shared>()) {
    out.push_back(s->expr.get());
    return;
  }
  if (const auto* c = expr.as<Expr::Choice>()) {
    for (const Expr& item : c->items) shared_targets(item, out);
  }
  if (const auto* q = expr.as<Expr::Seq>()) {
    for (const Expr& item : q->items) shared_targets(item, out);
  }
}

std::string factoring_line(const GrammarDef& g, std::vector<Expr>* out = nullptr) {
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "1");
  ::testing::internal::CaptureStderr();
  auto exprs = prepare_factored_terminal_expressions(g, TokenizerSettings::read());
  if (out != nullptr) *out = std::move(exprs);
  const std::string err = ::testing::internal::GetCapturedStderr();
  return err.substr(0, err.find(" collect_ms="));
}

TEST(TerminalExpr, EachKind) {
  EXPECT_EQ(terminal_expr(Terminal::literal(0, "ab")), Expr::u8seq("ab"));
  EXPECT_EQ(terminal_expr(Terminal::literal(0, "")), Expr::u8seq(""));
  EXPECT_EQ(terminal_expr(Terminal::pattern(0, "[0-9]+", false)), lexer::parse_regex("[0-9]+", false));
  EXPECT_EQ(terminal_expr(Terminal::expr(0, Expr::epsilon())), Expr::epsilon());
  EXPECT_EQ(terminal_expr(Terminal::special_token(0, 7)), Expr::choice({}));
}

TEST(PrepareFactoredTerminalExpressions, SharedNodes) {
  ScopedEnv disabled("QUENLOR_DISABLE_SHARED_FACTORING", std::nullopt);
  const Expr word = Expr::shared(Expr::seq({Expr::u8seq("w"), Expr::u8seq("x")}));
  {
    // Used once: factored in place, no shared node left, nothing repeated.
    GrammarDef g;
    g.terminals = {Terminal::expr(0, Expr::seq({word, Expr::u8seq("!")})), Terminal::literal(1, "k")};
    std::vector<Expr> out;
    EXPECT_EQ(factoring_line(g, &out), "[quenlor/profile][shared_terminal_factoring] repeated=0");
    std::vector<const Expr*> targets;
    shared_targets(out[0], targets);
    EXPECT_TRUE(targets.empty());
    EXPECT_EQ(out[1], Expr::u8seq("k"));
  }
  {
    // Used by two terminals: one factored copy, referenced by both.
    GrammarDef g;
    g.terminals = {Terminal::expr(0, Expr::seq({word, Expr::u8seq("1")})),
                   Terminal::expr(1, Expr::choice({Expr::u8seq("2"), word}))};
    std::vector<Expr> out;
    EXPECT_EQ(factoring_line(g, &out), "[quenlor/profile][shared_terminal_factoring] repeated=1");
    std::vector<const Expr*> targets;
    shared_targets(out[0], targets);
    shared_targets(out[1], targets);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], targets[1]);
    EXPECT_NE(targets[0], word.as<Expr::Shared>()->expr.get());
  }
  {
    // A node met once but inside a repeated node becomes repeated too.
    const Expr outer = Expr::shared(Expr::seq({word, Expr::u8seq("y")}));
    GrammarDef g;
    g.terminals = {Terminal::expr(0, outer), Terminal::expr(1, outer)};
    EXPECT_EQ(factoring_line(g), "[quenlor/profile][shared_terminal_factoring] repeated=2");
    ScopedEnv off("QUENLOR_DISABLE_SHARED_FACTORING", "0");
    EXPECT_EQ(factoring_line(g), "[quenlor/profile][shared_terminal_factoring] repeated=0");
  }
}

TEST(ExpressionTreeReachesBudget, CounterIsSharedAcrossTerminals) {
  std::uint64_t counter = 65536;
  EXPECT_FALSE(expression_tree_reaches_budget(tree_of(65535), counter));
  counter = 65536;
  EXPECT_FALSE(expression_tree_reaches_budget(tree_of(40000), counter));
  EXPECT_TRUE(expression_tree_reaches_budget(tree_of(40000), counter));
  EXPECT_EQ(counter, 0u);
  // Shared nodes count at every occurrence.
  const Expr shared = Expr::shared(tree_of(30000));
  counter = 65536;
  EXPECT_TRUE(expression_tree_reaches_budget(Expr::seq({shared, shared, shared}), counter));
}

TEST(PrepareFactoredTerminalExpressions, ParallelAndSequentialAgree) {
  GrammarDef g;
  const Expr shared = Expr::shared(Expr::u8seq("s"));
  for (std::uint32_t i = 0; i < 3; ++i) {
    g.terminals.push_back(Terminal::expr(i, Expr::seq({tree_of(40000), shared, Expr::u8seq(std::to_string(i))})));
  }
  g.terminals.push_back(Terminal::literal(3, "z"));
  std::vector<Expr> sequential;
  std::vector<Expr> parallel;
  tbb::task_arena(1).execute([&] { sequential = prepare_factored_terminal_expressions(g, TokenizerSettings::read()); });
  tbb::task_arena(4).execute([&] { parallel = prepare_factored_terminal_expressions(g, TokenizerSettings::read()); });
  EXPECT_EQ(sequential, parallel);
  EXPECT_EQ(sequential.size(), 4u);
}

TEST(ExpressionContainsIntersection, LooksThroughEverythingButExclusionItself) {
  const Expr ab = Expr::u8seq("ab");
  EXPECT_FALSE(expression_contains_intersection(Expr::exclude(ab, Expr::exclude(ab, ab))));
  EXPECT_TRUE(expression_contains_intersection(Expr::exclude(ab, Expr::shared(Expr::intersect(ab, ab)))));
  EXPECT_TRUE(expression_contains_intersection(Expr::repeat(Expr::seq({ab, Expr::intersect(ab, ab)}), 0, 3)));
  EXPECT_FALSE(expression_contains_intersection(Expr::choice({})));
}

// Group 0 of both DFAs accepts the same strings: a walk over state pairs,
// a missing transition being the dead state.
bool same_language(const lexer::DFA& a, const lexer::DFA& b) {
  static constexpr std::uint32_t kDead = 0xFFFFFFFF;
  auto accepting = [](const lexer::DFA& d, std::uint32_t s) {
    return s != kDead && d.states()[s].finalizers.contains(0);
  };
  auto step = [](const lexer::DFA& d, std::uint32_t s, std::uint8_t byte) {
    return s == kDead ? kDead : d.step(s, byte).value_or(kDead);
  };
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen{{0, 0}};
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{0, 0}};
  while (!queue.empty()) {
    const auto [x, y] = queue.front();
    queue.pop_front();
    if (accepting(a, x) != accepting(b, y)) return false;
    for (int byte = 0; byte < 256; ++byte) {
      const std::pair next{step(a, x, static_cast<std::uint8_t>(byte)), step(b, y, static_cast<std::uint8_t>(byte))};
      if (next.first == kDead && next.second == kDead) continue;
      if (seen.insert(next).second) queue.push_back(next);
    }
  }
  return true;
}

// Every terminal of the bench grammars, as written and as factored, compiles
// to the same language through the direct shapes, with their switches unset
// and set, as through the NFA road.
TEST(TerminalExpr, BenchGrammarTerminalsAgreeAcrossTheRoads) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(test_support::bench_grammars_folder())) {
    if (entry.path().extension() == ".lark") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 2u);
  std::size_t checked = 0;
  for (const auto& file : files) {
    const std::string text = test_support::read_file(file.string());
    auto named = grammar::parse_lark_to_named(text);
    ASSERT_TRUE(named) << file;
    auto lowered = grammar::lower(*named);
    ASSERT_TRUE(lowered) << file;
    std::vector<Expr> exprs = prepare_factored_terminal_expressions(*lowered, TokenizerSettings::read());
    for (const Terminal& terminal : lowered->terminals) exprs.push_back(terminal_expr(terminal));
    for (std::size_t i = 0; i < exprs.size(); ++i) {
      const Expr& expr = exprs[i];
      const lexer::DFA nfa_road = lexer::compile_expr_to_dfa(expr);
      for (const char* set : {static_cast<const char*>(nullptr), "1"}) {
        ScopedEnv choice("QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT", set);
        ScopedEnv trie("QUENLOR_DISABLE_FINITE_LITERAL_TRIE_DIRECT", set);
        EXPECT_TRUE(same_language(lexer::compile_single_expr_dfa(expr), nfa_road))
            << file.filename() << " expression " << i << (set ? " (switches set)" : "") << "\n" << expr;
        EXPECT_TRUE(same_language(
            lexer::compile_product_component_materialized_dfa_with_options_and_cache(expr, false), nfa_road))
            << file.filename() << " expression " << i << (set ? " (switches set)" : "") << "\n" << expr;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 20u);
}

}  // namespace
}  // namespace quenlor::compiler

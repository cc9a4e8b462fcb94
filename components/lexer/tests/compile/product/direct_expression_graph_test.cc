// The grouped direct expression graph against a brute-force walk of the
// labelled graph, its pinned edge cases, and its input errors.
#include "quenlor/lexer/compile/product/direct_expression_graph.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "automata_support.h"
#include "pipeline_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/nfa.h"

namespace quenlor::lexer {
namespace {

using testing::accepts;
using testing::cls;
using testing::lit;

// Whether some path from a start node to an accepting node spells s.
bool graph_accepts(std::span<const DirectExpressionGraphNode> nodes, std::span<const std::uint32_t> starts,
                   std::span<const Expr> exprs, std::string_view s) {
  std::set<std::pair<std::uint32_t, std::size_t>> seen;
  std::vector<std::pair<std::uint32_t, std::size_t>> stack;
  for (std::uint32_t st : starts) stack.emplace_back(st, 0);
  while (!stack.empty()) {
    auto [node, pos] = stack.back();
    stack.pop_back();
    if (!seen.insert({node, pos}).second) continue;
    if (nodes[node].accepting && pos == s.size()) return true;
    for (std::uint32_t t : nodes[node].epsilons) stack.emplace_back(t, pos);
    for (const auto& [label, targets] : nodes[node].labelled) {
      for (std::size_t end : testing::expr_ends(exprs[label], s, pos)) {
        for (std::uint32_t t : targets) stack.emplace_back(t, end);
      }
    }
  }
  return false;
}

DFA build(std::span<const DirectExpressionGraphNode> nodes, std::span<const std::uint32_t> starts,
          std::span<const Expr> exprs) {
  DirectGraphResult result = try_compile_expression_labeled_graph_direct(nodes, starts, exprs);
  EXPECT_TRUE(std::holds_alternative<DFA>(result));
  return std::holds_alternative<DFA>(result) ? std::get<DFA>(result) : DFA();
}

TEST(DirectExpressionGraph, RandomGraphsMatchBruteForce) {
  const std::vector<Expr> exprs{lit("a"),
                                lit("ab"),
                                cls("ab"),
                                Expr::epsilon(),
                                Expr::repeat(lit("b"), 0, std::nullopt),
                                Expr::choice({lit("ba"), lit("a")}),
                                Expr::repeat(lit("ab"), 1, 3)};
  std::mt19937 rng(30111);
  const auto strings = testing::all_strings("ab", 6);
  for (int round = 0; round < 150; ++round) {
    const std::uint32_t n = 1 + rng() % 7;
    std::vector<DirectExpressionGraphNode> nodes(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      nodes[i].accepting = rng() % 3 == 0;
      if (rng() % 4 == 0) nodes[i].epsilons.push_back(rng() % n);
      std::set<std::uint32_t> labels;
      for (int k = rng() % 3; k > 0; --k) labels.insert(rng() % exprs.size());
      for (std::uint32_t label : labels) {
        std::vector<std::uint32_t> targets{static_cast<std::uint32_t>(rng() % n)};
        if (rng() % 3 == 0) targets.push_back(rng() % n);
        nodes[i].labelled.emplace_back(label, targets);
      }
    }
    std::vector<std::uint32_t> starts{0};
    if (n > 1 && rng() % 3 == 0) starts.push_back(n - 1);
    DirectGraphResult result = try_compile_expression_labeled_graph_direct(nodes, starts, exprs);
    if (std::holds_alternative<std::monostate>(result)) continue;  // no labelled edge
    ASSERT_TRUE(std::holds_alternative<DFA>(result)) << std::get<std::string>(result);
    const DFA& dfa = std::get<DFA>(result);
    for (const std::string& s : strings) {
      ASSERT_EQ(accepts(dfa, s), graph_accepts(nodes, starts, exprs, s)) << "round " << round << " '" << s << "'";
    }
  }
}

TEST(DirectExpressionGraph, EdgeCases) {
  // No ready configuration at the start: one state, accepting through the
  // epsilon-crossing component on the way to node 2.
  {
    const std::vector<Expr> exprs{Expr::epsilon(), lit("a")};
    std::vector<DirectExpressionGraphNode> nodes(3);
    nodes[0].labelled = {{0, {2}}};
    nodes[1].labelled = {{1, {2}}};
    nodes[2].accepting = true;
    const std::uint32_t starts[] = {0};
    const DFA dfa = build(nodes, starts, exprs);
    EXPECT_EQ(dfa.num_states(), 1u);
    EXPECT_TRUE(accepts(dfa, ""));
  }
  // The same component on two edges into different continuations.
  {
    const std::vector<Expr> exprs{lit("ab"), lit("c"), lit("d")};
    std::vector<DirectExpressionGraphNode> nodes(4);
    nodes[0].labelled = {{0, {1, 2, 2}}};
    nodes[1].labelled = {{1, {3}}};
    nodes[2].labelled = {{2, {3}}};
    nodes[3].accepting = true;
    const std::uint32_t starts[] = {0};
    const DFA dfa = build(nodes, starts, exprs);
    for (const char* s : {"abc", "abd"}) EXPECT_TRUE(accepts(dfa, s)) << s;
    for (const char* s : {"ab", "abcd", "c"}) EXPECT_FALSE(accepts(dfa, s)) << s;
    EXPECT_EQ(dfa.num_states(), 4u);
  }
}

TEST(DirectExpressionGraph, Errors) {
  const std::vector<Expr> exprs{lit("a"), lit("b"), lit("c")};
  std::vector<DirectExpressionGraphNode> nodes(2);
  nodes[1].accepting = true;
  const std::uint32_t start[] = {0};
  struct Case {
    std::uint32_t label;
    std::uint32_t target;
    const std::uint32_t* starts;
    const char* message;
  };
  const std::uint32_t bad_start[] = {2};
  const Case cases[] = {
      {3, 1, start, "NFA symbol label 3 is out of range for 3 symbols"},
      {0xFFFFFFFFu, 1, start, "NFA has invalid negative symbol label -1"},
      {0, 5, start, "NFA target state 5 is out of range"},
      {0, 1, bad_start, "NFA start state 2 is out of range"},
  };
  for (const Case& c : cases) {
    nodes[0].labelled = {{c.label, {c.target}}};
    DirectGraphResult result = try_compile_expression_labeled_graph_direct(nodes, std::span(c.starts, 1), exprs);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.message;
    EXPECT_EQ(std::get<std::string>(result), c.message);
  }
  // No labelled edge: the byte road's business.
  nodes[0].labelled.clear();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(try_compile_expression_labeled_graph_direct(nodes, start, exprs)));
}

TEST(DirectExpressionGraph, StateLimitIsAResourceLimit) {
  // (a|b)*a(a|b){6}: 128 states before minimization at least.
  const std::vector<Expr> exprs{cls("ab"), lit("a")};
  std::vector<DirectExpressionGraphNode> nodes(9);
  nodes[0].labelled = {{0, {0}}, {1, {1}}};
  for (std::uint32_t i = 1; i < 8; ++i) nodes[i].labelled = {{0, {i + 1}}};
  nodes[8].accepting = true;
  const std::uint32_t starts[] = {0};
  testing::ScopedEnv limit(kLexerDeterminizeMaxStatesVariable, "64");
  EXPECT_THROW(try_compile_expression_labeled_graph_direct(nodes, starts, exprs), CompilationResourceLimit);
}

}  // namespace
}  // namespace quenlor::lexer

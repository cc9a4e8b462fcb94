// The static table-build shape checks: recursion cycles through nullable
// boundaries, the exact messages and their joining, and the cycle search.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grammar_test_util.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::glr {
namespace {

using namespace testing;

std::optional<std::string> static_check(std::vector<Rule> rules, std::uint32_t start) {
  GrammarDef g;
  g.rules = std::move(rules);
  g.start = start;
  for (std::uint32_t t = 0; t < 4; ++t) g.terminals.push_back(grammar::Terminal::literal(t, std::string(1, 'a' + t)));
  return AnalyzedGrammar::from_grammar_def(g).check_table_build_normal_form();
}

const std::string kRight =
    ". Right recursion causes unbounded reduce chains in terminal characterisation. Convert to left recursion or "
    "inline the cycle.";
const std::string kLeft = ". Indirect left recursion may create unbounded GSS growth. Inline or rewrite the cycle.";
const std::string kNullable =
    ". Rules with epsilon-productions or all-nullable RHS create reduce chains that the characterisation stage cannot "
    "handle when combined with recursion.";

TEST(ShapeChecks, StaticMessages) {
  // A = 1, B = 2, C = 3; terminals a..d = 0..3.
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"right recursion", {{1, {T(0), N(1)}}, {1, {T(1)}}}, "right-recursive cycle detected: [1]" + kRight},
      {"indirect left recursion only",
       {{1, {N(2), T(2)}}, {2, {N(1), T(3)}}, {2, {T(1)}}},
       "indirect left-recursive cycle detected: [1, 2]" + kLeft},
      {"direct left recursion passes", {{1, {N(1), T(1)}}, {1, {T(0)}}}, std::nullopt},
      {"nullable tail does not hide right recursion",
       {{1, {N(2), N(3)}}, {2, {T(0), N(1)}}, {2, {T(1)}}, {3, {}}, {3, {T(2)}}},
       "nullable nonterminals reachable at the table-build boundary: [3]" + kNullable +
           "\nzero-length productions reachable at the table-build boundary: rule#4: lhs=N3"
           "\nright-recursive cycle detected: [1, 2]" +
           kRight},
      {"both recursions, right first",
       {{1, {N(2), T(0), N(1)}}, {2, {N(1), T(1)}}, {2, {T(2)}}},
       "right-recursive cycle detected: [1]" + kRight + "\nindirect left-recursive cycle detected: [1, 2]" + kLeft},
      {"unreachable recursion and empty rules pass",
       {{1, {T(0)}}, {2, {T(0), N(2)}}, {3, {N(4), T(1)}}, {4, {N(3)}}, {4, {}}},
       std::nullopt},
      {"no rules", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_check(c.rules, 1), c.expected) << c.name;
  }
}

TEST(ShapeChecks, NullableStartAndEmptyRuleOrder) {
  // Rule 3 (listed as rule#4) is the only empty rule; 5 is reachable.
  const auto message = static_check({{0, {N(5), T(0)}}, {5, {T(1)}}, {0, {T(2)}}, {5, {}}}, 0);
  EXPECT_EQ(message, "nullable nonterminals reachable at the table-build boundary: [5]" + kNullable +
                         "\nzero-length productions reachable at the table-build boundary: rule#4: lhs=N5");
  // A nullable start is named by its own id, never the augmented start's.
  EXPECT_EQ(static_check({{0, {}}, {0, {T(0)}}}, 0),
            "nullable nonterminals reachable at the table-build boundary: [0]" + kNullable +
                "\nzero-length productions reachable at the table-build boundary: rule#1: lhs=N0");
}

TEST(ShapeChecks, DynamicCheckNeverReportsRecursion) {
  GrammarDef g;
  g.rules = {{1, {T(0), N(1)}}, {1, {N(2), T(0)}}, {2, {N(1), T(0)}}, {2, {T(0)}}};
  g.start = 1;
  g.terminals.push_back(grammar::Terminal::literal(0, "a"));
  const AnalyzedGrammar a = AnalyzedGrammar::from_grammar_def(g);
  EXPECT_EQ(a.check_dynamic_table_build_normal_form(), std::nullopt);
  EXPECT_NE(a.check_table_build_normal_form(), std::nullopt);
}

// Brute force: every simple cycle (as a rotation starting at its first path
// node) of a small graph, to check that find_cycle reports a real cycle of
// the minimum length whenever one exists.
bool has_cycle_of_at_least(const std::map<std::uint32_t, std::set<std::uint32_t>>& g, std::size_t min_len) {
  // Any cycle of length >= min_len implies a simple cycle of length >= min_len
  // or a closed walk; a simple one suffices for the search to close it.
  std::vector<std::vector<std::uint32_t>> paths;
  for (const auto& [k, unused] : g) paths.push_back({k});
  while (!paths.empty()) {
    std::vector<std::uint32_t> p = paths.back();
    paths.pop_back();
    auto it = g.find(p.back());
    if (it == g.end()) continue;
    for (std::uint32_t s : it->second) {
      if (s == p.front() && p.size() >= min_len) return true;
      if (std::find(p.begin(), p.end(), s) != p.end()) continue;
      auto q = p;
      q.push_back(s);
      paths.push_back(q);
    }
  }
  return false;
}

TEST(ShapeChecks, FindCycleOrderAndAgainstBruteForce) {
  EXPECT_EQ(find_cycle({{2, {5}}, {5, {7}}, {7, {5}}}, 1), (std::vector<std::uint32_t>{5, 7}));
  EXPECT_EQ(find_cycle({{1, {1}}}, 1), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(find_cycle({{1, {1}}}, 2), std::nullopt);
  EXPECT_EQ(find_cycle({{1, {1, 2}}, {2, {9}}}, 2), std::nullopt);
  std::uint64_t seed = 7;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(seed >> 33);
  };
  for (int round = 0; round < 400; ++round) {
    std::map<std::uint32_t, std::set<std::uint32_t>> g;
    const std::uint32_t nodes = 1 + next() % 6;
    for (std::uint32_t v = 0; v < nodes; ++v) {
      auto& succ = g[v];
      const std::uint32_t edges = next() % 3;
      for (std::uint32_t e = 0; e < edges; ++e) succ.insert(next() % (nodes + 1));
    }
    for (std::size_t min_len : {1u, 2u}) {
      const auto cycle = find_cycle(g, min_len);
      ASSERT_EQ(cycle.has_value(), has_cycle_of_at_least(g, min_len)) << round;
      if (!cycle) continue;
      ASSERT_GE(cycle->size(), min_len);
      for (std::size_t i = 0; i < cycle->size(); ++i) {
        const std::uint32_t to = (*cycle)[(i + 1) % cycle->size()];
        ASSERT_TRUE(g.at((*cycle)[i]).count(to)) << round;
      }
    }
  }
}

// A path of 200000 right-recursive nonterminals: the search runs without
// recursion.
TEST(ShapeChecks, DeepChainDoesNotRecurse) {
  std::map<std::uint32_t, std::set<std::uint32_t>> g;
  for (std::uint32_t v = 0; v < 200000; ++v) g[v] = {v + 1};
  g[200000] = {0};
  const auto cycle = find_cycle(g, 2);
  ASSERT_TRUE(cycle.has_value());
  EXPECT_EQ(cycle->size(), 200001u);
}

// The grammar's check against the keyed graphs built as their definition
// reads (every lhs a key, then the unreachable taken out) and searched by
// `find_cycle`, on random grammars with nullable, unreachable and
// rule-less nonterminals.
TEST(ShapeChecks, RecursionCheckMatchesTheKeyedGraphSearch) {
  std::uint64_t seed = 11;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(seed >> 33);
  };
  int cycles = 0;
  for (int round = 0; round < 600; ++round) {
    GrammarDef g;
    const std::uint32_t nts = 2 + next() % 6;
    for (std::uint32_t t = 0; t < 2; ++t) g.terminals.push_back(grammar::Terminal::literal(t, std::string(1, 'a' + t)));
    const std::uint32_t rules = 1 + next() % 10;
    for (std::uint32_t r = 0; r < rules; ++r) {
      Rule rule{r == 0 ? 0 : next() % nts, {}};
      const std::uint32_t length = next() % 4;
      for (std::uint32_t k = 0; k < length; ++k) {
        // Ids up to nts + 1: some nonterminals have no rules.
        rule.rhs.push_back(next() % 3 == 0 ? T(next() % 2) : N(next() % (nts + 2)));
      }
      g.rules.push_back(std::move(rule));
    }
    g.start = 0;
    const AnalyzedGrammar a = AnalyzedGrammar::from_grammar_def(g);
    const std::set<std::uint32_t> reachable = a.reachable_nonterminals();
    const auto keyed = [&](bool from_right) {
      std::map<std::uint32_t, std::set<std::uint32_t>> graph;
      for (const Rule& rule : a.rules) {
        auto& successors = graph[rule.lhs];
        const std::size_t n = rule.rhs.size();
        for (std::size_t k = 0; k < n; ++k) {
          const grammar::Symbol& s = rule.rhs[from_right ? n - 1 - k : k];
          if (!s.is_nonterminal()) break;
          successors.insert(s.id);
          if (!a.is_nullable(s.id)) break;
        }
      }
      std::erase_if(graph, [&](const auto& entry) { return !reachable.contains(entry.first); });
      for (auto& [unused, successors] : graph) {
        std::erase_if(successors, [&](std::uint32_t v) { return !reachable.contains(v); });
      }
      return graph;
    };
    const auto right = find_cycle(keyed(true), 1);
    const auto left = find_cycle(keyed(false), 2);
    const std::optional<std::string> message = a.check_recursion_boundedness();
    ASSERT_EQ(message.has_value(), right.has_value() || left.has_value()) << round;
    if (!message) continue;
    ++cycles;
    if (right) EXPECT_EQ(message->find("right-recursive cycle detected: " + debug_number_list(*right) + "."), 0u);
    if (left) {
      EXPECT_NE(message->find("indirect left-recursive cycle detected: " + debug_number_list(*left) + "."),
                std::string::npos)
          << round;
    }
  }
  EXPECT_GE(cycles, 100);
}

}  // namespace
}  // namespace quenlor::glr

// The single grammar rewrites: nullable-terminal expansion, pruning, cyclic
// candidate pruning, single-use inlining, the length bound and terminal
// compaction, each on small hand-written grammars.
#include "compiler/grammar/transforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "compiler/tests/test_env.h"
#include "quenlor/error.h"

namespace quenlor::compiler::transforms {
namespace {

using grammar::Terminal;
using testing::ScopedEnv;

Symbol t(std::uint32_t id) { return Symbol::terminal(id); }
Symbol n(std::uint32_t id) { return Symbol::nonterminal(id); }

// Literal terminals "a", "b", ... with ids equal to positions.
std::vector<Terminal> literals(std::size_t count) {
  std::vector<Terminal> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(Terminal::literal(i, std::string(1, char('a' + i))));
  return out;
}

std::vector<Symbol> terminal_run(std::uint32_t from, std::uint32_t count) {
  std::vector<Symbol> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(t(from + i));
  return out;
}

// ---- Nullable expansion and pruning.

TEST(ExpandNullableTerminals, FreshIdsAndAppendedRules) {
  GrammarDef g;
  g.start = 0;
  g.rules = {Rule{0, {t(3), n(9), t(7)}}, Rule{9, {t(3)}}};
  expand_nullable_terminals(g, 0, std::vector<std::uint32_t>{3, 7});
  const std::vector<Rule> expected = {Rule{0, {n(10), n(9), n(11)}}, Rule{9, {n(10)}}, Rule{10, {}},
                                      Rule{10, {t(3)}},              Rule{11, {}},      Rule{11, {t(7)}}};
  EXPECT_EQ(g.rules, expected);
  EXPECT_TRUE(g.nonterminal_names.empty());

  // A start above every id in the rules sets the base; an unused nullable
  // terminal still gets its two rules.
  GrammarDef h;
  h.rules = {Rule{1, {t(0)}}};
  expand_nullable_terminals(h, 20, std::vector<std::uint32_t>{5});
  EXPECT_EQ(h.rules, (std::vector<Rule>{Rule{1, {t(0)}}, Rule{21, {}}, Rule{21, {t(5)}}}));

  // No nullable terminal: untouched.
  GrammarDef before = h;
  expand_nullable_terminals(h, 20, std::vector<std::uint32_t>{});
  EXPECT_EQ(h, before);
}

TEST(ExpandNullableTerminals, NullableSetComesFromTerminalDefinitions) {
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "x"), Terminal::literal(1, ""), Terminal::pattern(2, "a*", false),
                 Terminal::special_token(3, 9)};
  g.ignore_terminal = 1;  // not treated apart
  EXPECT_EQ(nullable_terminals_for_grammar(g), (std::vector<std::uint32_t>{1, 2}));
}

TEST(PruneUnreachableRules, KeepsReachableRulesInOrder) {
  const std::vector<Rule> rules = {Rule{0, {n(2), t(0)}}, Rule{1, {t(1)}}, Rule{2, {n(5)}}, Rule{0, {}},
                                   Rule{7, {n(0)}}};
  EXPECT_EQ(prune_unreachable_rules(rules, 0), (std::vector<Rule>{rules[0], rules[2], rules[3]}));
  EXPECT_TRUE(prune_unreachable_rules(rules, 4).empty());  // start without rules
}

// ---- Cyclic candidates.

TEST(CyclicInlineCandidates, BothMethodsRemoveExactlyTheCycles) {
  struct Case {
    InlineCandidates candidates;
    std::vector<std::uint32_t> kept;
  };
  const std::vector<Case> cases = {
      // B -> x C, C -> y B: both on a cycle.
      {{{1, {0, {t(0), n(2)}}}, {2, {1, {t(1), n(1)}}}}, {}},
      // A -> z B, B -> C, C -> y B: A reaches the cycle but is not on it.
      {{{0, {0, {t(2), n(1)}}}, {1, {1, {n(2)}}}, {2, {2, {t(1), n(1)}}}}, {0}},
      // References to non-candidates only.
      {{{3, {0, {n(8), n(9)}}}}, {3}},
  };
  for (const Case& c : cases) {
    for (auto method : {&remove_cyclic_inline_candidates_by_scc, &remove_cyclic_inline_candidates_by_reachability}) {
      InlineCandidates candidates = c.candidates;
      method(candidates);
      std::vector<std::uint32_t> kept;
      for (const auto& [id, candidate] : candidates) kept.push_back(id);
      EXPECT_EQ(kept, c.kept);
    }
  }
}

TEST(CyclicInlineCandidates, MethodsAgreeOnRandomGraphs) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    InlineCandidates candidates;
    const std::uint32_t count = 1 + rng() % 12;
    for (std::uint32_t id = 0; id < count; ++id) {
      std::vector<Symbol> rhs;
      const std::uint32_t len = rng() % 4;
      for (std::uint32_t k = 0; k < len; ++k) {
        const std::uint32_t target = rng() % (count + 3);
        if (target != id) rhs.push_back(n(target));
      }
      candidates.emplace(id, InlineCandidate{id, rhs});
    }
    InlineCandidates by_scc = candidates;
    InlineCandidates by_reach = candidates;
    remove_cyclic_inline_candidates_by_scc(by_scc);
    remove_cyclic_inline_candidates_by_reachability(by_reach);
    EXPECT_EQ(by_scc, by_reach);
    TransformSettings validate;
    validate.inline_candidate_scc_validated = true;
    remove_cyclic_inline_candidates(candidates, validate);  // would raise on a difference
    EXPECT_EQ(candidates, by_scc);
  }
}

// ---- Single-use inlining.

TEST(InlineSingleUse, PreBoundCases) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::vector<Rule> expected;
  };
  const std::vector<Case> cases = {
      {"unit rule used in five places",
       {Rule{0, {n(1), n(1), n(1)}}, Rule{0, {n(1), n(1)}}, Rule{1, {t(0)}}},
       {Rule{0, {t(0), t(0), t(0)}}, Rule{0, {t(0), t(0)}}}},
      {"left-corner pair blocks both",
       {Rule{0, {n(1)}}, Rule{0, {n(2), t(9)}}, Rule{1, {n(2), t(3)}}, Rule{2, {n(1), t(4)}}},
       {Rule{0, {n(1)}}, Rule{0, {n(2), t(9)}}, Rule{1, {n(2), t(3)}}, Rule{2, {n(1), t(4)}}}},
      {"a chain expands in one iteration",
       {Rule{0, {t(9), n(1)}}, Rule{1, {n(2), t(2)}}, Rule{2, {n(3), t(3)}}, Rule{3, {t(4)}}},
       {Rule{0, {t(9), t(4), t(3), t(2)}}}},
      {"empty and unused rules stay",
       {Rule{0, {n(1), t(0)}}, Rule{0, {t(1)}}, Rule{1, {}}, Rule{2, {t(5)}}},
       {Rule{0, {n(1), t(0)}}, Rule{0, {t(1)}}, Rule{1, {}}, Rule{2, {t(5)}}}},
      {"start stays",
       {Rule{0, {t(0)}}, Rule{5, {n(0)}}},
       {Rule{0, {t(0)}}, Rule{5, {n(0)}}}},
  };
  for (const Case& c : cases) {
    GrammarDef g;
    g.rules = c.rules;
    inline_single_use_nonterminals(g, {0}, 0, TransformSettings{});
    EXPECT_EQ(g.rules, c.expected) << c.name;
  }
}

TEST(InlineSingleUse, ProtectionSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool inlined;
  };
  const std::vector<Case> cases = {{std::nullopt, true}, {"off", false}, {" No ", false}, {"0", false},
                                   {"", false},          {"1", true},    {"whatever", true}};
  for (const Case& c : cases) {
    ScopedEnv protection("QUENLOR_INLINE_PROTECTED_NONTERMINALS", c.value);
    GrammarDef g;
    g.rules = {Rule{0, {t(0), n(1)}}, Rule{1, {t(1), t(2)}}};
    g.nonterminal_names = {{1, "named"}};
    const auto protected_ids = collect_protected_nonterminals(g);
    inline_single_use_nonterminals(g, protected_ids, 0, TransformSettings::read());
    EXPECT_EQ(g.rules.size() == 1, c.inlined) << (c.value ? *c.value : "<unset>");
    EXPECT_EQ(g.nonterminal_names.size(), 1u);  // names of inlined nonterminals stay
  }
}

TEST(InlineSingleUse, PostBoundRespectsTheLength) {
  for (const auto& [body_len, inlined] : std::vector<std::pair<std::uint32_t, bool>>{{3, true}, {4, false}}) {
    GrammarDef g;
    g.rules = {Rule{0, {t(0), n(1), t(1)}}, Rule{1, terminal_run(2, body_len)}, Rule{0, {n(2)}}, Rule{0, {n(2)}},
               Rule{2, {t(9)}}};
    const bool changed = inline_post_bound_single_use_nonterminals(g, {0}, 5, 0, TransformSettings{});
    EXPECT_EQ(changed, inlined);
    if (inlined) {
      EXPECT_EQ(g.rules[0].rhs.size(), 5u);
      EXPECT_EQ(g.rules.size(), 4u);  // nonterminal 2 is used twice: untouched
    } else {
      EXPECT_EQ(g.rules.size(), 5u);
    }
  }
}

// The post-bound pass as written down: fresh indexes and a rebuilt rule list
// after every inlining, the scan from the smallest id each time. The pass
// keeps its indexes up to date in place instead; both must agree.
std::vector<Rule> post_bound_by_rebuilding(std::vector<Rule> rules, const std::set<std::uint32_t>& protected_ids,
                                           std::size_t max_len, std::uint32_t start) {
  for (bool inlined = true; inlined;) {
    inlined = false;
    std::map<std::uint32_t, std::vector<std::size_t>> rules_of;
    std::map<std::uint32_t, std::vector<std::size_t>> users;  // one entry per occurrence
    std::set<std::pair<std::uint32_t, std::uint32_t>> corners;
    for (std::size_t p = 0; p < rules.size(); ++p) {
      rules_of[rules[p].lhs].push_back(p);
      for (const Symbol& s : rules[p].rhs) {
        if (s.is_nonterminal()) users[s.id].push_back(p);
      }
      if (!rules[p].rhs.empty() && rules[p].rhs[0].is_nonterminal()) corners.emplace(rules[p].rhs[0].id, rules[p].lhs);
    }
    for (const auto& [id, used_in] : users) {
      if (used_in.size() != 1 || id == start || protected_ids.contains(id)) continue;
      const auto own_rules = rules_of.find(id);
      if (own_rules == rules_of.end() || own_rules->second.size() != 1) continue;
      const std::size_t own = own_rules->second[0], user = used_in[0];
      const std::vector<Symbol>& body = rules[own].rhs;
      if (body.empty() || std::find(body.begin(), body.end(), n(id)) != body.end()) continue;
      if (body[0].is_nonterminal() && corners.contains({id, body[0].id})) continue;
      std::vector<Symbol> grown;
      for (const Symbol& s : rules[user].rhs) {
        if (s == n(id)) {
          grown.insert(grown.end(), body.begin(), body.end());
        } else {
          grown.push_back(s);
        }
      }
      if (grown.size() > max_len) continue;
      rules[user].rhs = std::move(grown);
      rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(own));
      inlined = true;
      break;
    }
  }
  return rules;
}

TEST(InlineSingleUse, PostBoundMatchesRebuildingAfterEveryInlining) {
  TransformSettings protection;
  protection.inline_protected_nonterminals = false;
  std::mt19937 rng(7);
  int rounds_that_inline = 0;
  for (int round = 0; round < 400; ++round) {
    // Few rules per nonterminal and short bodies, so that single uses,
    // shared left corners and chains of inlinings are common.
    const std::uint32_t nonterminals = 2 + rng() % 40;
    GrammarDef g;
    const std::size_t count = nonterminals + rng() % (nonterminals * 2);
    for (std::size_t r = 0; r < count; ++r) {
      const std::uint32_t lhs = r < nonterminals ? static_cast<std::uint32_t>(r) : rng() % nonterminals;
      std::vector<Symbol> rhs;
      for (std::uint32_t k = rng() % 4; k > 0; --k) {
        rhs.push_back(rng() % 3 == 0 ? t(rng() % 3) : n(rng() % (nonterminals + 3)));
      }
      g.rules.push_back(Rule{lhs, std::move(rhs)});
    }
    const std::set<std::uint32_t> protected_ids{0, 1};
    const std::size_t max_len = 2 + rng() % 5;
    const std::vector<Rule> expected = post_bound_by_rebuilding(g.rules, protected_ids, max_len, 0);
    const bool changed = inline_post_bound_single_use_nonterminals(g, protected_ids, max_len, 0, protection);
    ASSERT_EQ(changed, expected.size() != count) << "round " << round;
    rounds_that_inline += changed;
    ASSERT_EQ(g.rules.size(), expected.size()) << "round " << round;
    for (std::size_t r = 0; r < expected.size(); ++r) {
      ASSERT_EQ(g.rules[r].lhs, expected[r].lhs) << "round " << round << " rule " << r;
      ASSERT_EQ(g.rules[r].rhs, expected[r].rhs) << "round " << round << " rule " << r;
    }
  }
  EXPECT_GT(rounds_that_inline, 100);
}

// ---- Reduction-length bound.

TEST(BoundRuntimeReductionLength, SplitTable) {
  constexpr std::uint32_t A = 0;
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::uint64_t max_len;
    std::vector<Rule> expected;
    std::map<std::uint32_t, std::string> names;
  };
  const std::vector<Case> cases = {
      {"7 symbols", {Rule{A, terminal_run(0, 7)}}, 5,
       {Rule{1, terminal_run(0, 5)}, Rule{A, {n(1), t(5), t(6)}}},
       {{0, "A"}, {1, "A__prefix_1"}}},
      {"10 symbols", {Rule{A, terminal_run(0, 10)}}, 5,
       {Rule{1, terminal_run(0, 5)}, Rule{2, {n(1), t(5), t(6), t(7), t(8)}}, Rule{A, {n(2), t(9)}}},
       {{0, "A"}, {1, "A__prefix_1"}, {2, "A__prefix_2"}}},
      {"left-recursive 7", {Rule{A, {n(A), t(1), t(2), t(3), t(4), t(5), t(6)}}}, 5,
       {Rule{A, {n(A), n(1)}}, Rule{2, terminal_run(1, 5)}, Rule{1, {n(2), t(6)}}},
       {{0, "A"}, {1, "A__tail"}, {2, "A__prefix_1"}}},
      {"left-recursive 6", {Rule{A, {n(A), t(1), t(2), t(3), t(4), t(5)}}}, 5,
       {Rule{A, {n(A), n(1)}}, Rule{1, terminal_run(1, 5)}},
       {{0, "A"}, {1, "A__tail"}}},
      {"m = 2", {Rule{A, terminal_run(0, 4)}}, 2,
       {Rule{1, {t(0), t(1)}}, Rule{2, {n(1), t(2)}}, Rule{A, {n(2), t(3)}}},
       {{0, "A"}, {1, "A__prefix_1"}, {2, "A__prefix_2"}}},
  };
  for (const Case& c : cases) {
    GrammarDef g;
    g.rules = c.rules;
    g.nonterminal_names = {{A, "A"}};
    EXPECT_TRUE(bound_runtime_reduction_length(g, c.max_len)) << c.name;
    EXPECT_EQ(g.rules, c.expected) << c.name;
    EXPECT_EQ(g.nonterminal_names, c.names) << c.name;
  }
}

TEST(BoundRuntimeReductionLength, NamesIdsAndNoOps) {
  GrammarDef g;
  g.rules = {Rule{12, {n(12), t(1), t(2), t(3), t(4), t(5), t(6)}}, Rule{3, terminal_run(0, 6)}};
  g.nonterminal_names = {{14, "kept"}};
  EXPECT_TRUE(bound_runtime_reduction_length(g, 5));
  // Fresh ids count from 13 across both rules; an existing prefix name stays.
  EXPECT_EQ(g.nonterminal_names.at(13), "N12__tail");
  EXPECT_EQ(g.nonterminal_names.at(14), "kept");
  EXPECT_EQ(g.nonterminal_names.at(15), "N3__prefix_1");
  EXPECT_EQ(g.rules.back(), (Rule{3, {n(15), t(5)}}));

  for (std::uint64_t max_len : {0, 1}) {
    GrammarDef h;
    h.rules = {Rule{0, terminal_run(0, 9)}};
    const GrammarDef before = h;
    EXPECT_FALSE(bound_runtime_reduction_length(h, max_len));
    EXPECT_EQ(h, before);
  }
  GrammarDef fits;
  fits.rules = {Rule{0, {n(0), t(1), t(2), t(3), t(4)}}};
  EXPECT_FALSE(bound_runtime_reduction_length(fits, 5));
}

TEST(BoundRuntimeReductionLength, RefusesPastItsRuleLimit) {
  // Ten rules of 9 terminals split into two rules each: 20 rules pass a
  // limit of 20, and 19 is refused naming the variable.
  GrammarDef base;
  for (std::uint32_t i = 0; i < 10; ++i) base.rules.push_back(Rule{i, terminal_run(0, 9)});
  GrammarDef at = base;
  EXPECT_TRUE(bound_runtime_reduction_length(at, 5, 20));
  EXPECT_EQ(at.rules.size(), 20u);
  GrammarDef past = base;
  try {
    bound_runtime_reduction_length(past, 5, 19);
    ADD_FAILURE() << "no limit raised";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_EQ(e.message(), "the reduction-length bound would write more than 19 rules for 10 "
                           "(QUENLOR_GRAMMAR_BOUND_MAX_RULES)");
    EXPECT_EQ(e.variables(), std::vector<std::string>{"QUENLOR_GRAMMAR_BOUND_MAX_RULES"});
  }
}

// ---- Terminal compaction.

TEST(CompactUnusedTerminals, FastPathLeavesEverythingAlone) {
  GrammarDef g;
  g.terminals = literals(3);
  g.rules = {Rule{0, {t(0), t(1), t(2)}}};
  g.terminal_names = {{1, "B"}};
  const GrammarDef before = g;
  EXPECT_FALSE(compact_unused_terminals(g));
  EXPECT_EQ(g, before);
}

TEST(CompactUnusedTerminals, MergeTable) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> ignore;
    std::map<std::uint32_t, std::string> partitions;
    std::map<std::uint32_t, std::uint32_t> classes;
    std::size_t expected_terminals;
  };
  const std::vector<Case> cases = {
      {"identical literals merge", std::nullopt, {}, {}, 2},
      {"same partition merges", std::nullopt, {{1, "p"}, {2, "p"}}, {}, 2},
      {"ignore terminal does not merge", 2, {}, {}, 3},
      {"different partitions", std::nullopt, {{1, "p"}, {2, "q"}}, {}, 3},
      {"class against none", std::nullopt, {}, {{1, 4}}, 3},
  };
  for (const Case& c : cases) {
    GrammarDef g;
    g.terminals = {Terminal::literal(0, "x"), Terminal::literal(1, "dup"), Terminal::literal(2, "dup")};
    g.rules = {Rule{0, {t(0), t(2), t(1)}}};
    g.ignore_terminal = c.ignore;
    g.lexer_partitions = c.partitions;
    g.residual_isolation_classes = c.classes;
    g.terminal_names = {{1, "low"}, {2, "high"}};
    EXPECT_TRUE(compact_unused_terminals(g) || c.expected_terminals == 3) << c.name;
    EXPECT_EQ(g.terminals.size(), c.expected_terminals) << c.name;
    if (c.expected_terminals == 2) {
      EXPECT_EQ(g.rules[0].rhs, (std::vector<Symbol>{t(0), t(1), t(1)})) << c.name;
      EXPECT_EQ(g.terminal_names, (std::map<std::uint32_t, std::string>{{1, "high"}})) << c.name;
      EXPECT_EQ(g.terminals[1], Terminal::literal(1, "dup")) << c.name;
    }
  }
}

// Two used terminals of each kind merge exactly when their definitions
// agree field by field, whatever their ids.
TEST(CompactUnusedTerminals, DefinitionsMergeByValueOfEachKind) {
  using lexer::Expr;
  const Expr ab = Expr::seq({Expr::u8seq("a"), Expr::u8seq("b")});
  const Expr ac = Expr::seq({Expr::u8seq("a"), Expr::u8seq("c")});
  // (name, the two terminals, whether they merge)
  const std::vector<std::tuple<const char*, Terminal, Terminal, bool>> cases = {
      {"equal patterns", Terminal::pattern(1, "[a-z]+", true), Terminal::pattern(2, "[a-z]+", true), true},
      {"patterns differ in utf8", Terminal::pattern(1, "[a-z]+", true), Terminal::pattern(2, "[a-z]+", false), false},
      {"patterns differ in text", Terminal::pattern(1, "[a-z]+", true), Terminal::pattern(2, "[a-y]+", true), false},
      {"equal expressions", Terminal::expr(1, ab), Terminal::expr(2, ab), true},
      {"different expressions", Terminal::expr(1, ab), Terminal::expr(2, ac), false},
      {"equal special tokens", Terminal::special_tokens(1, {4, 9}), Terminal::special_tokens(2, {4, 9}), true},
      {"different special tokens", Terminal::special_tokens(1, {4, 9}), Terminal::special_tokens(2, {4}), false},
      {"literal against pattern", Terminal::literal(1, "a"), Terminal::pattern(2, "a", true), false},
  };
  for (const auto& [name, a, b, merge] : cases) {
    GrammarDef g;
    g.terminals = {Terminal::literal(0, "x"), a, b};
    g.rules = {Rule{0, {t(0), t(1), t(2)}}};
    EXPECT_EQ(compact_unused_terminals(g), merge) << name;
    ASSERT_EQ(g.terminals.size(), merge ? 2u : 3u) << name;
    if (merge) EXPECT_EQ(g.rules[0].rhs, (std::vector<Symbol>{t(0), t(1), t(1)})) << name;
  }
}

TEST(CompactUnusedTerminals, RenumbersDropsAndJoinsAutomatonTargets) {
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "unused"), Terminal::literal(1, "k"), Terminal::literal(2, "k"),
                 Terminal::pattern(3, "[0-9]+", false), Terminal::literal(4, "ws")};
  g.rules = {Rule{0, {t(3)}}};
  g.ignore_terminal = 4;
  g.lexer_partitions = {{0, "gone"}, {3, "digits"}};
  g.residual_isolation_classes = {{4, 2}};
  grammar::DirectRegularAutomaton automaton;
  automaton.states.resize(4);
  automaton.states[0].transitions = {{1, {3, 1}}, {2, {1, 2}}};
  g.direct_regular_automaton = automaton;
  EXPECT_TRUE(compact_unused_terminals(g));
  ASSERT_EQ(g.terminals.size(), 3u);  // k (used by the automaton only), digits, ws
  EXPECT_EQ(g.terminals[0], Terminal::literal(0, "k"));
  EXPECT_EQ(g.terminals[1], Terminal::pattern(1, "[0-9]+", false));
  EXPECT_EQ(g.rules[0].rhs, (std::vector<Symbol>{t(1)}));
  EXPECT_EQ(g.ignore_terminal, 2u);
  EXPECT_EQ(g.lexer_partitions, (std::map<std::uint32_t, std::string>{{1, "digits"}}));
  EXPECT_EQ(g.residual_isolation_classes, (std::map<std::uint32_t, std::uint32_t>{{2, 2}}));
  EXPECT_EQ(g.direct_regular_automaton->states[0].transitions,
            (std::map<std::uint32_t, std::vector<std::uint32_t>>{{0, {1, 2, 3}}}));
}

TEST(CompactUnusedTerminals, IdsNotMatchingPositionsAndEmptyUse) {
  GrammarDef g;
  g.terminals = {Terminal::literal(5, "a"), Terminal::literal(6, "b")};
  g.rules = {Rule{0, {t(0), t(1)}}};
  EXPECT_TRUE(compact_unused_terminals(g));
  EXPECT_EQ(g.terminals[0].id(), 0u);
  EXPECT_EQ(g.terminals[1].id(), 1u);

  GrammarDef none;
  none.terminals = literals(2);
  none.rules = {Rule{0, {}}};
  EXPECT_TRUE(compact_unused_terminals(none));
  EXPECT_TRUE(none.terminals.empty());
}

// An open slot's special-token terminal stays when no rule uses it; other
// unused ones, special or not, still go.
TEST(CompactUnusedTerminals, KeepsTheTerminalsOfOpenSlots) {
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "a"), Terminal::special_token(1, 90), Terminal::special_token(2, 91),
                 Terminal::special_tokens(3, {7, 92}), Terminal::literal(4, "b")};
  g.rules = {Rule{0, {t(4)}}};
  g.kept_special_tokens = {90, 92};
  EXPECT_TRUE(compact_unused_terminals(g));
  EXPECT_EQ(g.terminals, (std::vector<Terminal>{Terminal::special_token(0, 90), Terminal::special_tokens(1, {7, 92}),
                                                Terminal::literal(2, "b")}));
  EXPECT_EQ(g.rules[0].rhs, (std::vector<Symbol>{t(2)}));
}

TEST(CompactUnusedTerminals, MissingReferencesAreInternalErrors) {
  const auto message = [](GrammarDef g) {
    const auto result = catch_internal_invariant([&]() -> Result<bool> { return compact_unused_terminals(g); });
    return result.has_value() ? std::string("<none>") : result.error().message();
  };
  GrammarDef rule;
  rule.terminals = literals(1);
  rule.rules = {Rule{0, {t(4)}}};
  EXPECT_EQ(message(rule), "terminal id 4 referenced by a rule but missing from grammar.terminals");
  GrammarDef ignore;
  ignore.ignore_terminal = 2;
  EXPECT_EQ(message(ignore), "ignore terminal id 2 missing from grammar.terminals");
  GrammarDef automaton;
  automaton.direct_regular_automaton.emplace();
  automaton.direct_regular_automaton->states.resize(1);
  automaton.direct_regular_automaton->states[0].transitions = {{3, {0}}};
  EXPECT_EQ(message(automaton), "direct regular terminal id 3 missing from grammar.terminals");
}

}  // namespace
}  // namespace quenlor::compiler::transforms

// Grammar analysis and the dynamic-road rewrites: the augmented analysis and
// its sets, the dynamic shape checks, rule deduplication, null-production
// inlining, unit-cycle collapsing and the dynamic normalization.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glr/analysis/flatten.h"
#include "grammar_test_util.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::glr {
namespace {

using namespace testing;

std::vector<std::uint32_t> ids(const base::BitSet& set) { return set.to_u32_vec(); }

// Rules in and the rules a rewrite must give; the second form also names
// the start nonterminal the rewrite keeps.
struct RulesCase {
  std::vector<Rule> in;
  std::vector<Rule> out;
};
struct StartRulesCase {
  std::vector<Rule> in;
  std::uint32_t start;
  std::vector<Rule> out;
};

TEST(AnalyzedGrammar, AugmentedRulesAndSets) {
  // 0 -> 1 a ; 1 -> 2 b | (empty) ; 2 -> 3 ; 3 -> 4 4 ; 4 -> (empty) | c
  const GrammarDef def = grammar_of({{0, {N(1), T(0)}}, {1, {N(2), T(1)}}, {1, {}}, {2, {N(3)}}, {3, {N(4), N(4)}},
                                     {4, {}}, {4, {T(2)}}},
                                    0, 3);
  const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(def);
  EXPECT_EQ(g.num_nonterminals, 6u);
  EXPECT_EQ(g.rules[0], (Rule{5, {N(0)}}));
  EXPECT_EQ(g.rules[1], def.rules[0]);
  EXPECT_EQ(g.nonterminal_names[5], "<augmented-start>");
  EXPECT_EQ(g.nonterminal_names[2], "N2");
  // Named ids between unnamed ones, and a name past the augmented start,
  // which is never read.
  GrammarDef named = def;
  named.nonterminal_names = {{1, "one"}, {3, "three"}, {9, "nine"}};
  EXPECT_EQ(AnalyzedGrammar::from_grammar_def(named).nonterminal_names,
            (std::vector<std::string>{"N0", "one", "N2", "three", "N4", "<augmented-start>"}));
  EXPECT_EQ(g.nullable, (std::set<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(ids(g.first[1]), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(ids(g.first[0]), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(ids(g.follow[2]), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(ids(g.follow[4]), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(ids(g.follow[5]), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(ids(g.follow[0]), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(g.rules_by_lhs[4], (std::vector<std::uint32_t>{6, 7}));
}

// The worklist against the naive fixpoint (a rule's head is nullable once
// every body member is a nullable nonterminal), on random grammars with
// repeated members, terminals and out-of-range nonterminals.
TEST(AnalyzedGrammar, NullableMatchesTheNaiveFixpoint) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t nonterminals = 1 + rng() % 12;
    std::vector<Rule> rules;
    for (std::uint32_t r = 0, count = rng() % 30; r < count; ++r) {
      Rule rule{static_cast<std::uint32_t>(rng() % (nonterminals + 1)), {}};
      for (std::uint32_t k = 0, len = rng() % 4; k < len; ++k) {
        rule.rhs.push_back(rng() % 5 == 0 ? T(rng() % 3) : N(rng() % (nonterminals + 1)));
      }
      rules.push_back(rule);
    }
    std::set<std::uint32_t> naive;
    for (bool grew = true; grew;) {
      grew = false;
      for (const Rule& rule : rules) {
        if (rule.lhs >= nonterminals || naive.contains(rule.lhs)) continue;
        if (std::all_of(rule.rhs.begin(), rule.rhs.end(), [&](const Symbol& s) {
              return s.is_nonterminal() && s.id < nonterminals && naive.contains(s.id);
            })) {
          grew = naive.insert(rule.lhs).second || grew;
        }
      }
    }
    EXPECT_EQ(compute_nullable(rules, nonterminals), naive) << "round " << round;
  }
}

// FIRST, FOLLOW and reachability against naive fixpoints (every rule rescanned
// until nothing grows) on random grammars with nullable runs, self and mutual
// dependencies, and nonterminal ids past the grammar's own.
TEST(AnalyzedGrammar, SetsMatchTheNaiveFixpoints) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t nonterminals = 1 + rng() % 10, terminals = 1 + rng() % 70;
    std::vector<Rule> rules;
    for (std::uint32_t r = 0, count = 1 + rng() % 25; r < count; ++r) {
      Rule rule{static_cast<std::uint32_t>(rng() % nonterminals), {}};
      for (std::uint32_t k = 0, len = rng() % 4; k < len; ++k) {
        rule.rhs.push_back(rng() % 3 == 0 ? T(rng() % terminals) : N(rng() % (nonterminals + 2)));
      }
      rules.push_back(rule);
    }
    const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(grammar_of(rules, 0, terminals));
    const std::uint32_t n = g.num_nonterminals;
    auto nullable = [&](const Symbol& s) { return s.is_nonterminal() && s.id < n && g.nullable.contains(s.id); };
    std::vector<std::set<std::uint32_t>> first(n), follow(n);
    follow[n - 1].insert(terminals);
    for (bool grew = true; grew;) {
      grew = false;
      auto add = [&](std::set<std::uint32_t>& to, const std::set<std::uint32_t>& from) {
        for (std::uint32_t x : from) grew = to.insert(x).second || grew;
      };
      for (const Rule& rule : g.rules) {
        for (std::size_t i = 0; i < rule.rhs.size(); ++i) {
          const Symbol& s = rule.rhs[i];
          if (s.is_terminal()) {
            add(first[rule.lhs], {s.id});
          } else if (s.id < n) {
            add(first[rule.lhs], first[s.id]);
          }
          if (!nullable(s)) break;
        }
        for (std::size_t i = 0; i < rule.rhs.size(); ++i) {
          const Symbol& s = rule.rhs[i];
          if (!s.is_nonterminal() || s.id >= n) continue;
          std::size_t j = i + 1;
          for (; j < rule.rhs.size(); ++j) {
            const Symbol& next = rule.rhs[j];
            if (next.is_terminal()) {
              add(follow[s.id], {next.id});
              break;
            }
            if (next.id >= n) break;
            add(follow[s.id], first[next.id]);
            if (!nullable(next)) break;
          }
          if (j == rule.rhs.size()) add(follow[s.id], follow[rule.lhs]);
        }
      }
    }
    std::set<std::uint32_t> reached{n - 1};
    for (bool grew = true; grew;) {
      grew = false;
      for (const Rule& rule : g.rules) {
        if (!reached.contains(rule.lhs)) continue;
        for (const Symbol& s : rule.rhs) {
          if (s.is_nonterminal()) grew = reached.insert(s.id).second || grew;
        }
      }
    }
    for (std::uint32_t nt = 0; nt < n; ++nt) {
      EXPECT_EQ(ids(g.first[nt]), std::vector<std::uint32_t>(first[nt].begin(), first[nt].end())) << round;
      EXPECT_EQ(ids(g.follow[nt]), std::vector<std::uint32_t>(follow[nt].begin(), follow[nt].end())) << round;
    }
    EXPECT_EQ(g.reachable_nonterminals(), reached) << "round " << round;
    const std::vector<char> flags = g.reachable_flags();
    for (std::uint32_t nt = 0; nt < n + 2; ++nt) {
      EXPECT_EQ(nt < flags.size() && flags[nt] != 0, reached.contains(nt)) << round;
    }
  }
}

TEST(AnalyzedGrammar, EdgeCases) {
  // A start without rules gets an augmented start of its own, never itself.
  const AnalyzedGrammar empty = AnalyzedGrammar::from_grammar_def(grammar_of({}, 0, 1));
  EXPECT_EQ(empty.num_nonterminals, 2u);
  EXPECT_EQ(empty.rules, (std::vector<Rule>{{1, {N(0)}}}));
  EXPECT_EQ(empty.check_table_build_normal_form(), std::nullopt);
  const AnalyzedGrammar ruleless_start = AnalyzedGrammar::from_grammar_def(grammar_of({{0, {T(0)}}}, 3, 1));
  EXPECT_EQ(ruleless_start.num_nonterminals, 5u);
  EXPECT_EQ(ruleless_start.rules.front(), (Rule{4, {N(3)}}));

  // An out-of-range nonterminal (7 here, with 3 nonterminals) ends every scan.
  const std::vector<Rule> rules = {{0, {N(7), T(0)}}, {1, {N(7)}}, {2, {T(0xFFFFFFFF)}}, {2, {T(9)}}};
  EXPECT_TRUE(compute_nullable(std::vector<Rule>{{0, {}}, {1, {N(0), N(7)}}}, 3) == (std::set<std::uint32_t>{0}));
  const auto first = compute_first(rules, 3, 2, {});
  EXPECT_TRUE(first[0].is_empty());
  EXPECT_EQ(ids(first[2]), (std::vector<std::uint32_t>{2}));

  GrammarDef regular = grammar_of({{0, {T(0)}}}, 0, 2);
  regular.direct_regular_automaton = grammar::DirectRegularAutomaton{};
  regular.terminal_names[1] = "named";
  const AnalyzedGrammar r = AnalyzedGrammar::from_grammar_def(regular);
  EXPECT_TRUE(r.rules.empty());
  EXPECT_EQ(r.num_nonterminals, 0u);
  EXPECT_EQ(r.terminal_names, (std::vector<std::string>{"a", "named"}));
  EXPECT_EQ(r.check_dynamic_table_build_normal_form(), std::nullopt);

  GrammarDef special = grammar_of({{0, {T(1)}}}, 0, 1);
  special.terminals.push_back(grammar::Terminal::special_token(1, 42));
  EXPECT_EQ(ids(AnalyzedGrammar::from_grammar_def(special).except_terminals), (std::vector<std::uint32_t>{1}));
}

TEST(AnalyzedGrammar, DynamicShapeChecks) {
  // Grammar rule 3 (rule#4 here) is the only empty rule, of nonterminal 5.
  const GrammarDef def = grammar_of({{0, {N(1), N(5)}}, {1, {T(0)}}, {5, {T(1)}}, {5, {}}, {6, {}}}, 0, 2);
  const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(def);
  EXPECT_EQ(g.check_dynamic_table_build_normal_form(),
            std::optional<std::string>(
                "nullable nonterminals reachable at the table-build boundary: [5]. Rules with epsilon-productions or "
                "all-nullable RHS create reduce chains that the characterisation stage cannot handle when combined "
                "with recursion.\nzero-length productions reachable at the table-build boundary: rule#4: lhs=N5"));
  // A nullable start is reported by its own id, never the augmented one's.
  const AnalyzedGrammar start = AnalyzedGrammar::from_grammar_def(grammar_of({{0, {}}, {0, {T(0)}}}, 0, 1));
  EXPECT_EQ(start.check_no_nullable_nonterminals()->substr(0, 61),
            "nullable nonterminals reachable at the table-build boundary: ");
  EXPECT_NE(start.check_no_nullable_nonterminals()->find(": [0]."), std::string::npos);
  // Unreachable nullable nonterminals pass; recursion is never reported here.
  const AnalyzedGrammar ok = AnalyzedGrammar::from_grammar_def(grammar_of({{0, {T(0), N(0)}}, {0, {T(0)}}, {3, {}}}, 0, 1));
  EXPECT_EQ(ok.check_dynamic_table_build_normal_form(), std::nullopt);
}

TEST(FlattenRhs, BoundAndMemo) {
  std::map<std::uint32_t, std::vector<Symbol>> defs;
  defs[1] = {T(0), T(1)};
  defs[2] = std::vector<Symbol>(3000, T(2));
  defs[3] = std::vector<Symbol>(5000, T(3));  // too long to expand
  defs[4] = {N(2), N(2)};                     // the second copy no longer fits
  const std::set<std::uint32_t> expandable{1, 2, 3, 4};
  FlattenMemo memo;
  EXPECT_EQ(flatten_rhs_symbols(std::vector<Symbol>{N(1), T(5)}, defs, expandable, memo),
            (std::vector<Symbol>{T(0), T(1), T(5)}));
  EXPECT_EQ(flatten_rhs_symbols(std::vector<Symbol>{N(3), T(5)}, defs, expandable, memo), (std::vector<Symbol>{N(3), T(5)}));
  ASSERT_TRUE(memo.contains(3));
  EXPECT_FALSE(memo[3].has_value());
  std::vector<Symbol> expected(3000, T(2));
  expected.push_back(N(2));
  EXPECT_EQ(flatten_rhs_symbols(std::vector<Symbol>{N(4)}, defs, expandable, memo), expected);
  // An output past 4096 symbols gives back the input unchanged.
  const std::vector<Symbol> many(2100, N(1));
  EXPECT_EQ(flatten_rhs_symbols(many, defs, expandable, memo), many);

  // The arena memo by id answers the same, in the same order.
  auto definition = [&](std::uint32_t nt) -> const std::vector<Symbol>* {
    const auto it = defs.find(nt);
    return it == defs.end() ? nullptr : &it->second;
  };
  detail::RhsFlattener dense(definition, detail::DenseMemo(5));
  EXPECT_EQ(dense.flatten(std::vector<Symbol>{N(1), T(5)}), (std::vector<Symbol>{T(0), T(1), T(5)}));
  EXPECT_EQ(dense.flatten(std::vector<Symbol>{N(3), T(5)}), (std::vector<Symbol>{N(3), T(5)}));
  EXPECT_EQ(dense.flatten(std::vector<Symbol>{N(4)}), expected);
  EXPECT_EQ(dense.flatten(many), many);
  EXPECT_EQ(dense.flatten(std::vector<Symbol>{N(1), N(3), N(1)}), (std::vector<Symbol>{T(0), T(1), N(3), T(0), T(1)}));
}

TEST(DedupRules, Cases) {
  using Case = RulesCase;
  const std::vector<Case> cases = {
      {{}, {}},
      {{{0, {T(0)}}, {0, {T(1)}}}, {{0, {T(0)}}, {0, {T(1)}}}},
      {{{0, {T(0)}}, {0, {T(1)}}, {0, {T(0)}}}, {{0, {T(0)}}, {0, {T(1)}}}},
      // A -> x twice is a single production: one copy goes.
      {{{1, {T(0)}}, {1, {T(0)}}, {0, {N(1)}}, {0, {T(0)}}}, {{1, {T(0)}}, {0, {N(1)}}}},
      // B -> x y expands: A -> B z equals A -> x y z; C -> x y z stays.
      {{{2, {T(0), T(1)}}, {1, {N(2), T(2)}}, {1, {T(0), T(1), T(2)}}, {3, {T(0), T(1), T(2)}}},
       {{2, {T(0), T(1)}}, {1, {N(2), T(2)}}, {3, {T(0), T(1), T(2)}}}},
      // A cycle of single productions is compared literally.
      {{{1, {N(2)}}, {2, {N(1)}}, {0, {N(1)}}, {0, {N(2)}}}, {{1, {N(2)}}, {2, {N(1)}}, {0, {N(1)}}, {0, {N(2)}}}},
  };
  for (const Case& c : cases) {
    std::vector<Rule> rules = c.in;
    dedup_rules(rules);
    EXPECT_EQ(rules, c.out);
  }
}

// The decisions by flattening every rule that expands something, in list
// order, against one memo: what deduplication must answer.
std::vector<char> keep_by_flattening_every_rule(const std::vector<Rule>& rules) {
  std::map<std::uint32_t, std::vector<Symbol>> definitions;
  std::map<std::uint32_t, std::size_t> count;
  std::set<std::uint32_t> distinct;
  for (const Rule& r : rules) {
    ++count[r.lhs];
    if (!definitions.emplace(r.lhs, r.rhs).second && definitions[r.lhs] != r.rhs) distinct.insert(r.lhs);
  }
  const auto single = [&](const Symbol& s) {
    return s.is_nonterminal() && definitions.contains(s.id) && !distinct.contains(s.id);
  };
  std::set<std::uint32_t> expandable;
  for (const auto& [nt, rhs] : definitions) {
    if (distinct.contains(nt)) continue;
    // Expandable unless a cycle of single productions is reachable.
    std::vector<std::uint32_t> path;
    std::function<bool(std::uint32_t)> reaches_cycle = [&](std::uint32_t v) {
      if (std::find(path.begin(), path.end(), v) != path.end()) return true;
      path.push_back(v);
      bool found = false;
      for (const Symbol& s : definitions[v]) found = found || (single(s) && reaches_cycle(s.id));
      path.pop_back();
      return found;
    };
    if (!reaches_cycle(nt)) expandable.insert(nt);
  }
  FlattenMemo memo;
  std::set<std::pair<std::uint32_t, std::vector<Symbol>>> keys;
  std::vector<char> keep;
  for (const Rule& r : rules) {
    if (count[r.lhs] == 1) {
      keep.push_back(1);
      continue;
    }
    const bool expands = std::any_of(r.rhs.begin(), r.rhs.end(),
                                     [&](const Symbol& s) { return s.is_nonterminal() && expandable.contains(s.id); });
    keep.push_back(keys.emplace(r.lhs, expands ? flatten_rhs_symbols(r.rhs, definitions, expandable, memo) : r.rhs).second);
  }
  return keep;
}

TEST(DedupRules, DecisionsEqualFlatteningEveryRule) {
  // Random lists with repeats spelled through single productions, cycles of
  // them, and definitions thousands of symbols long, so that some flattenings
  // pass the bound and depend on what earlier ones memoized.
  std::mt19937 rng(20261221);
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t nts = 2 + rng() % 8;
    std::vector<Rule> rules;
    for (std::uint32_t nt = 0; nt < nts; ++nt) {
      const int count = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < count; ++k) {
        Rule r{nt, {}};
        if (rng() % 6 == 0) {
          r.rhs.assign(1000 + rng() % 2500, T(rng() % 2));
        } else {
          const int length = 1 + static_cast<int>(rng() % 4);
          for (int p = 0; p < length; ++p) r.rhs.push_back(rng() % 2 ? T(rng() % 2) : N(rng() % nts));
        }
        rules.push_back(std::move(r));
        if (rng() % 3 == 0) rules.push_back(rules[rng() % rules.size()]);
      }
    }
    std::shuffle(rules.begin(), rules.end(), rng);
    const std::vector<char> expected = keep_by_flattening_every_rule(rules);
    ASSERT_EQ(dedup_keep_decisions(rules), expected) << "round " << round;
    std::vector<const Rule*> refs;
    for (const Rule& r : rules) refs.push_back(&r);
    ASSERT_EQ(dedup_keep_decisions(refs), expected) << "round " << round;
  }
}

TEST(DedupRules, WhatEarlierRulesMemoizedDecidesPastTheBound) {
  // B -> a^2000, C -> a^3000, D -> B C. E -> C | b memoizes C; then D's
  // expansion no longer fits C beside B and stops at [a^2000 C], which the
  // second rule of A spells literally: a repeat. Without C memoized, D would
  // pass the bound whole and A's rules would stay apart.
  const Symbol a = T(0);
  std::vector<Symbol> b_rhs(2000, a), c_rhs(3000, a), spelled(2000, a);
  spelled.push_back(N(2));
  const std::vector<Rule> rules = {{5, {N(2)}}, {5, {T(1)}}, {0, {N(4)}}, {0, spelled},
                                   {1, b_rhs},  {2, c_rhs},  {4, {N(1), N(2)}}};
  EXPECT_EQ(dedup_keep_decisions(rules), (std::vector<char>{1, 1, 1, 0, 1, 1, 1}));
  EXPECT_EQ(keep_by_flattening_every_rule(rules), dedup_keep_decisions(rules));
}

TEST(DedupRules, LongSingleProductionChainDoesNotRecurse) {
  // 0 -> 1 | x ; i -> i+1 for a long chain ; last -> x. Every link expands to x.
  const std::uint32_t length = 200000;
  std::vector<Rule> rules = {{0, {N(1)}}, {0, {T(0)}}};
  for (std::uint32_t i = 1; i < length; ++i) rules.push_back({i, {N(i + 1)}});
  rules.push_back({length, {T(0)}});
  dedup_rules(rules);
  EXPECT_EQ(rules.size(), length + 1);
  EXPECT_EQ(rules[0], (Rule{0, {N(1)}}));
  EXPECT_EQ(rules[1], (Rule{1, {N(2)}}));
}

TEST(NullInlining, DocumentedExample) {
  // S=0 -> a B C d ; B=1 -> b | () ; C=2 -> c | (). Fresh ids: B'=3, C'=4, T=5, R=6.
  const std::vector<Rule> in = {{0, {T(0), N(1), N(2), T(3)}}, {1, {T(1)}}, {1, {}}, {2, {T(2)}}, {2, {}}};
  const std::vector<Rule> expected = {{3, {T(1)}},       {4, {T(2)}}, {5, {N(3)}}, {5, {N(4)}},
                                      {5, {N(3), N(4)}}, {6, {N(5)}}, {0, {T(0), T(3)}}, {0, {T(0), N(6), T(3)}},
                                      {1, {T(1)}},       {2, {T(2)}}};
  EXPECT_EQ(inline_null_productions(in, 3), expected);
}

TEST(NullInlining, SmallCases) {
  using Case = RulesCase;
  const std::vector<Case> cases = {
      // Nothing nullable: an exact copy, repeats included.
      {{{0, {T(0)}}, {0, {T(0)}}}, {{0, {T(0)}}, {0, {T(0)}}}},
      // A nullable start loses the empty sentence.
      {{{0, {}}, {0, {T(0)}}}, {{0, {T(0)}}}},
      // A run of nonterminals deriving only the empty string disappears.
      {{{0, {N(1), N(2), T(0)}}, {1, {}}, {2, {}}}, {{0, {T(0)}}}},
      // Two rules expanding to the same variant produce it once.
      {{{0, {N(1), T(0)}}, {0, {T(0)}}, {1, {}}, {1, {T(1)}}}, {{0, {T(0)}}, {0, {N(1), T(0)}}, {1, {T(1)}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(inline_null_productions(c.in, 100), c.out);
}

TEST(NullInlining, RecursiveNullableRunTerminates) {
  // S=0 -> A A x ; A=1 -> A A | a | ().
  const std::vector<Rule> in = {{0, {N(1), N(1), T(0)}}, {1, {N(1), N(1)}}, {1, {T(1)}}, {1, {}}};
  const std::vector<Rule> out = inline_null_productions(in, 2);
  for (const Rule& r : out) EXPECT_FALSE(r.rhs.empty());
  // A' = 2 gets a tree over A' A' and its terminal alternative.
  EXPECT_NE(std::find(out.begin(), out.end(), Rule{2, {T(1)}}), out.end());
}

TEST(NullInlining, PositionLimitAndVariantBudget) {
  auto rule_with = [](std::uint32_t positions) {
    std::vector<Rule> rules = {{0, {}}, {0, {T(0)}}};
    Rule big{1, {}};
    for (std::uint32_t i = 0; i < positions; ++i) {
      big.rhs.push_back(N(0));
      big.rhs.push_back(T(1));
    }
    rules.push_back(big);
    return rules;
  };
  // A rule too wide to expand is a limit of the input, named with its variable.
  try {
    inline_null_productions(rule_with(21), 2);
    FAIL() << "21 nullable positions must be refused";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_STREQ(e.what(),
                 "null-production inlining would expand the power set of production for NT 1's 21 nullable "
                 "positions, above the limit 20 (QUENLOR_NULL_INLINING_MAX_POSITIONS)");
  }
  EXPECT_THROW(inline_null_productions(rule_with(62), 2), CompilationResourceLimit);
  {
    const test_support::ScopedEnv positions(kNullInliningMaxPositionsVar, "10");
    EXPECT_THROW(inline_null_productions(rule_with(11), 2), CompilationResourceLimit);
    EXPECT_EQ(inline_null_productions(rule_with(10), 2).size(), 1u + 1024u);
  }
  {
    const test_support::ScopedEnv variants(kNullInliningMaxVariantsVar, "1000");
    EXPECT_THROW(inline_null_productions(rule_with(10), 2), CompilationResourceLimit);
  }
  EXPECT_EQ(inline_null_productions(rule_with(10), 2).size(), 1u + 1024u);
}

TEST(NullInlining, LongNullableRunUsesTheWorkStack) {
  // One rule holding a run of 50000 nullable nonterminals, each with its own
  // nullable chain: the trees and counterparts must not recurse per symbol.
  const std::uint32_t run = 50000;
  std::vector<Rule> rules;
  Rule top{0, {}};
  for (std::uint32_t i = 1; i <= run; ++i) {
    top.rhs.push_back(N(i));
    rules.push_back({i, {T(0)}});
    rules.push_back({i, {}});
  }
  rules.insert(rules.begin(), top);
  const std::vector<Rule> out = inline_null_productions(rules, run + 1);
  for (const Rule& r : out) ASSERT_FALSE(r.rhs.empty());
  EXPECT_GT(out.size(), 2 * run);
}

TEST(DynamicNormalization, Cases) {
  using Case = StartRulesCase;
  const std::vector<Case> cases = {
      {{{0, {}}}, 0, {}},
      {{{1, {T(0)}}}, 0, {}},
      {{{0, {N(1)}}, {2, {T(1)}}, {1, {T(0)}}}, 0, {{0, {N(1)}}, {1, {T(0)}}}},
      {{{0, {N(1), T(1)}}, {1, {T(0)}}}, 0, {{0, {N(1), T(1)}}, {1, {T(0)}}}},
  };
  for (const Case& c : cases) {
    std::vector<Rule> rules = c.in;
    normalize_dynamic_glr_grammar(rules, c.start);
    EXPECT_EQ(rules, c.out);
  }
}

TEST(CollapseUnitCycles, Cases) {
  using Case = StartRulesCase;
  const std::vector<Case> cases = {
      // A two-cycle takes its smallest member; the start keeps its id.
      {{{0, {N(1)}}, {1, {N(2)}}, {1, {T(0)}}, {2, {N(1)}}, {2, {T(1)}}}, 0, {{0, {N(1)}}, {1, {T(0)}}, {1, {T(1)}}}},
      {{{2, {N(1)}}, {1, {N(2)}}, {1, {T(0)}}}, 2, {{2, {T(0)}}}},
      // Reflexive unit rules alone.
      {{{0, {N(0)}}, {0, {T(0)}}}, 0, {{0, {T(0)}}}},
      // An acyclic unit chain is left alone.
      {{{0, {N(1)}}, {1, {N(2)}}, {2, {T(0)}}}, 0, {{0, {N(1)}}, {1, {N(2)}}, {2, {T(0)}}}},
      // Members are renamed inside longer right sides too.
      {{{0, {N(2), T(0), N(1)}}, {1, {N(2)}}, {2, {N(1)}}, {2, {T(1)}}}, 0, {{0, {N(1), T(0), N(1)}}, {1, {T(1)}}}},
      // A cycle with no way out derives nothing, before and after.
      {{{0, {N(1)}}, {1, {N(2)}}, {2, {N(1)}}}, 0, {{0, {N(1)}}}},
      // Two cycles sharing a member form one set.
      {{{0, {N(3)}}, {3, {N(4)}}, {4, {N(3)}}, {4, {N(5)}}, {5, {N(4)}}, {5, {T(0)}}, {3, {T(1), N(5)}}},
       0,
       {{0, {N(3)}}, {3, {T(0)}}, {3, {T(1), N(3)}}}},
      // A unit rule into a cycle from outside is not part of it.
      {{{0, {N(1)}}, {1, {N(2)}}, {2, {N(1)}}, {2, {T(0)}}, {0, {T(1)}}}, 0, {{0, {N(1)}}, {1, {T(0)}}, {0, {T(1)}}}},
  };
  for (const Case& c : cases) {
    std::vector<Rule> rules = c.in;
    collapse_unit_cycles(rules, c.start);
    EXPECT_EQ(rules, c.out);
  }
}

TEST(CollapseUnitCycles, LongCycleAndChainStayLinear) {
  // 200000 nonterminals in one unit cycle, then the same as a chain: no
  // recursion per nonterminal and no quadratic scan of the component stack.
  const std::uint32_t n = 200000;
  std::vector<Rule> cycle;
  for (std::uint32_t i = 0; i < n; ++i) cycle.push_back({i, {N((i + 1) % n)}});
  cycle.push_back({n - 1, {T(0)}});
  collapse_unit_cycles(cycle, 5);
  EXPECT_EQ(cycle, (std::vector<Rule>{{5, {T(0)}}}));

  std::vector<Rule> chain;
  for (std::uint32_t i = 0; i + 1 < n; ++i) chain.push_back({i, {N(i + 1)}});
  chain.push_back({n - 1, {T(0)}});
  const std::vector<Rule> before = chain;
  collapse_unit_cycles(chain, 0);
  EXPECT_EQ(chain, before);
}

// Every terminal string of length at most `limit` each nonterminal derives,
// by fixpoint iteration (empty rules and cycles allowed).
using Sentences = std::map<std::uint32_t, std::set<std::vector<std::uint32_t>>>;
Sentences derived_up_to(const std::vector<Rule>& rules, std::size_t limit) {
  Sentences out;
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& r : rules) {
      std::set<std::vector<std::uint32_t>> partial = {{}};
      for (const Symbol& s : r.rhs) {
        std::set<std::vector<std::uint32_t>> next;
        for (const auto& prefix : partial) {
          if (s.is_terminal()) {
            if (prefix.size() < limit) {
              auto w = prefix;
              w.push_back(s.id);
              next.insert(w);
            }
            continue;
          }
          for (const auto& tail : out[s.id]) {
            if (prefix.size() + tail.size() > limit) continue;
            auto w = prefix;
            w.insert(w.end(), tail.begin(), tail.end());
            next.insert(w);
          }
        }
        partial = std::move(next);
      }
      for (const auto& w : partial) changed |= out[r.lhs].insert(w).second;
    }
  }
  return out;
}

bool has_unit_cycle(const std::vector<Rule>& rules) {
  std::map<std::uint32_t, std::set<std::uint32_t>> reach;
  for (const Rule& r : rules) {
    if (r.rhs.size() == 1 && r.rhs[0].is_nonterminal()) reach[r.lhs].insert(r.rhs[0].id);
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& [from, tos] : reach) {
      for (std::uint32_t mid : std::set(tos)) {
        for (std::uint32_t to : reach[mid]) changed |= tos.insert(to).second;
      }
    }
  }
  return std::any_of(reach.begin(), reach.end(), [](const auto& e) { return e.second.contains(e.first); });
}

// Nested repetition over nullable or ambiguous bodies: null inlining makes
// unit cycles of them, which the normalization must remove while keeping
// the nonempty sentences of the start.
TEST(DynamicNormalization, NestedRepetitionLeavesNoUnitCycle) {
  const std::vector<std::vector<Rule>> grammars = {
      // 0 -> (empty) | 0 1 ; 1 -> (empty) | 1 2 ; 2 -> a | a b     (("a" | "ab")*)*
      {{0, {}}, {0, {N(0), N(1)}}, {1, {}}, {1, {N(1), N(2)}}, {2, {T(0)}}, {2, {T(0), T(1)}}},
      // 0 -> (empty) | 0 1 ; 1 -> 2 3 ; 2, 3 -> (empty) | 2 a / 3 a     ("a"* "a"*)*
      {{0, {}}, {0, {N(0), N(1)}}, {1, {N(2), N(3)}}, {2, {}}, {2, {N(2), T(0)}}, {3, {}}, {3, {N(3), T(0)}}},
      // 0 -> 1 | 0 1 ; 1 -> (empty) | 1 2 ; 2 -> (empty) | a b      ((("ab")?)*)+
      {{0, {N(1)}}, {0, {N(0), N(1)}}, {1, {}}, {1, {N(1), N(2)}}, {2, {}}, {2, {T(0), T(1)}}},
      // Unit cycles written by hand: 0 -> 1 b ; 1 -> 2 | a ; 2 -> 1 | 1 a | 2
      {{0, {N(1), T(1)}}, {1, {N(2)}}, {1, {T(0)}}, {2, {N(1)}}, {2, {N(1), T(0)}}, {2, {N(2)}}},
  };
  for (std::size_t i = 0; i < grammars.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<Rule> rules = grammars[i];
    normalize_dynamic_glr_grammar(rules, 0);
    EXPECT_FALSE(has_unit_cycle(rules));
    for (const Rule& r : rules) EXPECT_FALSE(r.rhs.empty());
    std::set<std::vector<std::uint32_t>> want = derived_up_to(grammars[i], 6)[0];
    want.erase(std::vector<std::uint32_t>{});
    EXPECT_EQ(derived_up_to(rules, 6)[0], want);
  }
}

}  // namespace
}  // namespace quenlor::glr

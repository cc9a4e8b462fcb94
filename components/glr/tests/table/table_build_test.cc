// Table construction: exact small tables, the three constructions against a
// reference recognizer on enumerated sentences, the passes, policies,
// switches, limits and independence from scheduling.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "blank_table.h"
#include "quenlor/glr/settings.h"
#include "glr/table/build/builders.h"
#include "glr/table/optimize/optimize.h"
#include "grammar_test_util.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/table/build.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::glr {
namespace {

using namespace testing;

using ::quenlor::test_support::ScopedEnv;

// Earley recognition over the original rules (empty rules included).
bool earley_accepts(const GrammarDef& g, const std::vector<std::uint32_t>& input) {
  struct EItem {
    std::size_t rule, dot, origin;
    auto operator<=>(const EItem&) const = default;
  };
  const std::size_t n = input.size();
  std::vector<std::set<EItem>> sets(n + 1);
  auto rules_of = [&](std::uint32_t nt) {
    std::vector<std::size_t> out;
    for (std::size_t r = 0; r < g.rules.size(); ++r) {
      if (g.rules[r].lhs == nt) out.push_back(r);
    }
    return out;
  };
  // A pseudo rule for the start is rule index g.rules.size().
  std::vector<Rule> rules = g.rules;
  rules.push_back({0xFFFFFFF0u, {N(g.start)}});
  sets[0].insert({rules.size() - 1, 0, 0});
  for (std::size_t i = 0; i <= n; ++i) {
    bool changed = true;
    while (changed) {
      changed = false;
      const std::vector<EItem> items(sets[i].begin(), sets[i].end());
      for (const EItem& it : items) {
        const Rule& rule = rules[it.rule];
        if (it.dot == rule.rhs.size()) {
          for (const EItem& parent : std::vector<EItem>(sets[it.origin].begin(), sets[it.origin].end())) {
            const Rule& pr = rules[parent.rule];
            if (parent.dot < pr.rhs.size() && pr.rhs[parent.dot] == N(rule.lhs)) {
              changed |= sets[i].insert({parent.rule, parent.dot + 1, parent.origin}).second;
            }
          }
        } else if (rule.rhs[it.dot].is_nonterminal()) {
          for (std::size_t r : rules_of(rule.rhs[it.dot].id)) changed |= sets[i].insert({r, 0, i}).second;
        } else if (i < n && rule.rhs[it.dot].id == input[i]) {
          sets[i + 1].insert({it.rule, it.dot + 1, it.origin});
        }
      }
    }
  }
  return sets[n].count({rules.size() - 1, 1, 0}) != 0;
}

// A GLR walk of the table: every stack alternative, reductions to a fixed
// point before each terminal, acceptance in the end-of-input column.
bool table_accepts(const GLRTable& table, const std::vector<std::uint32_t>& input) {
  using Stack = std::vector<std::uint32_t>;
  std::set<Stack> current{{0}};
  for (std::size_t i = 0; i <= input.size(); ++i) {
    const std::uint32_t t = i < input.size() ? input[i] : kEndOfInput;
    std::set<Stack> seen = current;
    std::vector<Stack> work(current.begin(), current.end());
    std::set<Stack> next;
    bool accepted = false;
    auto shift = [&](Stack s, ShiftTarget target) {
      if (target.replace) s.back() = target.target; else s.push_back(target.target);
      next.insert(std::move(s));
    };
    auto reduce = [&](const Stack& s, ReducePair r) {
      if (s.size() <= r.pop_len) return;
      Stack popped(s.begin(), s.end() - r.pop_len);
      const GotoTarget* g = table.goto_[popped.back()].get(r.lhs_nt);
      if (g == nullptr) return;
      if (g->replace) popped.back() = g->target; else popped.push_back(g->target);
      if (seen.insert(popped).second) work.push_back(std::move(popped));
    };
    while (!work.empty()) {
      EXPECT_LT(seen.size(), 200000u);
      if (seen.size() >= 200000u) return false;
      Stack s = std::move(work.back());
      work.pop_back();
      const Action* a = table.action[s.back()].get(t);
      if (a == nullptr) continue;
      if (const auto* sh = a->as<action::Shift>()) shift(s, {sh->target, sh->replace});
      if (const auto* r = a->as<action::Reduce>()) reduce(s, {r->lhs_nt, r->pop_len});
      if (a->kind() == Action::kAccept) accepted = true;
      // Stack effects consume the terminal: pop, then push (guards test the
      // entries below the top before popping).
      auto stack_effect = [&](const Stack& st, const std::vector<StackShiftGuard>& guards, std::uint32_t pop,
                              const std::vector<std::uint32_t>& pushes) {
        for (const StackShiftGuard& g : guards) {
          if (st.size() <= g.pop || !std::binary_search(g.states.begin(), g.states.end(), st[st.size() - 1 - g.pop])) {
            return;
          }
        }
        if (st.size() <= pop) return;
        Stack out(st.begin(), st.end() - pop);
        out.insert(out.end(), pushes.begin(), pushes.end());
        next.insert(std::move(out));
      };
      if (const auto* ss = a->as<action::StackShifts>()) {
        for (const StackShift& x : ss->shifts) stack_effect(s, {}, x.pop, x.pushes);
      }
      if (const auto* gs = a->as<action::GuardedStackShifts>()) {
        for (const GuardedStackShift& x : gs->shifts) stack_effect(s, x.guards, x.pop, x.pushes);
      }
      if (const auto* sp = a->as<action::Split>()) {
        if (sp->shift) shift(s, *sp->shift);
        for (const ReducePair& r : sp->reduces) reduce(s, r);
        accepted |= sp->accept;
      }
    }
    if (t == kEndOfInput) return accepted;
    current = std::move(next);
    if (current.empty()) return false;
  }
  return false;
}

GLRTable build_with(const GrammarDef& g, const char* construction) {
  ScopedEnv env("QUENLOR_GLR_TABLE_CONSTRUCTION", construction);
  GLRTable table = GLRTable::build_executable_with_default_construction(g, GlrTableConstruction::ExperimentalCoreMerged);
  table.validate_structure("test");
  return table;
}

void for_each_sentence(std::uint32_t terminals, std::size_t max_len,
                       const std::function<void(const std::vector<std::uint32_t>&)>& f) {
  std::vector<std::uint32_t> s;
  std::function<void()> rec = [&] {
    f(s);
    if (s.size() == max_len) return;
    for (std::uint32_t t = 0; t < terminals; ++t) {
      s.push_back(t);
      rec();
      s.pop_back();
    }
  };
  rec();
}

struct LanguageCase {
  const char* name;
  std::vector<Rule> rules;
  std::uint32_t start;
  std::uint32_t terminals;
  std::size_t max_len;
};

std::vector<LanguageCase> language_cases() {
  return {
      // S -> L = R | R ; L -> * R | id ; R -> L  (= 0, * 1, id 2): LALR(1), not SLR(1).
      {"lalr_not_slr", {{0, {N(1), T(0), N(2)}}, {0, {N(2)}}, {1, {T(1), N(2)}}, {1, {T(2)}}, {2, {N(1)}}}, 0, 3, 6},
      // E -> E + E | a (+ 0, a 1): ambiguous.
      {"ambiguous_sum", {{0, {N(0), T(0), N(0)}}, {0, {T(1)}}}, 0, 2, 7},
      // L -> L , x | x and L -> x , L | x (, 0, x 1).
      {"left_list", {{0, {N(0), T(0), T(1)}}, {0, {T(1)}}}, 0, 2, 7},
      {"right_list", {{0, {T(1), T(0), N(0)}}, {0, {T(1)}}}, 0, 2, 7},
      // Nullable-heavy: S -> A B C d | ( S ) S ; A -> a | () ; B -> A b | () ; C -> B B | c | ().
      {"nullable_heavy",
       {{0, {N(1), N(2), N(3), T(3)}}, {0, {T(4), N(0), T(5), N(0)}}, {0, {}}, {1, {T(0)}}, {1, {}},
        {2, {N(1), T(1)}}, {2, {}}, {3, {N(2), N(2)}}, {3, {T(2)}}, {3, {}}},
       0, 6, 5},
      // LR(1) but not LALR(1): S -> a A d | b B d | a B e | b A e ; A -> c ; B -> c.
      {"lr1_not_lalr",
       {{0, {T(0), N(1), T(3)}}, {0, {T(1), N(2), T(3)}}, {0, {T(0), N(2), T(4)}}, {0, {T(1), N(1), T(4)}},
        {1, {T(2)}}, {2, {T(2)}}},
       0, 5, 4},
      // E -> E + T | T ; T -> T * F | F ; F -> ( E ) | a  (+ 0, * 1, ( 2, ) 3, a 4).
      {"expression",
       {{0, {N(0), T(0), N(1)}}, {0, {N(1)}}, {1, {N(1), T(1), N(2)}}, {1, {N(2)}}, {2, {T(2), N(0), T(3)}}, {2, {T(4)}}},
       0, 5, 5},
      // A unit chain whose inlined cell sits in a state reached from several
      // contexts that need different moves on the next terminal:
      // S -> a | X b | Y a ; X -> a | Y X ; Y -> a b  (a 0, b 1).
      {"shared_unit_context",
       {{0, {T(0)}}, {0, {N(1), T(1)}}, {0, {N(2), T(0)}}, {1, {T(0)}}, {1, {N(2), N(1)}}, {2, {T(0), T(1)}}},
       0, 2, 6},
      // 1 -> a a ; 2 -> 1 ; 0 -> 3 ; 3 -> 2 | 4 a b | c 3 b ; 5 -> b | 4 ; 4 -> a | 2 | a 5  (a 0, b 1, c 2).
      {"shared_unit_context_deep",
       {{1, {T(0), T(0)}}, {2, {N(1)}}, {0, {N(3)}}, {3, {N(2)}}, {3, {N(4), T(0), T(1)}}, {3, {T(2), N(3), T(1)}},
        {5, {T(1)}}, {5, {N(4)}}, {4, {T(0)}}, {4, {N(2)}}, {4, {T(0), N(5)}}},
       0, 3, 5},
  };
}

TEST(TableBuild, ConstructionsAcceptTheGrammarsLanguage) {
  for (const LanguageCase& c : language_cases()) {
    const GrammarDef original = grammar_of(c.rules, c.start, c.terminals);
    GrammarDef normalized = original;
    normalize_dynamic_glr_grammar(normalized.rules, normalized.start);
    const GLRTable legacy = build_with(normalized, "legacy");
    const GLRTable core = build_with(normalized, "core-lac");
    const GLRTable lalr = build_with(normalized, "lalr");
    EXPECT_EQ(legacy.construction, GlrTableConstruction::LegacyRowBisim);
    EXPECT_EQ(core.construction, GlrTableConstruction::ExperimentalCoreMerged);
    EXPECT_EQ(lalr.construction, GlrTableConstruction::Lalr);
    std::size_t accepted = 0;
    for_each_sentence(c.terminals, c.max_len, [&](const std::vector<std::uint32_t>& s) {
      if (s.empty()) return;  // normalization drops the empty sentence
      const bool expected = earley_accepts(original, s);
      accepted += expected;
      ASSERT_EQ(table_accepts(legacy, s), expected) << c.name << " legacy, length " << s.size();
      ASSERT_EQ(table_accepts(core, s), expected) << c.name << " core-merged, length " << s.size();
      ASSERT_EQ(table_accepts(lalr, s), expected) << c.name << " lalr, length " << s.size();
    });
    EXPECT_GT(accepted, 0u) << c.name;
  }
}

// Every construction keeps the language with unit-reduction inlining on and
// with each switch of the legacy tail and the inlining pass set.
TEST(TableBuild, ConstructionsKeepTheLanguageUnderInliningSwitches) {
  for (const char* variable : {"QUENLOR_DISABLE_UNIT_REDUCTION_INLINING", "QUENLOR_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT",
                               "QUENLOR_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION"}) {
    ScopedEnv set(variable, "1");
    for (const LanguageCase& c : language_cases()) {
      const GrammarDef original = grammar_of(c.rules, c.start, c.terminals);
      GrammarDef normalized = original;
      normalize_dynamic_glr_grammar(normalized.rules, normalized.start);
      for (const char* construction : {"legacy", "core-lac", "lalr"}) {
        const GLRTable table = build_with(normalized, construction);
        for_each_sentence(c.terminals, std::min<std::size_t>(c.max_len, 5), [&](const std::vector<std::uint32_t>& s) {
          if (s.empty()) return;
          ASSERT_EQ(table_accepts(table, s), earley_accepts(original, s))
              << c.name << " " << construction << " with " << variable << ", length " << s.size();
        });
      }
    }
  }
}

// 300 random grammars (fixed seed): every construction accepts what Earley
// accepts, with inlining on and under each switch of the inlining pass and
// the legacy tail; every table passes validate_structure (build_with).
// One to `max_nts` nonterminals over terminals 0 … `terminals` − 1; each
// has a one-terminal rule (so it derives something) and `min_extra` to
// `min_extra` + 2 more rules of up to three random symbols.
GrammarDef random_small_grammar(std::mt19937& rng, std::uint32_t min_extra, std::uint32_t max_nts = 3,
                                std::uint32_t terminals = 2) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const std::uint32_t nts = 1 + pick(max_nts);
  std::vector<Rule> rules;
  for (std::uint32_t nt = 0; nt < nts; ++nt) {
    rules.push_back({nt, {T(pick(terminals))}});
    for (std::uint32_t r = min_extra + pick(3); r > 0; --r) {
      std::vector<Symbol> rhs;
      for (std::uint32_t k = pick(4); k > 0; --k) rhs.push_back(pick(2) ? T(pick(terminals)) : N(pick(nts)));
      rules.push_back({nt, std::move(rhs)});
    }
  }
  return grammar_of(std::move(rules), 0, terminals);
}

TEST(TableBuild, RandomGrammarsKeepTheirLanguageUnderInliningSwitches) {
  // Endless reduction chains run into the visit limit; a lower one keeps
  // those rolled-back builds short.
  ScopedEnv visits("QUENLOR_UNIT_REDUCTION_INLINE_MAX_STACK_VISITS", "20000");
  std::mt19937 rng(45);
  std::vector<GrammarDef> grammars;
  while (grammars.size() < 300) grammars.push_back(random_small_grammar(rng, 0));
  const char* const variables[] = {nullptr, "QUENLOR_DISABLE_UNIT_REDUCTION_INLINING",
                                   "QUENLOR_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT",
                                   "QUENLOR_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION"};
  for (std::size_t i = 0; i < grammars.size(); ++i) {
    const GrammarDef& original = grammars[i];
    GrammarDef normalized = original;
    normalize_dynamic_glr_grammar(normalized.rules, normalized.start);
    std::vector<std::vector<std::uint32_t>> sentences;
    std::vector<bool> expected;
    for_each_sentence(2, 5, [&](const std::vector<std::uint32_t>& s) {
      if (s.empty()) return;
      sentences.push_back(s);
      expected.push_back(earley_accepts(original, s));
    });
    for (const char* variable : variables) {
      std::optional<ScopedEnv> set;
      if (variable) set.emplace(variable, "1");
      for (const char* construction : {"legacy", "core-lac", "lalr"}) {
        const GLRTable table = build_with(normalized, construction);
        for (std::size_t k = 0; k < sentences.size(); ++k) {
          ASSERT_EQ(table_accepts(table, sentences[k]), expected[k])
              << "grammar " << i << " " << construction << " with " << (variable ? variable : "defaults")
              << ", sentence length " << sentences[k].size();
        }
      }
    }
  }
}

// Every item set is the textbook closure of its kernel, in key order: a
// fixed point over an ordered map, against the build's delta closure with
// its ordering by rule and its grouping of successors by symbol. Larger
// random grammars, so that states have many items and successors, over five
// terminals (lookaheads of one word) and over seventy (several words). Every
// fifth grammar has up to sixty nonterminals, so that closures adding few of
// its many rules order them by sorting, the others by reading the rules.
TEST(TableBuild, Lr1ItemSetsAreTheClosuresOfTheirKernels) {
  std::mt19937 rng(9090);
  std::size_t states = 0;
  for (int round = 0; round < 200; ++round) {
    GrammarDef def = random_small_grammar(rng, 2, round % 5 == 1 ? 60 : 8, round % 4 == 0 ? 70 : 5);
    normalize_dynamic_glr_grammar(def.rules, def.start);
    const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(def);
    const build::Lr1ItemSets sets = build::build_lr1_item_sets(g, Settings::read());
    const std::vector<build::RuleSuffixFirst> suffixes = build::rule_suffix_first_sets(g);
    for (std::size_t i = 0; i < sets.sets.size(); ++i, ++states) {
      std::map<build::Item, base::BitSet> closed;
      for (const auto& [core, look] : sets.sets[i]) {
        if (core.dot != 0 || i == 0) closed.emplace(core, look);
        if (i == 0) break;  // the start item alone
      }
      for (bool changed = true; changed;) {
        changed = false;
        for (const auto& [core, look] : std::map<build::Item, base::BitSet>(closed)) {
          const auto& rhs = g.rules[core.rule].rhs;
          if (core.dot >= rhs.size() || rhs[core.dot].is_terminal()) continue;
          base::BitSet offered = suffixes[core.rule].first[core.dot + 1];
          if (suffixes[core.rule].nullable[core.dot + 1]) offered.union_with(look);
          for (std::uint32_t r : g.rules_of(rhs[core.dot].id)) {
            const build::Item added{r, 0, static_cast<std::uint32_t>(g.rules[r].rhs.size())};
            auto [at, fresh] = closed.try_emplace(added, base::BitSet(offered.len()));
            changed |= at->second.union_with_changed(offered) || fresh;
          }
        }
      }
      const build::Lr1ItemSet expected(closed.begin(), closed.end());
      ASSERT_EQ(sets.sets[i], expected) << "round " << round << ", state " << i;
      std::set<Symbol> after;
      for (const auto& [core, look] : expected) {
        const auto& rhs = g.rules[core.rule].rhs;
        if (core.dot < rhs.size()) after.insert(rhs[core.dot]);
      }
      std::set<Symbol> taken;
      for (const auto& [symbol, record] : sets.transitions[i]) taken.insert(symbol);
      ASSERT_EQ(taken, after) << "round " << round << ", state " << i;
    }
  }
  EXPECT_GT(states, 2000u);
}

// A right-hand side may name the end of input; its successor group is its
// own, apart from every terminal's and nonterminal's.
TEST(TableBuild, Lr1SuccessorsOverTheEndOfInput) {
  std::vector<Rule> rules;
  rules.push_back({0, {T(0), T(kEndOfInput)}});
  rules.push_back({0, {T(0), N(1)}});
  rules.push_back({1, {T(1)}});
  const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(grammar_of(std::move(rules), 0, 2));
  const build::Lr1ItemSets sets = build::build_lr1_item_sets(g, Settings::read());
  bool end_taken = false;
  for (const auto& row : sets.transitions) {
    std::set<Symbol> symbols;
    for (const auto& [symbol, record] : row) {
      EXPECT_TRUE(symbols.insert(symbol).second);
      end_taken |= symbol.is_terminal() && symbol.id == kEndOfInput;
    }
  }
  EXPECT_TRUE(end_taken);
}

// Core-merged tables share states between stack contexts, which is where
// inlining a reduction by the move of only some contexts loses sentences:
// larger random grammars over three terminals, against Earley.
TEST(TableBuild, RandomGrammarsKeepTheirLanguageInCoreMergedTables) {
  ScopedEnv visits("QUENLOR_UNIT_REDUCTION_INLINE_MAX_STACK_VISITS", "20000");
  std::mt19937 rng(4646);
  for (int round = 0; round < 300; ++round) {
    const GrammarDef original = random_small_grammar(rng, 1, 6, 3);
    GrammarDef normalized = original;
    normalize_dynamic_glr_grammar(normalized.rules, normalized.start);
    const GLRTable table = build_with(normalized, "core-lac");
    for_each_sentence(3, 5, [&](const std::vector<std::uint32_t>& s) {
      if (s.empty()) return;
      ASSERT_EQ(table_accepts(table, s), earley_accepts(original, s)) << "round " << round << ", length " << s.size();
    });
  }
}

// The suffix quotient rewrites few random legacy tables, so the sweep above
// barely reaches it: here only grammars whose table it changes count, and
// both tables must accept exactly what the Earley recognizer accepts.
TEST(TableBuild, SuffixQuotientKeepsTheLanguageWhereItRewrites) {
  ScopedEnv visits("QUENLOR_UNIT_REDUCTION_INLINE_MAX_STACK_VISITS", "20000");
  std::mt19937 rng(4545);
  int rewritten = 0;
  for (int round = 0; round < 300; ++round) {
    const GrammarDef original = random_small_grammar(rng, 1);
    GrammarDef normalized = original;
    normalize_dynamic_glr_grammar(normalized.rules, normalized.start);
    const GLRTable with = build_with(normalized, "legacy");
    const GLRTable without = [&] {
      ScopedEnv off("QUENLOR_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT", "1");
      return build_with(normalized, "legacy");
    }();
    if (with.to_plain_bytes() == without.to_plain_bytes()) continue;
    ++rewritten;
    for_each_sentence(2, 6, [&](const std::vector<std::uint32_t>& sentence) {
      if (sentence.empty()) return;
      const bool expected = earley_accepts(original, sentence);
      ASSERT_EQ(table_accepts(with, sentence), expected) << "round " << round;
      ASSERT_EQ(table_accepts(without, sentence), expected) << "round " << round;
    });
  }
  EXPECT_GE(rewritten, 5);
}

TEST(TableBuild, SingleTerminalGrammarGivesThreeStates) {
  const GrammarDef g = grammar_of({{0, {T(0)}}}, 0, 1);
  for (const char* construction : {"legacy", "core-lac", "lalr"}) {
    const GLRTable t = build_with(g, construction);
    ASSERT_EQ(t.num_states, 3u) << construction;
    EXPECT_EQ(*t.action[0].get(0), Action::shift(1, false)) << construction;
    EXPECT_EQ(t.goto_[0].get(0)->target, 2u);
    EXPECT_EQ(*t.action[1].get(kEndOfInput), Action::reduce(0, 1)) << construction;
    EXPECT_EQ(*t.action[2].get(kEndOfInput), Action::accept()) << construction;
    EXPECT_EQ(t.advance.size(), 3u);
    EXPECT_EQ(t.guarded_shift_index.size(), 3u);
  }
}

TEST(TableBuild, ReplaceTransitionsShortenReductions) {
  // A -> a b c reached alone reduces with pop length 1.
  const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(grammar_of({{0, {T(0), T(1), T(2)}}}, 0, 3));
  const build::Lr1ItemSets sets = build::build_lr1_item_sets(g, Settings::read());
  ASSERT_EQ(sets.sets.size(), 5u);
  EXPECT_FALSE(sets.transitions[0].at(T(0)).replace);
  const std::uint32_t after_a = sets.transitions[0].at(T(0)).target;
  const auto& after_b = sets.transitions[after_a].at(T(1));
  EXPECT_TRUE(after_b.replace);
  EXPECT_EQ(sets.sets[after_b.target][0].first, (build::Item{1, 2, 2}));
  const GLRTable t = build::build_lr1_table(g, sets, Settings::read());
  const std::uint32_t after_c = sets.transitions[after_b.target].at(T(2)).target;
  EXPECT_EQ(*t.action[after_c].get(kEndOfInput), Action::reduce(0, 1));

  // Both LR(0) routines give the same automaton.
  const build::Lr0Automaton flat = build::build_lr0_item_sets_flat(g);
  const build::Lr0Automaton tree = build::build_lr0_item_sets_tree(g);
  EXPECT_TRUE(flat == tree);
}

TEST(TableBuild, LalrResolvesWhatSlrCannot) {
  const GrammarDef g = grammar_of(language_cases()[0].rules, 0, 3);
  const GLRTable t = build_with(g, "lalr");
  for (const ActionRow& row : t.action) {
    if (const Action* a = row.get(0)) EXPECT_NE(a->kind(), Action::kSplit) << a->debug_string();
  }
  ScopedEnv slr("QUENLOR_LALR_TRY_SLR_FAST_PATH", "off");
  EXPECT_EQ(build_with(g, "lalr").to_plain_bytes(), t.to_plain_bytes());
}

TEST(TableBuild, TablesDoNotDependOnSchedulingOrSwitches) {
  for (const LanguageCase& c : language_cases()) {
    GrammarDef g = grammar_of(c.rules, c.start, c.terminals);
    normalize_dynamic_glr_grammar(g.rules, g.start);
    for (const char* construction : {"legacy", "core-lac", "lalr"}) {
      const auto parallel = build_with(g, construction).to_plain_bytes();
      {
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        EXPECT_EQ(build_with(g, construction).to_plain_bytes(), parallel) << c.name << " " << construction;
      }
      for (const char* var : {"QUENLOR_DISABLE_LR1_PRECLOSURE_REUSE", "QUENLOR_DISABLE_LR1_EMISSION_CACHE",
                              "QUENLOR_DISABLE_FLAT_LR0_KERNELS", "QUENLOR_FORCE_ITERATIVE_ROW_MERGE"}) {
        ScopedEnv env(var, "1");
        EXPECT_EQ(build_with(g, construction).to_plain_bytes(), parallel) << c.name << " " << construction << " " << var;
      }
      // The core-merged table road keeps goto pairs in hash order, so its
      // rows equal the direct road's by content, not byte for byte.
      const GLRTable direct = build_with(g, construction);
      const GLRTable via_table = [&] {
        ScopedEnv table_road("QUENLOR_DISABLE_DIRECT_CORE_TABLE", "1");
        return build_with(g, construction);
      }();
      ASSERT_EQ(via_table.num_states, direct.num_states) << c.name << " " << construction;
      for (std::uint32_t s = 0; s < direct.num_states; ++s) {
        EXPECT_TRUE(optimize::rows_equal(direct.action[s], direct.goto_[s], &direct.advance[s], via_table.action[s],
                                         via_table.goto_[s], &via_table.advance[s]))
            << c.name << " " << construction << " state " << s;
      }
    }
  }
}

// The direct road fills a row that covers many terminals by terminal and a
// narrow one through an ordered map; a task switches to the first for good
// once it meets a wide row. Here the start state is narrow (one shift), the
// keyword states wide (a reduction on every keyword and end of input), so
// both meet in one task, serially, and each must give the canonical rows.
// S -> p X ; X -> X K | K ; K -> k_i (i < 38) | k38 k39 ; terminals: p 40.
TEST(TableBuild, DirectRoadWideAndNarrowRowsMatchTheTableRoad) {
  std::vector<Rule> rules = {{0, {T(40), N(1)}}, {1, {N(1), N(2)}}, {1, {N(2)}}, {2, {T(38), T(39)}}};
  for (std::uint32_t k = 0; k < 38; ++k) rules.push_back({2, {T(k)}});
  // A run of 600 keywords where each may be followed by the next one: every
  // keyword's row reduces on all terminals and shifts its successor, and a
  // task's rows share their cells, so a cell that kept the last row's shift
  // would show in the next row of its task.
  constexpr std::uint32_t kChained = 600;
  std::vector<Rule> chained = {{0, {T(kChained), N(1)}}, {1, {N(1), N(2)}}, {1, {N(2)}}};
  for (std::uint32_t k = 0; k < kChained; ++k) {
    chained.push_back({2, {T(k)}});
    if (k + 1 < kChained) chained.push_back({2, {T(k), T(k + 1)}});
  }
  for (const GrammarDef& g : {grammar_of(rules, 0, 41), grammar_of(chained, 0, kChained + 1)}) {
    const std::uint32_t keywords = g.terminals.size() == 41 ? 38 : kChained;
    for (const bool serial : {true, false}) {
      std::optional<tbb::global_control> one;
      if (serial) one.emplace(tbb::global_control::max_allowed_parallelism, 1);
      const GLRTable direct = build_with(g, "core-lac");
      const GLRTable via_table = [&] {
        ScopedEnv table_road("QUENLOR_DISABLE_DIRECT_CORE_TABLE", "1");
        return build_with(g, "core-lac");
      }();
      ASSERT_EQ(via_table.num_states, direct.num_states);
      std::size_t wide = 0;
      for (std::uint32_t s = 0; s < direct.num_states; ++s) {
        wide += direct.action[s].entry_count() >= keywords + 1;
        EXPECT_TRUE(optimize::rows_equal(direct.action[s], direct.goto_[s], &direct.advance[s], via_table.action[s],
                                         via_table.goto_[s], &via_table.advance[s]))
            << "state " << s << " of " << keywords << (serial ? " serial" : "");
      }
      EXPECT_GE(wide, keywords);
      EXPECT_EQ(direct.action[0].entry_count(), 1u);
    }
  }
}

TEST(TableBuild, PlainFormRoundTripsABuiltTable) {
  GrammarDef g = grammar_of(language_cases()[6].rules, 0, 5);
  const GLRTable t = build_with(g, "legacy");
  const auto bytes = t.to_plain_bytes();
  base::RecordReader in(bytes);
  auto back = GLRTable::read_plain(in);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->to_plain_bytes(), bytes);
  EXPECT_TRUE(back->unconditional_advance.empty());
}

// Table construction's switches each keep their own rule: which words, which
// trimming, which default.
TEST(TableBuild, SwitchRules) {
  struct Case {
    const char* value;  // nullptr: unset
    bool slr;           // off only for 0/no/off/false
    bool early_quotient;  // truthy, on when unset
    bool row_detail;    // exactly "1"
    std::uint32_t same_core;  // number fitting 32 bits, 4096 otherwise
  };
  for (const Case& c : std::vector<Case>{{nullptr, true, true, false, 4096},
                                         {"", true, false, false, 4096},
                                         {" OFF ", false, false, false, 4096},
                                         {" 1 ", true, true, false, 1},
                                         {"1", true, true, true, 1},
                                         {"+0", true, false, false, 0},
                                         {"4294967296", true, false, false, 4096}}) {
    test_support::ScopedEnvs set;
    for (const char* name : {"QUENLOR_LALR_TRY_SLR_FAST_PATH", "QUENLOR_LALR_EARLY_IDENTITY_QUOTIENT",
                             "QUENLOR_PROFILE_GLR_ROW_MERGE_DETAIL", "QUENLOR_SAME_CORE_MAX_PRE_MERGE_STATES"}) {
      if (c.value) set.set(name, c.value);
    }
    const std::string shown = c.value ? c.value : "<unset>";
    EXPECT_EQ(Settings::read().slr_fast_path, c.slr) << shown;
    EXPECT_EQ(Settings::read().lalr_early_identity_quotient, c.early_quotient) << shown;
    EXPECT_EQ(Settings::read().row_merge_detail_profile, c.row_detail) << shown;
    EXPECT_EQ(Settings::read().same_core_max_pre_merge_states, c.same_core) << shown;
  }
}

TEST(TableBuild, OverrideAndPolicy) {
  struct Case {
    const char* value;
    std::optional<GlrTableConstruction> expected;
  };
  for (const Case& c : std::vector<Case>{{" Row-Bisim ", GlrTableConstruction::LegacyRowBisim},
                                         {"LALR", GlrTableConstruction::Lalr},
                                         {"core-lac", GlrTableConstruction::ExperimentalCoreMerged},
                                         {"lalr1", std::nullopt},
                                         {"core", std::nullopt}}) {
    ScopedEnv env("QUENLOR_GLR_TABLE_CONSTRUCTION", c.value);
    EXPECT_EQ(Settings::read().construction_override, c.expected) << c.value;
  }
  // 64 rules (rule 0 included), all left-linear, 32 with a leading nonterminal.
  auto left_linear = [](std::uint32_t leading) {
    std::vector<Rule> rules;
    for (std::uint32_t i = 0; i < leading; ++i) rules.push_back({0, {N(0), T(i % 3)}});
    while (rules.size() < 63) rules.push_back({0, {T(static_cast<std::uint32_t>(rules.size() % 3))}});
    return grammar_of(rules, 0, 3);
  };
  EXPECT_EQ(GLRTable::build_executable_with_default_construction(left_linear(32), GlrTableConstruction::ExperimentalCoreMerged).construction,
            GlrTableConstruction::LegacyRowBisim);
  EXPECT_EQ(GLRTable::build_executable_with_default_construction(left_linear(31), GlrTableConstruction::ExperimentalCoreMerged).construction,
            GlrTableConstruction::ExperimentalCoreMerged);
}

TEST(TableBuild, NoRulesAndResourceLimits) {
  GrammarDef regular = grammar_of({}, 0, 1);
  regular.direct_regular_automaton = grammar::DirectRegularAutomaton{};
  try {
    GLRTable::build_executable_with_default_construction(regular, GlrTableConstruction::Lalr);
    FAIL();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_STREQ(e.what(), "QUENLOR_GLR_TABLE_CONSTRUCTION requested an LR table builder, but this grammar has only a "
                           "direct-regular representation and no CFG rules");
  }
  const GrammarDef g = grammar_of(language_cases()[6].rules, 0, 5);
  {
    ScopedEnv limit(build::kLr1MaxStatesVar, "5");
    EXPECT_THROW(GLRTable::build_executable_with_default_construction(g, GlrTableConstruction::LegacyRowBisim),
                 CompilationResourceLimit);
  }
  {
    ScopedEnv limit(build::kLr1MaxItemsVar, "40");
    EXPECT_THROW(GLRTable::build_executable_with_default_construction(g, GlrTableConstruction::ExperimentalCoreMerged),
                 CompilationResourceLimit);
  }
  // The item sets' search work is bounded apart from what they keep, and the
  // refusal is the same however the frontiers were scheduled.
  for (const char* visits : {"1", "60"}) {
    ScopedEnv limit(build::kLr1MaxWorkVar, visits);
    try {
      GLRTable::build_executable_with_default_construction(g, GlrTableConstruction::ExperimentalCoreMerged);
      ADD_FAILURE() << visits;
    } catch (const CompilationResourceLimit& e) {
      EXPECT_EQ(std::string(e.what()), std::string("canonical LR(1) item sets exceed ") + visits +
                                           " item visits (QUENLOR_LR1_ITEM_SETS_MAX_WORK)");
    }
  }
  // The rule count is refused before any closure, and a grammar of exactly
  // the limit still builds.
  std::uint64_t rules = 0;
  {
    ScopedEnv limit(build::kLr1MaxRulesVar, "1");
    try {
      GLRTable::build_executable_with_default_construction(g, GlrTableConstruction::LegacyRowBisim);
      ADD_FAILURE();
    } catch (const CompilationResourceLimit& e) {
      const std::string what = e.what();
      const std::string head = "canonical LR(1) item sets refuse a grammar of ";
      ASSERT_TRUE(what.starts_with(head)) << what;
      ASSERT_TRUE(what.ends_with(" rules, above the limit 1 (QUENLOR_LR1_ITEM_SETS_MAX_RULES)")) << what;
      rules = std::stoull(what.substr(head.size()));
    }
  }
  ASSERT_GT(rules, 1u);
  {
    ScopedEnv limit(build::kLr1MaxRulesVar, std::to_string(rules - 1));
    EXPECT_THROW(GLRTable::build_executable_with_default_construction(g, GlrTableConstruction::ExperimentalCoreMerged),
                 CompilationResourceLimit);
  }
  {
    ScopedEnv limit(build::kLr1MaxRulesVar, std::to_string(rules));
    EXPECT_NO_THROW(GLRTable::build_executable_with_default_construction(g, GlrTableConstruction::LegacyRowBisim));
  }
  // The LALR cell limit holds on the FOLLOW-set road and on the LALR(1) one.
  for (const char* slr : {"on", "off"}) {
    ScopedEnv fast_path("QUENLOR_LALR_TRY_SLR_FAST_PATH", slr);
    ScopedEnv limit(build::kLalrMaxCellsVar, "3");
    try {
      GLRTable::build_executable_with_default_construction(g, GlrTableConstruction::Lalr);
      ADD_FAILURE() << slr;
    } catch (const CompilationResourceLimit& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("LALR table exceeds 3 action cells at LR(0) state 0 of ")) << e.what();
      EXPECT_TRUE(std::string(e.what()).ends_with(" (QUENLOR_LALR_TABLE_MAX_CELLS)")) << e.what();
    }
  }
}

// S -> "{" "}" | "{" F "}" | "{" R_k "}" | "{" R_k "," F "}", R_k -> a_k |
// R_i b_k (i < k), F -> x | F "," x: the prefix chain of an open object with
// n optional properties (a_k its first pair, b_k its pair after another).
GrammarDef prefix_chain(std::uint32_t n) {
  const std::uint32_t open = 2 * n, close = open + 1, comma = open + 2, x = open + 3, f = n + 1;
  std::vector<Rule> rules{{0, {T(open), T(close)}}, {0, {T(open), N(f), T(close)}}, {f, {T(x)}},
                          {f, {N(f), T(comma), T(x)}}};
  for (std::uint32_t k = 1; k <= n; ++k) {
    rules.push_back({0, {T(open), N(k), T(close)}});
    rules.push_back({0, {T(open), N(k), T(comma), N(f), T(close)}});
    rules.push_back({k, {T(k - 1)}});
    for (std::uint32_t i = 1; i < k; ++i) rules.push_back({k, {N(i), T(n + k - 1)}});
  }
  return grammar_of(rules, 0, x + 1);
}

// A textbook LR(0) construction over ordered sets, with the same `replace`
// rule and numbering (breadth first, successors by ascending symbol).
struct ReferenceLr0 {
  std::vector<std::vector<build::Item>> kernels, closures;
  std::vector<std::vector<build::Lr0Transition>> transitions;
};

ReferenceLr0 reference_lr0(const AnalyzedGrammar& g) {
  using Kernel = std::vector<build::Item>;
  auto length = [&](std::uint32_t r) { return static_cast<std::uint32_t>(g.rules[r].rhs.size()); };
  auto closure = [&](const Kernel& kernel) {
    std::set<build::Item> out(kernel.begin(), kernel.end());
    for (bool grew = true; grew;) {
      grew = false;
      for (const build::Item& item : std::vector<build::Item>(out.begin(), out.end())) {
        if (item.dot == length(item.rule) || !g.rules[item.rule].rhs[item.dot].is_nonterminal()) continue;
        for (std::uint32_t r : g.rules_of(g.rules[item.rule].rhs[item.dot].id)) grew |= out.insert({r, 0, length(r)}).second;
      }
    }
    return Kernel(out.begin(), out.end());
  };
  ReferenceLr0 ref;
  std::map<Kernel, std::uint32_t> ids;
  auto state_of = [&](const Kernel& kernel) {
    auto [it, added] = ids.try_emplace(kernel, static_cast<std::uint32_t>(ref.kernels.size()));
    if (added) {
      ref.kernels.push_back(kernel);
      ref.closures.push_back(closure(kernel));
    }
    return it->second;
  };
  state_of({{0, 0, length(0)}});
  for (std::size_t s = 0; s < ref.kernels.size(); ++s) {
    std::map<Symbol, std::set<build::Item>> groups;
    for (const build::Item& item : ref.closures[s]) {
      if (item.dot < length(item.rule)) groups[g.rules[item.rule].rhs[item.dot]].insert({item.rule, item.dot + 1, item.stack_depth});
    }
    std::vector<build::Lr0Transition> row;
    for (const auto& [symbol, group] : groups) {
      const bool replace = std::none_of(group.begin(), group.end(), [](const build::Item& i) { return i.dot == 1; });
      std::set<build::Item> kernel;
      for (build::Item i : group) {
        if (replace && i.stack_depth > 0) --i.stack_depth;
        kernel.insert(i);
      }
      row.push_back({symbol, {state_of(Kernel(kernel.begin(), kernel.end())), replace, false}});
    }
    ref.transitions.push_back(std::move(row));
  }
  return ref;
}

// Random grammars: some nonterminals without rules, empty rules, the end
// of input inside a right-hand side, nonterminals named only on the right.
std::vector<GrammarDef> random_lr0_grammars() {
  std::mt19937 rng(17);
  std::vector<GrammarDef> out;
  for (int round = 0; round < 60; ++round) {
    const std::uint32_t nonterminals = 2 + rng() % 6, terminals = 1 + rng() % 4;
    std::vector<Rule> rules;
    const std::uint32_t count = 2 + rng() % 12;
    for (std::uint32_t r = 0; r < count; ++r) {
      Rule rule{static_cast<std::uint32_t>(rng() % (nonterminals - 1)), {}};
      for (std::uint32_t len = rng() % 5, i = 0; i < len; ++i) {
        const std::uint32_t pick = rng() % 16;
        rule.rhs.push_back(pick == 0   ? T(kEndOfInput)
                           : pick < 8 ? T(rng() % terminals)
                                      : N(rng() % nonterminals));
      }
      rules.push_back(std::move(rule));
    }
    out.push_back(grammar_of(std::move(rules), 0, terminals));
  }
  return out;
}

// The cell limit counts the cells of a build that fills every state's
// shifts: a twin's shift cells count, though its maps stay empty.
TEST(TableBuild, LalrCellLimitCountsTwinShifts) {
  // S -> A | D; A -> p y | q y; D -> p B | q B; B -> y t: the states after
  // "p y" and "q y" are twins that shift t.
  const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(grammar_of(
      {{0, {N(1)}}, {0, {N(2)}}, {1, {T(0), T(2)}}, {1, {T(1), T(2)}}, {2, {T(0), N(3)}}, {2, {T(1), N(3)}},
       {3, {T(2), T(3)}}},
      0, 4));
  const build::Lr0Automaton lr0 = build::build_lr0_item_sets_flat(g);
  const std::vector<std::uint32_t> twins = build::slr_row_twins(g, lr0);
  std::size_t twin_shifts = 0;
  for (std::uint32_t s = 0; s < lr0.size(); ++s) {
    if (twins[s] == s) continue;
    for (const build::Lr0Transition& t : lr0.transitions(s)) twin_shifts += t.symbol.is_terminal();
  }
  ASSERT_GT(twin_shifts, 0u);
  build::PendingTables all = build::initialize_pending_and_goto(lr0);
  build::add_completed_lr0_reductions(g, lr0, nullptr, &twins, all.pending, ~std::uint64_t{0});
  std::uint64_t cells = 0;
  for (const build::PendingMap& map : all.pending) cells += map.size();
  for (const std::uint64_t limit : {cells, cells - 1}) {
    ScopedEnv cell_limit(build::kLalrMaxCellsVar, std::to_string(limit).c_str());
    if (limit == cells) {
      EXPECT_NO_THROW(build::build_lalr_table_impl(g, true, Settings::read()));
    } else {
      EXPECT_THROW(build::build_lalr_table_impl(g, true, Settings::read()), CompilationResourceLimit);
    }
  }
}

TEST(TableBuild, Lr0AutomatonMatchesATextbookConstruction) {
  std::vector<std::pair<std::string, GrammarDef>> grammars{{"prefix_chain", prefix_chain(12)}};
  for (const LanguageCase& c : language_cases()) grammars.emplace_back(c.name, grammar_of(c.rules, c.start, c.terminals));
  for (GrammarDef& g : random_lr0_grammars()) grammars.emplace_back("random " + std::to_string(grammars.size()), std::move(g));
  std::size_t most_states = 0;
  for (const auto& [name, def] : grammars) {
    const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(def);
    const ReferenceLr0 ref = reference_lr0(g);
    const build::Lr0Automaton flat = build::build_lr0_item_sets_flat(g);
    build::Lr0ClosureWorkspace workspace;
    workspace.stamps.assign(g.rules_by_lhs.size(), 0);
    ASSERT_EQ(flat.size(), ref.kernels.size()) << name;
    most_states = std::max(most_states, flat.size());
    for (std::size_t s = 0; s < flat.size(); ++s) {
      EXPECT_TRUE(std::ranges::equal(flat.kernel(s), ref.kernels[s])) << name << " state " << s;
      EXPECT_TRUE(std::ranges::equal(flat.closure(s), ref.closures[s])) << name << " state " << s;
      EXPECT_TRUE(std::ranges::equal(flat.transitions(s), ref.transitions[s])) << name << " state " << s;
      EXPECT_TRUE(std::ranges::equal(build::lr0_closure_fast(g, ref.kernels[s], workspace), ref.closures[s]));
    }
    EXPECT_TRUE(build::build_lr0_item_sets_tree(g) == flat) << name;
  }
  EXPECT_GT(most_states, 64u);  // past the interner's first growth
}

// Against a reference that builds every state's FOLLOW-set reductions: the
// states the LALR builder skips as twins leave the table byte for byte the
// same, and on the prefix chain they save cells (the build passes a limit
// one below the reference's count).
TEST(TableBuild, LalrTwinStatesLeaveTheTableUnchanged) {
  std::vector<std::pair<std::string, GrammarDef>> grammars{{"prefix_chain", prefix_chain(6)}};
  for (const LanguageCase& c : language_cases()) {
    GrammarDef g = grammar_of(c.rules, c.start, c.terminals);
    normalize_dynamic_glr_grammar(g.rules, g.start);
    grammars.emplace_back(c.name, std::move(g));
  }
  std::size_t compared = 0;
  for (const auto& [name, def] : grammars) {
    const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(def);
    const build::Lr0Automaton lr0 = build::build_lr0_item_sets_flat(g);
    build::PendingTables full = build::initialize_pending_and_goto(lr0);
    build::add_completed_lr0_reductions(g, lr0, nullptr, nullptr, full.pending, ~std::uint64_t{0});
    std::uint64_t cells = 0;
    bool conflict = false;
    for (build::PendingMap& map : full.pending) {
      cells += map.size();
      map.for_each_mut([&](std::uint32_t, build::PendingAction& cell) {
        cell.canonicalize_reduces();
        conflict |= (cell.shift ? 1 : 0) + cell.reduces.size() + (cell.accept ? 1 : 0) > 1;
      });
    }
    if (conflict) {  // the LALR(1) road, which skips no state
      EXPECT_NE(name, "prefix_chain");
      continue;
    }
    ++compared;
    const GLRTable reference = build::finish_table_with_early_identity_quotient(g, std::move(full));
    const std::string limit = name == "prefix_chain" ? std::to_string(cells - 1) : std::to_string(cells);
    ScopedEnv cell_limit(build::kLalrMaxCellsVar, limit.c_str());
    EXPECT_EQ(build::build_lalr_table_impl(g, true, Settings::read()).to_plain_bytes(), reference.to_plain_bytes()) << name;
  }
  EXPECT_GE(compared, 4u);
}

// S -> A_1 x | ... | A_k x; A_i -> t_i: the start state has k + 1 gotos,
// past a goto row's inline capacity and past a first map's 12 buckets.
GrammarDef wide_goto_grammar(std::uint32_t k) {
  std::vector<Rule> rules;
  for (std::uint32_t i = 1; i <= k; ++i) rules.push_back({0, {N(i), T(0)}});
  for (std::uint32_t i = 1; i <= k; ++i) rules.push_back({i, {T(i)}});
  return grammar_of(std::move(rules), 0, k + 1);
}

// The language cases, plain and normalized, and the random LR(0) grammars:
// the grammars a second road of a builder is compared on.
void add_reference_grammars(std::vector<std::pair<std::string, GrammarDef>>& grammars) {
  for (const LanguageCase& c : language_cases()) {
    GrammarDef g = grammar_of(c.rules, c.start, c.terminals);
    grammars.emplace_back(c.name, g);
    normalize_dynamic_glr_grammar(g.rules, g.start);
    grammars.emplace_back(std::string(c.name) + " normalized", std::move(g));
  }
  for (GrammarDef& g : random_lr0_grammars()) grammars.emplace_back("random " + std::to_string(grammars.size()), std::move(g));
}

// The flat pending cells build the table the per-state maps build, byte for
// byte, with and without the early identity quotient, on the SLR and the
// LALR(1) roads, and refuse at the same cell count with the same message.
TEST(TableBuild, FlatPendingCellsMatchThePendingMaps) {
  std::vector<std::pair<std::string, GrammarDef>> grammars{{"prefix_chain", prefix_chain(8)}};
  for (const std::uint32_t k : {4u, 8u, 11u, 12u, 13u, 20u}) grammars.emplace_back("wide " + std::to_string(k), wide_goto_grammar(k));
  add_reference_grammars(grammars);
  Settings lalr1 = Settings::read();
  lalr1.slr_fast_path = false;
  for (const auto& [name, def] : grammars) {
    const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(def);
    for (const bool quotient : {true, false}) {
      for (const Settings& settings : {Settings::read(), lalr1}) {
        EXPECT_EQ(build::build_lalr_table_impl(g, quotient, settings).to_plain_bytes(),
                  build::build_lalr_table_with_pending_maps(g, quotient, settings).to_plain_bytes())
            << name << " quotient=" << quotient << " slr=" << settings.slr_fast_path;
      }
    }
  }
  const AnalyzedGrammar chain = AnalyzedGrammar::from_grammar_def(prefix_chain(8));
  std::size_t refused = 0;
  for (const std::uint64_t limit : {1u, 10u, 40u, 80u, 160u, 1000000u}) {
    Settings settings = Settings::read();
    settings.lalr_table_max_cells = limit;
    std::string flat_error = "none", maps_error = "none";
    try {
      build::build_lalr_table_impl(chain, true, settings);
    } catch (const CompilationResourceLimit& e) {
      flat_error = e.what();
    }
    try {
      build::build_lalr_table_with_pending_maps(chain, true, settings);
    } catch (const CompilationResourceLimit& e) {
      maps_error = e.what();
    }
    EXPECT_EQ(flat_error, maps_error) << "limit " << limit;
    refused += flat_error != "none";
  }
  EXPECT_GE(refused, 2u);
  EXPECT_LT(refused, 6u);
}

// Canonical LR(1) rows built straight from the item sets equal the rows the
// per-state maps finish, form and pair order included: wide rows past the
// inline capacity, conflicts that meet a shift, an accept or repeated
// reductions, and the end of input named by a right-hand side.
TEST(TableBuild, Lr1DirectRowsMatchThePendingMaps) {
  std::vector<std::pair<std::string, GrammarDef>> grammars{{"prefix_chain", prefix_chain(8)}};
  for (const std::uint32_t k : {8u, 12u, 20u}) grammars.emplace_back("wide " + std::to_string(k), wide_goto_grammar(k));
  grammars.emplace_back("end of input", grammar_of({{0, {T(0), T(kEndOfInput)}}, {0, {T(0), N(1)}}, {1, {T(1)}}}, 0, 2));
  add_reference_grammars(grammars);
  std::size_t splits = 0, sorted_rows = 0;
  for (const auto& [name, def] : grammars) {
    const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(def);
    const build::Lr1ItemSets sets = build::build_lr1_item_sets(g, Settings::read());
    const GLRTable direct = build::build_lr1_table(g, sets, Settings::read());
    const GLRTable maps = build::build_lr1_table_with_pending_maps(g, sets);
    ASSERT_EQ(direct.num_states, maps.num_states) << name;
    EXPECT_EQ(direct.to_plain_bytes(), maps.to_plain_bytes()) << name;
    for (std::uint32_t s = 0; s < direct.num_states; ++s) {
      ASSERT_EQ(direct.action[s].debug_string(), maps.action[s].debug_string()) << name << " state " << s;
      ASSERT_EQ(direct.action[s].sparse()->form(), maps.action[s].sparse()->form()) << name << " state " << s;
      ASSERT_EQ(direct.goto_[s].form(), maps.goto_[s].form()) << name << " state " << s;
      const auto pairs = [](const GotoRow& row) {
        std::vector<GotoRow::Entry> out;
        for (const auto& e : row) out.push_back(e);
        return out;
      };
      ASSERT_EQ(pairs(direct.goto_[s]), pairs(maps.goto_[s])) << name << " state " << s;
      sorted_rows += direct.action[s].sparse()->form() == ActionRow::Sparse::Form::Sorted;
      for (auto [t, a] : direct.action[s]) splits += a->kind() == Action::kSplit;
    }
  }
  EXPECT_GT(splits, 0u);
  EXPECT_GT(sorted_rows, 0u);
}

TEST(TableBuild, PendingCellsFinish) {
  build::PendingAction twice{{{3, 2}, {3, 2}}, std::nullopt, false};
  EXPECT_EQ(std::move(twice).finish(), Action::reduce(3, 2));
  build::PendingAction many{{{5, 2}, {3, 1}, {5, 1}, {3, 1}}, std::nullopt, false};
  EXPECT_EQ(std::move(many).finish(), Action::split(std::nullopt, {{3, 1}, {5, 1}, {5, 2}}, false));
  EXPECT_EQ((build::PendingAction{{}, std::nullopt, true}.finish()), Action::accept());
  EXPECT_EQ((build::PendingAction{{}, ShiftTarget{4, true}, true}.finish()), Action::split(ShiftTarget{4, true}, {}, true));
  EXPECT_EQ((build::PendingAction{{}, ShiftTarget{4, true}, false}.finish()), Action::shift(4, true));
  EXPECT_THROW(build::PendingAction{}.finish(), InternalInvariantViolation);
}

GLRTable chain_table(std::uint32_t states) { return testing::empty_rows_table(states, 2); }

TEST(TableOptimize, PruneRenumbersSurvivors) {
  GLRTable t = chain_table(5);
  t.action[0].insert(0, Action::shift(1, false));
  t.action[1].insert(0, Action::guarded_stack_shifts({{{{1, {3}}}, 0, {4}}}));
  t.action[2].insert(1, Action::shift(4, false));  // only unreachable 2 refers to 4 this way
  t.forwarded_shifts.insert({2, 1});
  t.forwarded_shifts.insert({4, 0});
  t.rebuild_advance_rows_from_actions();
  const auto map = optimize::prune_unreachable_states_impl(t, true);
  EXPECT_EQ(*map, (std::vector<std::uint32_t>{0, 1, 0xFFFFFFFF, 2, 3}));
  EXPECT_EQ(t.num_states, 4u);
  EXPECT_EQ(*t.action[1].get(0), Action::guarded_stack_shifts({{{{1, {2}}}, 0, {3}}}));
  EXPECT_EQ(t.forwarded_shifts, (ForwardedShifts{{3, 0}}));
  EXPECT_EQ(t.advance.size(), 4u);
  t.validate_structure("pruned");
  const auto bytes = t.to_plain_bytes();
  EXPECT_EQ(optimize::prune_unreachable_states_impl(t, true)->size(), 4u);
  EXPECT_EQ(t.to_plain_bytes(), bytes);
}

TEST(TableOptimize, RowMergeFollowsClassesAcrossIterations) {
  // 1 and 2 shift into 3 and 4, which are equal: both pairs merge, in both variants.
  for (const char* iterative : {"0", "1"}) {
    ScopedEnv env("QUENLOR_FORCE_ITERATIVE_ROW_MERGE", iterative);
    GLRTable t = chain_table(5);
    t.action[0].insert(0, Action::shift(1, false));
    t.action[0].insert(1, Action::shift(2, false));
    t.action[1].insert(0, Action::shift(3, false));
    t.action[2].insert(0, Action::shift(4, false));
    t.action[3].insert(kEndOfInput, Action::accept());
    t.action[4].insert(kEndOfInput, Action::accept());
    t.forwarded_shifts.insert({2, 0});
    optimize::merge_identical_rows(t, Settings::read());
    ASSERT_EQ(t.num_states, 3u) << iterative;
    EXPECT_EQ(*t.action[0].get(1), Action::shift(1, false));
    EXPECT_EQ(*t.action[1].get(0), Action::shift(2, false));
    EXPECT_EQ(t.forwarded_shifts, (ForwardedShifts{{1, 0}}));
  }
}

TEST(TableOptimize, SameCoreMergeKeepsApartWhatDiffers) {
  // States 1 and 2 share a core; 1 and 2 differ in a lookahead reduction, 3
  // and 4 (another core) agree and merge.
  GLRTable t = chain_table(5);
  t.action[0].insert(0, Action::shift(1, false));
  t.action[0].insert(1, Action::shift(2, false));
  t.action[1].insert(0, Action::reduce(1, 1));
  t.action[2].insert(1, Action::reduce(1, 1));
  t.action[3].insert(0, Action::accept());
  t.action[4].insert(0, Action::accept());
  const std::vector<std::vector<build::Item>> keys = {{{0, 0, 1}}, {{1, 1, 1}}, {{1, 1, 1}}, {{2, 1, 1}}, {{2, 1, 1}}};
  const GLRTable merged = optimize::merge_same_core_lr1_states(t, keys, Settings::read());
  EXPECT_EQ(merged.num_states, 4u);
  EXPECT_EQ(*merged.action[1].get(0), Action::reduce(1, 1));
  EXPECT_EQ(*merged.action[2].get(1), Action::reduce(1, 1));
}

}  // namespace
}  // namespace quenlor::glr

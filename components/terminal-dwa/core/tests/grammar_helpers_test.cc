#include "quenlor/terminal_dwa/grammar_helpers.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

#include "grammar_symbols.h"
#include "quenlor/glr/table/glr_table.h"

namespace quenlor::terminal_dwa {
namespace {

using namespace testing::grammar_words;
using Ids = std::vector<std::uint32_t>;

GrammarDef make_grammar(std::uint32_t terminals, std::vector<Rule> rules) {
  GrammarDef g;
  for (std::uint32_t i = 0; i < terminals; ++i) g.terminals.push_back(Terminal::literal(i, std::string(1, 'a' + i)));
  g.rules = std::move(rules);
  return g;
}

std::map<std::uint32_t, Ids> members(const DisallowedFollows& relation) {
  std::map<std::uint32_t, Ids> out;
  for (const auto& [terminal, set] : relation) {
    for (std::uint64_t id : set.iter_ones()) out[terminal].push_back(static_cast<std::uint32_t>(id));
  }
  return out;
}

TEST(FollowSets, RuleCases) {
  // S -> a X b | c a ; X -> d | () ; and S -> ... e at the end: a is followed
  // by d or b (past nullable X) in one place and by the end in the other;
  // e, at the end of the start rule, only by the end of input.
  const GrammarDef g = make_grammar(5, {Rule{0, {t(0), n(1), t(1)}}, Rule{0, {t(2), t(0)}}, Rule{0, {t(4)}},
                                        Rule{1, {t(3)}}, Rule{1, {}}});
  const glr::AnalyzedGrammar a = glr::AnalyzedGrammar::from_grammar_def(g);
  const auto [ever, always] = compute_allowed_follow_sets(a);
  EXPECT_EQ(ever, (FollowSets{{1, 3}, {}, {0}, {1}, {}}));
  // a's two occurrences have disjoint follows; d always meets b.
  EXPECT_EQ(always, (FollowSets{{}, {}, {0}, {1}, {}}));
  EXPECT_EQ(compute_ever_allowed_follows(a), ever);
  EXPECT_EQ(compute_always_allowed_follows(a), always);
  // Every symbol after a nullable: FIRST of it plus FOLLOW of the rule's side.
  const GrammarDef g2 = make_grammar(3, {Rule{0, {n(1), t(2)}}, Rule{1, {t(0), n(2)}}, Rule{2, {t(1)}}, Rule{2, {}}});
  const glr::AnalyzedGrammar a2 = glr::AnalyzedGrammar::from_grammar_def(g2);
  EXPECT_EQ(occurrence_follow_set(a2, 1, g2.rules[1].rhs, 0), (std::set<std::uint32_t>{1, 2}));
  EXPECT_EQ(compute_ever_allowed_follows(a2), (FollowSets{{1, 2}, {2}, {}}));
}

TEST(FollowSets, DirectRegularEpsilonCycle) {
  // 0 -a-> 1; 1 <-> 2 by epsilon, 2 -> 3 by epsilon; 1 reads b, 2 reads c,
  // 3 reads d; the b, c and d edges lead to state 4, which reads nothing.
  DirectRegularAutomaton automaton;
  automaton.states.resize(5);
  automaton.start_states = {0};
  automaton.states[0].transitions[0] = {1};
  automaton.states[1].epsilons = {2};
  automaton.states[2].epsilons = {1, 3};
  automaton.states[1].transitions[1] = {4};
  automaton.states[2].transitions[2] = {4};
  automaton.states[3].transitions[3] = {4, 9};  // a target out of range is skipped
  automaton.states[4].is_accepting = true;
  glr::AnalyzedGrammar a;
  a.num_terminals = 4;
  a.direct_regular_automaton = automaton;
  const auto pair = direct_regular_follow_sets(a);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first, (FollowSets{{1, 2, 3}, {}, {}, {}}));
  EXPECT_EQ(pair->second, (FollowSets{{1, 2, 3}, {}, {}, {}}));
  EXPECT_EQ(compute_ever_allowed_follows(a), pair->first);
  // A second a-edge into state 3 narrows what always follows a.
  a.direct_regular_automaton->states[0].transitions[0] = {1, 3};
  EXPECT_EQ(compute_always_allowed_follows(a), (FollowSets{{3}, {}, {}, {}}));
  EXPECT_EQ(compute_ever_allowed_follows(a), (FollowSets{{1, 2, 3}, {}, {}, {}}));
}

TEST(FollowSets, IgnoreTransparent) {
  const DisallowedFollows relation{{5, base::BitSet::from_sparse_u32(10, Ids{7})},
                                   {7, base::BitSet::from_sparse_u32(10, Ids{5, 9})}};
  EXPECT_EQ(members(ignore_transparent_disallowed_follows(relation, 5)), (std::map<std::uint32_t, Ids>{{7, {9}}}));
  EXPECT_EQ(members(ignore_transparent_disallowed_follows(relation, 9)),
            (std::map<std::uint32_t, Ids>{{5, {7}}, {7, {5}}}));
  // 7 loses its only member and disappears.
  EXPECT_EQ(members(ignore_transparent_disallowed_follows({{7, base::BitSet::from_sparse_u32(10, Ids{5})}}, 5)),
            (std::map<std::uint32_t, Ids>{}));
  EXPECT_EQ(members(ignore_transparent_disallowed_follows(relation, std::nullopt)), members(relation));
}

glr::GLRTable table_with_rows(std::uint32_t terminals, const std::vector<Ids>& rows) {
  glr::GLRTable table;
  table.num_terminals = terminals;
  for (const Ids& row : rows) {
    std::vector<std::pair<std::uint32_t, glr::Action>> entries;
    for (std::uint32_t id : row) entries.push_back({id, glr::Action::shift(0, false)});
    table.action.push_back(glr::ActionRow::from_pairs(entries));
  }
  return table;
}

TEST(TerminalColoring, Cases) {
  const TerminalColoring example = compute_terminal_coloring(table_with_rows(3, {{0, 1}, {1, 2}}));
  EXPECT_EQ(example.colors, (Ids{1, 0, 1}));
  EXPECT_EQ(example.num_colors, 2u);
  // Keyless rows (and end-of-input keys) carry nothing.
  const TerminalColoring keyless = compute_terminal_coloring(table_with_rows(3, {{}, {glr::kEndOfInput}}));
  EXPECT_EQ(keyless.colors, (Ids{0, 0, 0}));
  EXPECT_EQ(keyless.num_colors, 1u);
  // A table without action rows (the compact direct-regular table) is
  // coloured from its presence sets; bit T (end of input) carries nothing.
  glr::GLRTable presence_only;
  presence_only.num_terminals = 3;
  for (const Ids& row : {Ids{0, 1}, Ids{1, 2, 3}, Ids{3}}) {
    presence_only.advance.push_back(base::BitSet::from_sparse_u32(4, row));
  }
  EXPECT_EQ(compute_terminal_coloring(presence_only), example);
  EXPECT_EQ(compute_terminal_coloring(table_with_rows(1, {{0}})).colors, (Ids{0}));
  EXPECT_EQ(compute_terminal_coloring(table_with_rows(0, {})).num_colors, 0u);
  EXPECT_EQ(TerminalColoring::identity(0), (TerminalColoring{{}, 0}));
  EXPECT_EQ(TerminalColoring::identity(3), (TerminalColoring{{0, 1, 2}, 3}));
}

// Sentences of up to `max_terminals` terminals, by leftmost derivation over
// sentential forms of bounded length.
std::set<Ids> sentences(const GrammarDef& g, std::size_t max_terminals, std::size_t max_form) {
  std::set<Ids> out;
  std::set<std::vector<Symbol>> seen;
  std::deque<std::vector<Symbol>> queue{{n(g.start)}};
  while (!queue.empty() && seen.size() < 20000) {
    std::vector<Symbol> form = std::move(queue.front());
    queue.pop_front();
    if (!seen.insert(form).second) continue;
    std::size_t k = 0;
    while (k < form.size() && form[k].is_terminal()) ++k;
    if (k > max_terminals) continue;
    if (k == form.size()) {
      Ids ids;
      for (Symbol s : form) ids.push_back(s.id);
      out.insert(ids);
      continue;
    }
    for (const Rule& rule : g.rules) {
      if (rule.lhs != form[k].id) continue;
      std::vector<Symbol> next(form.begin(), form.begin() + k);
      next.insert(next.end(), rule.rhs.begin(), rule.rhs.end());
      next.insert(next.end(), form.begin() + k + 1, form.end());
      if (next.size() <= max_form) queue.push_back(std::move(next));
    }
  }
  return out;
}

TEST(FollowSets, RandomGrammarsAgainstSentences) {
  std::mt19937 rng(62);
  std::size_t pairs = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const std::uint32_t terminals = 2 + rng() % 4, nonterminals = 1 + rng() % 4;
    std::vector<Rule> rules;
    for (std::uint32_t a = 0; a < nonterminals; ++a) {
      // Each nonterminal gets a terminating rule, so the grammar is reduced
      // once unreachable ones are left alone.
      rules.push_back(Rule{a, {t(rng() % terminals)}});
      for (std::uint32_t r = rng() % 3; r > 0; --r) {
        std::vector<Symbol> rhs;
        for (std::uint32_t len = rng() % 4; len > 0; --len) {
          rhs.push_back(rng() % 2 ? t(rng() % terminals) : n(rng() % nonterminals));
        }
        rules.push_back(Rule{a, rhs});
      }
    }
    const GrammarDef g = make_grammar(terminals, rules);
    const glr::AnalyzedGrammar a = glr::AnalyzedGrammar::from_grammar_def(g);
    const auto [ever, always] = compute_allowed_follow_sets(a);
    for (const Ids& sentence : sentences(g, 6, 9)) {
      for (std::size_t i = 0; i + 1 < sentence.size(); ++i) {
        ++pairs;
        const Ids& allowed = ever[sentence[i]];
        EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), sentence[i + 1]))
            << "trial " << trial << ": " << sentence[i + 1] << " after " << sentence[i];
      }
    }
    for (std::uint32_t x = 0; x < terminals; ++x) {
      EXPECT_TRUE(std::includes(ever[x].begin(), ever[x].end(), always[x].begin(), always[x].end()));
    }
    // What always follows a terminal: the intersection of its occurrences'
    // follow sets, taken one occurrence at a time.
    std::vector<std::optional<std::set<std::uint32_t>>> meet(terminals);
    for (const auto& rule : a.rules) {
      for (std::size_t i = 0; i < rule.rhs.size(); ++i) {
        if (!rule.rhs[i].is_terminal()) continue;
        const std::set<std::uint32_t> follow = occurrence_follow_set(a, rule.lhs, rule.rhs, i);
        auto& slot = meet[rule.rhs[i].id];
        if (!slot) slot = follow;
        std::erase_if(*slot, [&](std::uint32_t u) { return !follow.contains(u); });
      }
    }
    for (std::uint32_t x = 0; x < terminals && !a.direct_regular_automaton; ++x) {
      EXPECT_EQ(always[x], meet[x] ? Ids(meet[x]->begin(), meet[x]->end()) : Ids{}) << "trial " << trial;
    }
    const glr::GLRTable table =
        glr::GLRTable::build_executable_with_default_construction(g, glr::GlrTableConstruction::LegacyRowBisim);
    const TerminalColoring coloring = compute_terminal_coloring(table);
    ASSERT_EQ(coloring.colors.size(), terminals);
    for (const glr::ActionRow& row : table.action) {
      std::map<std::uint32_t, std::uint32_t> owner;
      for (const auto& [terminal, action] : row) {
        if (terminal >= terminals) continue;
        EXPECT_LT(coloring.colors[terminal], coloring.num_colors);
        auto [it, fresh] = owner.emplace(coloring.colors[terminal], terminal);
        EXPECT_TRUE(fresh || it->second == terminal) << "trial " << trial;
      }
    }
  }
  EXPECT_GT(pairs, 1000u);
}

}  // namespace
}  // namespace quenlor::terminal_dwa

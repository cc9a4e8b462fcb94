// The provider step against the plain step: tables placed side by side
// behind one provider step exactly like each table alone, through the
// wrapper for closed stacks, through the flattened table and under every
// policy; then the edge cases of the providers, the flat table, the
// admission queries, the control closure and the reduction prefix.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "glr/parser/engine.h"
#include "parser_test_util.h"
#include "provider_test_util.h"
#include "quenlor/glr/parser/provider_table.h"
#include "quenlor/glr/parser/provider_traversal.h"
#include "quenlor/glr/table/compose.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/thrown_message.h"

namespace quenlor::glr::parser_provider_test {

using testing::make_table;
using testing::N;
using testing::T;
using testing::TableCells;
using testing::Values;
using testing::check_side_by_side;
using testing::kPolicies;
using testing::Placed;
using testing::Provider;
using testing::text;

// Grammar tables next to the random ones: nesting, expressions with
// precedence, nullable parts and an ambiguous pair recursion.
std::vector<GLRTable> grammar_tables() {
  std::vector<GLRTable> out;
  const std::vector<testing::TestGrammar> grammars = {
      testing::test_grammar({{0, {T(0), N(0), T(1)}}, {0, {T(2)}}}, "()a"),
      testing::test_grammar({{0, {N(0), T(0), N(1)}}, {0, {N(1)}}, {1, {N(1), T(1), N(2)}}, {1, {N(2)}},
                             {2, {T(2), N(0), T(3)}}, {2, {T(4)}}},
                            "+*()a"),
      testing::test_grammar({{0, {N(1), N(2), T(2)}}, {0, {T(3), N(0), T(4), N(0)}}, {1, {T(0)}}, {1, {}},
                             {2, {N(1), T(1)}}, {2, {}}},
                            "abd()"),
      testing::test_grammar({{0, {N(0), N(0)}}, {0, {T(0)}}}, "a"),
  };
  for (const auto& g : grammars) {
    for (const char* construction : {"legacy", "lalr", "core-lac"}) out.push_back(testing::build_table(g.def, construction));
  }
  return out;
}

TEST(ParserProvider, SideBySideTablesStepLikeEachTable) {
  testing::RandomTables random(113);
  std::mt19937 rng(113);
  const std::vector<GLRTable> grammars = grammar_tables();
  std::size_t compared = 0;
  for (int round = 0; round < 120; ++round) {
    std::vector<GLRTable> tables;
    const std::uint32_t count = 1 + random.pick(4);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (random.coin(30)) {
        tables.push_back(grammars[random.pick(grammars.size())]);
      } else {
        const std::uint32_t states = 4 + random.pick(8);
        tables.push_back(random.table(states, 1 + random.pick(3), 1 + random.pick(3)));
      }
    }
    const Placed placed(std::move(tables));
    check_side_by_side(placed, rng, random, compared);
    if (HasFailure()) return;
  }
  EXPECT_GT(compared, 5000u);
}

// ---- Links: a parent's slot terminal stands for a child grammar; after
// control closure the composed parser admits and accepts what the inlined
// grammar does (Earley on the grammar with the slot replaced by the child's
// start).

struct LinkCase {
  const char* name;
  std::vector<grammar::Rule> parent;
  std::uint32_t parent_terminals;
  std::vector<std::uint32_t> slots;
  std::vector<grammar::Rule> child;
  std::uint32_t child_terminals;
  bool child_nullable;
  // The child's root goto from its start replaces the start: the finished
  // child occupies one entry.
  bool replacing_root = false;
};

void replace_root_goto(GLRTable& child) {
  const std::uint32_t root = child.rules[0].rhs[0].id;
  std::vector<GotoRow::Entry> entries;
  for (const auto& [nt, go] : child.goto_[0]) entries.emplace_back(nt, GotoTarget{go.target, go.replace || nt == root});
  child.goto_[0] = GotoRow::from_iter(entries);
}

std::uint32_t nonterminal_count(const std::vector<grammar::Rule>& rules) {
  std::uint32_t n = 0;
  for (const auto& r : rules) n = std::max(n, r.lhs + 1);
  return n;
}

testing::TestGrammar grammar_over(std::vector<grammar::Rule> rules, std::uint32_t terminals) {
  std::string alphabet;
  for (std::uint32_t t = 0; t < terminals; ++t) alphabet.push_back(static_cast<char>('A' + t));
  return testing::test_grammar(std::move(rules), alphabet);
}

grammar::GrammarDef inlined(const LinkCase& c) {
  const std::uint32_t np = nonterminal_count(c.parent);
  std::vector<grammar::Rule> rules;
  for (grammar::Rule r : c.parent) {
    for (auto& sym : r.rhs) {
      if (sym.is_terminal() && std::count(c.slots.begin(), c.slots.end(), sym.id)) sym = N(np);
    }
    rules.push_back(std::move(r));
  }
  for (grammar::Rule r : c.child) {
    r.lhs += np;
    for (auto& sym : r.rhs) sym = sym.is_terminal() ? T(sym.id + c.parent_terminals) : N(sym.id + np);
    rules.push_back(std::move(r));
  }
  return grammar_over(std::move(rules), c.parent_terminals + c.child_terminals).def;
}

TEST(ParserProvider, LinkedChildrenAnswerLikeTheInlinedGrammar) {
  // Parent: S -> a X b | S c X | d, X the slot (terminal 4); with a second
  // slot Y (5): S -> a X b | Y c X | d.
  const std::vector<grammar::Rule> one_slot = {{0, {T(0), T(4), T(1)}}, {0, {N(0), T(2), T(4)}}, {0, {T(3)}}};
  const std::vector<grammar::Rule> two_slots = {{0, {T(0), T(4), T(1)}}, {0, {T(5), T(2), T(4)}}, {0, {T(3)}}};
  // Children: C -> ( C ) | x; C -> x C | (); C -> D; D -> x | ( C ).
  const std::vector<grammar::Rule> nested = {{0, {T(0), N(0), T(1)}}, {0, {T(2)}}};
  const std::vector<grammar::Rule> nullable = {{0, {T(2), N(0)}}, {0, {}}};
  const std::vector<grammar::Rule> unit = {{0, {N(1)}}, {1, {T(2)}}, {1, {T(0), N(0), T(1)}}};
  const std::vector<LinkCase> cases = {
      {"nested", one_slot, 5, {4}, nested, 3, false},
      {"nullable", one_slot, 5, {4}, nullable, 3, true},
      {"two links", two_slots, 6, {4, 5}, nested, 3, false},
      {"unit child", one_slot, 5, {4}, unit, 3, false},
      {"nested, replacing root", one_slot, 5, {4}, nested, 3, false, true},
  };
  std::set<std::uint32_t> return_pops;
  std::size_t prefixes = 0;
  for (const LinkCase& c : cases) {
    const grammar::GrammarDef reference = inlined(c);
    const std::uint32_t all = c.parent_terminals + c.child_terminals;
    for (const char* construction : {"legacy", "lalr", "core-lac"}) {
      std::vector<GLRTable> tables = {testing::build_table(grammar_over(c.parent, c.parent_terminals).def, construction),
                                      testing::build_table(grammar_over(c.child, c.child_terminals).def, construction)};
      if (c.replacing_root) replace_root_goto(tables[1]);
      const auto pop = compose::subgrammar_child_return_pop(tables[1], tables[1].rules);
      ASSERT_TRUE(pop.has_value()) << pop.error();
      return_pops.insert(*pop);
      std::vector<ScopedSubgrammarLink> links;
      for (std::uint32_t slot : c.slots) links.push_back({0, slot, 1, 0, *pop, c.child_nullable});
      const Placed placed(std::move(tables), std::move(links));
      const Provider provider = placed.provider();
      std::vector<std::pair<std::uint32_t, ScopedParserSymbol>> candidates;
      for (std::uint32_t t = 0; t < all; ++t) {
        if (std::count(c.slots.begin(), c.slots.end(), t)) continue;
        candidates.emplace_back(t, t < c.parent_terminals ? scoped::Terminal{0, t}
                                                          : scoped::Terminal{1, t - c.parent_terminals});
      }
      std::vector<ScopedParserSymbol> symbols;
      for (const auto& [t, symbol] : candidates) symbols.push_back(symbol);
      struct Item {
        std::vector<std::uint32_t> prefix;
        ParserGss stacks;
      };
      std::vector<Item> work{{{}, close_provider_control_stacks(provider, testing::graph_of({{0}}))}};
      while (!work.empty()) {
        Item item = std::move(work.back());
        work.pop_back();
        std::string where = std::string(c.name) + " " + construction + " [";
        for (std::uint32_t t : item.prefix) where += std::to_string(t) + " ";
        where += "]";
        std::set<std::uint32_t> expected = testing::earley_next(reference, all, item.prefix);
        const bool finishes = expected.erase(all) > 0 && !item.prefix.empty();
        std::set<std::uint32_t> admitted;
        for_each_admitted_symbol_with_provider(provider, item.stacks, candidates,
                                               [&](std::uint32_t t) { admitted.insert(t); });
        EXPECT_EQ(admitted, expected) << where;
        for (const auto& [t, symbol] : candidates) {
          EXPECT_EQ(stack_may_advance_on_with_provider(provider, item.stacks, symbol), expected.contains(t)) << where;
        }
        EXPECT_EQ(stack_may_advance_on_any_with_provider(provider, item.stacks, std::span<const ScopedParserSymbol>(symbols)),
                  !expected.empty())
            << where;
        const auto first = find_admitted_symbol_with_provider(provider, item.stacks, candidates,
                                                              [](std::uint32_t t) { return t % 2 == 1; });
        std::optional<std::uint32_t> odd;
        for (std::uint32_t t : expected) {
          if (t % 2 == 1 && !odd) odd = t;
        }
        EXPECT_EQ(first, odd) << where;
        EXPECT_EQ(advance_provider_traversal(provider, item.stacks, scoped::Terminal{0, kEndOfInput}, true).accepted,
                  finishes)
            << where;
        if (::testing::Test::HasFailure()) return;
        ++prefixes;
        if (item.prefix.size() == 6) continue;
        for (const auto& [t, symbol] : candidates) {
          ParserGss next = advance_provider_traversal(provider, item.stacks, symbol, false).stacks;
          if (next.is_empty()) continue;
          std::vector<std::uint32_t> longer = item.prefix;
          longer.push_back(t);
          work.push_back({std::move(longer), close_provider_control_stacks(provider, next)});
        }
      }
    }
  }
  EXPECT_EQ(return_pops, (std::set<std::uint32_t>{1, 2}));
  EXPECT_GT(prefixes, 600u);
}

// ---- Providers.

GLRTable cells(std::uint32_t states, std::uint32_t terminals,
               std::vector<std::tuple<std::uint32_t, std::uint32_t, Action>> actions,
               std::vector<std::tuple<std::uint32_t, std::uint32_t, GotoTarget>> gotos = {}) {
  return make_table(TableCells{states, terminals, std::move(actions), std::move(gotos), {}});
}

TEST(ParserProvider, OffsetsOwnersAndErrors) {
  const Placed placed({cells(5, 1, {}), cells(0, 1, {}), cells(3, 1, {})});
  const Provider provider = placed.provider();
  EXPECT_EQ(provider.total_states(), 8u);
  EXPECT_EQ(provider.owner(4), 0u);
  EXPECT_EQ(provider.owner(5), 2u);
  EXPECT_EQ(provider.owner(7), 2u);
  EXPECT_EQ(provider.owner(8), std::nullopt);
  EXPECT_EQ(provider.scoped_state(2, 0), 5u);
  EXPECT_EQ(provider.scoped_state(1, 0), std::nullopt);
  EXPECT_EQ(provider.scoped_state(2, 3), std::nullopt);

  const Placed pair({cells(4, 2, {}), cells(2, 2, {})});
  struct Case {
    std::vector<std::uint32_t> offsets;
    std::vector<ScopedSubgrammarLink> links;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0, 3}, {}, "segmented parser-state offset 1 is 3, expected 4"},
      {{0}, {}, "segmented parser-state offset/component count mismatch"},
      {{0, 4}, {{2, 0, 1, 0, 1, false}}, "link 0 references missing parent component"},
      {{0, 4}, {{0, 0, 1, 0, 1, false}, {0, 0, 5, 0, 1, false}}, "link 1 references missing child component"},
      {{0, 4}, {{0, 2, 1, 0, 1, false}}, "link 0 references an invalid local coordinate"},
      {{0, 4}, {{0, 1, 1, 2, 1, false}}, "link 0 references an invalid local coordinate"},
      {{0, 4}, {{0, 1, 1, 1, 1, false}}, ""},
  };
  for (const Case& c : cases) {
    const auto built = Provider::with_state_offsets(pair.source, c.links, c.offsets);
    EXPECT_EQ(built ? std::string() : built.error(), c.error);
    if (built) EXPECT_EQ(built->total_states(), 6u);
  }
  const GLRTable* missing[] = {&pair.tables[0], nullptr};
  const std::uint32_t offsets[] = {0, 4};
  EXPECT_EQ(Provider::with_state_offsets(ParserTableList{missing, {}}, {}, offsets).error(), "missing parser component 1");

  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> ids;
  std::vector<std::uint32_t> got;
  for (auto [c, n] : {std::pair{1u, 4u}, {0u, 9u}, {1u, 4u}}) got.push_back(*scoped_provider_nonterminal(ids, c, n));
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1, 0}));
}

TEST(ParserProvider, Actions) {
  // Parent (component 0): state 0 shifts its slot 1 to state 1, state 2
  // reduces on it, state 3 has a shift-and-reduce split, state 4 a split
  // that only reduces; its terminal 0 is its ignore terminal. Child
  // (component 1): start 0 nullable, state 1 accepts at the end of input.
  Placed placed({cells(5, 2,
                       {{0, 1, Action::shift(1, false)},
                        {2, 1, Action::reduce(0, 1)},
                        {3, 1, Action::split(ShiftTarget{1, false}, {{0, 1}}, false)},
                        {4, 1, Action::split(std::nullopt, {{0, 1}, {0, 2}}, false)},
                        {1, 0, Action::shift(2, false)}}),
                 cells(2, 1, {{1, kEndOfInput, Action::accept()}, {0, 0, Action::shift(1, false)}})},
                {{0, 1, 1, 0, 2, true}, {0, 1, 1, 1, 1, false}});
  const std::optional<std::uint32_t> ignores[] = {0, std::nullopt};
  placed.source.ignore_terminals = ignores;
  const Provider provider = placed.provider();

  const auto entry = provider.action(0, scoped::Entry{0});
  ASSERT_TRUE(entry);
  const auto& e = std::get<provided::Entry>(entry->kind);
  EXPECT_EQ(std::tuple(e.replace, e.return_state, e.child_start), std::tuple(false, 1u, 5u));
  EXPECT_TRUE(std::holds_alternative<provided::Table>(provider.action(2, scoped::Entry{0})->kind));
  EXPECT_FALSE(provider.action(3, scoped::Entry{0}));  // shift and reduction
  EXPECT_TRUE(std::holds_alternative<provided::Table>(provider.action(4, scoped::Entry{0})->kind));
  EXPECT_FALSE(provider.action(5, scoped::Entry{0}));  // a child state

  // The ignore terminal skips in every parent state; a terminal of another
  // component is nobody's here.
  for (std::uint32_t s = 0; s < 5; ++s) {
    EXPECT_TRUE(std::holds_alternative<provided::Skip>(provider.action(s, scoped::Terminal{0, 0})->kind)) << s;
  }
  EXPECT_FALSE(provider.action(5, scoped::Terminal{0, 0}));
  EXPECT_TRUE(provider.action(5, scoped::Terminal{1, 0}));
  placed.tables[0].skip_terminals.insert(0);  // the parser skips it itself: the row decides
  EXPECT_FALSE(placed.provider().action(0, scoped::Terminal{0, 0}));
  placed.tables[0].skip_terminals.clear();

  // Finish at the nullable start without an end-of-input action pops one;
  // at the accept state it pops the first link's return pop.
  const auto at_start = provider.action(5, scoped::Finish{1});
  EXPECT_EQ(std::get<provided::Finish>(at_start->kind).pop, 1u);
  EXPECT_TRUE(at_start->control_shifts.empty());
  const auto accepting = provider.action(6, scoped::Finish{1});
  EXPECT_EQ(std::get<provided::Finish>(accepting->kind).pop, 2u);
  EXPECT_FALSE(provider.action(6, scoped::Finish{0}));

  // Two links into the child: one finish offered; appended, never cleared.
  ControlSymbols<ScopedParserSymbol> offered = {scoped::Finish{9}};
  provider.control_symbols(6, offered);
  EXPECT_EQ(offered, (ControlSymbols<ScopedParserSymbol>{scoped::Finish{9}, scoped::Finish{1}}));
  offered.clear();
  provider.control_symbols(0, offered);
  EXPECT_EQ(offered, (ControlSymbols<ScopedParserSymbol>{scoped::Entry{0}, scoped::Entry{1}}));

  // A child start that is nullable and accepts: the return pop, and pop 1
  // as the extra alternative.
  Placed both({cells(2, 2, {{0, 1, Action::shift(1, false)}}), cells(1, 1, {{0, kEndOfInput, Action::accept()}})},
              {{0, 1, 1, 0, 2, true}});
  const auto finish = both.provider().action(2, scoped::Finish{1});
  EXPECT_EQ(std::get<provided::Finish>(finish->kind).pop, 2u);
  ASSERT_EQ(finish->control_shifts.size(), 1u);
  EXPECT_EQ(finish->control_shifts[0], (StackShift{1, {}}));

  // Local pushes: nothing to push keeps the graph; a state out of range
  // drops everything.
  const ParserGss g = testing::graph_of({{0}});
  const std::uint32_t fine[] = {1}, bad[] = {1, 2};
  EXPECT_TRUE(provider_push_local_states(provider, 1, g, {}) == g);
  EXPECT_TRUE(testing::same_stacks(provider_push_local_states(provider, 1, g, fine), testing::graph_of({{0, 6}})));
  EXPECT_TRUE(provider_push_local_states(provider, 1, g, bad).is_empty());
  EXPECT_EQ(scoped_symbol_debug_string(scoped::Terminal{1, 4}), "Terminal { component: 1, terminal: 4 }");
}

// ---- The flat table.

TEST(ParserProvider, FlatTable) {
  Placed placed({cells(2, 2, {{0, 0, Action::shift(1, false)}, {0, 1, Action::shift(1, true)}}),
                 cells(1, 1, {{0, kEndOfInput, Action::accept()}})},
                {{0, 0, 1, 0, 2, true}});
  const Provider provider = placed.provider();
  // Runtime terminal 0 stands for both parent terminals: distinct actions.
  const std::vector<RuntimeTerminalSymbols> both = {{scoped::Terminal{0, 0}, scoped::Terminal{0, 1}}};
  EXPECT_EQ(materialize_scoped_provider_table(provider, both, std::nullopt).error(),
            "ordinary terminal 0 has distinct provider actions in state 0");
  // Equal actions merge; a symbol no state answers leaves no entry; the
  // nullable finish that accepts gets a fresh control id.
  const std::vector<RuntimeTerminalSymbols> runtime = {{scoped::Terminal{0, 0}, scoped::Terminal{0, 0}},
                                                       {scoped::Terminal{1, 0}}};
  const auto flat = materialize_scoped_provider_table(provider, runtime, std::nullopt);
  ASSERT_TRUE(flat.has_value()) << flat.error();
  // Controls: Entry {0} from state 0 is id 2, Finish {1} id 3, its extra
  // shift id 4.
  EXPECT_EQ(flat->num_terminals, 5u);
  EXPECT_EQ(flat->control_terminals, (std::set<std::uint32_t>{2, 3, 4}));
  EXPECT_EQ(*flat->action[0].get(0), Action::shift(1, false));
  EXPECT_EQ(flat->action[0].get(1), nullptr);
  EXPECT_EQ(*flat->action[0].get(2), Action::stack_shifts({StackShift{0, {1, 2}}}));
  EXPECT_EQ(*flat->action[2].get(3), Action::stack_shifts({StackShift{2, {}}}));
  EXPECT_EQ(*flat->action[2].get(4), Action::stack_shifts({StackShift{1, {}}}));
  for (std::uint32_t s = 0; s < 3; ++s) EXPECT_EQ(flat->action[s].get(kEndOfInput), nullptr);
  // The finish with its alternative is no ordinary symbol.
  const std::vector<RuntimeTerminalSymbols> finishing = {{scoped::Finish{1}}};
  EXPECT_EQ(materialize_scoped_provider_table(provider, finishing, std::nullopt).error(),
            "ordinary provider symbol Finish { component: 1 } unexpectedly carries extra control stack shifts");
  EXPECT_EQ(materialize_scoped_provider_table(provider, {}, ScopedParserSymbol(scoped::Finish{1})).error(),
            "root completion unexpectedly contains return alternatives");
  // No states: no rows, no controls.
  const Placed none({cells(0, 1, {})});
  const auto empty = materialize_scoped_provider_table(none.provider(), runtime, std::nullopt);
  EXPECT_TRUE(empty->action.empty());
  EXPECT_EQ(empty->num_terminals, 2u);
  EXPECT_TRUE(empty->control_terminals.empty());
}

// ---- Admission queries.

TEST(ParserProvider, AdmissionQueries) {
  // State 0 reduces on terminal 0 into 1, which shifts it; on terminal 1 it
  // reduces into a goto that does not exist; state 2 replaces on terminal 0.
  const Placed placed({cells(4, 3,
                             {{0, 0, Action::reduce(0, 0)}, {0, 1, Action::reduce(1, 0)}, {1, 0, Action::shift(3, false)},
                              {2, 0, Action::shift(3, true)}},
                             {{0, 0, {1, false}}})});
  const Provider provider = placed.provider();
  const ParserGss zero = testing::graph_of({{0}});
  EXPECT_TRUE(stack_may_advance_on_with_provider(provider, zero, scoped::Terminal{0, 0}));
  EXPECT_FALSE(stack_may_advance_on_with_provider(provider, zero, scoped::Terminal{0, 1}));
  EXPECT_FALSE(stack_may_advance_on_with_provider(provider, zero, scoped::Terminal{0, 2}));
  EXPECT_TRUE(stack_may_advance_on_with_provider(provider, testing::graph_of({{2}}), scoped::Terminal{0, 0}));
  EXPECT_FALSE(stack_may_advance_on_with_provider(provider, ParserGss(), scoped::Terminal{0, 0}));
  const ScopedParserSymbol some[] = {scoped::Terminal{0, 1}, scoped::Terminal{0, 0}};
  EXPECT_TRUE(stack_may_advance_on_any_with_provider(provider, zero, std::span<const ScopedParserSymbol>(some)));

  // The predicate runs only on admitted candidates, and the first it
  // accepts is returned.
  const std::pair<std::uint32_t, ScopedParserSymbol> candidates[] = {
      {7, scoped::Terminal{0, 1}}, {8, scoped::Terminal{0, 0}}, {9, scoped::Terminal{0, 0}}, {10, scoped::Terminal{0, 0}}};
  std::vector<std::uint32_t> asked;
  const auto found = find_admitted_symbol_with_provider(provider, zero, std::span(candidates), [&](std::uint32_t v) {
    asked.push_back(v);
    return v == 9;
  });
  EXPECT_EQ(found, 9u);
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{8, 9}));
  std::vector<std::uint32_t> visited;
  for_each_admitted_symbol_with_provider(provider, zero, std::span(candidates), [&](std::uint32_t v) { visited.push_back(v); });
  EXPECT_EQ(visited, (std::vector<std::uint32_t>{8, 9, 10}));
  asked.clear();
  EXPECT_FALSE(find_admitted_symbol_with_provider(provider, ParserGss(), std::span(candidates), [&](std::uint32_t v) {
    asked.push_back(v);
    return true;
  }));
  EXPECT_TRUE(asked.empty());
}

// ---- Control closure.

// A relation provider whose every state offers symbol 0, advancing by a
// caller-given function.
struct FakeRelation {
  using Symbol = std::uint32_t;
  static constexpr bool kHasRelation = true;
  std::function<ParserGss(const ParserGss&)> step;
  ParserGss advance_relation(const ParserGss& gss, std::uint32_t) const { return step(gss); }
  void control_symbols(std::uint32_t, ControlSymbols<std::uint32_t>& out) const { out.push_back(0); }
  std::optional<bool> closed_admission(const ParserGss&, std::uint32_t) const { return false; }
};

std::string closure_error(const FakeRelation& provider, const ParserGss& stacks, std::uint64_t budget) {
  return test_support::thrown_message<CompilationResourceLimit>(
      [&] { close_provider_control_stacks_budgeted(provider, stacks, budget); }, "");
}

TEST(ParserProvider, ControlClosureLimits) {
  const FakeRelation nothing{[](const ParserGss&) { return ParserGss(); }};
  const ParserGss one = testing::graph_of({{0, 1}});
  const std::string budget_text = "parser control closure exceeded its work budget; no partial closure was returned";
  EXPECT_NE(closure_error(nothing, one, 0).find(budget_text), std::string::npos);
  // One symbol and one top cost the depth plus one.
  EXPECT_EQ(closure_error(nothing, one, 3), "");
  EXPECT_NE(closure_error(nothing, one, 2).find(budget_text), std::string::npos);
  // The empty graph offers nothing.
  EXPECT_EQ(closure_error(nothing, ParserGss(), 0), "");

  // Enter and finish the same child without input: the cycle stops.
  const Placed cycle({cells(2, 2, {{0, 1, Action::shift(0, false)}}), cells(1, 1, {{0, kEndOfInput, Action::accept()}})},
                     {{0, 1, 1, 0, 2, false}});
  const Provider provider = cycle.provider();
  const ParserGss closed = close_provider_control_stacks(provider, testing::graph_of({{0}}));
  EXPECT_TRUE(testing::same_stacks(closed, testing::graph_of({{0}, {0, 0, 2}}))) << text(closed);
  const AlreadyClosed<Provider> wrapped{provider};
  EXPECT_TRUE(close_provider_control_stacks(wrapped, testing::graph_of({{0}})) == testing::graph_of({{0}}));

  // More than a million nodes at the start, with a control symbol on top.
  // Each level joins two pushes over the level below: new nodes per level.
  ParserGss big = testing::graph_of({{0}});
  for (int level = 0; level < 1'000'000; ++level) big = big.push(1).merge(big.push(2));
  ASSERT_GT(big.node_count_at_most(1'000'001), 1'000'000u);
  EXPECT_NE(closure_error(nothing, big, kProviderControlClosureBudget)
                .find("parser control closure exceeded one million GSS nodes; no partial closure was returned"),
            std::string::npos);
}

// ---- Reduction prefix and policies.

TEST(ParserProvider, ReductionPrefix) {
  // 0 reduces (pop 0) to 1, 1 reduces to 2, 2 has a split; 3 shifts; 4
  // reduces one value into a nonterminal nothing has a goto on.
  const Placed placed({cells(5, 1,
                             {{0, 0, Action::reduce(0, 0)}, {1, 0, Action::reduce(1, 0)},
                              {2, 0, Action::split(ShiftTarget{4, false}, {{2, 1}}, false)}, {3, 0, Action::shift(4, false)},
                              {4, 0, Action::reduce(3, 1)}},
                             {{0, 0, {1, false}}, {1, 1, {2, false}}, {2, 2, {3, true}}})});
  const Provider provider = placed.provider();
  const scoped::Terminal symbol{0, 0};
  auto run = [&](bool resume, Values stack, std::uint32_t budget) {
    const std::uint32_t state = stack.back();
    const ParserGss start = testing::graph_of({stack});
    std::uint32_t left = budget;
    auto outcome = resume ? try_provider_reduction_prefix_impl<true>(provider, *start.try_virtual_stack(), symbol,
                                                                     *provider.action(state, symbol), left)
                          : try_provider_reduction_prefix_impl<false>(provider, *start.try_virtual_stack(), symbol,
                                                                      *provider.action(state, symbol), left);
    std::string shown = outcome.index() == 0 ? "advanced " : outcome.index() == 1 ? "resume " : "fallback";
    if (auto* a = std::get_if<provider_prefix::Advanced>(&outcome)) shown += text(a->stacks);
    if (auto* r = std::get_if<provider_prefix::Resume>(&outcome)) shown += text(r->stacks);
    return shown;
  };
  EXPECT_EQ(run(false, {3}, 1), "advanced " + text(testing::graph_of({{3, 4}})));
  EXPECT_EQ(run(false, {0}, 1), "fallback");
  EXPECT_EQ(run(true, {0}, 1), "resume " + text(testing::graph_of({{0, 1}})));
  EXPECT_EQ(run(false, {0}, 64), "fallback");  // the split after two reductions
  EXPECT_EQ(run(true, {0}, 64), "resume " + text(testing::graph_of({{0, 1, 2}})));
  EXPECT_EQ(run(false, {0}, 0), "fallback");
  EXPECT_EQ(run(true, {4}, 64), "fallback");        // the pop equals the known depth
  EXPECT_EQ(run(true, {0, 4}, 64), "advanced " + text(ParserGss()));  // no goto
  // Every policy takes the same stacks.
  const ParserGss expected = advance_stacks(placed.tables[0], testing::graph_of({{0}}), 0);
  for (const ProviderPolicy& policy : kPolicies) {
    EXPECT_TRUE(testing::same_stacks(
        advance_provider_traversal_with_policy(provider, testing::graph_of({{0}}), symbol, false, policy).stacks, expected));
  }
}

TEST(ParserProvider, PolicyValues) {
  struct Case {
    std::optional<std::string> value;
    bool reduction, light;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, true}, {"", false, false},   {"  ", false, false}, {" YES ", true, false},
      {"2", false, false},        {"Off", false, false}, {"1", true, true},    {"true", true, true},
      {"TRUE", true, false},      {"on", true, false},   {" 1", true, false},  {"0", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(provider_reduction_policy_value(c.value), c.reduction) << c.value.value_or("<unset>");
    EXPECT_EQ(provider_light_start_policy(c.value), c.light) << c.value.value_or("<unset>");
  }
}

}  // namespace quenlor::glr::parser_provider_test

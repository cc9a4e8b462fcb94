// Whole texts through the parser step with tables built from grammars, and
// the acceptance and admission questions against an Earley recognizer; then
// control terminals and the admission rules on hand-made tables.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glr/parser/engine.h"
#include "parser_test_util.h"
#include "quenlor/glr/table/compact.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

using testing::make_table;
using testing::N;
using testing::T;
using testing::TableCells;
using testing::TestGrammar;

const char* const kConstructions[] = {"legacy", "lalr", "core-lac"};

ParserGss start_stacks() { return ParserGss::from_single_stack({0}, TerminalsDisallowed()); }

struct GrammarCase {
  const char* name;
  TestGrammar grammar;
  std::size_t max_len;
};

std::vector<GrammarCase> grammar_cases() {
  return {
      // Reduce/reduce conflicts under LALR: S -> a A d | b B d | a B e | b A e ; A -> c ; B -> c.
      {"conflicting_reductions",
       testing::test_grammar({{0, {T(0), N(1), T(3)}}, {0, {T(1), N(2), T(3)}}, {0, {T(0), N(2), T(4)}},
                              {0, {T(1), N(1), T(4)}}, {1, {T(2)}}, {2, {T(2)}}},
                             "abcde"),
       4},
      // E -> E + E | a.
      {"ambiguous_sum", testing::test_grammar({{0, {N(0), T(0), N(0)}}, {0, {T(1)}}}, "+a"), 8},
      // S -> ( S ) | a.
      {"nesting", testing::test_grammar({{0, {T(0), N(0), T(1)}}, {0, {T(2)}}}, "()a"), 7},
      // E -> E + T | T ; T -> T * F | F ; F -> ( E ) | a.
      {"expression",
       testing::test_grammar({{0, {N(0), T(0), N(1)}}, {0, {N(1)}}, {1, {N(1), T(1), N(2)}}, {1, {N(2)}},
                              {2, {T(2), N(0), T(3)}}, {2, {T(4)}}},
                             "+*()a"),
       5},
      // Nullable parts: S -> A B C d | ( S ) S | () ; A -> a | () ; B -> A b | () ; C -> B B | c | ().
      {"nullable_parts",
       testing::test_grammar({{0, {N(1), N(2), N(3), T(3)}}, {0, {T(4), N(0), T(5), N(0)}}, {0, {}}, {1, {T(0)}},
                              {1, {}}, {2, {N(1), T(1)}}, {2, {}}, {3, {N(2), N(2)}}, {3, {T(2)}}, {3, {}}},
                             "abcd()"),
       5},
      // Ambiguous recursion: S -> S S | a, and with the empty string: S -> S S a | ().
      {"pair_recursion", testing::test_grammar({{0, {N(0), N(0)}}, {0, {T(0)}}}, "a"), 8},
      {"nullable_pair_recursion", testing::test_grammar({{0, {N(0), N(0), T(0)}}, {0, {}}}, "a"), 8},
  };
}

// Every prefix up to the case's length that the grammar allows: the step
// against the reference, and acceptance and admission
// against Earley, under both admission policies.
void check_prefixes(const GrammarCase& c, const GLRTable& table, const char* construction) {
  GLRTable exact = table;
  exact.admission_policy = AdmissionPolicy::ExactSimulation;
  const std::uint32_t n = table.num_terminals;
  ASSERT_EQ(n, c.grammar.alphabet.size());
  const base::BitSet all = base::BitSet::all(n + 1);
  struct Item {
    std::vector<std::uint32_t> prefix;
    ParserGss stacks;
  };
  std::vector<Item> work{{{}, start_stacks()}};
  std::size_t checked = 0;
  while (!work.empty()) {
    Item item = std::move(work.back());
    work.pop_back();
    const std::string where = std::string(c.name) + " " + construction + " prefix " + std::to_string(item.prefix.size()) +
                              " [" + [&] {
                                std::string s;
                                for (std::uint32_t t : item.prefix) s += c.grammar.alphabet[t];
                                return s;
                              }() + "]";
    const std::set<std::uint32_t> next = testing::earley_next(c.grammar.def, n, item.prefix);
    ++checked;
    ASSERT_FALSE(item.stacks.is_empty()) << where;
    std::set<std::uint32_t> admitted;
    const base::BitSet exact_admitted = stack_admissible_terminals(exact, item.stacks, all);
    for (std::uint64_t t : exact_admitted.iter_ones()) {
      admitted.insert(static_cast<std::uint32_t>(t));
    }
    // The normalized grammar drops the empty sentence.
    std::set<std::uint32_t> expected = next;
    if (item.prefix.empty()) expected.erase(n);
    EXPECT_EQ(admitted, expected) << where;
    for (const GLRTable* t : {&table, static_cast<const GLRTable*>(&exact)}) {
      EXPECT_EQ(stacks_finished(*t, item.stacks), expected.contains(n)) << where;
      EXPECT_EQ(stack_may_advance_on_any(*t, item.stacks, all), !expected.empty()) << where;
    }
    for (std::uint32_t t = 0; t <= n; ++t) {
      const std::uint32_t column = t == n ? kEndOfInput : t;
      EXPECT_EQ(stack_may_advance_on(exact, item.stacks, column), expected.contains(t)) << where << " terminal " << t;
    }
    if (table.admission_policy == AdmissionPolicy::RowPresenceExact) {
      // Row presence may admit a terminal a reduction later refuses, never less.
      const base::BitSet row_admitted = stack_admissible_terminals(table, item.stacks, all);
      for (std::uint64_t t : row_admitted.iter_ones()) {
        admitted.erase(static_cast<std::uint32_t>(t));
      }
      EXPECT_TRUE(admitted.empty()) << where;
    }
    if (::testing::Test::HasFailure()) return;
    if (item.prefix.size() == c.max_len) continue;
    for (std::uint32_t t = 0; t < n; ++t) {
      ParserGss advanced = advance_stacks(table, item.stacks, t);
      const ParserGss reference = concrete_reference_advance(table, item.stacks, t);
      EXPECT_TRUE(normal_forms_equal(normalized_concrete_stacks(advanced), normalized_concrete_stacks(reference)))
          << where << " then " << c.grammar.alphabet[t];
      EXPECT_EQ(advanced.is_empty(), !next.contains(t)) << where << " then " << c.grammar.alphabet[t];
      if (advanced.is_empty()) continue;
      Item child{item.prefix, std::move(advanced)};
      child.prefix.push_back(t);
      work.push_back(std::move(child));
    }
  }
  EXPECT_GT(checked, 5u) << c.name;
}

TEST(ParserParse, PrefixesAgreeWithEarley) {
  for (const GrammarCase& c : grammar_cases()) {
    for (const char* construction : kConstructions) {
      const GLRTable table = testing::build_table(c.grammar.def, construction);
      check_prefixes(c, table, construction);
      if (HasFailure()) return;
    }
  }
}

// The same questions over tables read back from their stored form.
TEST(ParserParse, StoredTablesAgreeWithEarley) {
  for (const GrammarCase& c : grammar_cases()) {
    for (const char* construction : kConstructions) {
      const GLRTable built = testing::build_table(c.grammar.def, construction);
      auto decoded = artifact_serde::from_compact_bytes_deferred(artifact_serde::to_compact_bytes(built));
      ASSERT_TRUE(decoded) << decoded.error();
      GLRTable table = std::move(decoded->table);
      table.rebuild_unconditional_advance_rows();
      table.rebuild_guarded_shift_index();
      check_prefixes(c, table, construction);
      if (HasFailure()) return;
    }
  }
}

ParserGss parse(const GLRTable& table, const std::vector<std::uint32_t>& terminals) {
  ParserGss stacks = start_stacks();
  for (std::uint32_t t : terminals) stacks = advance_stacks_owned(table, std::move(stacks), t);
  return stacks;
}

TEST(ParserParse, WholeTexts) {
  const std::vector<GrammarCase> cases = grammar_cases();
  struct Text {
    std::size_t grammar;
    std::string text;
    bool accepted;
  };
  const std::vector<Text> texts = {
      {0, "acd", true}, {0, "ace", true}, {0, "bcd", true}, {0, "bce", true}, {0, "acc", false},
      {1, "a+a+a+a+a+a", true}, {1, "a+a+", false}, {1, "a++a", false},
      {2, "((a))", true}, {2, "((a)", false},
      {3, "(a+a)*a+a*(a)", true}, {3, "a*+a", false},
      {4, "()", true}, {4, "abbd", true}, {4, "(cd)()", true}, {4, "ad(", false},
  };
  for (const char* construction : kConstructions) {
    std::vector<GLRTable> tables;
    for (const GrammarCase& c : cases) tables.push_back(testing::build_table(c.grammar.def, construction));
    for (const Text& t : texts) {
      const ParserGss stacks = parse(tables[t.grammar], cases[t.grammar].grammar.lex(t.text));
      EXPECT_EQ(stacks_finished(tables[t.grammar], stacks), t.accepted) << construction << " " << t.text;
    }
    // A rejected text leaves no stacks, and nothing revives them.
    const GLRTable& sum = tables[1];
    const ParserGss dead = parse(sum, cases[1].grammar.lex("a++"));
    EXPECT_TRUE(dead.is_empty());
    EXPECT_TRUE(advance_stacks(sum, dead, 1).is_empty());
    EXPECT_FALSE(stacks_finished(sum, dead));
    EXPECT_FALSE(stack_may_advance_on(sum, dead, 1));
  }
}

TEST(ParserParse, AmbiguousSumKeepsEveryStackOnce) {
  // Every stack of the reference is kept, none twice, and the graph grows by
  // a few nodes per terminal.
  const GrammarCase c = grammar_cases()[1];
  for (const char* construction : kConstructions) {
    const GLRTable table = testing::build_table(c.grammar.def, construction);
    ParserGss stacks = start_stacks();
    std::size_t widest = 0, step = 0;
    for (std::uint32_t t : c.grammar.lex("a+a+a+a+a+a+a+a+a+a+a")) {
      const ParserGss next = advance_stacks(table, stacks, t);
      ++step;
      const NormalForm reference = normalized_concrete_stacks(concrete_reference_advance(table, stacks, t));
      const NormalForm form = normalized_concrete_stacks(next);
      EXPECT_TRUE(normal_forms_equal(form, reference)) << construction << " step " << step;
      EXPECT_LE(next.node_count_at_most(1000), 4 * step + 8) << construction << " step " << step;
      widest = std::max(widest, form.size());
      stacks = next;
    }
    EXPECT_GE(widest, 6u) << construction << ": the ambiguity should keep several stacks";
    EXPECT_TRUE(stacks_finished(table, stacks));
    EXPECT_TRUE(stack_may_advance_on(table, stacks, 0));
  }
}

TEST(ParserParse, AmbiguousRecursionKeepsOnePathPerStack) {
  // Stack sets nested at different heights (a+a+...+a), and sets that grow
  // exponentially with the text (S -> S S a | ()): every stack is reached
  // along one path, the graph grows by a few nodes per terminal, and the
  // step matches the reference as far as its enumeration goes.
  const std::vector<GrammarCase> cases = grammar_cases();
  struct Text {
    std::size_t grammar;
    std::string text;
  };
  std::string sum = "a";
  for (int i = 1; i < 60; ++i) sum += "+a";
  const std::vector<Text> texts = {{1, sum}, {5, std::string(60, 'a')}, {6, std::string(60, 'a')}};
  for (const Text& t : texts) {
    const GrammarCase& c = cases[t.grammar];
    for (const char* construction : kConstructions) {
      const GLRTable table = testing::build_table(c.grammar.def, construction);
      ParserGss stacks = start_stacks();
      std::size_t step = 0;
      for (std::uint32_t terminal : c.grammar.lex(t.text)) {
        const std::string where = std::string(c.name) + " " + construction + " step " + std::to_string(++step);
        ParserGss next = advance_stacks(table, stacks, terminal);
        const std::size_t paths = next.path_count_at_most(4097);
        if (paths <= 4096) {
          const NormalForm form = normalized_concrete_stacks(next);
          ASSERT_EQ(paths, form.size()) << where;
          ASSERT_TRUE(normal_forms_equal(form, normalized_concrete_stacks(concrete_reference_advance(table, stacks, terminal))))
              << where;
        }
        ASSERT_LE(next.node_count_at_most(1000), 4 * step + 8) << where;
        stacks = std::move(next);
      }
      EXPECT_GE(stacks.path_count_at_most(100000), 59u) << c.name << " " << construction;
      EXPECT_TRUE(stacks_finished(table, stacks)) << c.name << " " << construction;
    }
  }
}

TEST(ParserParse, TenThousandDeepNesting) {
  const GrammarCase c = grammar_cases()[2];
  const std::size_t depth = 10000;
  const std::string text = std::string(depth, '(') + "a" + std::string(depth, ')');
  for (const char* construction : kConstructions) {
    const GLRTable table = testing::build_table(c.grammar.def, construction);
    const std::vector<std::uint32_t> terminals = c.grammar.lex(text);
    ParserGss stacks = start_stacks();
    for (std::size_t i = 0; i < terminals.size(); ++i) {
      stacks = advance_stacks(table, stacks, terminals[i]);
      ASSERT_FALSE(stacks.is_empty()) << construction << " at " << i;
      if (i == depth) {
        EXPECT_GT(stacks.max_depth(), depth) << construction;
        EXPECT_FALSE(stacks_finished(table, stacks));
        EXPECT_TRUE(stack_may_advance_on(table, stacks, 1));
        const ParserGss reference = concrete_reference_advance(table, stacks, 1);
        EXPECT_TRUE(normal_forms_equal(normalized_concrete_stacks(advance_stacks(table, stacks, 1)),
                                       normalized_concrete_stacks(reference)));
      }
    }
    EXPECT_TRUE(stacks_finished(table, stacks)) << construction;
    EXPECT_TRUE(advance_stacks(table, stacks, 1).is_empty()) << construction;
  }
}

// ---- Control terminals (terminal 1 of these tables).

TEST(ParserControl, ClosureAndClosedSteps) {
  // 0 -c-> 1, 0 -x-> 2, 1 -x-> 3, 3 accepts.
  GLRTable table = make_table({4, 2,
                               {{0, 1, Action::shift(1, false)},
                                {0, 0, Action::shift(2, false)},
                                {1, 0, Action::shift(3, false)},
                                {3, kEndOfInput, Action::accept()}}});
  const ParserGss start = start_stacks();
  // Without control terminals every entry is its plain counterpart.
  EXPECT_EQ(control_closure(table, start).top(), start.top());
  EXPECT_FALSE(stacks_finished(table, advance_stacks(table, start, 0)));
  table.control_terminals = {1};
  const ParserGss closed = close_control_stacks(table, start);
  EXPECT_EQ(normalized_concrete_stacks(closed).size(), 2u);
  const ParserGss after = advance_stacks(table, start, 0);
  EXPECT_EQ(normalized_concrete_stacks(after).size(), 2u);  // [0 2] and [0 1 3]
  EXPECT_TRUE(stacks_finished(table, after));
  EXPECT_TRUE(stacks_finished_control_closed(table, advance_control_closed_stacks(table, closed, 0)));
  EXPECT_TRUE(normal_forms_equal(normalized_concrete_stacks(advance_control_closed_stacks_owned(table, closed, 0)),
                                 normalized_concrete_stacks(after)));
  EXPECT_TRUE(stack_may_advance_on(table, start, 0));
  // A set on which no control terminal acts is its own closure.
  EXPECT_EQ(control_closure(table, after).top(), after.top());

  // A control terminal that always pushes never converges.
  const GLRTable growing = [] {
    GLRTable t = make_table({1, 2, {{0, 1, Action::shift(0, false)}}});
    t.control_terminals = {1};
    return t;
  }();
  try {
    control_closure(growing, start);
    ADD_FAILURE() << "no failure raised";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), "linker control closure did not converge: states=1 controls={1}");
  }
}

// A run of 40 keywords, a few of them pairs: a state after a keyword
// reduces on every terminal, a row of 41 entries. Candidate sets of every
// size (looked up one by one, or read off by walking the row) are answered
// as Earley answers, and as one terminal at a time is.
TEST(ParserParse, CandidateSubsetsOfWideRowsAgreeWithEarley) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
  const auto n = static_cast<std::uint32_t>(alphabet.size());
  std::vector<grammar::Rule> rules{{0, {N(0), N(1)}}, {0, {N(1)}}};
  for (std::uint32_t t = 0; t < n; ++t) rules.push_back({1, {T(t)}});
  for (std::uint32_t t = 1; t < 10; ++t) rules.push_back({1, {T(0), T(t)}});
  const TestGrammar g = testing::test_grammar(rules, alphabet);
  std::mt19937 rng(21);
  std::size_t walked_rows = 0;
  for (const char* construction : kConstructions) {
    GLRTable exact = testing::build_table(g.def, construction);
    exact.admission_policy = AdmissionPolicy::ExactSimulation;
    for (const ActionRow& row : exact.action) {
      walked_rows += row.sparse() != nullptr && row.sparse()->form() == ActionRow::Sparse::Form::Sorted &&
                     row.entry_count() > 16;
    }
    for (const std::vector<std::uint32_t>& prefix :
         std::vector<std::vector<std::uint32_t>>{{}, {0}, {5}, {0, 3}, {7, 0}, {0, 12, 0}}) {
      ParserGss stacks = start_stacks();
      for (std::uint32_t t : prefix) stacks = advance_stacks(exact, stacks, t);
      const std::set<std::uint32_t> next = testing::earley_next(g.def, n, prefix);
      for (std::uint32_t size = 1; size <= n + 1; ++size) {
        std::vector<std::uint32_t> ids(n + 1);
        for (std::uint32_t t = 0; t <= n; ++t) ids[t] = t;
        std::shuffle(ids.begin(), ids.end(), rng);
        ids.resize(size);
        const base::BitSet candidates = base::BitSet::from_sparse_u32(n + 1, ids);
        std::vector<std::uint32_t> expected;
        for (std::uint64_t t : candidates.iter_ones()) {
          const auto id = static_cast<std::uint32_t>(t);
          // The normalized grammar drops the empty sentence.
          if (next.contains(id) && !(prefix.empty() && id == n)) expected.push_back(id);
          EXPECT_EQ(stack_may_advance_on(exact, stacks, id == n ? kEndOfInput : id), next.contains(id) && !(prefix.empty() && id == n))
              << construction << " terminal " << id;
        }
        EXPECT_EQ(stack_admissible_terminals(exact, stacks, candidates).to_u32_vec(), expected)
            << construction << " prefix " << prefix.size() << " size " << size;
        EXPECT_EQ(stack_may_advance_on_any(exact, stacks, candidates), !expected.empty()) << construction;
      }
    }
  }
  EXPECT_GT(walked_rows, 0u);
}

// ---- Admission rules on hand-made tables (2 terminals; end of input is id 2).

TEST(ParserAdmission, PoliciesAndEndOfInput) {
  // State 1 reduces on terminal 0 with no goto; shifts on 1; state 2 shifts
  // on the end of input; state 3 accepts; state 4 splits with accept.
  GLRTable table = make_table({6, 2,
                               {{1, 0, Action::reduce(0, 1)},
                                {1, 1, Action::shift(5, false)},
                                {2, kEndOfInput, Action::shift(5, false)},
                                {3, kEndOfInput, Action::accept()},
                                {4, kEndOfInput, Action::split(ShiftTarget{5, false}, {}, true)},
                                {5, kEndOfInput, Action::split(ShiftTarget{5, false}, {}, false)}}});
  GLRTable exact = table;
  exact.admission_policy = AdmissionPolicy::ExactSimulation;
  auto one = [](std::uint32_t top) { return ParserGss::from_single_stack({0, top}, TerminalsDisallowed()); };
  const base::BitSet all = base::BitSet::all(3);
  struct Case {
    std::uint32_t top;
    std::vector<std::uint32_t> row_presence, exact_set;
    bool finished;
  };
  for (const Case& c : std::vector<Case>{{1, {0, 1}, {1}, false},
                                         {2, {2}, {2}, false},
                                         {3, {2}, {2}, true},
                                         {4, {2}, {2}, true},
                                         {5, {2}, {2}, false}}) {
    EXPECT_EQ(stack_admissible_terminals(table, one(c.top), all).to_u32_vec(), c.row_presence) << c.top;
    EXPECT_EQ(stack_admissible_terminals(exact, one(c.top), all).to_u32_vec(), c.exact_set) << c.top;
    EXPECT_EQ(stacks_finished(table, one(c.top)), c.finished) << c.top;
  }
  EXPECT_TRUE(stack_admissible_terminals(table, one(1), base::BitSet(3)).is_empty());
  // Terminal ids beyond the table are never admitted.
  EXPECT_FALSE(stack_may_advance_on(table, one(1), 2));
  EXPECT_FALSE(stack_may_advance_on(table, one(1), 7));
  EXPECT_TRUE(stack_may_advance_on(table, one(2), kEndOfInput));
  EXPECT_FALSE(stacks_finished(table, ParserGss()));

  // The embedded-nullable-start marker accepts the start state alone.
  GLRTable nullable = table;
  nullable.rules = {{0, {}}};
  nullable.nonterminal_display_names = {std::string("start") + std::string(1, '\0') + "quenlor:embedded-nullable-start"};
  EXPECT_TRUE(stacks_finished(nullable, start_stacks()));
  EXPECT_FALSE(stacks_finished(table, start_stacks()));
}

}  // namespace
}  // namespace quenlor::glr

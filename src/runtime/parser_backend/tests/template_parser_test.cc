// The template parser against the LR table: on stack graphs reached by
// random parses its admission and finish answers equal the reference
// advance and the table's completion; its assembly from programs, top rows
// and inventories on small hand-made programs.
#include <gtest/gtest.h>

#include <random>

#include "template_test_names.h"
#include "quenlor/parser_dwa/templates/characterize.h"
#include "quenlor/parser_dwa/templates/native_index.h"
#include "quenlor/parser_dwa/templates/native_program.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/parser_backend/prepare.h"

namespace quenlor::runtime::parser_backend {
namespace {

using parser_dwa::templates::Templates;
using parser_dwa::templates::Label;
using ::quenlor::test_support::ScopedEnv;

struct Built {
  TemplateParser parser;
  DFA completion_reference;  // the general road's completion template
};

// Nothing for a table whose reductions cascade without bound.
std::optional<Built> build(const GLRTable& table) {
  const auto index = NativeTableIndex::create(table, std::vector<bool>(table.num_terminals, true));
  EXPECT_TRUE(index.has_value());
  const ProgramCompiler compiler;
  const auto selection = index->compile_selected([&](const auto& c)
                                                     -> Expected<std::shared_ptr<const CommitTemplateDfas>, std::string> {
    auto program = compiler.compile(c);
    if (!program) return Unexpected(program.error());
    return std::make_shared<const CommitTemplateDfas>(std::move(*program));
  });
  const auto completion = index->completion();
  if (!selection || !completion) return std::nullopt;
  Programs programs(table.num_terminals);
  for (const auto& group : selection->groups) {
    for (std::uint32_t t : group.terminals) programs[t] = group.program;
  }
  auto end = compiler.compile(*completion);
  EXPECT_TRUE(end.has_value());
  auto parser = compile_parser(table.num_states, table.num_terminals, {}, programs, std::move(*end));
  EXPECT_TRUE(parser.has_value()) << parser.error().message();
  return Built{std::move(*parser), Templates::dfas_from_characterizations({{0, *completion}}).at(0)};
}

TEST(TemplateParser, AnswersLikeTheTable) {
  std::mt19937 rng(72);
  std::size_t checked = 0, classed_tables = 0;
  for_each_corpus_table(rng, 80, [&](std::size_t i, const char* construction, const GLRTable& table) {
    auto built = build(table);
    if (!built) return;
    ++checked;
    const TemplateParser& parser = built->parser;
    // The rows only save work: a parser without them answers alike. So do
    // the classes of equal domains, which every set admission reaches when
    // there are no rows.
    auto without_rows = [&](bool classes) {
      TemplateParser p;
      p.state_count = parser.state_count;
      p.terminal_count = parser.terminal_count;
      p.domains = parser.domains;
      p.completion = parser.completion;
      if (classes) p.domain_class = parser.domain_class;
      return p;
    };
    const TemplateParser bare = without_rows(false), classed = without_rows(true);
    classed_tables += parser.domain_class.empty() ? 0 : 1;
    const std::uint32_t n = table.num_terminals;
    const BitSet all = BitSet::all(n + 1);
    const std::set<Stack> reached = reached_stacks(table, rng, 5);
    const std::vector<Stack> stacks(reached.begin(), reached.end());
    auto admits = [&](const Stack& s, std::uint32_t t) {
      return t == n ? !run_template(built->completion_reference, s).empty() : !reference(table, s, t).empty();
    };
    for (int round = 0; round < 24; ++round) {
      std::vector<Stack> pick{stacks[rng() % stacks.size()]};
      if (round % 3 == 1) pick.push_back(stacks[rng() % stacks.size()]);
      if (round % 3 == 2) pick.push_back(stacks[rng() % stacks.size()]), pick.push_back(stacks[rng() % stacks.size()]);
      const ParserGss gss = graph_of(pick);
      BitSet expected(n + 1);
      for (std::uint32_t t = 0; t <= n; ++t) {
        for (const Stack& s : pick) {
          if (admits(s, t)) expected.set(t);
        }
      }
      const std::string where = "grammar " + std::to_string(i) + " " + construction + " " +
                                parser_dwa::templates::bracketed_list(pick[0]);
      ASSERT_EQ(parser.admitted(gss, all).words(), expected.words()) << where;
      ASSERT_EQ(bare.admitted(gss, all).words(), expected.words()) << where;
      ASSERT_EQ(classed.admitted(gss, all).words(), expected.words()) << where;
      ASSERT_EQ(parser.finished(gss), expected.contains(n)) << where;
      for (std::uint32_t t = 0; t <= n; ++t) {
        BitSet one(n + 1);
        one.set(t);
        ASSERT_EQ(parser.admits_any(gss, one), expected.contains(t)) << where << " terminal " << t;
        ASSERT_EQ(parser.admits_control_closed(gss, t == n ? TemplateParser::kCompletion : t), expected.contains(t))
            << where << " terminal " << t;
        if (pick.size() == 1) ASSERT_EQ(parser.admits_flat_any(pick[0], one), expected.contains(t)) << where;
      }
      ASSERT_EQ(parser.admits_any(gss, all), !expected.is_empty()) << where;
    }
  });
  EXPECT_GT(checked, 150u);
  EXPECT_GT(classed_tables, 20u);
}

CommitTemplateDfas pop_then_accept(Label label) {
  return {template_dfa({{false, {{label, 1}}}, {true, {}}}), DFA({}, 0), DFA({}, 0), {}, {}, {}};
}

TEST(TemplateParser, EmptyGraphsAndOutOfRangeTerminals) {
  auto shared = std::make_shared<const CommitTemplateDfas>(CommitTemplateDfas{template_dfa({{true, {}}}), DFA({}, 0),
                                                                              DFA({}, 0), {}, {}, {}});
  auto parser = compile_parser(3, 2, {}, Programs{shared, shared}, pop_then_accept(2));
  ASSERT_TRUE(parser.has_value());
  const ParserGss empty;
  EXPECT_TRUE(parser->admitted(empty, BitSet::all(3)).is_empty());
  EXPECT_FALSE(parser->finished(empty));
  const ParserGss one = ParserGss::from_single_stack({0, 1}, {});
  EXPECT_FALSE(parser->admits_control_closed(one, 2));  // the completion only as kCompletion
  EXPECT_FALSE(parser->admits_control_closed(one, 7));
  EXPECT_FALSE(parser->finished(one));
  EXPECT_TRUE(parser->finished(ParserGss::from_single_stack({0, 2}, {})));
  // An empty stack admits what accepts at the start; a candidate equal to
  // the terminal count asks the completion.
  BitSet only_completion(3);
  only_completion.set(2);
  EXPECT_TRUE(parser->admits_flat_any(std::span<const std::uint32_t>{}, BitSet::all(3)));
  EXPECT_FALSE(parser->admits_flat_any(std::span<const std::uint32_t>{}, only_completion));
  EXPECT_TRUE(parser->admitted(ParserGss::from_single_stack({2}, {}), only_completion).contains(2));
}

TEST(TemplateParser, CompileErrors) {
  auto program = std::make_shared<const CommitTemplateDfas>(pop_then_accept(1));
  const struct {
    Programs programs;
    std::uint32_t states;
    const char* error;
  } cases[] = {
      {{program}, 3, "template parser must provide every terminal relation, including explicit empty relations"},
      {{program, nullptr}, 3, "missing template for terminal 1"},
      {{program, program}, 1, "template stack symbol 1 outside alphabet 1"},
  };
  for (const auto& c : cases) {
    const auto parser = compile_parser(c.states, 2, {}, c.programs, pop_then_accept(0));
    ASSERT_FALSE(parser.has_value());
    EXPECT_EQ(parser.error().kind(), ErrorKind::Compilation);
    EXPECT_EQ(parser.error().message(), c.error);
  }
  EXPECT_EQ(compile_parser(3, 1, {}, Programs{program}, pop_then_accept(5)).error().message(),
            "template stack symbol 5 outside alphabet 3");
  EXPECT_EQ(compile_work(Programs{program, nullptr, program}), 4u);
}

// Fast forms come one per terminal, shared where the program is; without
// them the list is empty. The completion never has one.
TEST(TemplateParser, FastForms) {
  auto shared = std::make_shared<const CommitTemplateDfas>(pop_then_accept(1));
  auto other = std::make_shared<const CommitTemplateDfas>(pop_then_accept(2));
  const Programs programs{shared, other, shared};
  const auto compiled = compile_parser_with_fast_forms(3, 3, {}, programs, pop_then_accept(0));
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
  ASSERT_EQ(compiled->fast.size(), 3u);
  for (const auto& form : compiled->fast) ASSERT_TRUE(form);
  EXPECT_EQ(compiled->fast[0], compiled->fast[2]);
  EXPECT_NE(compiled->fast[0], compiled->fast[1]);
  EXPECT_EQ(compiled->fast[1]->source, other);
  EXPECT_TRUE(terminal_inventory(programs, 3)->fast.empty());
  EXPECT_EQ(terminal_inventory(programs, 3, true)->fast.size(), 3u);
  EXPECT_FALSE(prepare_program(shared, 3)->fast);
  EXPECT_EQ(compile_parser_with_fast_forms(3, 2, {}, programs, pop_then_accept(0)).error().message(),
            "template parser must provide every terminal relation, including explicit empty relations");
}

TEST(TemplateParser, InventoriesGroupByProgramIdentity) {
  auto shared = std::make_shared<const CommitTemplateDfas>(pop_then_accept(1));
  auto twin = std::make_shared<const CommitTemplateDfas>(pop_then_accept(1));
  const auto one = shared_inventory(Programs{shared, shared}, 3, false);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->groups.size(), 1u);
  EXPECT_EQ(one->groups[0].members, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(one->domains[0], one->domains[1]);
  EXPECT_EQ(shared_inventory(Programs{shared, twin}, 3, true)->groups.size(), 2u);

  const auto program = *prepare_program(shared, 3);
  const struct {
    std::vector<std::pair<std::vector<std::uint32_t>, Program>> groups;
  } bad[] = {{{{{}, program}}}, {{{{1, 0}, program}}}, {{{{0}, program}, {{0, 1}, program}}}, {{{{0}, program}}},
             {{{{0, 2}, program}}}};
  for (const auto& c : bad) {
    EXPECT_EQ(inventory(c.groups, 2).error().message(), "terminal template inventory must cover the complete terminal domain");
  }
}

// POP phase of `states` states popping any entry each; the last accepts.
std::shared_ptr<const CommitTemplateDfas> pop_chain(std::size_t states) {
  DFA pop({}, 0);
  for (std::size_t i = 0; i < states; ++i) pop.add_state();
  for (std::size_t i = 0; i + 1 < states; ++i) pop.add_transition(i, parser_dwa::templates::kAnyStateLabel, i + 1);
  pop.states.back().is_accepting = true;
  return std::make_shared<const CommitTemplateDfas>(CommitTemplateDfas{pop, DFA({}, 0), DFA({}, 0), {}, {}, {}});
}

// 4,095 units of work are prepared on the calling thread, 4,096 on the pool
// (when the process may use two CPUs: a CPU quota counts, as for the pool).
TEST(TemplateParser, PreparationGoesToThePoolFrom4096Units) {
  const auto small = pop_chain(2000);
  for (const auto& [other, work] : {std::pair{pop_chain(2095), 4095u}, std::pair{pop_chain(2096), 4096u}}) {
    const Programs programs{small, other, small};
    ASSERT_EQ(compile_work(programs), work + 2000);
    const Programs distinct{small, other};
    ASSERT_EQ(compile_work(distinct), work);
    const auto inventory = terminal_inventory(distinct, 3);
    ASSERT_TRUE(inventory.has_value()) << inventory.error().message();
    const bool pool = work >= 4096 && quenlor::fork_safe::default_concurrency() >= 2;
    EXPECT_EQ(inventory->prepared_on_pool, pool) << work;
    ScopedEnv serial("QUENLOR_DISABLE_MACRO_PARALLELISM", "1");
    EXPECT_FALSE(terminal_inventory(distinct, 3)->prepared_on_pool);
  }
}

TEST(TemplateParser, TopRows) {
  EXPECT_EQ(word_masks(std::vector<std::uint32_t>{0, 1, 63, 64, 130}),
            (WordMasks{{0, 0x8000000000000003ull}, {1, 1}, {2, 4}}));
  // Terminals 0..63 admitted on top 1 only, the completion everywhere: the
  // completion bit of 64 terminals is bit 0 of a second word.
  auto top1 = std::make_shared<const CommitTemplateDfas>(pop_then_accept(1));
  const Programs programs(64, top1);
  const auto parser = compile_parser(3, 64, {}, programs, CommitTemplateDfas{template_dfa({{true, {}}}), DFA({}, 0),
                                                                             DFA({}, 0), {}, {}, {}});
  ASSERT_TRUE(parser.has_value());
  ASSERT_EQ(parser->possible.size(), 3u);
  for (std::uint32_t s = 0; s < 3; ++s) {
    EXPECT_EQ(parser->possible[s].len(), 65u);
    EXPECT_EQ(parser->possible[s].word(1), 1u);
    EXPECT_EQ(parser->unconditional[s].word(1), 1u);
    EXPECT_EQ(parser->possible[s].word(0), s == 1 ? ~0ull : 0ull);
    EXPECT_EQ(parser->unconditional[s].word(0), s == 1 ? ~0ull : 0ull);
  }
  // No states, no rows; an exception beyond the states changes nothing.
  const auto none = top_certificate_rows(0, parser->domains, *parser->completion);
  EXPECT_TRUE(none.first.empty() && none.second.empty());
  const auto two = top_certificate_rows(1, parser->domains, *parser->completion);
  for (std::uint32_t t = 0; t < 64; ++t) EXPECT_FALSE(two.first[0].contains(t));
  EXPECT_TRUE(two.second[0].contains(64));
  // Depends keeps a terminal possible but not certain.
  BitSet possible(70), unconditional = BitSet::all(70);
  apply_certificate(possible, unconditional, word_masks(std::vector<std::uint32_t>{3, 65}), TopCertificate::kDepends);
  EXPECT_TRUE(possible.contains(3) && possible.contains(65) && !unconditional.contains(3) && !unconditional.contains(65));
  EXPECT_TRUE(unconditional.contains(4));
}

}  // namespace
}  // namespace quenlor::runtime::parser_backend

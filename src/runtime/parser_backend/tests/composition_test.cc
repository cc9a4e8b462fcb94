// Composed template parsers: scoped programs advancing stack graphs within
// their range, compositions of grammar tables moved into a wider label space
// answering like the table, control closure on a hand-made composition, and
// the construction errors.
#include <gtest/gtest.h>

#include <random>

#include "quenlor/invariant/testing/thrown_message.h"
#include "template_test_names.h"
#include "quenlor/glr/parser/provider_traversal.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/templates/native_index.h"
#include "quenlor/parser_dwa/templates/native_program.h"
#include "runtime/commit/template_advance.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/parser_backend/template_parser.h"

namespace quenlor::runtime::parser_backend {
namespace {

Stack moved(Stack s, std::uint32_t delta) {
  for (auto& v : s) v += delta;
  return s;
}

// Every table's programs placed at `kOffset` in a label space whose labels
// below it belong to nobody: advancing and admitting moved stacks answers
// like the table on the original ones; a foreign stack changes nothing.
TEST(Composition, TablesMovedIntoAWiderSpaceAnswerLikeTheTable) {
  constexpr std::uint32_t kOffset = 5;
  std::mt19937 rng(103);
  std::size_t checked = 0;
  for_each_corpus_table(rng, 50, [&](std::size_t i, const char* construction, const GLRTable& table) {
    const auto relations = compile_table_relations(table);
    const auto index = NativeTableIndex::create(table, std::vector<bool>(table.num_terminals, false));
    const auto completion = index->completion();
    if (!relations || !completion) return;  // an unbounded reduction cascade
    const std::uint32_t n = table.num_terminals, states = table.num_states + kOffset;
    std::vector<ScopedProgram> outer;
    for (std::uint32_t t = 0; t < n; ++t) {
      ASSERT_TRUE((*relations)[t]) << "terminal " << t;
      outer.push_back(*ScopedProgram::prepare((*relations)[t], table.num_states)->relocated(kOffset));
    }
    auto end = ProgramCompiler().compile(*completion);
    ASSERT_TRUE(end.has_value());
    auto completion_view =
        ScopedProgram::prepare(std::make_shared<const CommitTemplateDfas>(std::move(*end)), table.num_states)
            ->relocated(kOffset);
    auto composition = TemplateComposition::from_views(states, 0, outer, {}, *completion_view);
    ASSERT_TRUE(composition.has_value()) << composition.error().message();
    const auto parser = TemplateParser::from_composition(states, n, std::move(*composition));
    ASSERT_TRUE(parser.has_value());
    ++checked;

    const std::set<Stack> reached = reached_stacks(table, rng, 4);
    const std::vector<Stack> stacks(reached.begin(), reached.end());
    const Stack foreign{0, 2};
    for (int round = 0; round < 12; ++round) {
      std::vector<Stack> pick{stacks[rng() % stacks.size()]};
      if (round % 2) pick.push_back(stacks[rng() % stacks.size()]);
      std::vector<Stack> placed;
      for (const Stack& s : pick) placed.push_back(moved(s, kOffset));
      if (round % 3 == 0) placed.push_back(foreign);
      const ParserGss gss = graph_of(placed);
      BitSet expected(n + 1);
      for (std::uint32_t t = 0; t < n; ++t) {
        std::set<Stack> next, here;
        for (const Stack& s : pick) {
          for (const Stack& r : reference(table, s, t)) next.insert(moved(r, kOffset)), here.insert(r);
        }
        if (!next.empty()) expected.set(t);
        const ScopedProgram& view = parser->composition->outer_views[t];
        ASSERT_EQ(stacks_of(view.advance(gss)), next) << "grammar " << i << " " << construction << " terminal " << t;
        // In its own coordinate the walk agrees with the commit's.
        ASSERT_EQ(stacks_of(advance_within(*view.source, graph_of(pick), 0, table.num_states)), here);
        ASSERT_EQ(stacks_of(template_advance::advance_with_template(*view.source, graph_of(pick), view.fast.get())),
                  here);
      }
      bool finishes = false;
      for (const Stack& s : pick) finishes = finishes || !run_program(*parser->completion_template, s).empty();
      ASSERT_EQ(parser->admitted(gss, BitSet::all(n)).words(), expected.words()) << "grammar " << i;
      ASSERT_EQ(parser->finished(gss), finishes) << "grammar " << i;
      ASSERT_EQ(parser->admits_any(gss, BitSet::all(n)), !expected.is_empty());
      if (placed.size() == 1) ASSERT_EQ(parser->admits_flat_any(placed[0], BitSet::all(n)), !expected.is_empty());
    }
  });
  EXPECT_GT(checked, 60u);
}

// Labels 0..3; terminal 0 reads 2 and pushes 3; control view 0 reads 1 and
// pushes 2; the completion pops 3.
struct Handmade {
  std::shared_ptr<const CommitTemplateDfas> read_push(std::int32_t read, std::uint32_t push) {
    return std::make_shared<const CommitTemplateDfas>(
        CommitTemplateDfas{template_dfa({{false, {}}}), template_dfa({{false, {{read, 1}}}, {false, {}}}),
                           template_dfa({{false, {{push_label(push), 1}}}, {true, {}}}), Links{0},
                           Links{std::nullopt}, Links{std::nullopt, 0}});
  }
  std::shared_ptr<const CommitTemplateDfas> pop(std::int32_t label) {
    return std::make_shared<const CommitTemplateDfas>(
        CommitTemplateDfas{template_dfa({{false, {{label, 1}}}, {true, {}}}), DFA({}, 0), DFA({}, 0), {}, {}, {}});
  }
  ScopedProgram view(std::shared_ptr<const CommitTemplateDfas> p) { return *ScopedProgram::prepare(std::move(p), 4); }
};

TEST(Composition, ControlProgramsCloseTheStacks) {
  Handmade h;
  auto composition = TemplateComposition::from_views(4, 0, {h.view(h.read_push(2, 3))}, {h.view(h.read_push(1, 2))},
                                                     h.view(h.pop(3)));
  ASSERT_TRUE(composition.has_value()) << composition.error().message();
  EXPECT_EQ(composition->controls_by_top[1].size(), 1u);
  for (std::uint32_t s : {0u, 2u, 3u}) EXPECT_TRUE(composition->controls_by_top[s].empty()) << s;
  auto parser = TemplateParser::from_composition(4, 1, std::move(*composition));
  ASSERT_TRUE(parser.has_value());
  const TemplateCompositionProvider provider{*parser, *parser->composition};
  glr::ControlSymbols<std::uint32_t> offered = {7};
  provider.control_symbols(1, offered);
  EXPECT_EQ(offered, (glr::ControlSymbols<std::uint32_t>{7, 1}));  // appended
  offered.clear();
  provider.control_symbols(9, offered);
  EXPECT_TRUE(offered.empty());

  // [0 1] takes terminal 0 only after the control pushed 2; candidate 1 is
  // the control view itself.
  const ParserGss start = graph_of({{0, 1}});
  EXPECT_EQ(stacks_of(glr::close_provider_control_stacks(provider, start)), (std::set<Stack>{{0, 1}, {0, 1, 2}}));
  EXPECT_EQ(parser->admitted(start, BitSet::all(2)).words(), BitSet::all(2).words());
  EXPECT_FALSE(parser->admits_control_closed(start, 0));  // the graph itself is not closed
  EXPECT_FALSE(parser->finished(start));
  const ParserGss after = provider.advance_relation(glr::close_provider_control_stacks(provider, start), 0);
  EXPECT_EQ(stacks_of(after), (std::set<Stack>{{0, 1, 2, 3}}));
  EXPECT_TRUE(parser->finished(after));
  // The generic queries and the accept mode over the provider: the end of
  // input is asked only through the accept mode.
  EXPECT_TRUE(glr::stack_may_advance_on_with_provider(provider, start, 0u));
  EXPECT_FALSE(glr::stack_may_advance_on_with_provider(provider, graph_of({{0}}), 0u));
  EXPECT_FALSE(glr::stack_may_advance_on_with_provider(provider, after, TemplateCompositionProvider::kCompletion));
  EXPECT_TRUE(glr::advance_provider_traversal(provider, after, TemplateCompositionProvider::kCompletion, true).accepted);
  const auto other = glr::advance_provider_traversal(provider, after, 0u, true);
  EXPECT_FALSE(other.accepted);
  EXPECT_TRUE(other.stacks.is_empty());
  const std::pair<std::uint32_t, std::uint32_t> candidates[] = {{10, 1}, {11, 0}, {12, 0}};
  std::vector<std::uint32_t> seen;
  EXPECT_EQ(glr::find_admitted_symbol_with_provider(provider, start, std::span(candidates),
                                                    [&](std::uint32_t v) { seen.push_back(v); return v == 11; }),
            11u);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{10, 11}));
  EXPECT_TRUE(parser->admitted(graph_of({{0}}), BitSet::all(2)).is_empty());
  EXPECT_FALSE(parser->finished(ParserGss()));
  EXPECT_FALSE(parser->admits_any(ParserGss(), BitSet::all(2)));
  // Past the last view: not admitted, and nothing to advance to.
  EXPECT_FALSE(parser->composition->admits(graph_of({{1}}), 1));
  EXPECT_TRUE(provider.advance_relation(start, 2).is_empty());
  EXPECT_TRUE(provider.advance_relation(start, TemplateCompositionProvider::kCompletion).is_empty());
}

// Controls that give back stacks the graph already holds (one that pops
// and pushes the same label, one that only reads) close within a few runs.
TEST(Composition, ControlsGivingBackTheirStacksClose) {
  Handmade h;
  auto repush = std::make_shared<const CommitTemplateDfas>(CommitTemplateDfas{
      template_dfa({{false, {{2, 1}}}, {false, {}}}), DFA({}, 0), template_dfa({{false, {{push_label(2), 1}}}, {true, {}}}),
      Links{std::nullopt, std::nullopt}, Links{std::nullopt, 0}, {}});
  auto reads = std::make_shared<const CommitTemplateDfas>(CommitTemplateDfas{
      template_dfa({{false, {}}}), template_dfa({{false, {{1, 1}}}, {true, {}}}), DFA({}, 0), Links{0},
      Links{std::nullopt}, Links{std::nullopt, std::nullopt}});
  auto composition = TemplateComposition::from_views(4, 0, {}, {h.view(repush), h.view(reads), h.view(h.read_push(1, 2))},
                                                     h.view(h.pop(3)));
  ASSERT_TRUE(composition.has_value()) << composition.error().message();
  auto parser = TemplateParser::from_composition(4, 0, std::move(*composition));
  ASSERT_TRUE(parser.has_value());
  const TemplateCompositionProvider provider{*parser, *parser->composition};
  const ParserGss graph = graph_of({{0, 1}, {3, 1}, {0, 2}});
  EXPECT_EQ(stacks_of(glr::close_provider_control_stacks(provider, graph)),
            (std::set<Stack>{{0, 1}, {3, 1}, {0, 2}, {0, 1, 2}, {3, 1, 2}}));
}

// A control that pushes its own trigger never closes: the run budget stops
// it with a resource-limit error.
TEST(Composition, EndlessControlsHitTheBudget) {
  Handmade h;
  auto composition = TemplateComposition::from_views(4, 0, {}, {h.view(h.read_push(1, 1))}, h.view(h.pop(3)));
  ASSERT_TRUE(composition.has_value());
  auto parser = TemplateParser::from_composition(4, 0, std::move(*composition));
  ASSERT_TRUE(parser.has_value());
  const TemplateCompositionProvider provider{*parser, *parser->composition};
  const std::string thrown = test_support::thrown_message<CompilationResourceLimit>([&] {
    glr::close_provider_control_stacks_budgeted(provider, graph_of({{0, 1}}), 40);
  });
  EXPECT_NE(thrown.find("parser control closure exceeded its work budget; no partial closure was "
                        "returned"),
            std::string::npos)
      << thrown;
}

TEST(Composition, ScopedAdvanceStaysInItsRange) {
  Handmade h;
  // POP any, then push 1: moved to offset 4 over 3 labels.
  auto any_then_push = std::make_shared<const CommitTemplateDfas>(CommitTemplateDfas{
      template_dfa({{false, {{parser_dwa::templates::kAnyStateLabel, 1}}}, {false, {}}}), DFA({}, 0),
      template_dfa({{false, {{push_label(1), 1}}}, {true, {}}}), Links{std::nullopt, std::nullopt},
      Links{std::nullopt, 0}, {}});
  ScopedProgram program = *ScopedProgram::prepare(any_then_push, 3)->relocated(4);
  // The catch-all sees only labels of the range; a guard owner skips the
  // stacks topped by foreign labels.
  const ParserGss gss = graph_of({{0, 5}, {6, 2}, {1, 7}});
  EXPECT_EQ(stacks_of(program.advance(gss)), (std::set<Stack>{{0, 5}}));
  program.append_push = 6;
  EXPECT_EQ(stacks_of(program.advance(gss)), (std::set<Stack>{{0, 5, 6}}));
  EXPECT_TRUE(program.advance(graph_of({{1, 2}})).is_empty());
  program.guard_owner = false;
  program.append_push.reset();
  EXPECT_EQ(stacks_of(program.advance(graph_of({{4, 2}, {4}}))), (std::set<Stack>{{5}}));
  // Popping two entries: labels above the range stop the catch-all too.
  auto two = std::make_shared<const CommitTemplateDfas>(CommitTemplateDfas{
      template_dfa({{false, {{parser_dwa::templates::kAnyStateLabel, 1}}},
                    {false, {{parser_dwa::templates::kAnyStateLabel, 2}}},
                    {true, {}}}),
      DFA({}, 0), DFA({}, 0), {}, {}, {}});
  ScopedProgram pop_two = *ScopedProgram::prepare(two, 3)->relocated(4);
  EXPECT_EQ(stacks_of(pop_two.advance(graph_of({{1, 6, 4}, {2, 7, 5}, {3, 3, 6}}))), (std::set<Stack>{{1}}));
  // A program that reads nothing runs only where its range is on top,
  // unless it owns no guard.
  auto push_only = std::make_shared<const CommitTemplateDfas>(
      CommitTemplateDfas{template_dfa({{false, {}}}), DFA({}, 0), template_dfa({{false, {{push_label(2), 1}}}, {true, {}}}),
                         Links{std::nullopt}, Links{0}, {}});
  ScopedProgram pusher = *ScopedProgram::prepare(push_only, 3)->relocated(4);
  const ParserGss mixed = graph_of({{0, 2}, {0, 5}});
  EXPECT_EQ(stacks_of(pusher.advance(mixed)), (std::set<Stack>{{0, 5, 6}}));
  pusher.guard_owner = false;
  EXPECT_EQ(stacks_of(pusher.advance(mixed)), (std::set<Stack>{{0, 2, 6}, {0, 5, 6}}));
}

TEST(Composition, ConstructionErrors) {
  Handmade h;
  const ScopedProgram v = h.view(h.pop(1));
  ScopedProgram wide = v;
  wide.symbols = 5;
  const struct {
    std::uint32_t states, control_start;
    std::vector<ScopedProgram> outer, views;
    std::optional<ScopedProgram> completion;
    const char* error;
  } cases[] = {
      {4, 2, {}, {v}, std::nullopt, "invalid composition control offset"},
      {4, 0, {}, {wide}, std::nullopt, "scoped program lies outside parser coordinate"},
      {4, 0, {wide}, {}, std::nullopt, "scoped program lies outside parser coordinate"},
      {4, 0, {}, {}, wide, "scoped program lies outside parser coordinate"},
      // (1 x 4 + 24) x 9,586,981 > 2^28
      {9'586'981, 0, {}, {v}, std::nullopt, "composition control certificates exceed resource budget"},
  };
  for (const auto& c : cases) {
    const auto built = TemplateComposition::from_views(c.states, c.control_start, c.outer, c.views, c.completion);
    ASSERT_FALSE(built.has_value()) << c.error;
    EXPECT_EQ(built.error().kind(), ErrorKind::Compilation);
    EXPECT_EQ(built.error().message(), c.error);
  }
  // Control offset at the end: no controls anywhere; a control view whose
  // domain rejects every top is listed nowhere.
  const auto no_controls = TemplateComposition::from_views(4, 1, {}, {v}, std::nullopt);
  ASSERT_TRUE(no_controls.has_value());
  for (const auto& row : no_controls->controls_by_top) EXPECT_TRUE(row.empty());
  const ScopedProgram nothing = h.view(std::make_shared<const CommitTemplateDfas>(
      CommitTemplateDfas{template_dfa({{false, {}}}), DFA({}, 0), DFA({}, 0), {}, {}, {}}));
  const auto rejecting = TemplateComposition::from_views(4, 0, {}, {nothing, v}, std::nullopt);
  ASSERT_TRUE(rejecting.has_value());
  for (std::uint32_t s = 0; s < 4; ++s) {
    EXPECT_EQ(rejecting->controls_by_top[s], (absl::InlinedVector<std::uint32_t, 4>(s == 1 ? 1 : 0, 1))) << s;
  }

  const Programs one{h.pop(1)};
  EXPECT_EQ(TemplateComposition::compile(4, 2, one, one).error().message(),
            "composition control offset exceeds its program inventory");
  EXPECT_EQ(TemplateComposition::compile(9'586'981, 0, {}, one).error().message(),
            "composition control certificates exceed the resource budget");
  EXPECT_EQ(TemplateComposition::compile(4, 0, Programs{nullptr}, {}).error().message(), "missing composition program");
  EXPECT_EQ(TemplateComposition::compile(4, 0, {}, Programs{h.pop(9)}).error().message(),
            "template stack symbol 9 outside alphabet 4");

  auto compiled = TemplateComposition::compile(4, 0, one, {});
  ASSERT_TRUE(compiled.has_value());
  EXPECT_FALSE(compiled->completion_view.has_value());
  EXPECT_EQ(TemplateParser::from_composition(4, 1, *compiled).error().message(), "missing scoped completion view");
  EXPECT_EQ(TemplateParser::from_composition(4, 2, *compiled).error().message(),
            "outer scoped inventory count mismatch");
}

TEST(Composition, TableRelations) {
  // S -> a S | b: every terminal has a program; an unused third terminal
  // gets an empty one.
  const GLRTable table = glr::testing::build_table(
      parser_dwa::templates::testing::flat_grammar({{0, {glr::testing::T(0), glr::testing::N(0)}},
                                                    {0, {glr::testing::T(1)}}},
                                                   3),
      "lalr");
  const auto relations = compile_table_relations(table);
  ASSERT_TRUE(relations.has_value()) << relations.error().message();
  ASSERT_EQ(relations->size(), 3u);
  for (std::uint32_t t = 0; t < 3; ++t) {
    ASSERT_TRUE((*relations)[t]);
    EXPECT_EQ(run_program(*(*relations)[t], {0}), reference(table, {0}, t)) << t;
  }
}

}  // namespace
}  // namespace quenlor::runtime::parser_backend

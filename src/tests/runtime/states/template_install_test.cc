// Constraints whose LR table is replaced by a template parser: commits and
// acceptance equal those of the same constraint on the LR road, on random
// splits and corruptions of accepted texts; the routing accessors and the
// installation's refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "composition.h"
#include "compiler/import/source_import.h"
#include "quenlor/glr/table/compact.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/violation_text.h"
#include "runtime/commit/commit.h"
#include "runtime/commit/template_validation.h"
#include "runtime/constraint/terminal_observation.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/constraint/backend_report.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/parser_backend/embedding.h"
#include "runtime/state/constraint_state.h"
#include "tests/runtime/states/union_fixture.h"

namespace quenlor::runtime {
namespace {

struct Case {
  const char* name;
  const char* grammar;
  std::vector<std::string> texts;  // accepted
};

const Case kCases[] = {
    {"json",
     R"g(start: value
value: "{" [STRING ":" value ("," STRING ":" value)*] "}" | "[" [value ("," value)*] "]" | atom
atom: STRING | NUMBER | "true" | "false" | "null"
STRING: /"([^"\\]|\\.)*"/
NUMBER: /-?[0-9]+(\.[0-9]+)?/
%ignore /[ \n]+/
)g",
     {R"({"a": [1, 2.5, {"b": null}], "c": "x\"y"})", "[[], [true, false], {}]", "-12"}},
    {"assign",
     R"g(start: stmt+
stmt: NAME "=" NAME ";" | "if" NAME ";"
NAME: /[a-z]+/
%ignore " "
)g",
     {"a = b; if c; iff = if;", "if x;"}},
    {"expr",
     R"g(start: e
e: e "+" t | t
t: t "*" f | f
f: "(" e ")" | NUM
NUM: /[0-9]+/
)g",
     {"1+2*(3+4)*5", "((7))", "8*9+1"}},
    {"lists",
     R"g(start: s
s: "(" l ")" | "x"
l: | l s
)g",
     {"(x(x()))", "()", "x"}},
};

std::shared_ptr<Constraint> compile(const char* source) {
  return test_fixtures::compile_primary(source, test_fixtures::byte_vocab());
}

std::shared_ptr<Constraint> installed(const Constraint& source) {
  auto copy = std::make_shared<Constraint>(source);
  if (const auto error = copy->install_template_parser_from_compile()) throw std::runtime_error(error->display());
  return copy;
}

TEST(TemplateInstall, CommitsMatchTheLrRoad) {
  std::mt19937 rng(73);
  std::size_t commits = 0, rejections = 0;
  for (const Case& c : kCases) {
    const auto lr = compile(c.grammar);
    const auto native = installed(*lr);
    ASSERT_FALSE(native->table.table.has_value()) << c.name;
    ASSERT_NE(native->template_parser, nullptr) << c.name;
    for (int walk = 0; walk < 100; ++walk) {
      std::string text = c.texts[rng() % c.texts.size()];
      if (walk % 3 == 1) text[rng() % text.size()] = text[rng() % text.size()];
      if (walk % 3 == 2) text.insert(rng() % (text.size() + 1), 1, text[rng() % text.size()]);
      ConstraintState a = start(lr);
      ConstraintState b = start(native);
      ASSERT_EQ(a.is_accepting(), b.is_accepting());
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t width = std::min<std::size_t>(1 + rng() % 4, text.size() - at);
        const std::string_view piece(text.data() + at, width);
        at += width;
        const auto ea = a.commit_bytes(piece);
        const auto eb = b.commit_bytes(piece);
        ++commits;
        ASSERT_EQ(ea.has_value(), eb.has_value()) << c.name << " " << text << " at " << at;
        if (ea) {
          ++rejections;
          EXPECT_EQ(ea->message(), eb->message());
          break;
        }
        ASSERT_EQ(a.is_accepting(), b.is_accepting()) << c.name << " " << text << " at " << at;
      }
    }
  }
  EXPECT_GT(commits, 1000u);
  EXPECT_GT(rejections, 20u);
}

// The dynamic mask walk on the template parser: at every step of random
// walks the mask equals the LR road's and the commit-by-commit reference,
// and acceptance and forced tokens agree.
TEST(TemplateInstall, MasksMatchTheLrRoadAndTheReference) {
  std::mt19937 rng(7);
  std::size_t masks = 0;
  for (const Case& c : kCases) {
    const auto lr = compile(c.grammar);
    const auto native = installed(*lr);
    for (int walk = 0; walk < 12; ++walk) {
      ConstraintState a = start(lr);
      ConstraintState b = start(native);
      for (int step = 0; step < 30; ++step) {
        const std::vector<std::uint32_t> expected = a.mask();
        const std::vector<std::uint32_t> got = b.mask();
        std::vector<std::uint32_t> reference(got.size(), 0);
        reference_fill_mask(b, reference);
        ++masks;
        ASSERT_EQ(got, expected) << c.name << " walk " << walk << " step " << step;
        ASSERT_EQ(got, reference) << c.name << " walk " << walk << " step " << step;
        ASSERT_EQ(a.is_accepting(), b.is_accepting()) << c.name;
        ASSERT_EQ(a.forced(), b.forced()) << c.name;
        std::vector<std::uint32_t> allowed;
        for (std::size_t w = 0; w < got.size(); ++w) {
          for (std::uint32_t m = got[w]; m != 0; m &= m - 1) allowed.push_back(w * 32 + __builtin_ctz(m));
        }
        if (allowed.empty()) break;
        const std::uint32_t token = allowed[rng() % allowed.size()];
        ASSERT_FALSE(a.commit_token(token).has_value());
        ASSERT_FALSE(b.commit_token(token).has_value()) << c.name << " token " << token;
      }
    }
  }
  EXPECT_GT(masks, 500u);
}

// A set admission reads a shallow single stack as values and a deeper one
// as a graph; both agree with the one-terminal question, which walks the
// graph, on random stacks of every depth from none to past the buffer's,
// some holding states past the tables' rows, and asked about terminals past
// the last one too.
TEST(TemplateInstall, SetAdmissionIsTheOneTerminalAnswer) {
  std::mt19937 rng(29);
  std::size_t admitted_terminals = 0, refused_terminals = 0;
  for (const Case& c : kCases) {
    const auto native = installed(*compile(c.grammar));
    const parser_backend::TemplateParser& parser = *native->template_parser;
    const std::uint64_t n = std::uint64_t{parser.terminal_count} + 3;
    for (std::size_t depth = 0; depth <= 80; ++depth) {
      for (int round = 0; round < 4; ++round) {
        std::vector<std::uint32_t> values;
        if (depth > 0) values.push_back(0);
        while (values.size() < depth) {
          const std::uint32_t past = round == 3 && rng() % 8 == 0 ? parser.state_count : 0;
          values.push_back(past + static_cast<std::uint32_t>(rng() % parser.state_count));
        }
        // Round 0 of depth 0 asks about the graph of no stacks.
        const glr::ParserGss gss = depth == 0 && round == 0
                                       ? glr::ParserGss()
                                       : glr::ParserGss::from_single_stack(values, glr::DisallowAlternatives());
        const base::BitSet got = parser.admitted(gss, base::BitSet::all(n));
        for (std::uint64_t t = 0; t < n; ++t) {
          base::BitSet one(n);
          one.set(t);
          const bool want = parser.admits_any(gss, one);
          ASSERT_EQ(got.contains(t), want) << c.name << " depth " << depth << " terminal " << t;
          ++(want ? admitted_terminals : refused_terminals);
        }
      }
    }
  }
  EXPECT_GT(admitted_terminals, 100u);
  EXPECT_GT(refused_terminals, 100u);
}

TEST(TemplateInstall, RoutingAndRefusals) {
  const auto lr = compile(kCases[2].grammar);
  const auto native = installed(*lr);
  const TemplateParser& parser = *native->template_parser;
  EXPECT_FALSE(native->parser_has_controls());
  EXPECT_TRUE(native->parser_control_terminals().empty());
  EXPECT_FALSE(native->parser_is_control_terminal(0));
  for (std::uint32_t s = 0; s < parser.state_count; ++s) {
    ASSERT_EQ(native->parser_advance_row(s), &parser.possible[s]);
    base::BitSet all = base::BitSet::all(parser.terminal_count + 1);
    EXPECT_EQ(native->parser_advance_row_intersects(s, all), !parser.possible[s].is_empty());
    EXPECT_FALSE(native->parser_advance_row_intersects(s, base::BitSet(parser.terminal_count + 1)));
  }
  EXPECT_EQ(native->parser_advance_row(parser.state_count), nullptr);
  EXPECT_FALSE(native->parser_advance_row_intersects(parser.state_count, base::BitSet::all(4)));
  // The LR road is closed: every operation without a template road stops.
  const std::pair<const char*, std::function<void()>> lr_only[] = {
      {"retained_table", [&] { (void)native->retained_table(); }},
      {"lr_table", [&] { (void)commit::lr_table(*native); }},
      {"table_has_ambiguity", [&] { (void)table_has_ambiguity(*native); }},
      {"observation_classes",
       [&] { (void)build_dynamic_terminal_observation_classes(*native, DynamicRebuildSettings::read()); }},
  };
  for (const auto& [name, call] : lr_only) {
    try {
      call();
      ADD_FAILURE() << name << ": no stop";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_STREQ(e.what(),
                   "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; route this "
                   "operation through native parser programs")
          << name;
    }
  }
  // The dynamic rebuild has a template road: it builds the mask caches
  // without reaching for the LR table's indexes.
  Constraint rebuilt(*native);
  rebuilt.rebuild_dynamic_runtime_caches();
  EXPECT_FALSE(rebuilt.table.table.has_value());
  EXPECT_TRUE(rebuilt.dynamic_tables.dynamic_mask_vocab.initialized());
  // A composed parser has no advance rows and meets any non-empty set in
  // range; without a link grammar its controls are empty even though its
  // composition has control programs.
  {
    Constraint composed = *native;
    auto parser = std::make_shared<TemplateParser>();
    parser->state_count = 4;
    parser->terminal_count = 2;
    auto composition = std::make_shared<parser_backend::TemplateComposition>();
    composition->control_start = 0;
    composition->programs.resize(1);
    parser->composition = composition;
    composed.template_parser = parser;
    composed.template_link_grammar = nullptr;
    base::BitSet one(3);
    one.set(2);
    struct Row {
      std::uint32_t state;
      bool non_empty;
      bool meets;
    };
    for (const Row& row : {Row{0, true, true}, Row{3, true, true}, Row{4, true, false}, Row{0, false, false}}) {
      EXPECT_EQ(composed.parser_advance_row_intersects(row.state, row.non_empty ? one : base::BitSet(3)), row.meets)
          << row.state << " " << row.non_empty;
      EXPECT_EQ(composed.parser_advance_row(row.state), nullptr);
    }
    EXPECT_TRUE(composed.parser_has_controls());
    EXPECT_TRUE(composed.parser_control_terminals().empty());
    EXPECT_FALSE(composed.parser_is_control_terminal(0));
  }
  // A parser installed: nothing to prepare, nothing to install again.
  const auto again = native->prepare_template_parser();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_FALSE(std::make_shared<Constraint>(*native)->install_template_parser_from_compile().has_value());
  // A preparation of a table with one state more no longer fits.
  auto prepared = lr->prepare_template_parser();
  ASSERT_TRUE(prepared.has_value() && prepared->has_value());
  Constraint shrunk = *lr;
  shrunk.table.table->num_states -= 1;
  const auto refused = shrunk.install_prepared_template_parser(std::move(**prepared));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message(), "prepared template parser no longer matches its source constraint");
  EXPECT_TRUE(shrunk.table.table.has_value());
  EXPECT_EQ(shrunk.template_parser, nullptr);
  // A fitting preparation drops the table with its deferred rule bytes and
  // the cached saved body.
  Constraint loaded = *lr;
  loaded.table.deferred_rules = std::make_shared<const glr::artifact_serde::DeferredRuleBytes>(
      glr::artifact_serde::DeferredRuleBytes::owned({1, 2, 3}));
  loaded.saved.serialized_artifact_cache = std::make_shared<const std::vector<std::uint8_t>>(4, 0);
  ASSERT_FALSE(loaded.install_template_parser_from_compile().has_value());
  EXPECT_EQ(loaded.table.deferred_rules, nullptr);
  EXPECT_EQ(loaded.saved.serialized_artifact_cache, nullptr);
  // Control terminals have no template-only road.
  Constraint controlled = *lr;
  controlled.table.table->control_terminals = {0};
  const auto control = controlled.prepare_template_parser();
  ASSERT_FALSE(control.has_value());
  EXPECT_EQ(control.error().message(),
            "template-only parser composition/control closure is not implemented; no LR fallback is permitted");
}

// A component keeps its state numbering: a direct-regular table shell
// whose item alphabet differs from its state count is refused in its own
// coordinate, and installs when renumbering is allowed.
TEST(TemplateInstall, InCoordinate) {
  Constraint shell = *compile(kCases[1].grammar);
  grammar::DirectRegularAutomaton automaton;
  automaton.states.resize(2);
  automaton.states[0].transitions[0] = {1};
  automaton.states[1].is_accepting = true;
  automaton.start_states = {0};
  shell.direct_regular_automaton = automaton;
  glr::GLRTable table;
  table.num_terminals = shell.table.table->num_terminals;
  table.num_states = 7;
  shell.table.table = std::move(table);
  Constraint kept = shell;
  const auto refused = kept.install_template_parser_in_coordinate(true);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message(), "template conversion would change a composed parser's stack coordinate");
  EXPECT_TRUE(kept.table.table.has_value());
  EXPECT_EQ(kept.template_parser, nullptr);
  ASSERT_FALSE(shell.install_template_parser_in_coordinate(false).has_value());
  EXPECT_EQ(shell.template_parser->state_count, 3u);
  EXPECT_FALSE(shell.table.table.has_value());
  EXPECT_FALSE(shell.install_template_parser_in_coordinate(true).has_value()) << "installed already";
}

TEST(TemplateInstall, StartNullability) {
  const auto lr = compile(kCases[2].grammar);
  auto native = installed(*lr);
  EXPECT_FALSE(start(native).is_accepting());
  {
    // Another holder of the parser: the flag can no longer be set.
    const Constraint sharing = *native;
    try {
      native->set_composition_start_nullable(true);
      FAIL() << "no stop";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_STREQ(e.what(), "source nullability must be set before sharing the native parser");
    }
  }
  ASSERT_NE(native->template_parser->embedding, nullptr);
  const auto narrow_finish = native->template_parser->embedding->finish;
  EXPECT_EQ(native->composition_start_nullable().value(), false);
  native->set_composition_start_nullable(true);
  const auto widened = native->template_parser->completion_template;
  // The child's finish is widened once, to also return from the start.
  const auto embedding = native->template_parser->embedding;
  EXPECT_TRUE(embedding->nullable);
  EXPECT_EQ(native->composition_start_nullable().value(), true);
  EXPECT_NE(embedding->finish, narrow_finish);
  const std::uint32_t start_stack[] = {0};
  EXPECT_FALSE(embedding->finish_view.domain->probe_top_first(start_stack).kind ==
               parser_dwa::templates::ProbeOutcome::kRejected);
  EXPECT_TRUE(native->template_link_grammar->root_nullable);
  EXPECT_TRUE(native->template_link_grammar->flat->root_nullable);
  EXPECT_TRUE(start(native).is_accepting()) << "the start stack finishes";
  // The widened completion already finishes there: no second rebuild.
  native->set_composition_start_nullable(true);
  EXPECT_EQ(native->template_parser->completion_template, widened);
  EXPECT_EQ(native->template_parser->embedding->finish, embedding->finish);
  EXPECT_EQ(native->template_parser->embedding->finish_view.source, embedding->finish_view.source);
  native->set_composition_start_nullable(false);
  EXPECT_FALSE(native->template_link_grammar->root_nullable);
  // Cleared again, the finish keeps its widening.
  EXPECT_FALSE(native->template_parser->embedding->nullable);
  EXPECT_EQ(native->template_parser->embedding->finish, embedding->finish);
  EXPECT_EQ(native->composition_start_nullable().value(), false);
  // Texts keep their answers.
  ConstraintState state = start(native);
  EXPECT_FALSE(state.commit_bytes(std::string_view("1+2")).has_value());
  EXPECT_TRUE(state.is_accepting());
}

// With the literal validation on (a process of its own, the switch being
// read once), a template road made wrong on purpose fails the commit with
// the invariant error after writing its report, and the state stays as it
// was: the next commit gives what a fresh state gives.
TEST(TemplateLiteralValidation, WrongAdvanceFailsTheCommitAndKeepsTheState) {
  if (!template_advance::TemplateLiteralSwitches::once().validate) GTEST_SKIP() << "QUENLOR_DIAG_TEMPLATE_LITERAL unset";
  const std::string report = ::testing::TempDir() + "quenlor-wrong-advance-" + std::to_string(::getpid()) + ".json";
  const test_support::ScopedEnv path("QUENLOR_DIAG_TEMPLATE_LITERAL_PATH", report.c_str());
  const auto native = installed(*compile(kCases[3].grammar));
  // Every template keeps its stacks unchanged while the prepared forms still
  // follow the real templates.
  auto wrong = std::make_shared<Constraint>(*native);
  const auto keep = std::make_shared<const parser_dwa::templates::CommitTemplateDfas>(
      parser_dwa::templates::CommitTemplateDfas{finite_automata::DFA({{true, {}}}, 0), finite_automata::DFA({}, 0),
                                                finite_automata::DFA({}, 0)});
  for (auto& t : wrong->template_dfas_by_terminal) {
    if (t) t = keep;
  }
  std::size_t stopped = 0;
  for (const std::string_view text : {"(x", "x", "()"}) {
    ConstraintState state = start(wrong);
    const ParserStateMap before = state.parser_states();
    const std::uint64_t generation = state.generation();
    std::remove(report.c_str());
    try {
      (void)state.commit_bytes(text);
      continue;
    } catch (const InternalInvariantViolation& e) {
      EXPECT_EQ(std::string(e.what()).rfind(
                    "template GSS output differs from independent literal interpretation for terminal ", 0),
                0u)
          << e.what();
    }
    ++stopped;
    std::ifstream in(report);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written.rfind("{\"terminal\":", 0), 0u) << written;
    EXPECT_TRUE(state.parser_states() == before) << text;
    EXPECT_EQ(state.generation(), generation) << text;
    EXPECT_FALSE(state.is_accepting()) << text;
  }
  std::remove(report.c_str());
  EXPECT_GT(stopped, 0u);
  // The real templates on the same state's twin accept the text.
  ConstraintState right = start(native);
  EXPECT_FALSE(right.commit_bytes(std::string_view("(x)")).has_value());
  EXPECT_TRUE(right.is_accepting());
}
// The backend report: exactly three keys on the LR road; the template
// parser's sizes and its composition; composed constraints nest their
// components' reports.
TEST(TemplateInstall, ParserBackendReport) {
  const auto lr = compile(kCases[1].grammar);
  EXPECT_EQ(parser_backend_report(*lr), R"({"backend":"lr-table","lr_table_present":true,"sparse_regular":false})");

  const auto native = installed(*lr);
  const parser_backend::TemplateParser& parser = *native->template_parser;
  std::uint64_t states = 0, edges = 0, payload = 0;
  std::set<const parser_dwa::templates::TemplateDomain*> unique;
  std::uint64_t unique_payload = 0;
  for (const auto& d : parser.domains) {
    states += d->states().size();
    edges += d->edges().size();
    payload += 24 * d->states().size() + 8 * d->edges().size();
    if (unique.insert(d.get()).second) unique_payload += 24 * d->states().size() + 8 * d->edges().size();
  }
  const std::string parser_json =
      R"({"backend":"acyclic-template-dfa","lr_table_present":false,"terminal_count":)" +
      std::to_string(parser.terminal_count) + R"(,"stack_symbol_count":)" + std::to_string(parser.state_count) +
      R"(,"domain_states":)" + std::to_string(states) + R"(,"domain_edges":)" + std::to_string(edges) +
      R"(,"domain_heap_payload_bytes":)" + std::to_string(payload) + R"(,"unique_terminal_domains":)" +
      std::to_string(unique.size()) + R"(,"unique_domain_heap_payload_bytes":)" + std::to_string(unique_payload) +
      R"(,"completion_domain_states":)" + std::to_string(parser.completion->states().size()) +
      R"(,"composition":null,"finite_embedding":)" + (parser.embedding ? "true" : "false") +
      R"(,"counters_enabled":)" + (parser.profile ? "true" : "false") +
      R"(,"template_advances":)" + std::to_string(parser.advances.load()) + R"(,"template_admission_queries":)" +
      std::to_string(parser.admissions.load()) + R"(,"template_completion_queries":)" +
      std::to_string(parser.completions.load()) + "}";
  EXPECT_EQ(parser_backend::report(parser), parser_json);
  // The link grammar's stack effects, sized.
  ASSERT_NE(native->template_link_grammar, nullptr);
  const auto& effects = native->template_link_grammar->flat->stack_effects;
  ASSERT_NE(effects, nullptr);
  std::uint64_t pushed = 0, pushes_capacity = 0;
  const auto count_pushes = [&](const compiler::boundary_stack_support::Effect& e) {
    pushed += e.pushes.size();
    if (e.pushes.capacity() > compiler::boundary_stack_support::kInlinePushes) pushes_capacity += e.pushes.capacity();
  };
  for (const auto& e : effects->effects) count_pushes(e);
  for (const auto& e : effects->entries.all_effects()) count_pushes(e);
  ASSERT_FALSE(effects->effects.empty());
  const std::string effects_json =
      R"({"states":)" + std::to_string(effects->states) + R"(,"terminals":)" + std::to_string(effects->terminals) +
      R"(,"effects":)" + std::to_string(effects->effects.size()) + R"(,"entry_terminals":)" +
      std::to_string(effects->entries.size()) + R"(,"entry_effects":)" +
      std::to_string(effects->entries.all_effects().size()) +
      R"(,"accepting_states":)" + std::to_string(effects->accepting.size()) + R"(,"pushed_symbols":)" +
      std::to_string(pushed) + R"(,"serialized_bytes":)" + std::to_string(effects->record_size()) +
      R"(,"owned_vector_bytes_excluding_btree_and_allocator":)" +
      std::to_string(80 + 4 * effects->accepting.capacity() + 40 * effects->effects.capacity() +
                     effects->entries.owned_bytes() + 4 * pushes_capacity) +
      "}";
  const std::string leaf = parser_json.substr(0, parser_json.size() - 1) + R"(,"compiler_effect_metadata":)" +
                           effects_json + R"(,"sparse_regular":false,"virtual_lexer":false})";
  EXPECT_EQ(parser_backend_report(*native), leaf);
  // Without effects the key is absent.
  {
    auto bare = std::make_shared<Constraint>(*native);
    auto grammar = std::make_shared<parser_backend::LinkGrammar>(*native->template_link_grammar);
    grammar->set_stack_effects(nullptr);
    bare->template_link_grammar = grammar;
    EXPECT_EQ(parser_backend_report(*bare).find("compiler_effect_metadata"), std::string::npos);
  }

  // The sizes of a hand-built effect list, capacities chosen so that every
  // term of the owned-bytes sum shows.
  {
    using compiler::boundary_stack_support::CompilerEffects;
    using compiler::boundary_stack_support::Effect;
    // Built in place: a copy would hold only what it needs.
    const auto hand_built = [&](bool with_effects) {
      auto e = std::make_shared<CompilerEffects>();
      e->states = 6;
      e->terminals = 10;
      e->accepting.reserve(3);
      e->accepting = {0, 2};
      if (with_effects) {
        e->effects.reserve(4);
        e->effects.push_back(Effect{1, 1, {1}});
        e->effects.push_back(Effect{2, 2, {1, 2, 3}});
      }
      e->entries = {{7, {Effect{3, 0, {4}}}}, {9, {}}};  // 9: an entry terminal never shifted
      return e;
    };
    const auto report_of = [&](std::shared_ptr<const CompilerEffects> effects) {
      auto c = std::make_shared<Constraint>(*native);
      auto grammar = std::make_shared<parser_backend::LinkGrammar>(*native->template_link_grammar);
      grammar->set_stack_effects(std::move(effects));
      c->template_link_grammar = grammar;
      const std::string text = parser_backend_report(*c);
      const std::size_t at = text.find(R"("compiler_effect_metadata":)");
      return at == std::string::npos ? text : text.substr(at, text.find('}', at) + 1 - at);
    };
    const auto e = hand_built(true);
    ASSERT_EQ(e->accepting.capacity(), 3u);
    ASSERT_EQ(e->effects.capacity(), 4u);
    // Two pushes stay inline; three go to the heap.
    ASSERT_EQ(e->effects[0].pushes.capacity(), 2u);
    const std::size_t heap_pushes = e->effects[1].pushes.capacity();
    ASSERT_GE(heap_pushes, 3u);
    // The entries: 2 terminals, 2 ends, 1 effect.
    ASSERT_EQ(e->entries.owned_bytes(), 4u * 2 + 8 * 2 + 40);
    std::vector<std::uint8_t> record;
    base::RecordWriter writer(record);
    e->write_record(writer);
    // 80 + 4 x 3 accepting + 40 x 4 effects + 64 of entries + 4 per heap push.
    EXPECT_EQ(report_of(e), R"("compiler_effect_metadata":{"states":6,"terminals":10,"effects":2,"entry_terminals":2,)"
                            R"("entry_effects":1,"accepting_states":2,"pushed_symbols":5,"serialized_bytes":)" +
                                std::to_string(record.size()) +
                                R"(,"owned_vector_bytes_excluding_btree_and_allocator":)" +
                                std::to_string(80 + 12 + 160 + 64 + 4 * heap_pushes) + "}");
    // Without effects no record bytes count but the entries' own:
    // 80 + 4 x 3 accepting + 64.
    const std::string text = report_of(hand_built(false));
    EXPECT_NE(text.find(R"("effects":0,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("entry_effects":1,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("owned_vector_bytes_excluding_btree_and_allocator":156})"), std::string::npos) << text;
  }

  // One automaton shared by every terminal counts once as unique.
  parser_backend::TemplateParser shared;
  shared.terminal_count = 3;
  shared.domains.assign(3, parser.domains[0]);
  shared.completion = parser.completion;
  const std::string shared_json = parser_backend::report(shared);
  const auto n = parser.domains[0]->states().size();
  EXPECT_NE(shared_json.find(R"("domain_states":)" + std::to_string(3 * n) + ","), std::string::npos) << shared_json;
  EXPECT_NE(shared_json.find(R"("unique_terminal_domains":1,)"), std::string::npos) << shared_json;

  parser_backend::TemplateComposition composition;
  composition.programs.assign(5, nullptr);
  composition.control_start = 2;
  composition.domains = {parser.domains[0], parser.domains[0]};
  EXPECT_EQ(parser_backend::report(composition), R"({"scoped_terminal_relations":2,"control_relations":3,)"
                                                 R"("extra_domain_states":)" + std::to_string(2 * n) + "}");

  // A composed constraint nests its components, itself composed ones too.
  const auto composed_of = [&](std::vector<std::shared_ptr<const Constraint>> parts) {
    auto c = std::make_shared<Constraint>(*native);
    c->composition.static_dynamic_overlay.emplace();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      SegmentedParserComponent component;
      component.constraint = parts[i];
      if (i == 0) {
        component.boundary.emplace();
        component.boundary->candidate_tokens = std::make_shared<const std::vector<std::uint32_t>>(4, 0);
      }
      c->composition.static_dynamic_overlay->segmented_parser_components.push_back(std::move(component));
    }
    return c;
  };
  const auto inner = composed_of({native});
  const std::string inner_json = leaf.substr(0, leaf.size() - 1) +
                                 R"(,"finite_observation_leaves":0,"component_parsers":[)" + leaf +
                                 R"(],"packed_lr_compiler_table_present":false,"static_boundary_shards":0,)"
                                 R"("dynamic_boundary_shards":1,"boundary_candidate_tokens":[{"component":0,"count":4}]})";
  EXPECT_EQ(parser_backend_report(*inner), inner_json);
  auto outer = composed_of({inner, native});
  outer->composition.static_dynamic_overlay->segmented_parser_components[1].boundary.emplace();
  outer->composition.static_dynamic_overlay->segmented_parser_components[1].boundary->backend = BoundaryBackendStaticParser{};
  EXPECT_EQ(parser_backend_report(*outer), leaf.substr(0, leaf.size() - 1) +
                                               R"(,"finite_observation_leaves":0,"component_parsers":[)" +
                                               inner_json + "," + leaf +
                                               R"(],"packed_lr_compiler_table_present":false,)"
                                               R"("static_boundary_shards":1,"dynamic_boundary_shards":1,)"
                                               R"("boundary_candidate_tokens":[{"component":0,"count":4},)"
                                               R"({"component":1,"count":null}]})");
  // The fields are the report's entries in order.
  const BackendReportFields fields = parser_backend_report_fields(*outer);
  std::string joined;
  for (const auto& [key, value] : fields) joined += (joined.empty() ? "{\"" : ",\"") + key + "\":" + value;
  EXPECT_EQ(joined + "}", parser_backend_report(*outer));

  // A template-only constraint that kept its LR table is a broken invariant.
  Constraint broken = *native;
  broken.table.table = lr->table.table;
  const std::string thrown = test_support::violation_text([&] { (void)parser_backend_report(broken); });
  EXPECT_NE(thrown.find("template-only constraint retained an LR table"), std::string::npos) << thrown;
}

}  // namespace
}  // namespace quenlor::runtime
